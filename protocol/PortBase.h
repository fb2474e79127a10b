#pragma once
// The port as its endpoints see it: fifteen protocol slots, notifications to
// every slot, and the frame operations that message encoders and decoders call
// through their endpoint.

#include <cstdint>
#include <string>

#include "protocol/MsgBuffer.h"

namespace Vexa {
namespace Protocol {
class CProtocolBase;
}

namespace Port {

// Header fields of one received frame that passed every check.
struct CMsgHeader {
    std::int32_t protocolId = 0;
    std::int32_t protocolVersion = 0;
    std::int32_t msgId = 0;
    std::int32_t payloadLength = 0;
};

// An error as it travels from a port to its endpoints. Codes 1 to 7 belong to
// the frame codec; other codes belong to the concrete port.
struct CPortError {
    std::int32_t code = 0;
    std::int32_t detail = 0;
};

enum PortErrorCode : std::int32_t {
    kPortOk = 0,
    kPortFailure = 1,
    kPortCrcError = 2,
    kPortBufferSizeError = 3,
    kPortUnknownProtocol = 4,
    kPortUnregisteredProtocol = 5,
    kPortSendFailed = 6,
    kPortUnknownMessage = 7,
};

constexpr int kSlotCount = 15;

class CPortBase {
public:
    CPortBase();
    virtual ~CPortBase();

    CPortBase(const CPortBase&) = delete;
    CPortBase& operator=(const CPortBase&) = delete;

    // Puts the endpoint into the slot of its protocol id and returns the id.
    // An id outside 0 to 14 is refused: nothing changes and -1 is returned.
    virtual int Register(Protocol::CProtocolBase* endpoint);
    // Empties the slot of the endpoint's protocol id (whoever holds it);
    // returns the id, or -1 for an id outside 0 to 14.
    virtual int Unregister(Protocol::CProtocolBase* endpoint);
    virtual int Receive(CMsgBuffer& buffer) = 0;
    virtual void SendSync(Protocol::CProtocolBase* endpoint, CMsgBuffer& buffer) = 0;
    virtual std::int32_t Send(Protocol::CProtocolBase* endpoint, CMsgBuffer& buffer) = 0;
    virtual std::uint32_t GetHeaderSize() const = 0;
    virtual std::uint32_t GetTrailerSize() const = 0;
    virtual std::uint32_t GetMaxFrameSize() const = 0;
    virtual std::string GetPortErrorText(const CPortError& error) const = 0;
    virtual void ReadHeader(Protocol::CProtocolBase* endpoint, CMsgBuffer& buffer, std::int32_t msgId,
                            CMsgHeader* header) = 0;
    virtual void WriteHeader(Protocol::CProtocolBase* endpoint, CMsgBuffer& buffer, std::int32_t msgId) = 0;
    virtual std::uint16_t ReadTrailer(Protocol::CProtocolBase* endpoint, CMsgBuffer& buffer) = 0;
    virtual void WriteTrailer(Protocol::CProtocolBase* endpoint, CMsgBuffer& buffer) = 0;

    bool IsRegistered(const Protocol::CProtocolBase* endpoint) const;
    Protocol::CProtocolBase* GetSlot(int id) const;

    void NotifyOpen();
    void NotifyClose();
    void NotifyError(const CPortError& error);

    // Text of codes 1 to 7; every other code is the concrete port's.
    std::string GetErrorText(const CPortError& error) const;

protected:
    Protocol::CProtocolBase* slots[kSlotCount];
};

// Text of the frame codec's own codes 1 to 7, or nullptr for any other code.
const char* GetCodecErrorText(std::int32_t code);

} // namespace Port
} // namespace Vexa
