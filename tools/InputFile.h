#pragma once
// Reading the image tool's inputs without trusting their size: a container
// file is mapped when it is a regular file and read in bounded pieces
// otherwise (pipes, devices), and a file larger than a container can be is
// refused as soon as that is known; a description is read up to a limit.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ImageTool {

// The largest file a container can be: its readers take 32-bit sizes.
constexpr std::uint64_t MaxContainerSize = 0xFFFFFFFFu;
// The largest description read; anything longer is not a description.
constexpr std::uint32_t MaxDescriptionSize = 16u * 1024u * 1024u;

// A container file opened for the readers. A regular file is mapped as a
// whole and its size is known before a byte is read. Any other file is read
// in pieces; only the bytes the entry table addresses (at least the table
// itself) are kept, the rest is counted, so an endless device costs a piece
// of memory, not its length.
class CContainerFile {
public:
    CContainerFile() = default;
    CContainerFile(const CContainerFile&) = delete;
    CContainerFile& operator=(const CContainerFile&) = delete;
    ~CContainerFile();

    // Waits until a file that is read in pieces can be read without blocking
    // (data, its end or an error are there); false gives the read up, and the
    // caller knows why.
    using WaitForInput = std::function<bool(int fd)>;

    // Opens and reads `path`. On failure returns false with `error` set to a
    // text that names the file; nothing is kept. With `wait` (not on
    // Windows), a pipe or FIFO is opened without waiting for its writer and
    // each piece is waited for through `wait`, so that its caller can give up
    // on input that stays silent.
    bool Open(const std::string& path, std::string& error, const WaitForInput& wait = nullptr);

    // The bytes the readers may look at: the whole file when it is mapped,
    // else the file's first bytes up to the end of the last entry in use (or
    // the whole file when that is shorter). Every entry that lies inside the
    // file lies inside these bytes.
    const std::uint8_t* GetData() const { return data; }
    std::uint32_t GetSize() const { return size; }
    // The size of the whole file.
    std::uint32_t GetFileSize() const { return fileSize; }

private:
    void Close();
    bool ReadStream(int fd, const std::string& path, std::string& error, const WaitForInput& wait);

    void* mapping = nullptr;
    std::vector<std::uint8_t> kept;
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t fileSize = 0;
};

// Reads the text file `path` of at most `limit` bytes. A larger regular file
// is refused before it is read, any other file as soon as it passes the
// limit.
bool ReadTextFile(const std::string& path, std::uint32_t limit, std::string& text, std::string& error);

} // namespace ImageTool
