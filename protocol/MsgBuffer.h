#pragma once
// Bit cursor over borrowed bytes, and the two checksums of the wire format.
//
// Fields are written and read most significant bit first, so multi-byte
// values are big-endian. The buffer never allocates; it works in place on the
// storage it is given.
//
// Out-of-range use is safe: a read or write of a bit outside the storage (as
// given to Init, rounded up to whole bytes) touches nothing there. Reads of such
// bits yield 0, writes of them are dropped, and either sets the overrun flag,
// which decoders use to recognise a frame that is too short for its message.
// The position still advances as if the storage were large enough. A width
// outside the allowed range (1 to 8 for ReadBits/WriteBits, 1 to 32 for
// PeekBits/PokeBits) reads 0, writes nothing, does not move the position and
// sets the overrun flag.

#include <cstddef>
#include <cstdint>

namespace Vexa {

class CMsgBuffer {
public:
    void Init(std::uint8_t* data, std::uint32_t sizeInBits);
    void Init(const std::uint8_t* data, std::uint32_t sizeInBits)
    {
        // Received frames are only read; the cursor never writes through a
        // buffer that was set up this way unless a caller does so on purpose.
        Init(const_cast<std::uint8_t*>(data), sizeInBits);
    }

    std::uint32_t GetPos() const { return position; }
    std::uint32_t SetPos(std::uint32_t bitPos);
    std::uint8_t* GetData() const { return data; }
    std::uint32_t GetSize() const { return size; }

    std::uint8_t ReadBits(unsigned n);
    std::uint32_t PeekBits(std::uint32_t bitPos, unsigned n) const;
    std::uint8_t Read8() { return ReadBits(8); }
    std::uint16_t Read16();
    std::uint32_t Read32();

    void WriteBits(std::uint32_t value, unsigned n);
    void PokeBits(std::uint32_t bitPos, std::uint32_t value, unsigned n);
    void Write8(std::uint32_t value) { WriteBits(value & 0xFFu, 8); }
    void Write16(std::uint32_t value);
    void Write32(std::uint32_t value);

    // Byte strings in received frames are not copied: returns a pointer to
    // `count` bytes at the (byte-aligned) position and moves past them, or
    // nullptr (and the overrun flag) when they do not all lie in the storage.
    const std::uint8_t* TakeBytes(std::uint32_t count);

    // True once anything was read or written outside the storage, or with a
    // width out of range, since Init.
    bool HasOverrun() const { return overrun; }
    // Bytes of storage from the current (byte) position to its end.
    std::uint32_t BytesLeft() const;

private:
    std::uint8_t GetByte(std::uint32_t index) const;
    void SetByte(std::uint32_t index, std::uint8_t value);
    std::uint8_t Get8At(std::uint32_t bitPos) const;
    std::uint32_t ByteCount() const { return static_cast<std::uint32_t>((std::uint64_t{size} + 7) / 8); }

    std::uint32_t position = 0;
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    mutable bool overrun = false;
};

// Fills `table` with the most-significant-bit-first CRC table of the
// polynomial 0x1021. The table used by CalcCrc16 is built this way at compile
// time.
void InitCrc16Table(std::uint16_t table[256]);

// CRC-16 with polynomial 0x1021, no reflection and no final XOR; with init
// 0xFFFF this is CRC-16/CCITT-FALSE. Returns init for a count of 0.
std::uint16_t CalcCrc16(const std::uint8_t* bytes, std::size_t count, std::uint16_t init);

// 16-bit additive sum of unsigned bytes, modulo 65536.
std::uint16_t CalcSum16(const std::uint8_t* bytes, std::size_t count, std::uint16_t init);

} // namespace Vexa
