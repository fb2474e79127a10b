// The OS image container built by the build for the tool to store, read
// back from the build directory: layout, header, sections and checksums of the
// released image, and the version text it gives.

#include "tools/ImageDescription.h"
#include "update/Image.h"

#include "protocol/MsgBuffer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// An unopened file gives an empty vector, because the iterator over a failed stream starts at its
// end. No error is raised here, so the caller has to check the size.
std::vector<std::uint8_t> ReadAll(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Loads the container anew for each test and parses it in two layers: cab finds the entries in the
// whole file, bin reads the image inside entry 0. The start-up check tests pass the raw bytes of
// image instead of using the parsers.
class StoredImage : public testing::Test {
protected:
    void SetUp() override
    {
        image = ReadAll(VELMO_OS_IMAGE_FILE);
        // A fatal failure in SetUp keeps the test body from running, so no offset is taken into a
        // missing or wrong-sized file. CutShortFails also relies on this length when it uses its
        // sizes as iterator offsets.
        ASSERT_EQ(image.size(), 716292u) << VELMO_OS_IMAGE_FILE;
        cab.Parse(image.data(), static_cast<std::uint32_t>(image.size()));
        // Entry 0 is located through cab, which must therefore be parsed first. Section offsets in
        // bin count from the start of that entry, not of the file.
        bin.Parse(image.data() + cab.GetEntryOffset(0), cab.GetEntrySize(0));
    }

    // Both parsers are handed pointers into this buffer, so it must not be resized after SetUp.
    std::vector<std::uint8_t> image;
    CCabFile cab;
    CBinFile bin;
};

TEST_F(StoredImage, EntryTable)
{
    EXPECT_TRUE(cab.IsValid());
    // The entries follow the 32-byte table without a gap: 32 + 536148 = 536180, and 536180 +
    // 180112 = 716292, the file length. Unused entries are zero pairs.
    const std::uint32_t expected[4][2] = {{32, 536148}, {536180, 180112}, {0, 0}, {0, 0}};
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(cab.GetEntryOffset(i), expected[i][0]) << "entry " << i;
        EXPECT_EQ(cab.GetEntrySize(i), expected[i][1]) << "entry " << i;
    }
    EXPECT_EQ(cab.GetEntryOffset(1) + cab.GetEntrySize(1), image.size());
}

TEST_F(StoredImage, Header)
{
    EXPECT_EQ(bin.GetVersion(), 122);
    EXPECT_EQ(bin.GetFormatVersion(), 1);
    EXPECT_EQ(bin.GetBuild(), 214);
    EXPECT_EQ(bin.GetHeaderChecksum(), 0xEA77);
    EXPECT_EQ(bin.CalcHeaderChecksum(), 0xEA77);
    EXPECT_EQ(bin.GetSectionCount(), 3);
    EXPECT_EQ(bin.FindCodeAddress(), 0x30000400u);
    EXPECT_EQ(bin.Check(), BinFailure::None);
}

// A packedSize of 0 marks a section stored plain. For CODE, size is the unpacked length and
// packedSize the length held in the file.
struct SectionValues {
    const char* tag;
    std::uint32_t offset, size, address, checksum, packedSize, packedChecksum;
};

TEST_F(StoredImage, SectionsAndTheirFullChecksums)
{
    const SectionValues expected[] = {
        {"SRA0", 724, 746, 0x20000000, 0xFFFFF9FD, 0, 0},
        {"SRA1", 1470, 1964, 0x20000800, 0xFFFDD42D, 0, 0},
        {"CODE", 3434, 1274576, 0x30000400, 0xFA2732AB, 532714, 0xFD4C25E2},
    };
    std::uint32_t end = CBinFile::HeaderSize;
    for (unsigned i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].tag);
        const CBinSection& s = bin.GetSection(i);
        EXPECT_EQ(s.GetTagText(), expected[i].tag);
        EXPECT_EQ(s.GetOffset(), expected[i].offset);
        EXPECT_EQ(s.GetSize(), expected[i].size);
        EXPECT_EQ(s.GetAddress(), expected[i].address);
        EXPECT_EQ(s.GetChecksum(), expected[i].checksum);
        EXPECT_EQ(s.GetPackedSize(), expected[i].packedSize);
        EXPECT_EQ(s.GetPackedChecksum(), expected[i].packedChecksum);
        // Back to back in table order.
        EXPECT_EQ(s.GetOffset(), end);
        // The stored size is the packed one for CODE: 3434 + 532714 = 536148, the end of entry 0.
        // Its unpacked size would run far past that.
        end = s.GetOffset() + s.GetStoredSize();
        // The whole 32-bit checksum holds, not only its low 16 bits.
        std::uint32_t sum = 0;
        // Sums the bytes as stored, so nothing is unpacked, and the checksum of CODE's unpacked
        // data is compared only as a header field above. A checksum is the complement of the sum:
        // the bytes of SRA0 add up to 0x602, which gives 0xFFFFF9FD.
        for (std::uint32_t k = 0; k < s.GetStoredSize(); ++k)
            sum += bin.GetData()[s.GetOffset() + k];
        EXPECT_EQ(~sum, s.GetStoredChecksum());
    }
    EXPECT_EQ(end, bin.GetSize());
}

TEST_F(StoredImage, PassesTheStartupCheckAsVersion122Build214)
{
    const ImageCheck check = CheckStoredImage(image.data(), static_cast<std::uint32_t>(image.size()));
    ASSERT_TRUE(check.ok) << check.statusText << " / " << check.messageText;
    EXPECT_EQ(check.version, 122);
    EXPECT_EQ(check.build, 214);
    EXPECT_EQ(check.versionText, "v1.22");
}

// The released container cut short fails the start-up check before anything
// is sent, wherever the cut falls: entry 1 goes to the instrument too.
TEST_F(StoredImage, CutShortFails)
{
    // A cut at 536180 leaves entry 0 whole and removes all of entry 1; 626236 is halfway through
    // entry 1. One byte less than 536180 damages entry 0, and its checksum error is then the one
    // reported, although entry 1 is missing too.
    const struct {
        const char* name;
        std::uint32_t size;
        const char* status;
        const char* message;
    } cases[] = {
        {"second entry missing", 536180, "ERROR: Resource CAB-file does not validate.",
         "ERROR: Resource CAB-file does note validate."},
        {"cut inside the second entry", 626236, "ERROR: Resource CAB-file does not validate.",
         "ERROR: Resource CAB-file does note validate."},
        {"last byte missing", 716291, "ERROR: Resource CAB-file does not validate.",
         "ERROR: Resource CAB-file does note validate."},
        {"cut inside entry 0", 536179, "ERROR: OS BinFile seems broken. Checksum does not match.",
         "ERROR: OS BinFile seems broken. Checksum does not match."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of exactly that length, so that a read past it is a read
        // past the allocation.
        const std::vector<std::uint8_t> cut(image.begin(), image.begin() + c.size);
        const ImageCheck check = CheckStoredImage(cut.data(), c.size);
        EXPECT_FALSE(check.ok);
        EXPECT_EQ(check.statusText, c.status);
        EXPECT_EQ(check.messageText, c.message);
    }
}

TEST_F(StoredImage, EntryOneHoldsAValidImageOfItsOwn)
{
    CBinFile second;
    second.Parse(image.data() + cab.GetEntryOffset(1), cab.GetEntrySize(1));
    EXPECT_EQ(second.Check(), BinFailure::None);
    EXPECT_NE(second.FindCodeAddress(), CBinFile::NoCodeAddress);
    std::uint32_t end = 0;
    // Takes the furthest section end, so this holds for any table order and only requires that the
    // sections reach the last byte of the entry.
    for (unsigned i = 0; i < second.GetSectionCount(); ++i)
        end = std::max(end, second.GetSection(i).GetOffset() + second.GetSection(i).GetStoredSize());
    EXPECT_EQ(end, second.GetSize());
}

// The build's container is exactly what its description gives, every time.
TEST_F(StoredImage, IsTheDescriptionBuiltAgain)
{
    std::ifstream in(VELMO_OS_IMAGE_DESCRIPTION);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    std::vector<std::uint8_t> again;
    std::string error;
    ASSERT_TRUE(ImageTool::BuildImage(text, "velmo4-os.txt", again, error)) << error;
    EXPECT_TRUE(again == image);
}

} // namespace
