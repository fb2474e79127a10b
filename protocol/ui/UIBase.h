#pragma once
// Endpoint base of the display protocol: protocol 6, always version 1. The
// dispatcher turns every received frame of version 1 into one handler call.

#include "protocol/ProtocolBase.h"
#include "protocol/ui/UIMessages.h"

namespace Vexa {
namespace Protocol {
namespace UI {

class CUIBase : public CProtocolBase {
public:
    explicit CUIBase(Port::CPortBase* port) : CProtocolBase(port, kUIProtocolVersion) {}

    void OnReceive(CMsgBuffer& buffer, const Port::CMsgHeader& header) override;
    std::int32_t GetProtocolId() const override { return kUIProtocolId; }

    virtual void OnReqProgress(const CReqProgress& msg) = 0;
    virtual void OnReqText(const CReqText& msg) = 0;
    virtual void OnQryInfo(const CQryInfo& msg) = 0;
    virtual void OnReqEnd(const CReqEnd& msg) = 0;
    virtual void OnReqBegin(const CReqBegin& msg) = 0;
    virtual void OnRpyInfo(const CRpyInfo& msg) = 0;
    virtual void OnAckEnd(const CAckEnd& msg) = 0;
    virtual void OnAckBegin(const CAckBegin& msg) = 0;
};

} // namespace UI
} // namespace Protocol
} // namespace Vexa
