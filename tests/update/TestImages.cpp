/*
 * Builds update images in memory, checksums included, for a chosen version, build and code size,
 * and separately loads a prebuilt image from disk.
 */
#include "tests/update/TestImages.h"

#include <fstream>
#include <iterator>

#include "protocol/MsgBuffer.h"

namespace UpdateTest {

namespace {

constexpr std::uint32_t kCabTable = 32;
constexpr std::uint32_t kBinHeader = 724;

// High byte first, so 122 is stored as 00 7A; the index is unchecked, so both bytes must already
// exist.
void Put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value)
{
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value);
}

void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value)
{
    Put16(bytes, at, static_cast<std::uint16_t>(value >> 16));
    Put16(bytes, at + 2, static_cast<std::uint16_t>(value));
}

} // namespace

std::vector<std::uint8_t> MakeImage(std::uint16_t version, std::uint16_t build, std::uint32_t codeSize)
{
    const std::uint32_t binSize = kBinHeader + codeSize;
    std::vector<std::uint8_t> cab(kCabTable + binSize, 0);
    // Entry table: entry 0 holds the BIN-file, the others are unused.
    Put32(cab, 0, kCabTable);
    Put32(cab, 4, binSize);

    const std::size_t bin = kCabTable;
    std::uint8_t* code = cab.data() + bin + kBinHeader;
    // The multiplier alone would repeat every 256 bytes; i / 251 shifts the pattern, so byte 0 is
    // 7 but byte 256 is 8.
    for (std::uint32_t i = 0; i < codeSize; ++i)
        code[i] = static_cast<std::uint8_t>((i * 131u + i / 251u + 7u) & 0xFFu);

    Put16(cab, bin + 0, version);
    cab[bin + 2] = 1; // format version
    Put16(cab, bin + 4, build);
    cab[bin + 19] = 1; // one section
    const std::size_t section = bin + 20;
    cab[section + 0] = 'C';
    cab[section + 1] = 'O';
    cab[section + 2] = 'D';
    cab[section + 3] = 'E';
    Put32(cab, section + 4, kBinHeader);
    Put32(cab, section + 8, codeSize);
    Put32(cab, section + 12, 0x30000400);
    const std::uint16_t codeSum = Vexa::CalcSum16(code, codeSize, 0);
    // The sum is stored complemented below a high half of ones: 0x1234 becomes 0xFFFFEDCB.
    Put32(cab, section + 16, 0xFFFF0000u | static_cast<std::uint16_t>(codeSum ^ 0xFFFFu));
    Put32(cab, section + 20, 0); // stored plain

    // Must follow the section entry, which it covers; starting at byte 8 leaves out the sum's own
    // field and the version and build before it.
    const std::uint16_t headerSum = Vexa::CalcSum16(cab.data() + bin + 8, kBinHeader - 8, 0);
    Put16(cab, bin + 6, static_cast<std::uint16_t>(headerSum ^ 0xFFFFu));
    return cab;
}

std::string StoredImagePath()
{
#ifdef VELMO_STORED_IMAGE
    return VELMO_STORED_IMAGE;
#else
    return {};
#endif
}

// Gives an empty vector both without a configured path and when the file can't be opened; the
// engine test then skips.
std::vector<std::uint8_t> LoadStoredImage()
{
    const std::string path = StoredImagePath();
    if (path.empty())
        return {};
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace UpdateTest
