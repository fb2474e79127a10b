#pragma once
// Bases of every message and every protocol endpoint.

#include <cstdint>
#include <string>

#include "protocol/MsgBuffer.h"
#include "protocol/PortBase.h"

namespace Vexa {
namespace Protocol {

class CProtocolBase;

// Base of every message. Messages are short-lived stack values; Encode writes a
// whole frame and returns its length in bytes, Decode reads the payload of a
// received frame (the buffer positioned at its first payload bit) and returns
// the bytes consumed.
class CMsgBase {
public:
    explicit CMsgBase(CProtocolBase* owner) : owner(owner) {}
    virtual ~CMsgBase() = default;

    virtual std::int32_t Encode(CMsgBuffer& buffer) = 0;
    virtual std::int32_t Decode(CMsgBuffer& buffer) = 0;

    CProtocolBase* GetOwner() const { return owner; }

protected:
    void WriteHeader(CMsgBuffer& buffer, std::int32_t msgId);
    void WriteTrailer(CMsgBuffer& buffer);
    void ReadHeader(CMsgBuffer& buffer, std::int32_t msgId, Port::CMsgHeader* header);
    std::uint16_t ReadTrailer(CMsgBuffer& buffer);

    CProtocolBase* owner;
};

// Base of every endpoint: speaks one protocol over one port.
class CProtocolBase {
public:
    CProtocolBase(Port::CPortBase* port, std::int32_t protocolVersion)
        : protocolVersion(protocolVersion), port(port)
    {
    }
    virtual ~CProtocolBase() = default;

    CProtocolBase(const CProtocolBase&) = delete;
    CProtocolBase& operator=(const CProtocolBase&) = delete;

    virtual void OnSendComplete(std::int32_t /*writeId*/) {}
    virtual void OnReceive(CMsgBuffer& buffer, const Port::CMsgHeader& header) = 0;
    virtual void OnPortOpen() {}
    virtual void OnPortClose() {}
    virtual void OnError(const Port::CPortError& /*error*/) {}
    // A frame of a known message whose payload is shorter than the message's
    // layout. It is never handed to the message's handler; an endpoint that
    // waits for that message reports it here instead of waiting for its
    // reply timer.
    virtual void OnMalformed(std::int32_t /*msgId*/) {}
    virtual std::int32_t GetProtocolId() const = 0;

    std::int32_t Send(CMsgBuffer& buffer);
    void WriteHeader(CMsgBuffer& buffer, std::int32_t msgId);
    void WriteTrailer(CMsgBuffer& buffer);
    void ReadHeader(CMsgBuffer& buffer, std::int32_t msgId, Port::CMsgHeader* header);
    std::uint16_t ReadTrailer(CMsgBuffer& buffer);
    std::string GetErrorText(const Port::CPortError& error) const;

    std::int32_t GetProtocolVersion() const { return protocolVersion; }
    Port::CPortBase* GetPort() const { return port; }

protected:
    std::int32_t protocolVersion;
    Port::CPortBase* port;
};

// The placeholder in every empty port slot: ignores everything.
class CProtocolDummy final : public CProtocolBase {
public:
    CProtocolDummy() : CProtocolBase(nullptr, 0) {}
    void OnReceive(CMsgBuffer&, const Port::CMsgHeader&) override {}
    std::int32_t GetProtocolId() const override { return 0; }

    // The one instance of the program.
    static CProtocolDummy& Instance();
};

// Decodes a message of type M from a received frame and hands it to `handle`,
// unless the frame was too short for the message: a decoder that had to read
// past the end of the frame marks the buffer, and such a message goes to the
// owner's OnMalformed instead.
template <typename M, typename Owner, typename Handler>
void DecodeAndDispatch(Owner* owner, CMsgBuffer& buffer, Handler handle)
{
    M message(owner);
    message.Decode(buffer);
    if (buffer.HasOverrun())
        owner->OnMalformed(M::kMsgId);
    else
        handle(message);
}

} // namespace Protocol
} // namespace Vexa
