#pragma once
// SHA-256 of a byte range, for the record of which OS image a run installed.

#include <cstddef>
#include <cstdint>
#include <string>

namespace RunLog {

class CSha256 {
public:
    CSha256();
    void Add(const std::uint8_t* data, std::size_t size);
    // The digest as 64 lower-case hex digits; the object is spent afterwards.
    std::string FinishHex();

private:
    void Block(const std::uint8_t* block);

    std::uint32_t state[8];
    std::uint8_t pending[64];
    std::size_t pendingSize = 0;
    std::uint64_t totalBytes = 0;
};

// The SHA-256 of `size` bytes at `data` as 64 lower-case hex digits.
std::string Sha256Hex(const std::uint8_t* data, std::size_t size);

} // namespace RunLog
