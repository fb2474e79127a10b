#pragma once
// Readers of the OS image container (the CAB file) and of the OS image it
// holds in entry 0 (the BIN-file), and the start-up check built from them.
//
// Both readers borrow the bytes they are given: they never copy, own, modify
// or free them, and they never read outside them. Every field is read with a
// Vexa::CMsgBuffer, so all multi-byte fields are big-endian and unpadded.

#include <cstdint>
#include <string>

// One entry of a BIN-file's section table (44 bytes).
class CBinSection {
public:
    static constexpr std::uint32_t EntrySize = 44;
    static constexpr std::uint32_t ReservedSize = 16;

    const std::uint8_t* GetTag() const { return tag; }
    std::string GetTagText() const { return std::string(reinterpret_cast<const char*>(tag), sizeof tag); }
    std::uint32_t GetOffset() const { return offset; }
    std::uint32_t GetSize() const { return size; }
    std::uint32_t GetAddress() const { return address; }
    std::uint32_t GetChecksum() const { return checksum; }
    std::uint32_t GetPackedSize() const { return packedSize; }
    std::uint32_t GetPackedChecksum() const { return packedChecksum; }
    const std::uint8_t* GetReserved() const { return reserved; }

    // All four tag bytes are printable ASCII (0x20 to 0x7E).
    bool HasValidTag() const;
    // The section is stored compressed (packedSize is not 0).
    bool IsCompressed() const { return packedSize != 0; }
    // The tag is "CODE".
    bool IsCode() const;

    // Number of bytes the section occupies in the BIN-file: packedSize for a
    // compressed section, size for a plain one.
    std::uint32_t GetStoredSize() const { return IsCompressed() ? packedSize : size; }
    // The checksum field that covers the stored bytes.
    std::uint32_t GetStoredChecksum() const { return IsCompressed() ? packedChecksum : checksum; }

private:
    friend class CBinFile;

    std::uint8_t tag[4] = {};
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t address = 0;
    std::uint32_t checksum = 0;
    std::uint32_t packedSize = 0;
    std::uint32_t packedChecksum = 0;
    std::uint8_t reserved[ReservedSize] = {};
};

// The entry table at the start of a CAB file: four (offset, size) pairs.
class CCabFile {
public:
    static constexpr unsigned EntryCount = 4;
    static constexpr std::uint32_t TableSize = EntryCount * 8;

    // Reads the entry table from the first 32 bytes and remembers data and
    // size. A file shorter than the table gets the entries that it holds in
    // full; the others read as 0 (and the table does not validate).
    void Parse(const std::uint8_t* data, std::uint32_t size);

    // The entry-table check: at least one entry is used, and no two used
    // entries share a byte (ends computed in 64 bits, so no wrap-around).
    // A file too short to hold the whole table never validates. Whether the
    // entries lie inside the file is not checked here.
    bool IsValid() const;

    // An entry is used when its offset is not 0xFFFFFFFF and its size is
    // neither 0 nor 0xFFFFFFFF.
    bool IsEntryUsed(unsigned i) const;
    // Entry fields for i = 0 to 3; 0 for any other index.
    std::uint32_t GetEntryOffset(unsigned i) const;
    std::uint32_t GetEntrySize(unsigned i) const;
    // True when entry i's bytes lie completely inside the file.
    bool IsEntryInside(unsigned i) const;
    // True when entry i's bytes lie in the file's entry data: they start at
    // or after the 32-byte entry table and end at or before the end of the
    // file. The end is computed in 64 bits, so an offset and size whose sum
    // wraps past 4 GiB never pass.
    bool IsEntryInData(unsigned i) const;

    const std::uint8_t* GetData() const { return data; }
    std::uint32_t GetSize() const { return size; }

private:
    struct Entry {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
    };
    Entry entries[EntryCount];
    std::uint32_t size = 0;
    const std::uint8_t* data = nullptr;
};

// Why a BIN-file fails its check; the checks run in this order.
enum class BinFailure {
    None,
    TooShort,        // fewer bytes than the 724-byte header
    Blank,           // first 8 header bytes all 0xFF: an erased image
    HeaderChecksum,  // headerChecksum does not match header bytes 8 to 723
    FormatVersion,   // formatVersion is not 1
    SectionCount,    // sectionCount is larger than the 16-entry table
    CodeSection,     // not exactly one "CODE" section among the entries in use
    SectionTag,      // a tag byte outside 0x20 to 0x7E
    SectionOutside,  // a section's stored bytes do not lie inside the BIN-file
    SectionChecksum, // a section's stored bytes do not match its checksum
};

// The OS image: a 724-byte header with a 16-entry section table, then the
// section data. Offsets of sections count from the start of the BIN-file.
class CBinFile {
public:
    static constexpr std::uint32_t HeaderSize = 724;
    static constexpr unsigned MaxSections = 16;
    static constexpr std::uint32_t SectionTableOffset = 20;
    static constexpr std::uint32_t ChecksumStart = 8; // headerChecksum covers bytes 8 to 723
    static constexpr std::uint32_t ReservedSize = 11;
    static constexpr std::uint32_t NoCodeAddress = 0xFFFFFFFFu;

    // Clears every field, remembers data and size, then reads the header.
    // Header bytes beyond `size` are not read; their fields stay 0.
    void Parse(const std::uint8_t* data, std::uint32_t size);

    // The image check; true when Check finds nothing wrong.
    bool Validate() const { return Check() == BinFailure::None; }
    // The image check with its reason. Checks, first failure wins: the header
    // is complete, not blank, its checksum matches, formatVersion is 1, the
    // section count fits the table, exactly one "CODE" section, then for each
    // section in order: a printable tag, stored bytes inside the BIN-file and
    // a matching checksum. `failedSection` receives the index of the section
    // that failed, or -1.
    BinFailure Check(int* failedSection = nullptr) const;

    std::uint16_t GetVersion() const { return version; }
    std::uint8_t GetFormatVersion() const { return formatVersion; }
    std::uint8_t GetReservedByte() const { return reservedByte; }
    std::uint16_t GetBuild() const { return build; }
    std::uint16_t GetHeaderChecksum() const { return headerChecksum; }
    const std::uint8_t* GetReserved() const { return reserved; }
    std::uint8_t GetSectionCount() const { return sectionCount; }
    // Section entry i for i = 0 to 15; an all-zero entry for any other index.
    const CBinSection& GetSection(unsigned i) const;

    // The address of the one section tagged "CODE" among the entries in use,
    // or NoCodeAddress when there is none or more than one. Only the 16
    // entries of the table are looked at, whatever sectionCount says.
    std::uint32_t FindCodeAddress() const;

    // The headerChecksum that the header bytes 8 to 723 require; 0 when the
    // header is incomplete.
    std::uint16_t CalcHeaderChecksum() const;

    const std::uint8_t* GetData() const { return data; }
    std::uint32_t GetSize() const { return size; }

private:
    std::uint16_t version = 0;
    std::uint8_t formatVersion = 0;
    std::uint8_t reservedByte = 0;
    std::uint16_t build = 0;
    std::uint16_t headerChecksum = 0;
    std::uint8_t reserved[ReservedSize] = {};
    std::uint8_t sectionCount = 0;
    CBinSection sections[MaxSections];
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
};

// The version text of a version in hundredths and a build number: "v1.22",
// or "v3.05, build 12" for an odd version. The text does not depend on the
// process's locale (the decimal separator is always a point).
std::string FormatVersion(std::uint16_t version, std::uint16_t build);

// Result of the start-up check of the stored OS image container.
struct ImageCheck {
    bool ok = false;
    // On failure, the status line text and then the message text, in the
    // order the window shows them (the message text stays visible).
    std::string statusText;
    std::string messageText;
    // On success, the image's version and build and FormatVersion of them.
    std::uint16_t version = 0;
    std::uint16_t build = 0;
    std::string versionText;
    // "ERROR: Section %d is invalid" when a section entry of the OS image is
    // the reason for the failure (bad tag, or bytes outside the image);
    // empty otherwise. Meant for logs and the image tool, not the window.
    std::string detailText;
};

// The whole start-up check of an OS image container, as the update engine
// runs it: the entry table, entry 0's placement, the placement of every other
// used entry, then the BIN-file in entry 0. Every used entry must lie in the
// container's entry data (after the table, before the end of the file), since
// the whole container goes to the instrument: a container cut short fails
// before anything is sent. An entry 0 outside the entry data, or shorter than
// a BIN-file header, fails with the BIN-file texts; any other used entry
// outside it fails with the entry-table texts. Entries may come in any order
// and leave gaps, and entries other than 0 may hold anything. `data` may be
// null when `size` is 0.
ImageCheck CheckStoredImage(const std::uint8_t* data, std::uint32_t size);
