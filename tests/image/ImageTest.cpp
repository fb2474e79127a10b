// The container readers, the image check, the version texts and the start-up
// check with the texts the window shows.

#include "tests/image/TestImage.h"
#include "update/Image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

using namespace TestImage;

namespace {

// ----------------------------------------------------------------- entry table

struct TableCase {
    const char* name;
    std::uint32_t entries[8]; // offset, size of entries 0 to 3
    bool valid;
};

// GoogleTest finds this function through the argument's namespace and prints a failing parameter
// with it. Without it, the struct would be shown as a dump of its raw bytes.
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

// A size of 0 or 0xFFFFFFFF, or an offset of 0xFFFFFFFF, marks an entry as unused. A table passes
// when at least one entry is used and no two used ones share a byte. An entry's end is exclusive:
// {32, 10} ends at 42, so a neighbour starting at 41 overlaps and one starting at 42 just touches.
// The pairs also appear in reversed order, because the result must not depend on entries being
// sorted.
const TableCase kTableCases[] = {
    {"AllZero", {0, 0, 0, 0, 0, 0, 0, 0}, false},
    {"AllOffsetsUnused", {0xFFFFFFFF, 10, 0xFFFFFFFF, 10, 0xFFFFFFFF, 10, 0xFFFFFFFF, 10}, false},
    {"AllSizesUnused", {32, 0xFFFFFFFF, 64, 0xFFFFFFFF, 96, 0, 128, 0}, false},
    {"OneUsedEntryIsEnough", {0, 0, 0, 0, 100, 1, 0xFFFFFFFF, 7}, true},
    {"OnlyEntryZeroUsed", {32, 784, 0, 0, 0, 0, 0, 0}, true},
    {"OverlapOfOneByte", {32, 10, 41, 5, 0, 0, 0, 0}, false},
    {"OverlapOfOneByteReversed", {41, 5, 0, 0, 0, 0, 32, 10}, false},
    {"Touching", {32, 10, 42, 5, 0, 0, 0, 0}, true},
    {"TouchingReversed", {42, 5, 32, 10, 0, 0, 0, 0}, true},
    {"SameStart", {32, 10, 32, 1, 0, 0, 0, 0}, false},
    {"Contained", {32, 100, 0, 0, 50, 10, 0, 0}, false},
    {"OverlapBetweenLastTwo", {32, 10, 50, 10, 70, 10, 79, 2}, false},
    {"FourDisjoint", {32, 10, 42, 10, 52, 10, 62, 10}, true},
    // Ends at or past 4 GiB: a 32-bit end would wrap to a small number and
    // miss (or invent) an overlap.
    {"EndBeyond4GiBOverlap", {0xFFFFFFF0, 0x20, 0xFFFFFFF8, 4, 0, 0, 0, 0}, false},
    {"EndBeyond4GiBNoOverlapWithLowEntry", {0xFFFFFFF0, 0x20, 0x8, 4, 0, 0, 0, 0}, true},
    {"EndExactlyAt4GiB", {0x80000000, 0x80000000, 0x7FFFFFFF, 1, 0, 0, 0, 0}, true},
    {"BothEndBeyond4GiB", {0xF0000000, 0x20000000, 0xFFFFFFFE, 0xFFFFFFFE, 0, 0, 0, 0}, false},
    // Nothing but the table is checked: entries outside the file and an
    // unused entry 0 still pass.
    {"OutsideTheFile", {0x10000000, 0x1000, 0, 0, 0, 0, 0, 0}, true},
    {"EntryZeroUnused", {0xFFFFFFFF, 0, 32, 8, 0, 0, 0, 0}, true},
};

// TEST_P needs a fixture class of this name. The plain TESTs that also use the name do not derive
// from it; the parameterised ones are registered as Cases/EntryTable, so the two groups stay
// separate suites.
class EntryTable : public testing::TestWithParam<TableCase> {};

TEST_P(EntryTable, ValidatesAndReadsBigEndian)
{
    const TableCase& c = GetParam();
    // The table is eight 32-bit numbers and takes the first 32 bytes; the rest is filler. The
    // buffer stays this small on purpose, so a used entry such as {100, 1} lies past its end and
    // still has to validate here.
    Bytes cab(64, 0xEE);
    PutTable(cab, c.entries);
    CCabFile file;
    file.Parse(cab.data(), static_cast<std::uint32_t>(cab.size()));
    EXPECT_EQ(file.IsValid(), c.valid);
    // The getters give the stored numbers back unchanged for unused entries and for a table that
    // was refused, so a caller has to ask about validity separately.
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(file.GetEntryOffset(i), c.entries[2 * i]) << "entry " << i;
        EXPECT_EQ(file.GetEntrySize(i), c.entries[2 * i + 1]) << "entry " << i;
    }
    // The same pointer comes back, not a copy: the reader refers to the caller's buffer, which
    // therefore has to outlive it.
    EXPECT_EQ(file.GetData(), cab.data());
    EXPECT_EQ(file.GetSize(), 64u);
}

// The case names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores and wants no duplicates. A new case needs a name of that form.
INSTANTIATE_TEST_SUITE_P(Cases, EntryTable, testing::ValuesIn(kTableCases),
                         [](const testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

TEST(EntryTable, TableLongerThanTheFileDoesNotValidate)
{
    Bytes cab = ValidContainer();
    // 32 bytes is the first length that holds the whole table, so the loop covers each shorter
    // one, down to no bytes at all.
    for (std::uint32_t size = 0; size < 32; ++size) {
        // A copy of exactly `size` bytes, so that a read past it is a read
        // past the allocation.
        const Bytes prefix(cab.begin(), cab.begin() + size);
        CCabFile file;
        file.Parse(prefix.data(), size);
        EXPECT_FALSE(file.IsValid()) << size << " bytes";
    }
}

// Index 4 is one past the last entry. It has to give zeros and false instead of reading beyond the
// four entries.
TEST(EntryTable, IndexOutsideTheTableReadsAsZero)
{
    const Bytes cab = ValidContainer();
    CCabFile file;
    file.Parse(cab.data(), static_cast<std::uint32_t>(cab.size()));
    EXPECT_EQ(file.GetEntryOffset(4), 0u);
    EXPECT_EQ(file.GetEntrySize(4), 0u);
    EXPECT_FALSE(file.IsEntryUsed(4));
    EXPECT_FALSE(file.IsEntryInside(4));
}

// ------------------------------------------------------------------ BIN check

struct BinCase {
    const char* name;
    // Runs on a fresh copy of the valid BIN-file. A change to bytes 8 to 723 has to renew the
    // header checksum as well, or the check stops there and never reaches the failure the case is
    // about.
    std::function<void(Bytes&)> change;
    BinFailure failure;
    int section; // the section that fails, or -1
};

void PrintTo(const BinCase& c, std::ostream* os) { *os << c.name; }

// Copies exactly four characters and no terminator, so the tag must have at least four. The
// section table lies inside the range of the header checksum, which is why the checksum is renewed
// after the write.
void SetTag(Bytes& bin, unsigned section, const char* tag)
{
    for (int k = 0; k < 4; ++k)
        bin[SectionEntry(section) + k] = static_cast<std::uint8_t>(tag[k]);
    FixHeaderChecksum(bin);
}

// Changes one byte and leaves the other three as they were, so a refused tag can be put down to
// that byte and its position alone.
void SetTagByte(Bytes& bin, unsigned section, unsigned index, std::uint8_t value)
{
    bin[SectionEntry(section) + index] = value;
    FixHeaderChecksum(bin);
}

// `at` counts bytes from the start of the section's own entry, not from the start of the file; the
// constants below are the values meant for it.
void SetField(Bytes& bin, unsigned section, unsigned at, std::uint32_t value)
{
    Put32(bin, SectionEntry(section) + at, value);
    FixHeaderChecksum(bin);
}

// Byte positions of 32-bit fields within a section entry, whose first four bytes are the tag. Only
// the fields that the cases change are named.
constexpr unsigned OffsetField = 4, SizeField = 8, ChecksumField = 16, PackedSizeField = 20, PackedChecksumField = 24;

// The numbers rest on the layout of the valid BIN-file, which is 784 bytes long. Section 1 is
// compressed and stores 40 bytes at 740 to 779; section 2 is plain and holds the last three bytes,
// 781 to 783. So size 4 for section 2 ends at 785, one byte too far, and so does a packed size of
// 45 for section 1. Byte 780 belongs to neither section. A section's checksum is the inverted sum
// of its bytes: "abc" adds up to 0x126, which gives 0xFFFFFED9.
const BinCase kBinCases[] = {
    {"Valid", [](Bytes&) {}, BinFailure::None, -1},

    // An erased image: the first 8 bytes all 0xFF, whatever the rest holds.
    {"Blank", [](Bytes& b) { std::fill(b.begin(), b.begin() + 8, 0xFF); }, BinFailure::Blank, -1},
    {"BlankWithMatchingChecksumBytes",
     [](Bytes& b) {
         // Make the header sum to 0 so that 0xFFFF would be its correct
         // checksum: still blank.
         std::fill(b.begin() + 8, b.begin() + HeaderSize, 0);
         // This also overwrites the checksum in bytes 6 and 7 with the value that now matches the
         // zeroed header. The expected result therefore holds only if the blank test does not
         // depend on a checksum mismatch.
         std::fill(b.begin(), b.begin() + 8, 0xFF);
     },
     BinFailure::Blank, -1},
    {"SevenBytesOfFFAreNotBlank",
     [](Bytes& b) {
         std::fill(b.begin(), b.begin() + 8, 0xFF);
         // Byte 4 belongs to the build number, which the checksum does not cover, so this breaks
         // the blank pattern and nothing else. Byte 2, the format version, is still 0xFF and would
         // be refused too; expecting HeaderChecksum fixes the order, with the checksum tested
         // before the format version.
         b[4] = 0xFE;
         Put16(b, 6, 0xFFFF);
     },
     BinFailure::HeaderChecksum, -1},

    // The header checksum covers bytes 8 to 723 and nothing else.
    {"HeaderChecksumOffByOne", [](Bytes& b) { Put16(b, 6, ((b[6] << 8 | b[7]) + 1) & 0xFFFF); },
     BinFailure::HeaderChecksum, -1},
    {"FirstCoveredByteChanged", [](Bytes& b) { b[8] ^= 0x01; }, BinFailure::HeaderChecksum, -1},
    {"SectionCountChanged", [](Bytes& b) { b[19] = 2; }, BinFailure::HeaderChecksum, -1},
    {"LastCoveredByteChanged", [](Bytes& b) { b[723] ^= 0x80; }, BinFailure::HeaderChecksum, -1},
    {"UnusedSectionEntryChanged", [](Bytes& b) { b[SectionEntry(9) + 5] = 0x33; }, BinFailure::HeaderChecksum, -1},
    {"VersionOutsideTheSum", [](Bytes& b) { Put16(b, 0, 305); }, BinFailure::None, -1},
    {"ByteThreeOutsideTheSum", [](Bytes& b) { b[3] = 0x9C; }, BinFailure::None, -1},
    {"BuildOutsideTheSum", [](Bytes& b) { Put16(b, 4, 12); }, BinFailure::None, -1},
    {"FirstByteAfterTheHeaderOutsideTheSum", [](Bytes& b) { b[724] ^= 0x01; }, BinFailure::SectionChecksum, 0},

    {"FormatVersionZero", [](Bytes& b) { b[2] = 0; }, BinFailure::FormatVersion, -1},
    {"FormatVersionTwo", [](Bytes& b) { b[2] = 2; }, BinFailure::FormatVersion, -1},

    {"NoCodeSection", [](Bytes& b) { SetTag(b, 1, "CODf"); }, BinFailure::CodeSection, -1},
    {"TwoCodeSections", [](Bytes& b) { SetTag(b, 2, "CODE"); }, BinFailure::CodeSection, -1},
    {"CodeOnlyBeyondTheCount",
     [](Bytes& b) {
         // Byte 19 is the section count. With a count of 1 only entry 0 is in use, so the CODE tag
         // in entry 1 no longer counts although its bytes are still there.
         b[19] = 1;
         FixHeaderChecksum(b);
     },
     BinFailure::CodeSection, -1},
    {"NoSections",
     [](Bytes& b) {
         // An image without sections is not accepted as trivially correct: it has no CODE section,
         // and that is the failure reported.
         b[19] = 0;
         FixHeaderChecksum(b);
     },
     BinFailure::CodeSection, -1},
    // More sections than the table holds: refused before any is looked at.
    {"SeventeenSections",
     [](Bytes& b) {
         b[19] = 17;
         FixHeaderChecksum(b);
     },
     BinFailure::SectionCount, -1},
    {"CountOf255",
     [](Bytes& b) {
         b[19] = 255;
         FixHeaderChecksum(b);
     },
     BinFailure::SectionCount, -1},
    {"SixteenSectionsWithBlankEntries",
     [](Bytes& b) {
         // Sixteen is the largest count allowed, so the count itself passes. Entries 0 to 2 are
         // sound, and the first blank one, entry 3, is then held to the same tag rule as a used
         // section.
         b[19] = 16;
         FixHeaderChecksum(b);
     },
     BinFailure::SectionTag, 3},

    // Tags: every byte 0x20 to 0x7E.
    {"TagByte1F", [](Bytes& b) { SetTagByte(b, 0, 2, 0x1F); }, BinFailure::SectionTag, 0},
    {"TagByte7F", [](Bytes& b) { SetTagByte(b, 2, 3, 0x7F); }, BinFailure::SectionTag, 2},
    {"TagByte80", [](Bytes& b) { SetTagByte(b, 0, 0, 0x80); }, BinFailure::SectionTag, 0},
    {"TagByteFF", [](Bytes& b) { SetTagByte(b, 2, 1, 0xFF); }, BinFailure::SectionTag, 2},
    {"TagByteZero", [](Bytes& b) { SetTagByte(b, 0, 3, 0x00); }, BinFailure::SectionTag, 0},
    {"TagBytesAtTheLimits", [](Bytes& b) { SetTag(b, 2, " ~ ~"); }, BinFailure::None, -1},
    // Sections are checked in table order: a bad tag after a bad checksum
    // reports the checksum.
    {"FirstFailingSectionWins",
     [](Bytes& b) {
         // This byte is section data outside the header, so it needs no new header checksum; the
         // tag change after it renews its own. Both faults then exist at once, in sections 0 and
         // 2.
         b[725] ^= 0x01;
         SetTagByte(b, 2, 0, 0x7F);
     },
     BinFailure::SectionChecksum, 0},

    // Plain sections: the low 16 bits of checksum against the stored bytes.
    {"PlainStoredByteChanged", [](Bytes& b) { b[730] ^= 0x10; }, BinFailure::SectionChecksum, 0},
    {"AbcWithHighBitsCleared", [](Bytes& b) { SetField(b, 2, ChecksumField, 0x0000FED9); }, BinFailure::None, -1},
    {"AbcWithOtherHighBits", [](Bytes& b) { SetField(b, 2, ChecksumField, 0x1234FED9); }, BinFailure::None, -1},
    {"AbcWithWrongLowBits", [](Bytes& b) { SetField(b, 2, ChecksumField, 0xFFFFFED8); }, BinFailure::SectionChecksum, 2},
    {"PlainIgnoresPackedChecksum", [](Bytes& b) { SetField(b, 0, PackedChecksumField, 0xDEADBEEF); },
     BinFailure::None, -1},
    {"EmptyPlainSection",
     [](Bytes& b) {
         SetField(b, 0, SizeField, 0);
         // No bytes add up to 0, and 0 inverted is 0xFFFFFFFF. An empty section still has to carry
         // this checksum.
         SetField(b, 0, ChecksumField, 0xFFFFFFFF);
     },
     BinFailure::None, -1},

    // Compressed sections: packedSize bytes against packedChecksum.
    {"CompressedAnyChecksum", [](Bytes& b) { SetField(b, 1, ChecksumField, 0); }, BinFailure::None, -1},
    {"CompressedLastStoredByteChanged", [](Bytes& b) { b[779] ^= 0x01; }, BinFailure::SectionChecksum, 1},
    {"CompressedByteAfterStoredBytesChanged", [](Bytes& b) { b[780] ^= 0xFF; }, BinFailure::None, -1},
    {"CompressedWrongPackedChecksum",
     [](Bytes& b) { SetField(b, 1, PackedChecksumField, ~Sum(b, 740, 40) ^ 1u); },
     BinFailure::SectionChecksum, 1},
    {"PackedSizeOneMore", [](Bytes& b) { SetField(b, 1, PackedSizeField, 41); }, BinFailure::SectionChecksum, 1},

    // Stored bytes must lie inside the BIN-file.
    {"PlainEndsOneByteAfterTheImage", [](Bytes& b) { SetField(b, 2, SizeField, 4); }, BinFailure::SectionOutside, 2},
    {"CompressedEndsAfterTheImage", [](Bytes& b) { SetField(b, 1, PackedSizeField, 45); },
     BinFailure::SectionOutside, 1},
    {"OffsetPastTheImage", [](Bytes& b) { SetField(b, 0, OffsetField, BinSize); }, BinFailure::SectionOutside, 0},
    {"EmptySectionAtTheEnd",
     [](Bytes& b) {
         // An offset equal to the file size is allowed only because the section is empty: its end,
         // 784 + 0, is not past the image. The case OffsetPastTheImage uses the same offset with
         // bytes to store and fails.
         SetField(b, 0, OffsetField, BinSize);
         SetField(b, 0, SizeField, 0);
         SetField(b, 0, ChecksumField, 0xFFFF);
     },
     BinFailure::None, -1},
    {"EndWrapsAround4GiB",
     [](Bytes& b) {
         // 0xFFFFFFF8 + 0x10 is 0x100000008. Cut to 32 bits that would be 8, which looks like an
         // end inside the image, so the bounds check must not add the two in 32 bits.
         SetField(b, 0, OffsetField, 0xFFFFFFF8);
         SetField(b, 0, SizeField, 0x10);
     },
     BinFailure::SectionOutside, 0},
    {"HugePackedSize", [](Bytes& b) { SetField(b, 1, PackedSizeField, 0xFFFFFFFF); }, BinFailure::SectionOutside, 1},
};

class BinCheck : public testing::TestWithParam<BinCase> {};

TEST_P(BinCheck, FindsTheFirstFailure)
{
    const BinCase& c = GetParam();
    Bytes bin = ValidBin();
    c.change(bin);
    CBinFile file;
    file.Parse(bin.data(), static_cast<std::uint32_t>(bin.size()));
    // -2 is neither a section index nor the -1 that stands for no section. If Check left the
    // variable alone, the comparison below would fail, so this also proves that it is written when
    // the file passes.
    int section = -2;
    EXPECT_EQ(file.Check(&section), c.failure);
    EXPECT_EQ(section, c.section);
    // Validate has to agree with Check for each case, so that callers can use either one.
    EXPECT_EQ(file.Validate(), c.failure == BinFailure::None);
}

INSTANTIATE_TEST_SUITE_P(Cases, BinCheck, testing::ValuesIn(kBinCases),
                         [](const testing::TestParamInfo<BinCase>& info) { return std::string(info.param.name); });

TEST(BinFile, ReadsEveryHeaderAndSectionField)
{
    Bytes bin = ValidBin();
    // Byte 3 lies outside the header checksum, so it can be given a recognisable value and the
    // comparison of the stored and the calculated checksum below still holds.
    bin[3] = 0x5C;
    CBinFile file;
    file.Parse(bin.data(), BinSize);
    EXPECT_EQ(file.GetVersion(), 122);
    EXPECT_EQ(file.GetFormatVersion(), 1);
    EXPECT_EQ(file.GetReservedByte(), 0x5C);
    EXPECT_EQ(file.GetBuild(), 214);
    EXPECT_EQ(file.GetHeaderChecksum(), (bin[6] << 8) | bin[7]);
    EXPECT_EQ(file.GetHeaderChecksum(), file.CalcHeaderChecksum());
    for (unsigned i = 0; i < 11; ++i)
        EXPECT_EQ(file.GetReserved()[i], 0x48 + i);
    EXPECT_EQ(file.GetSectionCount(), 3);
    EXPECT_EQ(file.GetData(), bin.data());
    EXPECT_EQ(file.GetSize(), BinSize);

    // Section 1 is the compressed example and section 2 the plain one. The size of a compressed
    // section, here 4096, is not what it takes up in the file: its stored size is the packed size,
    // 40. For the plain section the stored size is the size itself, 3.
    const CBinSection& code = file.GetSection(1);
    EXPECT_EQ(code.GetTagText(), "CODE");
    EXPECT_TRUE(code.IsCode());
    EXPECT_TRUE(code.IsCompressed());
    EXPECT_EQ(code.GetOffset(), 740u);
    EXPECT_EQ(code.GetSize(), 4096u);
    EXPECT_EQ(code.GetAddress(), CodeAddress);
    EXPECT_EQ(code.GetChecksum(), 0x12345678u);
    EXPECT_EQ(code.GetPackedSize(), 40u);
    EXPECT_EQ(code.GetStoredSize(), 40u);
    const CBinSection& sra1 = file.GetSection(2);
    EXPECT_EQ(sra1.GetTagText(), "SRA1");
    EXPECT_FALSE(sra1.IsCode());
    EXPECT_FALSE(sra1.IsCompressed());
    EXPECT_EQ(sra1.GetStoredSize(), 3u);
    EXPECT_EQ(sra1.GetChecksum(), 0xFFFFFED9u);
    EXPECT_EQ(file.GetSection(0).GetReserved()[2], 0x11);
    // The section count is 3, yet the last entry is filled in as well: Parse reads all 16 table
    // entries whatever the count says.
    EXPECT_EQ(file.GetSection(15).GetReserved()[15], 0x22);
    EXPECT_EQ(file.FindCodeAddress(), CodeAddress);
    // Index 16 is one past the table and has to give an empty section, not a read beyond the
    // array.
    EXPECT_EQ(file.GetSection(16).GetOffset(), 0u);
}

TEST(BinFile, ParseClearsWhatAnEarlierParseRead)
{
    const Bytes bin = ValidBin();
    CBinFile file;
    file.Parse(bin.data(), BinSize);
    // 20 bytes reach just as far as byte 19, the section count. The header numbers can still be
    // read while no section entry can, so a section value left over from the first Parse would
    // show.
    const Bytes shorter(bin.begin(), bin.begin() + 20);
    file.Parse(shorter.data(), 20);
    EXPECT_EQ(file.GetVersion(), 122); // the bytes it was given
    EXPECT_EQ(file.GetSectionCount(), 3);
    EXPECT_EQ(file.GetSection(1).GetOffset(), 0u); // not in those bytes
    EXPECT_EQ(file.FindCodeAddress(), CBinFile::NoCodeAddress);
    EXPECT_EQ(file.Check(), BinFailure::TooShort);
}

// The search succeeds only with exactly one CODE entry. ValidBin already has one in entry 1, so
// tagging entry 15 as CODE makes two, and the result is NoCodeAddress instead of the first match.
TEST(BinFile, FindCodeAddressLooksOnlyAtTheTable)
{
    Bytes bin = ValidBin();
    for (unsigned i = 3; i < 16; ++i)
        SetTag(bin, i, i == 15 ? "CODE" : "XXXX");
    // A count of 200 must not lead the search beyond the 16 entries. It also takes in entry 15, so
    // the second CODE tag is seen.
    bin[19] = 200;
    CBinFile file;
    file.Parse(bin.data(), BinSize);
    // Two CODE entries among the 16 that exist.
    EXPECT_EQ(file.FindCodeAddress(), CBinFile::NoCodeAddress);
    bin[19] = 16;
    SetTag(bin, 1, "DATA");
    file.Parse(bin.data(), BinSize);
    // With entry 1 renamed, entry 15 is the one CODE section left. Its address field holds 0, and
    // that is returned as a found address.
    EXPECT_EQ(file.FindCodeAddress(), 0u);
}

// --------------------------------------------------- truncated and garbage

// Every prefix of a valid container, and every prefix of its BIN-file alone,
// fails cleanly. Each prefix is a copy of exactly that length, so a read past
// it is a read past its allocation.
TEST(Truncated, EveryPrefixOfTheContainerFails)
{
    const Bytes cab = ValidContainer();
    // The whole container has to pass first; otherwise the failures below would say nothing about
    // the missing bytes.
    ASSERT_TRUE(CheckStoredImage(cab.data(), CabSize).ok);
    for (std::uint32_t size = 0; size < CabSize; ++size) {
        // Even for size 0 this gives a pointer that is not null, so the loop covers an empty
        // buffer, and a null pointer is left to the tests of the start-up check.
        auto prefix = std::make_unique<std::uint8_t[]>(size);
        std::copy_n(cab.begin(), size, prefix.get());
        const ImageCheck check = CheckStoredImage(prefix.get(), size);
        EXPECT_FALSE(check.ok) << size << " bytes";
    }
}

TEST(Truncated, EveryPrefixOfTheBinFileFails)
{
    const Bytes bin = ValidBin();
    // Up to 723 bytes the header itself is incomplete. From 724 on it is whole and its checksum
    // still matches, so the sections have to give the cut away: at 783 bytes only the last byte of
    // section 2 is missing.
    for (std::uint32_t size = 0; size < BinSize; ++size) {
        auto prefix = std::make_unique<std::uint8_t[]>(size);
        std::copy_n(bin.begin(), size, prefix.get());
        CBinFile file;
        file.Parse(prefix.get(), size);
        EXPECT_FALSE(file.Validate()) << size << " bytes";
    }
}

TEST(Garbage, ArbitraryBytesNeverPass)
{
    // A fixed sequence of pseudo-random files of many lengths, some with an
    // entry table that points into the file so that the BIN-file reader runs.
    std::uint32_t state = 0x12345678;
    // A xorshift generator: a state that is not zero never becomes zero, so the seed must not be
    // 0. The fixed seed gives the same files in each run, so a failure can be repeated from the
    // size and round it prints.
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    // The lengths sit around the limits the readers care about: 32 for the entry table, 724 for a
    // BIN-file header, and 756 for a table followed directly by a header.
    for (std::uint32_t size : {0u, 1u, 7u, 31u, 32u, 33u, 100u, 723u, 724u, 755u, 756u, 757u, 1000u, 4096u}) {
        for (int round = 0; round < 20; ++round) {
            auto bytes = std::make_unique<std::uint8_t[]>(size);
            for (std::uint32_t i = 0; i < size; ++i)
                bytes[i] = static_cast<std::uint8_t>(next());
            // Even rounds keep a random table, which seldom points into so small a file. Odd
            // rounds get a plausible one, if there is room for its 32 bytes; that condition also
            // keeps size - 31 below from being 0.
            if (round % 2 == 1 && size >= 32) {
                Bytes table(32, 0);
                // The offset falls between the end of the table and the end of the file, both
                // included. For 100 bytes it is 32 plus 0 to 68.
                const std::uint32_t offset = 32 + next() % (size - 31);
                // The entry ends one byte before the end of the file, exactly there, or one byte
                // after it. If the offset is already the file size and the draw is 0, the size
                // wraps to 0xFFFFFFFF, the mark of an unused entry.
                PutTable(table, {offset, size - offset + (next() % 3) - 1, 0, 0, 0, 0, 0, 0});
                std::copy(table.begin(), table.end(), bytes.get());
            }
            EXPECT_FALSE(CheckStoredImage(bytes.get(), size).ok) << size << " bytes, round " << round;
        }
    }
}

// ------------------------------------------------------------- version text

struct VersionCase {
    // The version in hundredths: 305 is v3.05.
    std::uint16_t version;
    std::uint16_t build;
    const char* text;
};

// These cases have no names and are numbered by GoogleTest, so the printed version and build are
// what identify a failing one.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.version << ", " << c.build; }

// An odd version shows its build and an even one does not: 305 with build 12 gives "v3.05, build
// 12", while 122 with build 214 gives "v1.22". The fraction is always two digits, so 5 becomes
// 0.05 and not 0.5.
const VersionCase kVersionCases[] = {
    {122, 214, "v1.22"},         {305, 12, "v3.05, build 12"}, {1, 7, "v0.01, build 7"},
    {100, 7, "v1.00"},           {0, 0, "v0.00"},              {5, 0, "v0.05, build 0"},
    {1999, 3, "v19.99, build 3"}, {65535, 65535, "v655.35, build 65535"}, {65534, 1, "v655.34"},
};

class VersionText : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionText, Formats)
{
    EXPECT_EQ(FormatVersion(GetParam().version, GetParam().build), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionText, testing::ValuesIn(kVersionCases));

// The text is that of "v%.2f%s" with version / 100 in the C locale, for every
// version: no rounding difference anywhere.
TEST(VersionText, MatchesTwoDecimalsOfHundredthsForEveryVersion)
{
    // The text is copied because a later setlocale call may overwrite the buffer behind the
    // returned pointer.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    std::setlocale(LC_NUMERIC, "C");
    // The counter is wider than the version. A 16-bit one would wrap from 65535 to 0 and the loop
    // would never end.
    for (unsigned version = 0; version <= 0xFFFF; ++version) {
        char expected[64];
        char suffix[32] = "";
        if (version % 2)
            std::snprintf(suffix, sizeof suffix, ", build %d", 4321);
        std::snprintf(expected, sizeof expected, "v%.2f%s", version / 100.0, suffix);
        // ASSERT stops at the first version that differs, so an error in the formatting does not
        // print thousands of failures.
        ASSERT_EQ(FormatVersion(static_cast<std::uint16_t>(version), 4321), expected) << version;
    }
    std::setlocale(LC_NUMERIC, previous.c_str());
}

TEST(VersionText, IgnoresTheDecimalSeparatorOfTheLocale)
{
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    // Systems spell the same locale in different ways, so both common forms are tried for each
    // language.
    const char* commaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};
    const char* found = nullptr;
    for (const char* name : commaLocales)
        if (std::setlocale(LC_NUMERIC, name)) {
            found = name;
            break;
        }
    // A setlocale call that fails leaves the locale unchanged, so there is nothing to restore
    // before skipping.
    if (!found)
        GTEST_SKIP() << "no locale with a decimal comma installed";
    EXPECT_EQ(FormatVersion(122, 214), "v1.22");
    EXPECT_EQ(FormatVersion(305, 12), "v3.05, build 12");
    std::setlocale(LC_NUMERIC, previous.c_str());
}

// ------------------------------------------------------------ start-up check

constexpr const char* kNotValid = "ERROR: Resource CAB-file does not validate.";
// The status line and the message have separate texts for this failure. Both are compared letter
// by letter, so a change of wording in the program has to be made here as well.
constexpr const char* kNoteValid = "ERROR: Resource CAB-file does note validate.";
constexpr const char* kParseError = "ERROR: Resource CAB-file parse error.";
// Stands for whatever is wrong with entry 0 once the table has passed, apart from an offset of 0:
// an unused or empty entry, one outside the file, or a BIN-file that fails its check.
constexpr const char* kBroken = "ERROR: OS BinFile seems broken. Checksum does not match.";
// Both numbers are printed even when only one of them is the unknown value, which is why there are
// three texts.
constexpr const char* kUnknownNumbers65535 =
    "ERROR: OS image has version 65535, build 65535. 65535 stands for an unknown version or build, so the update "
    "could never be verified.";
constexpr const char* kUnknownVersion =
    "ERROR: OS image has version 65535, build 214. 65535 stands for an unknown version or build, so the update "
    "could never be verified.";
constexpr const char* kUnknownBuild =
    "ERROR: OS image has version 122, build 65535. 65535 stands for an unknown version or build, so the update "
    "could never be verified.";

struct StartupCase {
    const char* name;
    // The image is built when the test runs, not while the table is set up.
    std::function<Bytes()> image;
    const char* status; // nullptr: passes
    const char* message;
    // Compared for passing and failing cases alike, so it has to be a string, "" where no detail
    // is expected, and never nullptr.
    const char* detail;
};

void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

// The container is taken by value, so only this copy gets the new table; its length and the
// BIN-file in it stay as they were. The array reference lets a case write its eight numbers as a
// brace list.
Bytes WithTable(Bytes cab, const std::uint32_t (&entries)[8])
{
    PutTable(cab, entries);
    return cab;
}

// Changes the BIN-file before it is packed, so the entry table still fits it and the failure comes
// from the BIN-file itself.
Bytes WithBin(const std::function<void(Bytes&)>& change)
{
    Bytes bin = ValidBin();
    change(bin);
    return Container(bin);
}

// The cases follow the stages of the check: the table, then entry 0 and its BIN-file, then the
// place of the other entries, then the unknown numbers. Many tables that spoil entry 0 carry a
// small second entry {32, 8}: one used entry is enough for the table to pass, so the check goes on
// to entry 0. A detail text appears only for a bad tag or a section outside the image, the
// failures that name a section as invalid.
const StartupCase kStartupCases[] = {
    {"Valid", [] { return ValidContainer(); }, nullptr, nullptr, ""},
    {"Empty", [] { return Bytes(); }, kNotValid, kNoteValid, ""},
    {"ShorterThanTheTable", [] { return Bytes(31, 0x20); }, kNotValid, kNoteValid, ""},
    {"NoUsedEntry", [] { return WithTable(ValidContainer(), {0, 0, 0, 0, 0, 0, 0, 0}); }, kNotValid, kNoteValid, ""},
    {"OverlappingEntries",
     [] { return WithTable(ValidContainer(), {BinOffset, BinSize, BinOffset + BinSize - 1, 1, 0, 0, 0, 0}); }, kNotValid,
     kNoteValid, ""},
    {"EntryZeroAtOffsetZero", [] { return WithTable(ValidContainer(), {0, 16, 32, 8, 0, 0, 0, 0}); }, kParseError,
     kParseError, ""},
    {"EntryZeroUnused", [] { return WithTable(ValidContainer(), {0xFFFFFFFF, BinSize, 32, 8, 0, 0, 0, 0}); },
     kBroken, kBroken, ""},
    {"EntryZeroEmpty", [] { return WithTable(ValidContainer(), {BinOffset, 0, 32, 8, 0, 0, 0, 0}); }, kBroken, kBroken, ""},
    {"EntryZeroPastTheEndByOneByte",
     [] { return WithTable(ValidContainer(), {BinOffset, CabSize - BinOffset + 1, 32, 8, 0, 0, 0, 0}); }, kBroken, kBroken, ""},
    {"EntryZeroFarOutside", [] { return WithTable(ValidContainer(), {BinOffset, 0xFFFFFFF0, 32, 8, 0, 0, 0, 0}); }, kBroken,
     kBroken, ""},
    {"EntryZeroShorterThanAHeader", [] { return WithTable(ValidContainer(), {BinOffset, 723, 32, 8, 0, 0, 0, 0}); },
     kBroken, kBroken, ""},
    {"BinHeaderChecksum", [] { return WithBin([](Bytes& b) { b[100] ^= 1; }); }, kBroken, kBroken, ""},
    {"BinSectionChecksum", [] { return WithBin([](Bytes& b) { b[781] = 'A'; }); }, kBroken, kBroken, ""},
    {"BinSectionTag", [] { return WithBin([](Bytes& b) { SetTagByte(b, 2, 0, 0x80); }); }, kBroken, kBroken,
     "ERROR: Section 2 is invalid"},
    {"BinSectionOutside", [] { return WithBin([](Bytes& b) { SetField(b, 1, PackedSizeField, 1000); }); }, kBroken,
     kBroken, "ERROR: Section 1 is invalid"},
    {"BinSectionCount",
     [] {
         return WithBin([](Bytes& b) {
             b[19] = 17;
             // Without this the check would end at the header checksum. The texts are the same for
             // both failures, so the case would still pass but no longer test the count.
             FixHeaderChecksum(b);
         });
     },
     kBroken, kBroken, ""},
    // The other entries are not interpreted, but they go to the instrument
    // with the rest of the file: they must lie inside it (more in
    // EntryPlacement below).
    {"EntryOneOutsideTheFile", [] { return WithTable(ValidContainer(), {BinOffset, BinSize, 5000, 8, 0, 0, 0, 0}); },
     kNotValid, kNoteValid, ""},
    {"OnlyEntryZero", [] { return WithTable(ValidContainer(), {BinOffset, BinSize, 0, 0, 0, 0, 0, 0}); }, nullptr,
     nullptr, ""},
    // 65535 is what an instrument reports for a version or build it does not
    // know: such an update could be written but never verified. The numbers
    // lie outside the header checksum.
    {"VersionAndBuildUnknown",
     [] {
         return WithBin([](Bytes& b) {
             Put16(b, 0, 65535);
             Put16(b, 4, 65535);
         });
     },
     kUnknownNumbers65535, kUnknownNumbers65535, ""},
    {"VersionUnknown", [] { return WithBin([](Bytes& b) { Put16(b, 0, 65535); }); }, kUnknownVersion,
     kUnknownVersion, ""},
    {"BuildUnknown", [] { return WithBin([](Bytes& b) { Put16(b, 4, 65535); }); }, kUnknownBuild, kUnknownBuild, ""},
};

class StartupCheck : public testing::TestWithParam<StartupCase> {};

TEST_P(StartupCheck, GivesTheWindowTexts)
{
    const StartupCase& c = GetParam();
    const Bytes image = c.image();
    // An empty vector may return any pointer, so the empty image passes a definite null.
    const ImageCheck check = CheckStoredImage(image.empty() ? nullptr : image.data(),
                                              static_cast<std::uint32_t>(image.size()));
    if (!c.status) {
        EXPECT_TRUE(check.ok);
        EXPECT_EQ(check.statusText, "");
        EXPECT_EQ(check.messageText, "");
        // The passing cases keep the version and build of ValidBin, so the expected numbers are
        // fixed here. A passing image with other numbers needs a test of its own, like
        // OddVersionShowsTheBuild below.
        EXPECT_EQ(check.version, 122);
        EXPECT_EQ(check.build, 214);
        EXPECT_EQ(check.versionText, "v1.22");
    } else {
        EXPECT_FALSE(check.ok);
        EXPECT_EQ(check.statusText, c.status);
        EXPECT_EQ(check.messageText, c.message);
        // A refused image reports no numbers at all. This holds for the unknown version cases too,
        // where the header was readable and said 65535.
        EXPECT_EQ(check.version, 0);
        EXPECT_EQ(check.build, 0);
        EXPECT_EQ(check.versionText, "");
    }
    EXPECT_EQ(check.detailText, c.detail);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupCheck, testing::ValuesIn(kStartupCases),
                         [](const testing::TestParamInfo<StartupCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------- placement of every entry

// Every used entry must lie in the container's entry data, whatever it holds,
// since the whole container goes to the instrument; entry 0 is checked first
// and keeps the BIN-file texts. The containers below hold the valid BIN-file
// at `bin` (entry 0 when the table says so) in `fileSize` patterned bytes.
struct PlacementCase {
    const char* name;
    std::uint32_t entries[8]; // offset, size of entries 0 to 3
    std::uint32_t bin;        // where the BIN-file's bytes are
    std::uint32_t fileSize;   // the file is cut (or filled) to this size
    const char* status;       // nullptr: passes
    const char* message;
};

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

// Entry 0 at 32 and a second entry of 100 bytes right after it: 916 bytes.
constexpr std::uint32_t kSecond = 32 + BinSize;
constexpr std::uint32_t kWhole = kSecond + 100;

// With a BIN-file of 784 bytes, kSecond is 816. CutInsideEntryZero has both entries running past
// its 500 bytes and expects the texts of entry 0, which shows that entry 0 is judged before the
// others. An overlap is found earlier still, with the table, and so gives the container texts.
const PlacementCase kPlacementCases[] = {
    {"SecondEntryEndsTheFile", {32, BinSize, kSecond, 100, 0, 0, 0, 0}, 32, kWhole, nullptr, nullptr},
    // A container cut short: its table lists bytes that are not there.
    {"SecondEntryMissing", {32, BinSize, kSecond, 100, 0, 0, 0, 0}, 32, kSecond, kNotValid, kNoteValid},
    {"CutInsideTheSecondEntry", {32, BinSize, kSecond, 100, 0, 0, 0, 0}, 32, kSecond + 50, kNotValid, kNoteValid},
    {"SecondEntryOneByteShort", {32, BinSize, kSecond, 100, 0, 0, 0, 0}, 32, kWhole - 1, kNotValid, kNoteValid},
    {"CutInsideEntryZero", {32, BinSize, kSecond, 100, 0, 0, 0, 0}, 32, 500, kBroken, kBroken},
    {"LastEntryPastTheEnd", {32, BinSize, kSecond, 100, 0, 0, kWhole, 1}, 32, kWhole, kNotValid, kNoteValid},
    {"EntryFarOutside", {32, BinSize, 0, 0, 0x10000000, 0x1000, 0, 0}, 32, kWhole, kNotValid, kNoteValid},
    // Offset plus size wraps past 4 GiB to an end inside the file (0x10 and
    // 800): only a 64-bit end sees that the entry is outside.
    {"OffsetWrapsPast4GiB", {32, BinSize, 0, 0, 0xFFFFFFF0, 0x20, 0, 0}, 32, kWhole, kNotValid, kNoteValid},
    {"SizeWrapsPast4GiB", {32, BinSize, kSecond, 0xFFFFFFF0, 0, 0, 0, 0}, 32, kWhole, kNotValid, kNoteValid},
    {"OverlappingEntries", {32, BinSize, kSecond - 1, 100, 0, 0, 0, 0}, 32, kWhole, kNotValid, kNoteValid},
    // The table's own bytes are not entry data.
    {"EntryInsideTheTable", {32, BinSize, 8, 16, 0, 0, 0, 0}, 32, kWhole, kNotValid, kNoteValid},
    {"EntryZeroInsideTheTable", {16, BinSize, 0, 0, 0, 0, 0, 0}, 32, kWhole, kBroken, kBroken},
    // What the format allows: entries in any order, gaps before, between and
    // after them, entries that hold anything, and unused entries whose
    // offset or size points anywhere.
    {"OutOfOrderWithGaps", {200, BinSize, 40, 100, 0, 0, 1000, 10}, 200, 1100, nullptr, nullptr},
    {"UnusedEntriesPointAnywhere", {32, BinSize, 0xFFFFFFFF, 100, 5000, 0, 0x7FFFFFFF, 0xFFFFFFFF}, 32, kSecond,
     nullptr, nullptr},
};

class EntryPlacement : public testing::TestWithParam<PlacementCase> {};

TEST_P(EntryPlacement, EveryUsedEntryLiesInTheContainer)
{
    const PlacementCase& c = GetParam();
    // The buffer has to hold the whole BIN-file even where the file under test is shorter: the
    // 500-byte case still needs 816 bytes for the copy below. The cut to fileSize comes last.
    Bytes cab(std::max(c.fileSize, c.bin + BinSize));
    for (std::size_t i = 0; i < cab.size(); ++i)
        cab[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const Bytes bin = ValidBin();
    std::copy(bin.begin(), bin.end(), cab.begin() + c.bin);
    // Written after the pattern, which also fills the first 32 bytes. The BIN-file starts at 32 or
    // later in these cases, so the table does not damage it.
    PutTable(cab, c.entries);
    // Exactly fileSize bytes, so that a read past them is a read past the
    // allocation.
    const Bytes file(cab.begin(), cab.begin() + c.fileSize);

    const ImageCheck check = CheckStoredImage(file.data(), c.fileSize);
    if (!c.status) {
        EXPECT_TRUE(check.ok) << check.statusText;
        EXPECT_EQ(check.versionText, "v1.22");
    } else {
        EXPECT_FALSE(check.ok);
        EXPECT_EQ(check.statusText, c.status);
        EXPECT_EQ(check.messageText, c.message);
        // None of these failures comes from a section of the BIN-file, so there is no section to
        // name.
        EXPECT_EQ(check.detailText, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EntryPlacement, testing::ValuesIn(kPlacementCases),
                         [](const testing::TestParamInfo<PlacementCase>& info) { return std::string(info.param.name); });

TEST(StartupCheck, OddVersionShowsTheBuild)
{
    // Version and build lie outside the header checksum, so the changed image is still valid
    // without a new one.
    const Bytes image = WithBin([](Bytes& b) {
        Put16(b, 0, 305);
        Put16(b, 4, 12);
    });
    const ImageCheck check = CheckStoredImage(image.data(), static_cast<std::uint32_t>(image.size()));
    ASSERT_TRUE(check.ok);
    EXPECT_EQ(check.version, 305);
    EXPECT_EQ(check.build, 12);
    EXPECT_EQ(check.versionText, "v3.05, build 12");
}

TEST(StartupCheck, NoDataAndNoSize)
{
    // With a size of 0 the pointer must not be read. The result is the same as for a file too
    // short for its table.
    const ImageCheck check = CheckStoredImage(nullptr, 0);
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.statusText, kNotValid);
    EXPECT_EQ(check.messageText, kNoteValid);
}

} // namespace
