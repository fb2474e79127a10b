/*
 * Builds, checks and reads frames over one bit buffer. The writer puts the header and payload into
 * a growing vector and stores the length and CRC last, once the size is known. On the receiving
 * side CheckFrame comes first, and the reader then walks the payload without repeating its checks.
 */
#include "sim/Frame.h"

namespace VelmoSim {

CFrameWriter::CFrameWriter(std::uint32_t protocolId, std::uint32_t protocolVersion, std::uint32_t msgId,
                           std::size_t payloadCapacity)
    : bytes(kHeaderBytes + payloadCapacity + kCrcBytes)
{
    buffer.Init(bytes.data(), static_cast<std::uint32_t>(bytes.size() * 8));
    buffer.SetPos(32); // the length word is stored by Finish
    buffer.Write32(protocolId);
    buffer.Write32(protocolVersion);
    buffer.Write32(msgId);
}

void CFrameWriter::Reserve(std::size_t more)
{
    // Room for the CRC is part of each request. With 82 bytes allocated and the cursor at 16,
    // adding 100 needs 118, so the vector grows to 236.
    const std::size_t needed = buffer.GetPos() / 8 + more + kCrcBytes;
    if (needed <= bytes.size())
        return;
    const std::uint32_t position = buffer.GetPos();
    bytes.resize(needed * 2);
    // Resizing can move the bytes, so the buffer is pointed at the new storage and the saved
    // cursor is put back.
    buffer.Init(bytes.data(), static_cast<std::uint32_t>(bytes.size() * 8));
    buffer.SetPos(position);
}

CFrameWriter& CFrameWriter::Put8(std::uint32_t value)
{
    Reserve(1);
    buffer.Write8(value);
    return *this;
}

CFrameWriter& CFrameWriter::Put16(std::uint32_t value)
{
    Reserve(2);
    buffer.Write16(value);
    return *this;
}

CFrameWriter& CFrameWriter::Put32(std::uint32_t value)
{
    Reserve(4);
    buffer.Write32(value);
    return *this;
}

CFrameWriter& CFrameWriter::PutBytes(const std::uint8_t* data, std::size_t count)
{
    Reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        buffer.Write8(data[i]);
    return *this;
}

CFrameWriter& CFrameWriter::PutText(const std::string& text)
{
    return PutBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::vector<std::uint8_t> CFrameWriter::Finish()
{
    Reserve(0);
    const std::uint32_t length = buffer.GetPos() / 8;
    // The length word counts the CRC and must be in place before the CRC is computed over it. A
    // 2-byte payload gives 18 bytes so far, a length word of 20 and a CRC over the first 18.
    buffer.PokeBits(0, length + kCrcBytes, 32);
    buffer.Write16(Vexa::CalcCrc16(bytes.data(), length, 0xFFFF));
    // Cuts off the spare capacity, so the returned size equals the length word.
    bytes.resize(length + kCrcBytes);
    return bytes;
}

const char* FrameFaultText(FrameFault fault)
{
    switch (fault) {
    case FrameFault::None: return "ok";
    case FrameFault::TooShort: return "shorter than a header and a CRC";
    case FrameFault::LengthMismatch: return "length word differs from the byte count";
    case FrameFault::BadCrc: return "CRC mismatch";
    }
    return "?";
}

FrameFault CheckFrame(const std::uint8_t* data, std::size_t size, FrameHeader* header)
{
    if (size < kSmallestFrame || !data)
        return FrameFault::TooShort;
    Vexa::CMsgBuffer buffer;
    buffer.Init(data, static_cast<std::uint32_t>(size * 8));
    FrameHeader h;
    h.length = buffer.Read32();
    h.protocolId = buffer.Read32();
    h.protocolVersion = buffer.Read32();
    h.msgId = buffer.Read32();
    // Filled in before the length and CRC checks, so a caller gets the header of a damaged frame
    // too, but not of one that is too short.
    if (header)
        *header = h;
    if (h.length != size)
        return FrameFault::LengthMismatch;
    const std::uint32_t crc = buffer.PeekBits(static_cast<std::uint32_t>((size - kCrcBytes) * 8), 16);
    if (crc != Vexa::CalcCrc16(data, size - kCrcBytes, 0xFFFF))
        return FrameFault::BadCrc;
    return FrameFault::None;
}

CFrameReader::CFrameReader(const std::uint8_t* frame, std::size_t size)
{
    // The cursor covers the frame up to the CRC, so a payload read can never
    // take CRC bytes for fields.
    payloadEnd = size >= kCrcBytes ? static_cast<std::uint32_t>(size - kCrcBytes) : 0;
    buffer.Init(frame, payloadEnd * 8);
    header.length = buffer.Read32();
    header.protocolId = buffer.Read32();
    header.protocolVersion = buffer.Read32();
    header.msgId = buffer.Read32();
}

const std::uint8_t* CFrameReader::GetBytes(std::uint32_t count) { return buffer.TakeBytes(count); }

std::uint32_t CFrameReader::PayloadLeft() const { return buffer.BytesLeft(); }

} // namespace VelmoSim
