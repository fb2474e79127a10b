/*
 * Moves bit fields between integers and a byte array owned by the caller. Field access ends in
 * GetByte and SetByte, which hold the bounds check and set the overrun flag; TakeBytes checks for
 * itself because it hands out a raw pointer. Sequential reads and writes share and advance one
 * position, while PeekBits and PokeBits take their own bit offset and leave it alone.
 */
#include "protocol/MsgBuffer.h"

namespace Vexa {
namespace {

constexpr std::uint8_t LowMask(unsigned n) { return static_cast<std::uint8_t>((1u << n) - 1u); }
constexpr std::uint8_t HighMask(unsigned k) { return static_cast<std::uint8_t>(0xFFu << (8 - k)); }

} // namespace

void CMsgBuffer::Init(std::uint8_t* storage, std::uint32_t sizeInBits)
{
    position = 0;
    data = storage;
    // Null storage gets size 0, so the bounds checks fail before data is dereferenced.
    size = storage ? sizeInBits : 0;
    overrun = false;
}

std::uint32_t CMsgBuffer::SetPos(std::uint32_t bitPos)
{
    const std::uint32_t previous = position;
    position = bitPos;
    return previous;
}

std::uint32_t CMsgBuffer::BytesLeft() const
{
    const std::uint32_t index = position / 8;
    const std::uint32_t count = ByteCount();
    // The position may lie past the end, where the subtraction would wrap to a huge count.
    return index < count ? count - index : 0;
}

std::uint8_t CMsgBuffer::GetByte(std::uint32_t index) const
{
    if (index >= ByteCount()) {
        overrun = true;
        return 0;
    }
    return data[index];
}

void CMsgBuffer::SetByte(std::uint32_t index, std::uint8_t value)
{
    if (index >= ByteCount()) {
        overrun = true;
        return;
    }
    data[index] = value;
}

// The 8 bits starting at bitPos, possibly spanning two bytes.
std::uint8_t CMsgBuffer::Get8At(std::uint32_t bitPos) const
{
    const std::uint32_t j = bitPos / 8;
    const unsigned m = bitPos % 8;
    // Aligned reads return early, since touching byte j + 1 would set overrun when j is the last
    // byte.
    if (m == 0)
        return GetByte(j);
    return static_cast<std::uint8_t>((GetByte(j) << m) | (GetByte(j + 1) >> (8 - m)));
}

std::uint8_t CMsgBuffer::ReadBits(unsigned n)
{
    if (n < 1 || n > 8) {
        overrun = true;
        return 0;
    }
    const std::uint32_t i = position / 8;
    const int k = static_cast<int>(position % 8);
    // r is how many bits spill into the next byte. At position 6 with n = 5, r is 3: two bits come
    // from byte i and three from byte i + 1.
    const int r = k + static_cast<int>(n) - 8;
    std::uint8_t value;
    if (r <= 0)
        value = static_cast<std::uint8_t>((GetByte(i) >> -r) & LowMask(n));
    else
        value = static_cast<std::uint8_t>(((GetByte(i) << r) | (GetByte(i + 1) >> (8 - r))) & LowMask(n));
    position += n;
    return value;
}

std::uint32_t CMsgBuffer::PeekBits(std::uint32_t bitPos, unsigned n) const
{
    if (n < 1 || n > 32) {
        overrun = true;
        return 0;
    }
    std::uint32_t acc = 0;
    unsigned remaining = n;
    std::uint32_t p = bitPos;
    // Leaves a tail of 1 to 8 bits: n = 32 takes three whole bytes and a tail of 8, so acc is
    // never shifted by 32.
    while (remaining > 8) {
        acc = (acc << 8) | Get8At(p);
        p += 8;
        remaining -= 8;
    }
    const std::uint32_t i = p / 8;
    const int k = static_cast<int>(p % 8);
    const int r = k + static_cast<int>(remaining) - 8;
    std::uint32_t tail;
    if (r <= 0)
        tail = (GetByte(i) >> -r) & LowMask(remaining);
    else
        tail = ((GetByte(i) << r) | (GetByte(i + 1) >> (8 - r))) & LowMask(remaining);
    return (acc << remaining) | tail;
}

std::uint16_t CMsgBuffer::Read16()
{
    // Read in its own statement because the operands of | have no fixed evaluation order, and two
    // Read8 calls there could swap the bytes.
    const std::uint32_t high = Read8();
    return static_cast<std::uint16_t>((high << 8) | Read8());
}

std::uint32_t CMsgBuffer::Read32()
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | Read8();
    return value;
}

// Suited to appending, as the rest of the last byte touched is zeroed. The value must fit in n
// bits: it is not masked, and higher bits could land in earlier fields.
void CMsgBuffer::WriteBits(std::uint32_t value, unsigned n)
{
    if (n < 1 || n > 8) {
        overrun = true;
        return;
    }
    const std::uint32_t i = position / 8;
    const unsigned k = position % 8;
    const int r = static_cast<int>(k + n) - 8;
    if (r <= 0) {
        SetByte(i, static_cast<std::uint8_t>((GetByte(i) & HighMask(k)) | (value << -r)));
    } else {
        // Byte i is only ORed into, so its bits from k on must already be zero, as a preceding
        // write leaves them.
        SetByte(i, static_cast<std::uint8_t>(GetByte(i) | (value >> r)));
        SetByte(i + 1, static_cast<std::uint8_t>(value << (8 - r)));
    }
    position += n;
}

// Overwrites n bits in place and keeps their neighbours, high bits first. Poking 0xABC with n = 12
// at bit 4 puts A in the low half of byte 0 and BC in byte 1.
void CMsgBuffer::PokeBits(std::uint32_t bitPos, std::uint32_t value, unsigned n)
{
    if (n < 1 || n > 32) {
        overrun = true;
        return;
    }
    unsigned remaining = n;
    std::uint32_t p = bitPos;
    while (remaining > 8) {
        const auto b = static_cast<std::uint8_t>((value >> (remaining - 8)) & 0xFFu);
        const std::uint32_t j = p / 8;
        const unsigned m = p % 8;
        if (m == 0) {
            SetByte(j, b);
        } else {
            SetByte(j, static_cast<std::uint8_t>((GetByte(j) & HighMask(m)) | (b >> m)));
            SetByte(j + 1, static_cast<std::uint8_t>((GetByte(j + 1) & LowMask(8 - m)) | (b << (8 - m))));
        }
        p += 8;
        remaining -= 8;
    }
    const std::uint32_t t = value & LowMask(remaining);
    const std::uint32_t j = p / 8;
    const unsigned m = p % 8;
    const unsigned s = m + remaining;
    if (s <= 8) {
        // Keeps the bits before m and from s on: m = 2 with 3 bits left gives s = 5 and keep =
        // 0xC7.
        const unsigned keep = HighMask(m) | (0xFFu >> s);
        SetByte(j, static_cast<std::uint8_t>((GetByte(j) & keep) | (t << (8 - s))));
    } else {
        SetByte(j, static_cast<std::uint8_t>((GetByte(j) & HighMask(m)) | (t >> (s - 8))));
        SetByte(j + 1, static_cast<std::uint8_t>((GetByte(j + 1) & LowMask(16 - s)) | (t << (16 - s))));
    }
}

void CMsgBuffer::Write16(std::uint32_t value)
{
    Write8(value >> 8);
    Write8(value);
}

void CMsgBuffer::Write32(std::uint32_t value)
{
    Write8(value >> 24);
    Write8(value >> 16);
    Write8(value >> 8);
    Write8(value);
}

const std::uint8_t* CMsgBuffer::TakeBytes(std::uint32_t count)
{
    if (position % 8 != 0 || count > BytesLeft()) {
        overrun = true;
        // From the end, later reads yield 0 instead of taking bytes of the string for fields.
        position = ByteCount() * 8u;
        return nullptr;
    }
    const std::uint8_t* start = data + position / 8;
    position += count * 8u;
    return start;
}

} // namespace Vexa
