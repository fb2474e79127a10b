// Bit buffer and checksums: check values, the bit order, the write rules, and
// behaviour at and beyond the edges of the storage.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "protocol/Checksum.h"
#include "protocol/MsgBuffer.h"
#include "tests/protocol/TestPort.h"

using Vexa::CMsgBuffer;
using ProtocolTest::Bytes;
using ProtocolTest::Hex;
using ProtocolTest::ToHex;

namespace {

Bytes Ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Bit-at-a-time CRC of the same polynomial, as an independent reference.
std::uint16_t ReferenceCrc(const Bytes& bytes, std::uint16_t init)
{
    // The register is kept in a wider type, so each shift is masked back to 16 bits.
    unsigned crc = init;
    for (std::uint8_t b : bytes) {
        // Bytes enter at the top of the register, most significant bit first. From a zero register
        // the byte 0x01 gives 0x0100; seven shifts make 0x8000, and the eighth shifts the one out
        // and leaves 0x1021, the value expected for table entry 1.
        crc ^= static_cast<unsigned>(b) << 8;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x8000u) ? ((crc << 1) ^ 0x1021u) & 0xFFFFu : (crc << 1) & 0xFFFFu;
    }
    return static_cast<std::uint16_t>(crc);
}

// Shared by the CRC and sum tests. `init` is the register or sum to start from, which also allows
// a checksum to be continued over a second piece of data.
struct ChecksumCase {
    const char* name;
    Bytes bytes;
    std::uint16_t init;
    std::uint16_t expected;
};

} // namespace

TEST(Checksums, Crc16CheckValues)
{
    // With no bytes the initial value comes back unchanged, and the pointer passed may be null
    // because it comes from an empty vector. The last row is a 16-byte frame header whose length
    // word says 18: it already counts the two CRC bytes, although the CRC covers only the bytes
    // before them.
    const ChecksumCase cases[] = {
        {"123456789 from FFFF", Ascii("123456789"), 0xFFFF, 0x29B1},
        {"123456789 from 0", Ascii("123456789"), 0x0000, 0x31C3},
        {"no bytes give the initial value", {}, 0xFFFF, 0xFFFF},
        {"no bytes give any initial value", {}, 0x1234, 0x1234},
        {"version query frame", Hex("00 00 00 12 00 00 00 07 00 00 00 00 00 00 00 00"), 0xFFFF, 0x47D3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Vexa::CalcCrc16(c.bytes.data(), c.bytes.size(), c.init), c.expected) << c.name;
}

TEST(Checksums, Crc16MatchesBitwiseReference)
{
    Bytes bytes;
    // The added i >> 3 keeps the pattern from repeating after 256 bytes, so the 300-byte case does
    // not see the same data twice.
    for (int i = 0; i < 300; ++i)
        bytes.push_back(static_cast<std::uint8_t>(i * 37 + (i >> 3)));
    for (std::uint16_t init : {0x0000, 0xFFFF, 0x8408}) {
        // Covers one byte, two bytes and lengths on both sides of 256, with the full 300 bytes as
        // the longest.
        for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{255}, bytes.size()}) {
            const Bytes part(bytes.begin(), bytes.begin() + static_cast<long>(n));
            EXPECT_EQ(Vexa::CalcCrc16(part.data(), n, init), ReferenceCrc(part, init)) << "init " << init << " n " << n;
        }
    }
}

TEST(Checksums, Crc16Table)
{
    // Starts as zeros, so an entry that InitCrc16Table skipped would fail the comparison below,
    // except at index 0, where zero is the right value.
    std::uint16_t table[256] = {};
    Vexa::InitCrc16Table(table);
    EXPECT_EQ(table[0], 0x0000);
    EXPECT_EQ(table[1], 0x1021);
    EXPECT_EQ(table[255], 0x1EF0);
    // Each entry is the CRC register after one byte fed into a zero register.
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(table[i], ReferenceCrc({static_cast<std::uint8_t>(i)}, 0)) << i;
}

// The sum adds unsigned bytes modulo 65536. For "abc" that is 97 + 98 + 99 = 294, or 0x0126.
TEST(Checksums, Sum16)
{
    // FF and 80 give 255 + 128 = 0x017F; as signed bytes they would give -129. Starting at 0xFFFF,
    // two FF bytes reach 0x101FD, and dropping the carry leaves 0x01FD. The last row continues
    // from 0x00C3, the sum of "ab", and arrives at the same value as the whole string.
    const ChecksumCase cases[] = {
        {"abc", Ascii("abc"), 0x0000, 0x0126},
        {"no bytes give the initial value", {}, 0x0042, 0x0042},
        {"bytes are unsigned", Hex("FF 80"), 0x0000, 0x017F},
        {"wraps at 65536", Hex("FF FF"), 0xFFFF, 0x01FD},
        {"continues from the initial value", Ascii("c"), 0x00C3, 0x0126},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Vexa::CalcSum16(c.bytes.data(), c.bytes.size(), c.init), c.expected) << c.name;
}

namespace {

using ChecksumFunction = std::uint16_t (*)(const std::uint8_t*, std::size_t, std::uint16_t);

// All variants share one signature, so a single routine can run any of them. `available` must be
// looked at before the call, since a variant may use instructions that the CPU lacks.
struct Implementation {
    const char* name;
    ChecksumFunction function;
    bool available;
};

// The plain definition of the sum, reduced after each byte, so it has no accumulator that could
// overflow on long input.
std::uint16_t ReferenceSum(const Bytes& bytes, std::uint16_t init)
{
    unsigned sum = init;
    for (std::uint8_t b : bytes)
        sum = (sum + b) % 65536u;
    return static_cast<std::uint16_t>(sum);
}

// Lengths around every block and lane boundary of the wide implementations,
// a full transfer, and random ones; each at every offset from an aligned
// start, with a random initial value. The buffer is random except for runs of
// 0xFF, where a lost carry or a dropped high bit shows.
template <typename Reference>
void CheckAgainstReference(const Implementation& impl, Reference reference)
{
    // A fixed seed with this generator gives the same sequence on each run, so a reported length,
    // offset and initial value can be reproduced.
    std::mt19937 rng(20261215);
    // The 64 spare bytes leave room for the largest length at the largest offset: 15 + 49152 =
    // 49167 of 49216 bytes.
    Bytes pool(49152 + 64);
    for (auto& b : pool)
        b = static_cast<std::uint8_t>(rng());
    std::fill(pool.begin() + 4096, pool.begin() + 8192, 0xFF);
    std::vector<std::size_t> lengths = {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 79, 80, 81,
                                        95, 96, 111, 112, 127, 128, 129, 143, 144, 191, 192, 255, 256, 257, 4096,
                                        49152};
    // Random lengths stay below 2048, so only the full transfer exceeds 4096 and takes the special
    // start below.
    for (int i = 0; i < 40; ++i)
        lengths.push_back(rng() % 2048);
    for (std::size_t length : lengths) {
        for (std::size_t offset = 0; offset < 16; ++offset) {
            const auto init = static_cast<std::uint16_t>(rng());
            // Long runs start at the bare offset because the pool has little to spare. Shorter
            // ones first choose a multiple of 16 below 8192 and then add the offset, so they end
            // by 8191 + 4096 = 12287 at the latest and often fall into the stretch of 0xFF.
            const std::size_t start = length > 4096 ? offset : (rng() % 8192) / 16 * 16 + offset;
            // The reference gets a copy, but the implementation gets a pointer into the pool.
            // Handing it the copy would lose the chosen offset, because a new vector starts at its
            // own alignment.
            const Bytes part(pool.begin() + static_cast<long>(start), pool.begin() + static_cast<long>(start + length));
            ASSERT_EQ(impl.function(pool.data() + start, length, init), reference(part, init))
                << impl.name << ": length " << length << ", offset " << offset << ", init " << init;
        }
    }
}

} // namespace

// Compares the CRC variants with the bit-by-bit reference above, including the public CalcCrc16,
// so that the entry point callers use is held to the same results.
TEST(Checksums, EveryCrc16ImplementationMatchesTheBitwiseDefinition)
{
    const Implementation cases[] = {
        {"bitwise", Vexa::Checksum::Crc16Bitwise, true},
        {"byte table", Vexa::Checksum::Crc16Bytewise, true},
        {"slicing by 8", Vexa::Checksum::Crc16Slice8, true},
        {"carry-less multiply", Vexa::Checksum::Crc16Clmul, Vexa::Checksum::HasCrc16Clmul()},
        {"CalcCrc16", Vexa::CalcCrc16, true},
    };
    for (const auto& c : cases) {
        if (!c.available) {
            // The skipped variant is named in the output, because the test still passes without
            // it.
            std::printf("%s: not on this CPU, not checked\n", c.name);
            continue;
        }
        CheckAgainstReference(c, ReferenceCrc);
    }
}

TEST(Checksums, EverySum16ImplementationMatchesTheDefinition)
{
    const Implementation cases[] = {
        {"bytewise", Vexa::Checksum::Sum16Bytewise, true},
        {"wide", Vexa::Checksum::Sum16Wide, true},
        {"CalcSum16", Vexa::CalcSum16, true},
    };
    for (const auto& c : cases)
        CheckAgainstReference(c, ReferenceSum);
}

// Sizes and positions are counted in bits, so four bytes are passed as 32.
TEST(MsgBuffer, CursorBasics)
{
    std::uint8_t storage[4] = {0x12, 0x34, 0x56, 0x78};
    CMsgBuffer buffer;
    buffer.Init(storage, 32);
    EXPECT_EQ(buffer.GetPos(), 0u);
    EXPECT_EQ(buffer.GetSize(), 32u);
    EXPECT_EQ(buffer.GetData(), storage);
    // SetPos returns the position it replaces: 0 for the first call, then 13.
    EXPECT_EQ(buffer.SetPos(13), 0u);
    EXPECT_EQ(buffer.SetPos(5), 13u);
    EXPECT_EQ(buffer.PeekBits(0, 32), 0x12345678u);
    // Peek and poke take their own position, so the cursor set to 5 above must still be there.
    buffer.PokeBits(8, 0xAB, 8);
    EXPECT_EQ(buffer.GetPos(), 5u) << "PeekBits and PokeBits leave the position";
    // Position 40 lies beyond the 32 bits of this storage. Init must clear both the position and
    // the overrun state, so one buffer object can be used again for other storage.
    buffer.SetPos(40);
    buffer.Init(storage, 16);
    EXPECT_EQ(buffer.GetPos(), 0u) << "Init starts over";
    EXPECT_FALSE(buffer.HasOverrun());
}

// Traces one write sequence by hand, reads it back, and then reuses the same buffer for whole
// bytes and words.
TEST(MsgBuffer, WorkedExample)
{
    std::uint8_t storage[2] = {0x5A, 0xC3};
    CMsgBuffer buffer;
    buffer.Init(storage, 16);
    // Binary 101 goes into the top three bits. The other five bits of the byte are cleared, which
    // turns 0x5A into 0xA0.
    buffer.WriteBits(5, 3);
    EXPECT_EQ(storage[0], 0xA0);
    EXPECT_EQ(buffer.GetPos(), 3u);
    // Starting at bit 3, five ones complete the first byte as 101 11111, or 0xBF. The other three
    // open the second byte as 0xE0, and the rest of its old value C3 is cleared.
    buffer.WriteBits(0xFF, 8);
    EXPECT_EQ(storage[0], 0xBF);
    EXPECT_EQ(storage[1], 0xE0);
    EXPECT_EQ(buffer.GetPos(), 11u);

    buffer.SetPos(0);
    EXPECT_EQ(buffer.ReadBits(3), 5);
    EXPECT_EQ(buffer.ReadBits(8), 0xFF);
    EXPECT_EQ(buffer.GetPos(), 11u);
    EXPECT_EQ(buffer.PeekBits(0, 16), 0xBFE0u);

    // Filled with EE so that a byte the writes failed to reach would stand out.
    std::uint8_t three[3] = {0xEE, 0xEE, 0xEE};
    buffer.Init(three, 24);
    buffer.Write16(0x1234);
    buffer.Write8(0xAB);
    EXPECT_EQ(ToHex(Bytes(three, three + 3)), "12 34 AB");
    EXPECT_EQ(buffer.GetPos(), 24u);

    std::uint8_t word[4] = {0x00, 0x00, 0x00, 0x12};
    buffer.Init(word, 32);
    EXPECT_EQ(buffer.Read32(), 18u);
    EXPECT_FALSE(buffer.HasOverrun());
}

namespace {

// One sequence of operations on a storage of known content; the storage must
// end up as `after`, with the position at `position`, and no bit outside the
// storage touched.
struct OpsCase {
    const char* name;
    Bytes before;
    // Gets the buffer by reference, so that the cursor moves it makes are visible to the check
    // afterwards.
    std::function<void(CMsgBuffer&)> ops;
    Bytes after;
    // The expected cursor in bits: writes move it, while pokes leave it where it was.
    std::uint32_t position;
};

// Runs a case on a copy of `before`, placed between four guard bytes on either side, and then
// compares the storage, the position and both guards. Only the middle part is given to Init, so a
// write that strays by up to four bytes lands in a guard and is seen.
void RunOpsCase(const OpsCase& c)
{
    // The storage sits between guard bytes that must never change.
    Bytes memory(c.before.size() + 8, 0x6D);
    std::copy(c.before.begin(), c.before.end(), memory.begin() + 4);
    CMsgBuffer buffer;
    buffer.Init(memory.data() + 4, static_cast<std::uint32_t>(c.before.size() * 8));
    c.ops(buffer);
    EXPECT_EQ(ToHex(Bytes(memory.begin() + 4, memory.end() - 4)), ToHex(c.after)) << c.name;
    EXPECT_EQ(buffer.GetPos(), c.position) << c.name;
    EXPECT_EQ(ToHex(Bytes(memory.begin(), memory.begin() + 4)), "6D 6D 6D 6D") << c.name;
    EXPECT_EQ(ToHex(Bytes(memory.end() - 4, memory.end())), "6D 6D 6D 6D") << c.name;
}

} // namespace

// A write keeps the bits before the cursor and clears those after the field in the last byte it
// touches. Fields must therefore be written front to back; going back to write an earlier one
// could wipe its neighbour, and PokeBits exists for that.
TEST(MsgBuffer, WriteRules)
{
    // In the spanning case the cursor is at bit 4 of 80 FF. The upper 8 is kept and joined by 5 to
    // give 85, and the remaining A starts the second byte, whose old low half is cleared to give
    // A0. A field that ends on a byte boundary has no such tail, so the following byte stays as it
    // was.
    const OpsCase cases[] = {
        {"aligned byte over FF leaves exactly the byte", Hex("FF FF"), [](CMsgBuffer& b) { b.Write8(0x3C); },
         Hex("3C FF"), 8},
        {"3 bits at 0 over FF clear the 5 bits after them", Hex("FF FF"), [](CMsgBuffer& b) { b.WriteBits(5, 3); },
         Hex("A0 FF"), 3},
        {"field ending at a byte boundary leaves the next byte",
         Hex("00 5A"), [](CMsgBuffer& b) { b.SetPos(6); b.WriteBits(3, 2); }, Hex("03 5A"), 8},
        {"bits before the field are kept", Hex("FF 00"), [](CMsgBuffer& b) { b.SetPos(4); b.WriteBits(0, 2); },
         Hex("F0 00"), 6},
        {"spanning field merges into the first byte and overwrites the second", Hex("80 FF"),
         [](CMsgBuffer& b) { b.SetPos(4); b.WriteBits(0x5A, 8); }, Hex("85 A0"), 12},
        {"Write8 uses only the low 8 bits", Hex("00 00"), [](CMsgBuffer& b) { b.Write8(0x1234); }, Hex("34 00"), 8},
        {"Write16 and Write32 are big-endian", Hex("EE EE EE EE EE EE EE"),
         [](CMsgBuffer& b) { b.Write16(0x47D3); b.Write32(0x01020304); }, Hex("47 D3 01 02 03 04 EE"), 48},
        {"sequential writes from a boundary ignore earlier content", Hex("FF FF FF"),
         [](CMsgBuffer& b) { b.WriteBits(1, 1); b.WriteBits(0, 2); b.WriteBits(0x1F, 5); b.WriteBits(0, 4); },
         Hex("9F 00 FF"), 12},
    };
    for (const auto& c : cases)
        RunOpsCase(c);
}

// In contrast to writes, a poke changes just the bits of its field and does not move the cursor.
// Most cases run over ones and again over zeros, since a wrongly cleared bit shows only in the
// first and a wrongly set bit only in the second.
TEST(MsgBuffer, PokeKeepsEveryOtherBit)
{
    // Bit 0 is the most significant bit of the first byte. Poking 101 at bit 2 thus gives 11 101
    // 111, or EF, over ones and 00 101 000, or 28, over zeros. The last case shows the intended
    // pattern: remember the position, write a zero, go on, then fill in the real count while the
    // cursor stays at 24.
    const OpsCase cases[] = {
        {"32 bits at 0 change bytes 0 to 3 only", Hex("EE EE EE EE EE EE"),
         [](CMsgBuffer& b) { b.PokeBits(0, 0x12345678, 32); }, Hex("12 34 56 78 EE EE"), 0},
        {"8 bits at a byte boundary inside data change that byte only", Hex("11 22 33"),
         [](CMsgBuffer& b) { b.PokeBits(8, 0xAB, 8); }, Hex("11 AB 33"), 0},
        {"3 bits inside a byte of ones", Hex("FF"), [](CMsgBuffer& b) { b.PokeBits(2, 0x5, 3); }, Hex("EF"), 0},
        {"3 bits inside a byte of zeros", Hex("00"), [](CMsgBuffer& b) { b.PokeBits(2, 0x5, 3); }, Hex("28"), 0},
        {"only the low n bits of the value", Hex("00"), [](CMsgBuffer& b) { b.PokeBits(4, 0xFF3, 4); }, Hex("03"), 0},
        {"12 bits across a boundary into zeros", Hex("00 00 00"), [](CMsgBuffer& b) { b.PokeBits(4, 0xABC, 12); },
         Hex("0A BC 00"), 0},
        {"12 bits across a boundary into ones", Hex("FF FF FF"), [](CMsgBuffer& b) { b.PokeBits(4, 0xABC, 12); },
         Hex("FA BC FF"), 0},
        {"16 unaligned zero bits into ones", Hex("FF FF FF"), [](CMsgBuffer& b) { b.PokeBits(3, 0, 16); },
         Hex("E0 00 1F"), 0},
        {"16 unaligned one bits into zeros", Hex("00 00 00"), [](CMsgBuffer& b) { b.PokeBits(3, 0xFFFF, 16); },
         Hex("1F FF E0"), 0},
        {"tail ending at a boundary", Hex("FF FF FF"), [](CMsgBuffer& b) { b.PokeBits(5, 0, 11); },
         Hex("F8 00 FF"), 0},
        {"fills in a count written as a placeholder", Hex("EE EE EE"),
         [](CMsgBuffer& b) { b.Write8(0); const auto p = b.GetPos(); b.Write8(0); b.Write8(0x77); b.PokeBits(p, 9, 8); },
         Hex("00 09 77"), 24},
    };
    for (const auto& c : cases)
        RunOpsCase(c);
}

// Values come out most significant bit first. Reads advance the cursor by their width, while peeks
// take a position argument and leave it alone.
TEST(MsgBuffer, Reads)
{
    struct ReadCase {
        const char* name;
        Bytes bytes;
        std::function<std::uint32_t(CMsgBuffer&)> read;
        std::uint32_t expected;
        std::uint32_t position;
    };
    // B4 is 10110100, so three bits from position 2 are 110, or 6. The unaligned 32-bit peek at
    // bit 4 touches five bytes, one more than an aligned one, and still has to return all 32 bits.
    const ReadCase cases[] = {
        {"Read16 is most significant byte first", Hex("47 D3"), [](CMsgBuffer& b) { return b.Read16(); }, 0x47D3, 16},
        {"Read32", Hex("00 00 00 12"), [](CMsgBuffer& b) { return b.Read32(); }, 18, 32},
        {"ReadBits within a byte", Hex("B4"), [](CMsgBuffer& b) { b.SetPos(2); return b.ReadBits(3); }, 0x6, 5},
        {"ReadBits across a boundary", Hex("0F F0"), [](CMsgBuffer& b) { b.SetPos(4); return b.ReadBits(8); }, 0xFF, 12},
        {"PeekBits unaligned 12", Hex("AB CD EF"), [](CMsgBuffer& b) { return b.PeekBits(4, 12); }, 0xBCD, 0},
        {"PeekBits unaligned 32", Hex("12 34 56 78 9A"), [](CMsgBuffer& b) { return b.PeekBits(4, 32); },
         0x23456789, 0},
        {"PeekBits of 1 bit", Hex("01"), [](CMsgBuffer& b) { return b.PeekBits(7, 1); }, 1, 0},
    };
    for (const auto& c : cases) {
        // The buffer can write to its storage and the case table is const, so it works on a copy.
        Bytes bytes = c.bytes;
        CMsgBuffer buffer;
        buffer.Init(bytes.data(), static_cast<std::uint32_t>(bytes.size() * 8));
        EXPECT_EQ(c.read(buffer), c.expected) << c.name;
        EXPECT_EQ(buffer.GetPos(), c.position) << c.name;
        EXPECT_FALSE(buffer.HasOverrun()) << c.name;
    }
}

// Fields that end exactly at the end of the storage use only its bytes: no
// operation reaches for the byte after them.
TEST(MsgBuffer, FieldsEndingAtTheLastByteStayInside)
{
    // The fields end on a byte boundary, at bit 8 in the first two cases and at bit 16, the end of
    // the storage, in the others. Code that always fetched one more byte to cover a possible spill
    // would run past the end in the latter.
    const std::function<void(CMsgBuffer&)> cases[] = {
        [](CMsgBuffer& b) { b.SetPos(5); b.ReadBits(3); },
        [](CMsgBuffer& b) { b.SetPos(5); b.WriteBits(7, 3); },
        [](CMsgBuffer& b) { b.SetPos(8); b.Read8(); },
        [](CMsgBuffer& b) { b.SetPos(8); b.Write8(1); },
        [](CMsgBuffer& b) { b.PeekBits(0, 16); },
        [](CMsgBuffer& b) { b.PeekBits(12, 4); },
        [](CMsgBuffer& b) { b.PokeBits(0, 0xFFFF, 16); },
        [](CMsgBuffer& b) { b.PokeBits(12, 0, 4); },
        [](CMsgBuffer& b) { b.SetPos(0); b.Read16(); },
    };
    int index = 0;
    for (const auto& ops : cases) {
        // Fresh storage and a fresh buffer for each case, so an overrun mark cannot carry over
        // from one to the next.
        std::uint8_t storage[2] = {0x5A, 0x5A};
        CMsgBuffer buffer;
        buffer.Init(storage, 16);
        ops(buffer);
        EXPECT_FALSE(buffer.HasOverrun()) << "case " << index;
        ++index;
    }
}

// Reads and writes outside the storage, and widths out of range, touch
// nothing outside it: reads give 0, writes are dropped, and the buffer marks
// the overrun.
TEST(MsgBuffer, OutOfRangeTouchesNothingOutside)
{
    struct Case {
        const char* name;
        // Returns a value so that reads and writes fit one table. Write cases return a constant 0,
        // and the TakeBytes case turns a null pointer into 1.
        std::function<std::uint32_t(CMsgBuffer&)> ops;
        Bytes after;
        std::uint32_t expected;
        // Reads and writes that run over the end still advance by their full width: 8 bits from
        // position 12 end at 20. An invalid width moves nothing.
        std::uint32_t position;
    };
    // Bits inside the storage still count when a field straddles the end. Reading 8 bits at
    // position 12 of 12 34 gives the last 4 followed by four zero bits, 0x40, and writing FF there
    // sets only the last half byte, giving 12 3F. ReadBits and WriteBits refuse widths 0 and 9,
    // PeekBits and PokeBits 0 and 33. TakeBytes does not deliver a part: it returns null and
    // leaves the cursor at the end, 16, not at 24.
    const Case cases[] = {
        {"ReadBits past the end", [](CMsgBuffer& b) { b.SetPos(16); return b.ReadBits(8); }, Hex("12 34"), 0, 24},
        {"ReadBits straddling the end", [](CMsgBuffer& b) { b.SetPos(12); return b.ReadBits(8); }, Hex("12 34"), 0x40,
         20},
        {"Read32 over a 2-byte storage", [](CMsgBuffer& b) { return b.Read32(); }, Hex("12 34"), 0x12340000, 32},
        {"PeekBits past the end", [](CMsgBuffer& b) { return b.PeekBits(8, 32); }, Hex("12 34"), 0x34000000, 0},
        {"WriteBits past the end", [](CMsgBuffer& b) { b.SetPos(16); b.WriteBits(0xFF, 8); return 0u; },
         Hex("12 34"), 0, 24},
        {"WriteBits straddling the end", [](CMsgBuffer& b) { b.SetPos(12); b.WriteBits(0xFF, 8); return 0u; },
         Hex("12 3F"), 0, 20},
        {"Write32 over a 2-byte storage", [](CMsgBuffer& b) { b.Write32(0xA1B2C3D4); return 0u; }, Hex("A1 B2"), 0,
         32},
        {"PokeBits straddling the end", [](CMsgBuffer& b) { b.PokeBits(8, 0xFFFFFFFF, 32); return 0u; },
         Hex("12 FF"), 0, 0},
        {"PokeBits far past the end", [](CMsgBuffer& b) { b.PokeBits(4000, 0xFFFFFFFF, 32); return 0u; },
         Hex("12 34"), 0, 0},
        {"ReadBits width 0", [](CMsgBuffer& b) { return b.ReadBits(0); }, Hex("12 34"), 0, 0},
        {"ReadBits width 9", [](CMsgBuffer& b) { return b.ReadBits(9); }, Hex("12 34"), 0, 0},
        {"WriteBits width 0", [](CMsgBuffer& b) { b.WriteBits(1, 0); return 0u; }, Hex("12 34"), 0, 0},
        {"WriteBits width 9", [](CMsgBuffer& b) { b.WriteBits(1, 9); return 0u; }, Hex("12 34"), 0, 0},
        {"PeekBits width 0", [](CMsgBuffer& b) { return b.PeekBits(0, 0); }, Hex("12 34"), 0, 0},
        {"PeekBits width 33", [](CMsgBuffer& b) { return b.PeekBits(0, 33); }, Hex("12 34"), 0, 0},
        {"PokeBits width 0", [](CMsgBuffer& b) { b.PokeBits(0, 1, 0); return 0u; }, Hex("12 34"), 0, 0},
        {"PokeBits width 33", [](CMsgBuffer& b) { b.PokeBits(0, 1, 33); return 0u; }, Hex("12 34"), 0, 0},
        {"TakeBytes past the end",
         [](CMsgBuffer& b) { b.SetPos(8); return b.TakeBytes(2) == nullptr ? 1u : 0u; }, Hex("12 34"), 1, 16},
    };
    for (const auto& c : cases) {
        Bytes memory = Hex("6D 6D 6D 6D 12 34 6D 6D 6D 6D");
        CMsgBuffer buffer;
        buffer.Init(memory.data() + 4, 16);
        EXPECT_EQ(c.ops(buffer), c.expected) << c.name;
        // Compares the guards together with the storage, so a stray write on either side fails
        // here.
        EXPECT_EQ(ToHex(memory), "6D 6D 6D 6D " + ToHex(c.after) + " 6D 6D 6D 6D") << c.name;
        EXPECT_EQ(buffer.GetPos(), c.position) << c.name;
        // Even cases that return a plausible value or change nothing must leave the mark. It lets
        // a caller run a series of reads or writes and check once at the end.
        EXPECT_TRUE(buffer.HasOverrun()) << c.name;
    }
}

// TakeBytes hands out a pointer into the storage without copying, so the result is valid only as
// long as the storage is.
TEST(MsgBuffer, TakeBytesPointsIntoTheStorage)
{
    std::uint8_t storage[5] = {1, 2, 3, 4, 5};
    CMsgBuffer buffer;
    buffer.Init(storage, 40);
    buffer.SetPos(8);
    // The cursor is at bit 8, which is byte 1, and four bytes from there reach the end exactly
    // without counting as an overrun.
    EXPECT_EQ(buffer.TakeBytes(4), storage + 1);
    EXPECT_EQ(buffer.GetPos(), 40u);
    // Taking zero bytes at the very end succeeds with a non-null pointer, so a null result can be
    // read as failure and an empty byte string is not mistaken for one.
    EXPECT_NE(buffer.TakeBytes(0), nullptr);
    EXPECT_FALSE(buffer.HasOverrun());
}
