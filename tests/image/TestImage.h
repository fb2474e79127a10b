#pragma once
// A small valid OS image container, written byte by byte with its own
// big-endian writer and plain checksum loops, independent of the readers and
// of the image tool, plus helpers that break it in controlled ways.
//
// Layout of the BIN-file (784 bytes, entry 0 of the container):
//   section 0 "SRA0", plain, 16 bytes at 724
//   section 1 "CODE", compressed: 4096 bytes unpacked, 40 stored at 740
//   one byte at 780 that belongs to no section
//   section 2 "SRA1", plain, the three bytes "abc" at 781 (checksum 0xFFFFFED9)
// The container: entry 1 = (32, 8) first, then entry 0 = (40, 784); 824 bytes.
// Entry 0 ends the file, so every shorter prefix cuts the OS image.

#include <cstdint>
#include <vector>

namespace TestImage {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t HeaderSize = 724;
constexpr std::uint32_t BinSize = 784;
constexpr std::uint32_t BinOffset = 40;
constexpr std::uint32_t CabSize = 824;
constexpr std::uint32_t CodeAddress = 0x30000400;

inline std::uint32_t SectionEntry(unsigned i) { return 20 + 44 * i; }

inline void Put16(Bytes& b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

inline void Put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    Put16(b, at, v >> 16);
    Put16(b, at + 2, v & 0xFFFFu);
}

inline std::uint32_t Sum(const Bytes& b, std::size_t from, std::size_t count)
{
    std::uint32_t sum = 0;
    for (std::size_t i = from; i < from + count; ++i)
        sum += b[i];
    return sum;
}

// Writes the header checksum that header bytes 8 to 723 require.
inline void FixHeaderChecksum(Bytes& bin) { Put16(bin, 6, (Sum(bin, 8, HeaderSize - 8) & 0xFFFFu) ^ 0xFFFFu); }

inline void PutSection(Bytes& bin, unsigned i, const char* tag, std::uint32_t offset, std::uint32_t size,
                       std::uint32_t address, std::uint32_t checksum, std::uint32_t packedSize,
                       std::uint32_t packedChecksum)
{
    const std::uint32_t at = SectionEntry(i);
    for (int k = 0; k < 4; ++k)
        bin[at + k] = static_cast<std::uint8_t>(tag[k]);
    Put32(bin, at + 4, offset);
    Put32(bin, at + 8, size);
    Put32(bin, at + 12, address);
    Put32(bin, at + 16, checksum);
    Put32(bin, at + 20, packedSize);
    Put32(bin, at + 24, packedChecksum);
}

inline Bytes ValidBin()
{
    Bytes bin(BinSize, 0);
    Put16(bin, 0, 122);
    bin[2] = 1;
    Put16(bin, 4, 214);
    for (int i = 8; i < 19; ++i)
        bin[i] = static_cast<std::uint8_t>(0x40 + i);
    bin[19] = 3;
    for (unsigned i = 0; i < 16; ++i)
        bin[724 + i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (unsigned i = 0; i < 40; ++i)
        bin[740 + i] = static_cast<std::uint8_t>(0xF0 - i * 5);
    bin[780] = 0x5A;
    bin[781] = 'a';
    bin[782] = 'b';
    bin[783] = 'c';
    PutSection(bin, 0, "SRA0", 724, 16, 0x20000000, ~Sum(bin, 724, 16), 0, 0);
    // The unpacked data's checksum is not checkable here; any value will do.
    PutSection(bin, 1, "CODE", 740, 4096, CodeAddress, 0x12345678, 40, ~Sum(bin, 740, 40));
    PutSection(bin, 2, "SRA1", 781, 3, 0x20000800, 0xFFFFFED9, 0, 0);
    // Something in the uninterpreted bytes of an entry and of an unused entry.
    bin[SectionEntry(0) + 30] = 0x11;
    bin[SectionEntry(15) + 43] = 0x22;
    FixHeaderChecksum(bin);
    return bin;
}

inline void PutTable(Bytes& cab, const std::uint32_t (&entries)[8])
{
    for (int i = 0; i < 8; ++i)
        Put32(cab, 4 * i, entries[i]);
}

inline Bytes Container(const Bytes& bin)
{
    Bytes cab(32, 0);
    for (int i = 0; i < 8; ++i)
        cab.push_back(static_cast<std::uint8_t>(0xA0 + i));
    cab.insert(cab.end(), bin.begin(), bin.end());
    PutTable(cab, {BinOffset, static_cast<std::uint32_t>(bin.size()), 32, 8, 0, 0, 0, 0});
    return cab;
}

inline Bytes ValidContainer() { return Container(ValidBin()); }

} // namespace TestImage
