#include "protocol/ui/UIBase.h"

namespace Vexa {
namespace Protocol {
namespace UI {

// Only version 1 is handled: frames of any other version and message ids
// above 7 are dropped without a handler call and without an error.
//
// A frame whose payload is shorter than its message's layout (a CReqText
// whose length runs past the end included) never reaches its
// handler: the decoder never reads outside the frame, and a message it could
// not read in full goes to OnMalformed instead. Payload bytes beyond the
// layout are ignored.
void CUIBase::OnReceive(CMsgBuffer& buffer, const Port::CMsgHeader& header)
{
    if (header.protocolVersion != kUIProtocolVersion)
        return;
    switch (static_cast<std::uint32_t>(header.msgId)) {
    case CReqBegin::kMsgId:
        DecodeAndDispatch<CReqBegin>(this, buffer, [this](const CReqBegin& m) { OnReqBegin(m); });
        break;
    case CAckBegin::kMsgId:
        DecodeAndDispatch<CAckBegin>(this, buffer, [this](const CAckBegin& m) { OnAckBegin(m); });
        break;
    case CReqEnd::kMsgId:
        DecodeAndDispatch<CReqEnd>(this, buffer, [this](const CReqEnd& m) { OnReqEnd(m); });
        break;
    case CAckEnd::kMsgId:
        DecodeAndDispatch<CAckEnd>(this, buffer, [this](const CAckEnd& m) { OnAckEnd(m); });
        break;
    case CQryInfo::kMsgId:
        DecodeAndDispatch<CQryInfo>(this, buffer, [this](const CQryInfo& m) { OnQryInfo(m); });
        break;
    case CRpyInfo::kMsgId:
        DecodeAndDispatch<CRpyInfo>(this, buffer, [this](const CRpyInfo& m) { OnRpyInfo(m); });
        break;
    case CReqText::kMsgId:
        DecodeAndDispatch<CReqText>(this, buffer, [this](const CReqText& m) { OnReqText(m); });
        break;
    case CReqProgress::kMsgId:
        DecodeAndDispatch<CReqProgress>(this, buffer, [this](const CReqProgress& m) { OnReqProgress(m); });
        break;
    default:
        break;
    }
}

} // namespace UI
} // namespace Protocol
} // namespace Vexa
