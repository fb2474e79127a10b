#pragma once
// The implementations behind CalcCrc16 and CalcSum16, each callable on its own
// so that tests, benchmarks and the fuzz target can compare them with the
// bitwise definition. CalcCrc16 and CalcSum16 (MsgBuffer.h) pick the fastest
// one this CPU runs; all give the same result for every input and init.

#include <cstddef>
#include <cstdint>

namespace Vexa {
namespace Checksum {

// One bit at a time: the definition of the CRC (polynomial 0x1021, most
// significant bit first, no reflection, no final XOR).
std::uint16_t Crc16Bitwise(const std::uint8_t* bytes, std::size_t count, std::uint16_t init);
// One table lookup per byte.
std::uint16_t Crc16Bytewise(const std::uint8_t* bytes, std::size_t count, std::uint16_t init);
// Eight bytes per step through eight tables (portable).
std::uint16_t Crc16Slice8(const std::uint8_t* bytes, std::size_t count, std::uint16_t init);
// Carry-less multiplication folding 64 bytes per step; only where
// HasCrc16Clmul() is true.
bool HasCrc16Clmul();
std::uint16_t Crc16Clmul(const std::uint8_t* bytes, std::size_t count, std::uint16_t init);

// One byte at a time: the definition of the sum.
std::uint16_t Sum16Bytewise(const std::uint8_t* bytes, std::size_t count, std::uint16_t init);
// Sixteen bytes per step where the CPU has SIMD, otherwise eight bytes per
// step in 64-bit words.
std::uint16_t Sum16Wide(const std::uint8_t* bytes, std::size_t count, std::uint16_t init);

} // namespace Checksum
} // namespace Vexa
