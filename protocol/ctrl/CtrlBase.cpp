#include "protocol/ctrl/CtrlBase.h"

namespace Vexa {
namespace Protocol {
namespace Ctrl {

// Frames of another protocol version and message ids above 9 are dropped
// without a handler call and without an error.
//
// A frame whose payload is shorter than its message's layout (a CRpyProtocol
// count that runs past the end included) never reaches its handler: the
// decoder never reads outside the frame, and a message it could not read in
// full goes to OnMalformed instead. Payload bytes beyond the layout are
// ignored.
void CCtrlBase::OnReceive(CMsgBuffer& buffer, const Port::CMsgHeader& header)
{
    if (header.protocolVersion != kCtrlProtocolVersion)
        return;
    switch (static_cast<std::uint32_t>(header.msgId)) {
    case CQryVersion::kMsgId:
        DecodeAndDispatch<CQryVersion>(this, buffer, [this](const CQryVersion& m) { OnQryVersion(m); });
        break;
    case CRpyVersion::kMsgId:
        DecodeAndDispatch<CRpyVersion>(this, buffer, [this](const CRpyVersion& m) { OnRpyVersion(m); });
        break;
    case CQryProtocol::kMsgId:
        DecodeAndDispatch<CQryProtocol>(this, buffer, [this](const CQryProtocol& m) { OnQryProtocol(m); });
        break;
    case CRpyProtocol::kMsgId:
        DecodeAndDispatch<CRpyProtocol>(this, buffer, [this](const CRpyProtocol& m) { OnRpyProtocol(m); });
        break;
    case CReqReboot::kMsgId:
        DecodeAndDispatch<CReqReboot>(this, buffer, [this](const CReqReboot& m) { OnReqReboot(m); });
        break;
    case CReqBoot::kMsgId:
        DecodeAndDispatch<CReqBoot>(this, buffer, [this](const CReqBoot& m) { OnReqBoot(m); });
        break;
    case CQryVersionSpec::kMsgId:
        DecodeAndDispatch<CQryVersionSpec>(this, buffer, [this](const CQryVersionSpec& m) { OnQryVersionSpec(m); });
        break;
    case CRpyVersionSpec::kMsgId:
        DecodeAndDispatch<CRpyVersionSpec>(this, buffer, [this](const CRpyVersionSpec& m) { OnRpyVersionSpec(m); });
        break;
    case CReqSetSerial::kMsgId:
        DecodeAndDispatch<CReqSetSerial>(this, buffer, [this](const CReqSetSerial& m) { OnReqSetSerial(m); });
        break;
    case CAckSetSerial::kMsgId:
        DecodeAndDispatch<CAckSetSerial>(this, buffer, [this](const CAckSetSerial& m) { OnAckSetSerial(m); });
        break;
    default:
        break;
    }
}

} // namespace Ctrl
} // namespace Protocol
} // namespace Vexa
