#pragma once
// Endpoint base of the control protocol: protocol 7, version 0. The dispatcher
// turns every received control frame into one handler call.

#include "protocol/ProtocolBase.h"
#include "protocol/ctrl/CtrlMessages.h"

namespace Vexa {
namespace Protocol {
namespace Ctrl {

class CCtrlBase : public CProtocolBase {
public:
    explicit CCtrlBase(Port::CPortBase* port) : CProtocolBase(port, kCtrlProtocolVersion) {}

    void OnReceive(CMsgBuffer& buffer, const Port::CMsgHeader& header) override;
    std::int32_t GetProtocolId() const override { return kCtrlProtocolId; }

    virtual void OnReqSetSerial(const CReqSetSerial& msg) = 0;
    virtual void OnQryVersionSpec(const CQryVersionSpec& msg) = 0;
    virtual void OnReqBoot(const CReqBoot& msg) = 0;
    virtual void OnReqReboot(const CReqReboot& msg) = 0;
    virtual void OnQryProtocol(const CQryProtocol& msg) = 0;
    virtual void OnQryVersion(const CQryVersion& msg) = 0;
    virtual void OnAckSetSerial(const CAckSetSerial& msg) = 0;
    virtual void OnRpyVersionSpec(const CRpyVersionSpec& msg) = 0;
    virtual void OnRpyProtocol(const CRpyProtocol& msg) = 0;
    virtual void OnRpyVersion(const CRpyVersion& msg) = 0;
};

} // namespace Ctrl
} // namespace Protocol
} // namespace Vexa
