#pragma once
// Building OS image containers from a text description, and printing what a
// container holds. The description format is documented in tools/README.md.

#include "update/Image.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace ImageTool {

// Largest container or BIN-file the builder makes (a guard against a typing
// slip that would allocate gigabytes).
constexpr std::uint32_t MaxBuildSize = 256u * 1024u * 1024u;

// Builds the container described by `text`. On failure returns false and sets
// `error` to "<sourceName>:<line>: <reason>". The result is a pure function of
// the text: the same description always gives the same bytes.
bool BuildImage(const std::string& text, const std::string& sourceName, std::vector<std::uint8_t>& image,
                std::string& error);

// `count` bytes from the generator with `seed`. With `targetSum`, the bytes
// are then adjusted so that their plain sum equals it (it must not exceed
// 255 × count); the adjustment is spread over the bytes so that they keep
// looking random.
std::vector<std::uint8_t> GenerateBytes(std::uint32_t count, std::uint64_t seed, const std::uint64_t* targetSum);

// Prints the entry table, entry 0's BIN-file header and sections, a line for
// each other entry that holds a BIN-file, and the result of the start-up check
// with the texts the window would show. Returns that check.
ImageCheck DescribeImage(const std::uint8_t* data, std::uint32_t size, std::ostream& out);
// The same for a file of `fileSize` bytes of which only the first `size` are
// given: all that its entry table addresses (see CContainerFile).
ImageCheck DescribeImage(const std::uint8_t* data, std::uint32_t size, std::uint32_t fileSize, std::ostream& out);

// Text for a failed BIN-file check, for people reading the tool's output.
const char* DescribeFailure(BinFailure failure);

} // namespace ImageTool
