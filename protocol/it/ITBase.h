#pragma once
// Endpoint base of the image-transfer protocol: protocol 2, with the version
// given by the derived endpoint. The dispatcher turns every received frame of
// versions 0 to 2 into one handler call.

#include "protocol/ProtocolBase.h"
#include "protocol/it/ITMessages.h"

namespace Vexa {
namespace Protocol {
namespace IT {

class CITBase : public CProtocolBase {
public:
    CITBase(Port::CPortBase* port, std::int32_t protocolVersion) : CProtocolBase(port, protocolVersion) {}

    void OnReceive(CMsgBuffer& buffer, const Port::CMsgHeader& header) override;
    std::int32_t GetProtocolId() const override { return kITProtocolId; }

    virtual void OnReqUpdRefChecksum(const CReqUpdRefChecksum& msg) = 0;
    virtual void OnReqChecksum(const CReqChecksum& msg) = 0;
    virtual void OnReqMemWrite(const CReqMemWrite& msg) = 0;
    virtual void OnReqMemDump(const CReqMemDump& msg) = 0;
    virtual void OnReqReset(const CReqReset& msg) = 0;
    virtual void OnReqErase(const CReqErase& msg) = 0;
    virtual void OnReqXfrEnd(const CReqXfrEnd& msg) = 0;
    virtual void OnReqXfrData(const CReqXfrData& msg) = 0;
    virtual void OnReqXfrBegin(const CReqXfrBegin& msg) = 0;
    virtual void OnQryInfo(const CQryInfo& msg) = 0;
    virtual void OnAckUpdRefChecksum(const CAckUpdRefChecksum& msg) = 0;
    virtual void OnRpyChecksum(const CRpyChecksum& msg) = 0;
    virtual void OnAckMemWrite(const CAckMemWrite& msg) = 0;
    virtual void OnAckMemDump(const CAckMemDump& msg) = 0;
    virtual void OnAckReset(const CAckReset& msg) = 0;
    virtual void OnAckErase(const CAckErase& msg) = 0;
    virtual void OnAckXfrEnd(const CAckXfrEnd& msg) = 0;
    virtual void OnAckXfrData(const CAckXfrData& msg) = 0;
    virtual void OnAckXfrBegin(const CAckXfrBegin& msg) = 0;
    virtual void OnRpyInfo(const CRpyInfo& msg) = 0;
};

} // namespace IT
} // namespace Protocol
} // namespace Vexa
