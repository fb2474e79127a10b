#include "protocol/Checksum.h"

#include <array>
#include <cstring>

#include "protocol/MsgBuffer.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define VEXA_CRC_CLMUL 1
#include <immintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Vexa {
namespace Checksum {
namespace {

constexpr unsigned kPoly = 0x1021u;

// tables[k][b]: the CRC register after byte b followed by k zero bytes, fed
// into a zero register. tables[0] is the classic one-byte table.
using CrcTables = std::array<std::array<std::uint16_t, 256>, 8>;

constexpr CrcTables MakeCrcTables()
{
    CrcTables tables{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000u) ? (crc << 1) ^ kPoly : crc << 1;
        tables[0][i] = static_cast<std::uint16_t>(crc & 0xFFFFu);
    }
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (unsigned i = 0; i < 256; ++i) {
            const unsigned previous = tables[k - 1][i];
            tables[k][i] = static_cast<std::uint16_t>(((previous << 8) ^ tables[0][previous >> 8]) & 0xFFFFu);
        }
    }
    return tables;
}

constexpr CrcTables kTables = MakeCrcTables();
static_assert(kTables[0][1] == 0x1021 && kTables[0][255] == 0x1EF0, "CRC table");

inline unsigned TableStep(unsigned crc, std::uint8_t b)
{
    return ((crc << 8) ^ kTables[0][((crc >> 8) ^ b) & 0xFFu]) & 0xFFFFu;
}

#ifdef VEXA_CRC_CLMUL

// x^n mod P as a polynomial of degree below 16.
constexpr std::uint64_t XPowMod(unsigned n)
{
    std::uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x10000u)
            r ^= 0x10000u | kPoly;
    }
    return r;
}

// The message is read as one polynomial, first bit highest. A 16-byte block,
// byte-reversed into a 128-bit lane, holds the coefficient of x^i in bit i.
// Moving a block D bits further along multiplies it by x^D, which is done
// modulo P on its two halves: hi * (x^(D+64) mod P) + lo * (x^D mod P). The
// products stay below 80 bits, so the folded block still fits its lane and is
// congruent to what it replaced.
struct FoldConstants {
    std::uint64_t hi, lo;
};
constexpr FoldConstants Fold(unsigned bits) { return {XPowMod(bits + 64), XPowMod(bits)}; }

constexpr FoldConstants kFold128 = Fold(128);
constexpr FoldConstants kFold256 = Fold(256);
constexpr FoldConstants kFold384 = Fold(384);
constexpr FoldConstants kFold512 = Fold(512);

__attribute__((target("pclmul,sse4.1"))) inline __m128i Constants(FoldConstants k)
{
    return _mm_set_epi64x(static_cast<long long>(k.hi), static_cast<long long>(k.lo));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i FoldBy(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i LoadBlock(const std::uint8_t* p, __m128i reverse)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

__attribute__((target("pclmul,sse4.1"))) std::uint16_t Crc16ClmulImpl(const std::uint8_t* bytes, std::size_t count,
                                                                      std::uint16_t init)
{
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // Starting from a zero register, the initial value is the same as XOR
    // into the first two bytes of the message.
    const __m128i initBits = _mm_set_epi64x(static_cast<long long>(std::uint64_t{init} << 48), 0);
    const std::uint8_t* p = bytes;
    std::size_t blocks = count / 16;

    __m128i x = _mm_xor_si128(LoadBlock(p, reverse), initBits);
    p += 16;
    --blocks;
    if (blocks >= 3) {
        // Four lanes, each folded 64 bytes ahead per step.
        __m128i x1 = LoadBlock(p, reverse);
        __m128i x2 = LoadBlock(p + 16, reverse);
        __m128i x3 = LoadBlock(p + 32, reverse);
        p += 48;
        blocks -= 3;
        const __m128i k512 = Constants(kFold512);
        while (blocks >= 4) {
            x = _mm_xor_si128(FoldBy(x, k512), LoadBlock(p, reverse));
            x1 = _mm_xor_si128(FoldBy(x1, k512), LoadBlock(p + 16, reverse));
            x2 = _mm_xor_si128(FoldBy(x2, k512), LoadBlock(p + 32, reverse));
            x3 = _mm_xor_si128(FoldBy(x3, k512), LoadBlock(p + 48, reverse));
            p += 64;
            blocks -= 4;
        }
        x = _mm_xor_si128(_mm_xor_si128(FoldBy(x, Constants(kFold384)), FoldBy(x1, Constants(kFold256))),
                          _mm_xor_si128(FoldBy(x2, Constants(kFold128)), x3));
    }
    const __m128i k128 = Constants(kFold128);
    for (; blocks > 0; --blocks, p += 16)
        x = _mm_xor_si128(FoldBy(x, k128), LoadBlock(p, reverse));

    // The folded block is congruent to everything before it; its CRC from a
    // zero register is the CRC so far, and the tail continues from there.
    alignas(16) std::uint8_t folded[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(folded), _mm_shuffle_epi8(x, reverse));
    const std::uint16_t crc = Crc16Slice8(folded, sizeof(folded), 0);
    return Crc16Slice8(p, static_cast<std::size_t>(bytes + count - p), crc);
}

bool DetectClmul()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

#endif // VEXA_CRC_CLMUL

} // namespace

std::uint16_t Crc16Bitwise(const std::uint8_t* bytes, std::size_t count, std::uint16_t init)
{
    unsigned crc = init;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= static_cast<unsigned>(bytes[i]) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000u) ? ((crc << 1) ^ kPoly) & 0xFFFFu : (crc << 1) & 0xFFFFu;
    }
    return static_cast<std::uint16_t>(crc);
}

std::uint16_t Crc16Bytewise(const std::uint8_t* bytes, std::size_t count, std::uint16_t init)
{
    unsigned crc = init;
    for (std::size_t i = 0; i < count; ++i)
        crc = TableStep(crc, bytes[i]);
    return static_cast<std::uint16_t>(crc);
}

std::uint16_t Crc16Slice8(const std::uint8_t* bytes, std::size_t count, std::uint16_t init)
{
    unsigned crc = init;
    const std::uint8_t* p = bytes;
    for (; count >= 8; count -= 8, p += 8) {
        crc = kTables[7][p[0] ^ (crc >> 8)] ^ kTables[6][p[1] ^ (crc & 0xFFu)] ^ kTables[5][p[2]] ^
              kTables[4][p[3]] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
    }
    for (; count > 0; --count, ++p)
        crc = TableStep(crc, *p);
    return static_cast<std::uint16_t>(crc);
}

bool HasCrc16Clmul()
{
#ifdef VEXA_CRC_CLMUL
    static const bool has = DetectClmul();
    return has;
#else
    return false;
#endif
}

std::uint16_t Crc16Clmul(const std::uint8_t* bytes, std::size_t count, std::uint16_t init)
{
#ifdef VEXA_CRC_CLMUL
    if (count >= 16 && HasCrc16Clmul())
        return Crc16ClmulImpl(bytes, count, init);
#endif
    return Crc16Slice8(bytes, count, init);
}

std::uint16_t Sum16Bytewise(const std::uint8_t* bytes, std::size_t count, std::uint16_t init)
{
    unsigned sum = init;
    for (std::size_t i = 0; i < count; ++i)
        sum = (sum + bytes[i]) & 0xFFFFu;
    return static_cast<std::uint16_t>(sum);
}

std::uint16_t Sum16Wide(const std::uint8_t* bytes, std::size_t count, std::uint16_t init)
{
    std::uint64_t sum = init;
    const std::uint8_t* p = bytes;
#if defined(__SSE2__)
    // psadbw against zero adds eight bytes into each 64-bit half; the halves
    // cannot overflow for any count that fits in memory.
    const __m128i zero = _mm_setzero_si128();
    __m128i acc0 = zero, acc1 = zero;
    for (; count >= 32; count -= 32, p += 32) {
        acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero));
        acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), zero));
    }
    const __m128i acc = _mm_add_epi64(acc0, acc1);
    std::uint64_t halves[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), acc);
    sum += halves[0] + halves[1];
#else
    // Bytes added pairwise into four 16-bit lanes of a 64-bit word; a lane
    // takes at most 2 * 255 per word, so lanes are emptied every 128 words.
    constexpr std::uint64_t kLowBytes = 0x00FF00FF00FF00FFull;
    while (count >= 8) {
        std::uint64_t lanes = 0;
        for (int n = 0; n < 128 && count >= 8; ++n, count -= 8, p += 8) {
            std::uint64_t w;
            std::memcpy(&w, p, sizeof(w));
            lanes += (w & kLowBytes) + ((w >> 8) & kLowBytes);
        }
        sum += (lanes & 0xFFFFu) + ((lanes >> 16) & 0xFFFFu) + ((lanes >> 32) & 0xFFFFu) + (lanes >> 48);
    }
#endif
    for (; count > 0; --count, ++p)
        sum += *p;
    return static_cast<std::uint16_t>(sum & 0xFFFFu);
}

} // namespace Checksum

void InitCrc16Table(std::uint16_t table[256])
{
    for (unsigned i = 0; i < 256; ++i)
        table[i] = Checksum::kTables[0][i];
}

std::uint16_t CalcCrc16(const std::uint8_t* bytes, std::size_t count, std::uint16_t init)
{
    // Short frames are done fastest by the tables.
    if (count >= 64)
        return Checksum::Crc16Clmul(bytes, count, init);
    return Checksum::Crc16Slice8(bytes, count, init);
}

std::uint16_t CalcSum16(const std::uint8_t* bytes, std::size_t count, std::uint16_t init)
{
    return Checksum::Sum16Wide(bytes, count, init);
}

} // namespace Vexa
