#pragma once
// The frame format of the USB connection: a 16-byte header (length, protocol
// id, protocol version, message id; big-endian 32-bit words), the payload, and
// a CRC-16 over everything before it.

#include "protocol/PortBase.h"

namespace Vexa {
namespace Port {

constexpr std::uint32_t kFrameHeaderSize = 16;
constexpr std::uint32_t kFrameTrailerSize = 2;
constexpr std::uint32_t kMinFrameSize = kFrameHeaderSize + kFrameTrailerSize;

class CPortUSBBase : public CPortBase {
public:
    // Checks one received transfer (the buffer set up over exactly its bytes)
    // and hands an accepted frame to the endpoint in its protocol's slot.
    // Returns 0, or the codec error code: 3 when the length word differs from
    // the byte count or the transfer is shorter than the smallest frame, 2 for a
    // CRC mismatch, 4 for a protocol id of 15 or more.
    int Receive(CMsgBuffer& buffer) override;

    std::uint32_t GetHeaderSize() const override { return kFrameHeaderSize; }
    std::uint32_t GetTrailerSize() const override { return kFrameTrailerSize; }
    std::uint32_t GetMaxFrameSize() const override { return 0; }

    void ReadHeader(Protocol::CProtocolBase* endpoint, CMsgBuffer& buffer, std::int32_t msgId,
                    CMsgHeader* header) override;
    void WriteHeader(Protocol::CProtocolBase* endpoint, CMsgBuffer& buffer, std::int32_t msgId) override;
    std::uint16_t ReadTrailer(Protocol::CProtocolBase* endpoint, CMsgBuffer& buffer) override;
    void WriteTrailer(Protocol::CProtocolBase* endpoint, CMsgBuffer& buffer) override;

    const CMsgHeader& GetLastHeader() const { return lastHeader; }

protected:
    CMsgHeader lastHeader;
};

} // namespace Port
} // namespace Vexa
