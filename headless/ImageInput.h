#pragma once
// The image file of update --image when it is not a regular file: a pipe, a
// FIFO or a device, which may stay silent for as long as its writer likes.
// It is opened without waiting for a writer and read with waits that SIGINT,
// SIGTERM and SIGHUP end at once. A regular file is left to the image tool's
// reader, which maps it.

#include <cstdint>
#include <string>
#include <vector>

namespace Headless {

enum class ImageInput {
    RegularFile, // not read here: a regular file (or a directory, refused there)
    Read,        // `kept` holds the bytes the readers may look at
    Interrupted, // a signal came before the end of input
    Failed,      // `error` names the file and says why
};

// Reads `path` unless it is a regular file. As the image tool's reader does,
// only the bytes up to the end of the last entry in use (at least the entry
// table) are kept and the rest is counted, and input larger than a container
// can be is refused.
ImageInput ReadImageStream(const std::string& path, std::vector<std::uint8_t>& kept, std::string& error);

} // namespace Headless
