#include "port/PortUSBBase.h"

#include "protocol/ProtocolBase.h"

namespace Vexa {
namespace Port {

int CPortUSBBase::Receive(CMsgBuffer& buffer)
{
    const std::uint32_t n = buffer.GetSize() / 8;
    // A transfer too short to hold a header and a CRC is refused before any
    // word of it is read; its length word cannot describe a valid frame.
    if (n < kMinFrameSize)
        return kPortBufferSizeError;

    buffer.SetPos(0);
    const std::uint32_t length = buffer.Read32();
    if (length != n)
        return kPortBufferSizeError;

    const std::uint32_t crc = buffer.PeekBits((n - kFrameTrailerSize) * 8, 16);
    if (crc != CalcCrc16(buffer.GetData(), n - kFrameTrailerSize, 0xFFFF))
        return kPortCrcError;

    const std::uint32_t id = buffer.Read32();
    if (id >= static_cast<std::uint32_t>(kSlotCount))
        return kPortUnknownProtocol;

    const std::uint32_t version = buffer.Read32();
    const std::uint32_t msgId = buffer.Read32();

    lastHeader.protocolId = static_cast<std::int32_t>(id);
    lastHeader.protocolVersion = static_cast<std::int32_t>(version);
    lastHeader.msgId = static_cast<std::int32_t>(msgId);
    lastHeader.payloadLength = static_cast<std::int32_t>(n - kMinFrameSize);

    slots[id]->OnReceive(buffer, lastHeader);
    return kPortOk;
}

void CPortUSBBase::ReadHeader(Protocol::CProtocolBase*, CMsgBuffer&, std::int32_t, CMsgHeader* header)
{
    if (header)
        *header = lastHeader;
}

void CPortUSBBase::WriteHeader(Protocol::CProtocolBase* endpoint, CMsgBuffer& buffer, std::int32_t msgId)
{
    buffer.SetPos(32);
    buffer.Write32(static_cast<std::uint32_t>(endpoint->GetProtocolId()));
    buffer.Write32(static_cast<std::uint32_t>(endpoint->GetProtocolVersion()));
    buffer.Write32(static_cast<std::uint32_t>(msgId));
}

std::uint16_t CPortUSBBase::ReadTrailer(Protocol::CProtocolBase*, CMsgBuffer& buffer) { return buffer.Read16(); }

void CPortUSBBase::WriteTrailer(Protocol::CProtocolBase*, CMsgBuffer& buffer)
{
    const std::uint32_t length = buffer.GetPos() / 8;
    buffer.PokeBits(0, length + kFrameTrailerSize, 32);
    // An encoder that ran past its transmit array has no complete frame to
    // checksum; the bytes that do exist are never read past.
    const std::uint32_t present = buffer.GetSize() / 8;
    const std::uint16_t crc = CalcCrc16(buffer.GetData(), length <= present ? length : present, 0xFFFF);
    buffer.Write16(crc);
}

} // namespace Port
} // namespace Vexa
