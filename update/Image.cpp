#include "update/Image.h"

#include "i18n/Mark.h"
#include "protocol/MsgBuffer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint32_t Unused = 0xFFFFFFFFu;

// A cursor over at most `limit` bytes of `data`; `size` bytes are available.
// Sizes stay far below the 32-bit bit count limit, whatever the file's size.
Vexa::CMsgBuffer ReaderOver(const std::uint8_t* data, std::uint32_t size, std::uint32_t limit)
{
    Vexa::CMsgBuffer buffer;
    buffer.Init(data, data ? std::min(size, limit) * 8u : 0u);
    return buffer;
}

std::uint16_t OnesComplement(std::uint16_t value) { return static_cast<std::uint16_t>(value ^ 0xFFFFu); }

} // namespace

// ---------------------------------------------------------------- CBinSection

bool CBinSection::HasValidTag() const
{
    return std::all_of(std::begin(tag), std::end(tag), [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

bool CBinSection::IsCode() const { return std::memcmp(tag, "CODE", sizeof tag) == 0; }

// ------------------------------------------------------------------- CCabFile

void CCabFile::Parse(const std::uint8_t* bytes, std::uint32_t byteCount)
{
    data = bytes;
    size = bytes ? byteCount : 0;
    Vexa::CMsgBuffer reader = ReaderOver(data, size, TableSize);
    for (Entry& entry : entries) {
        entry.offset = reader.Read32();
        entry.size = reader.Read32();
    }
}

bool CCabFile::IsEntryUsed(unsigned i) const
{
    if (i >= EntryCount)
        return false;
    const Entry& entry = entries[i];
    return entry.offset != Unused && entry.size != 0 && entry.size != Unused;
}

bool CCabFile::IsValid() const
{
    // A partial table was read with zeros in place of the missing bytes; its
    // entries mean nothing.
    if (size < TableSize)
        return false;

    bool anyUsed = false;
    for (unsigned a = 0; a < EntryCount; ++a) {
        if (!IsEntryUsed(a))
            continue;
        anyUsed = true;
        const std::uint64_t startA = entries[a].offset;
        const std::uint64_t endA = startA + entries[a].size - 1;
        for (unsigned b = a + 1; b < EntryCount; ++b) {
            if (!IsEntryUsed(b))
                continue;
            const std::uint64_t startB = entries[b].offset;
            const std::uint64_t endB = startB + entries[b].size - 1;
            if (endA >= startB && endB >= startA)
                return false;
        }
    }
    return anyUsed;
}

std::uint32_t CCabFile::GetEntryOffset(unsigned i) const { return i < EntryCount ? entries[i].offset : 0; }

std::uint32_t CCabFile::GetEntrySize(unsigned i) const { return i < EntryCount ? entries[i].size : 0; }

bool CCabFile::IsEntryInside(unsigned i) const
{
    if (i >= EntryCount)
        return false;
    return std::uint64_t{entries[i].offset} + entries[i].size <= size;
}

bool CCabFile::IsEntryInData(unsigned i) const
{
    if (i >= EntryCount)
        return false;
    return entries[i].offset >= TableSize && IsEntryInside(i);
}

// ------------------------------------------------------------------- CBinFile

void CBinFile::Parse(const std::uint8_t* bytes, std::uint32_t byteCount)
{
    *this = CBinFile();
    data = bytes;
    size = bytes ? byteCount : 0;

    Vexa::CMsgBuffer reader = ReaderOver(data, size, HeaderSize);
    version = reader.Read16();
    formatVersion = reader.Read8();
    reservedByte = reader.Read8();
    build = reader.Read16();
    headerChecksum = reader.Read16();
    for (std::uint8_t& byte : reserved)
        byte = reader.Read8();
    sectionCount = reader.Read8();
    for (CBinSection& section : sections) {
        for (std::uint8_t& byte : section.tag)
            byte = reader.Read8();
        section.offset = reader.Read32();
        section.size = reader.Read32();
        section.address = reader.Read32();
        section.checksum = reader.Read32();
        section.packedSize = reader.Read32();
        section.packedChecksum = reader.Read32();
        for (std::uint8_t& byte : section.reserved)
            byte = reader.Read8();
    }
}

const CBinSection& CBinFile::GetSection(unsigned i) const
{
    static const CBinSection none;
    return i < MaxSections ? sections[i] : none;
}

std::uint32_t CBinFile::FindCodeAddress() const
{
    const unsigned count = std::min<unsigned>(sectionCount, MaxSections);
    std::uint32_t address = NoCodeAddress;
    unsigned found = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (sections[i].IsCode()) {
            address = sections[i].address;
            ++found;
        }
    }
    return found == 1 ? address : NoCodeAddress;
}

std::uint16_t CBinFile::CalcHeaderChecksum() const
{
    if (!data || size < HeaderSize)
        return 0;
    return OnesComplement(Vexa::CalcSum16(data + ChecksumStart, HeaderSize - ChecksumStart, 0));
}

BinFailure CBinFile::Check(int* failedSection) const
{
    if (failedSection)
        *failedSection = -1;

    if (!data || size < HeaderSize)
        return BinFailure::TooShort;
    if (std::all_of(data, data + ChecksumStart, [](std::uint8_t b) { return b == 0xFF; }))
        return BinFailure::Blank;
    if (headerChecksum != CalcHeaderChecksum())
        return BinFailure::HeaderChecksum;
    if (formatVersion != 1)
        return BinFailure::FormatVersion;
    // The table has 16 entries; a larger count would name entries that do not
    // exist.
    if (sectionCount > MaxSections)
        return BinFailure::SectionCount;
    if (FindCodeAddress() == NoCodeAddress)
        return BinFailure::CodeSection;

    for (unsigned i = 0; i < sectionCount; ++i) {
        const CBinSection& section = sections[i];
        BinFailure failure = BinFailure::None;
        if (!section.HasValidTag()) {
            failure = BinFailure::SectionTag;
        } else if (std::uint64_t{section.offset} + section.GetStoredSize() > size) {
            failure = BinFailure::SectionOutside;
        } else {
            const std::uint16_t sum = Vexa::CalcSum16(data + section.offset, section.GetStoredSize(), 0);
            if (OnesComplement(sum) != static_cast<std::uint16_t>(section.GetStoredChecksum() & 0xFFFFu))
                failure = BinFailure::SectionChecksum;
        }
        if (failure != BinFailure::None) {
            if (failedSection)
                *failedSection = static_cast<int>(i);
            return failure;
        }
    }
    return BinFailure::None;
}

// ------------------------------------------------------------- version texts

std::string FormatVersion(std::uint16_t version, std::uint16_t build)
{
    // Hundredths printed as integer and remainder: the same text as "%.2f" of
    // version / 100 in the C locale, but never "1,22" under a locale whose
    // decimal separator is a comma (the toolkit adopts the user's locale).
    char text[48];
    if (version % 2 != 0)
        std::snprintf(text, sizeof text, "v%u.%02u, build %u", version / 100u, version % 100u, unsigned{build});
    else
        std::snprintf(text, sizeof text, "v%u.%02u", version / 100u, version % 100u);
    return text;
}

// --------------------------------------------------------- start-up check

namespace {

ImageCheck Failed(const char* statusText, const char* messageText)
{
    ImageCheck result;
    result.statusText = statusText;
    result.messageText = messageText;
    return result;
}

constexpr const char* TableInvalidStatusText = N_("ERROR: Resource CAB-file does not validate.");
constexpr const char* TableInvalidMessageText = N_("ERROR: Resource CAB-file does note validate.");
constexpr const char* BinBrokenText = N_("ERROR: OS BinFile seems broken. Checksum does not match.");

} // namespace

ImageCheck CheckStoredImage(const std::uint8_t* data, std::uint32_t size)
{
    CCabFile cab;
    cab.Parse(data, size);
    if (!cab.IsValid())
        return Failed(TableInvalidStatusText, TableInvalidMessageText);
    if (cab.GetEntryOffset(0) == 0)
        return Failed(N_("ERROR: Resource CAB-file parse error."), N_("ERROR: Resource CAB-file parse error."));
    // An entry 0 that is unused, starts inside the entry table or reaches
    // past the end of the container has no OS image to check: the image is
    // broken.
    if (!cab.IsEntryInData(0))
        return Failed(BinBrokenText, BinBrokenText);
    // The other entries are not interpreted, but they go to the instrument
    // with the rest of the file: a table that lists bytes the file does not
    // hold (a container cut short) or the table's own bytes does not describe
    // this file.
    for (unsigned i = 1; i < CCabFile::EntryCount; ++i) {
        if (cab.IsEntryUsed(i) && !cab.IsEntryInData(i))
            return Failed(TableInvalidStatusText, TableInvalidMessageText);
    }

    CBinFile bin;
    bin.Parse(cab.GetData() + cab.GetEntryOffset(0), cab.GetEntrySize(0));
    int section = -1;
    const BinFailure failure = bin.Check(&section);
    if (failure != BinFailure::None) {
        ImageCheck result = Failed(BinBrokenText, BinBrokenText);
        if (failure == BinFailure::SectionTag || failure == BinFailure::SectionOutside) {
            char text[48];
            std::snprintf(text, sizeof text, N_("ERROR: Section %d is invalid"), section);
            result.detailText = text;
        }
        return result;
    }

    // An instrument reports 65535 as its version or build when it does not
    // know them, and the engine never takes such a report as the new OS: an
    // image numbered so could be written but its update never verified.
    constexpr std::uint16_t kUnknownNumber = 0xFFFF;
    if (bin.GetVersion() == kUnknownNumber || bin.GetBuild() == kUnknownNumber) {
        char text[256];
        std::snprintf(text, sizeof text,
                      N_("ERROR: OS image has version %u, build %u. 65535 stands for an unknown version or build, "
                         "so the update could never be verified."),
                      unsigned{bin.GetVersion()}, unsigned{bin.GetBuild()});
        return Failed(text, text);
    }

    ImageCheck result;
    result.ok = true;
    result.version = bin.GetVersion();
    result.build = bin.GetBuild();
    result.versionText = FormatVersion(result.version, result.build);
    return result;
}
