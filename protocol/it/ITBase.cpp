#include "protocol/it/ITBase.h"

namespace Vexa {
namespace Protocol {
namespace IT {

// Frames of versions 0, 1 and 2 are handled alike; any other version and
// message ids above 19 are dropped without a handler call and without an
// error.
//
// A frame whose payload is shorter than its message's layout, or whose byte
// string length runs past the end of the frame, never reaches its
// handler: the decoder never reads outside the frame, and a message it could
// not read in full goes to OnMalformed instead. Payload bytes beyond the
// layout are ignored.
void CITBase::OnReceive(CMsgBuffer& buffer, const Port::CMsgHeader& header)
{
    if (header.protocolVersion < 0 || header.protocolVersion > 2)
        return;
    switch (static_cast<std::uint32_t>(header.msgId)) {
    case CQryInfo::kMsgId:
        DecodeAndDispatch<CQryInfo>(this, buffer, [this](const CQryInfo& m) { OnQryInfo(m); });
        break;
    case CRpyInfo::kMsgId:
        DecodeAndDispatch<CRpyInfo>(this, buffer, [this](const CRpyInfo& m) { OnRpyInfo(m); });
        break;
    case CReqXfrBegin::kMsgId:
        DecodeAndDispatch<CReqXfrBegin>(this, buffer, [this](const CReqXfrBegin& m) { OnReqXfrBegin(m); });
        break;
    case CAckXfrBegin::kMsgId:
        DecodeAndDispatch<CAckXfrBegin>(this, buffer, [this](const CAckXfrBegin& m) { OnAckXfrBegin(m); });
        break;
    case CReqXfrData::kMsgId:
        DecodeAndDispatch<CReqXfrData>(this, buffer, [this](const CReqXfrData& m) { OnReqXfrData(m); });
        break;
    case CAckXfrData::kMsgId:
        DecodeAndDispatch<CAckXfrData>(this, buffer, [this](const CAckXfrData& m) { OnAckXfrData(m); });
        break;
    case CReqXfrEnd::kMsgId:
        DecodeAndDispatch<CReqXfrEnd>(this, buffer, [this](const CReqXfrEnd& m) { OnReqXfrEnd(m); });
        break;
    case CAckXfrEnd::kMsgId:
        DecodeAndDispatch<CAckXfrEnd>(this, buffer, [this](const CAckXfrEnd& m) { OnAckXfrEnd(m); });
        break;
    case CReqErase::kMsgId:
        DecodeAndDispatch<CReqErase>(this, buffer, [this](const CReqErase& m) { OnReqErase(m); });
        break;
    case CAckErase::kMsgId:
        DecodeAndDispatch<CAckErase>(this, buffer, [this](const CAckErase& m) { OnAckErase(m); });
        break;
    case CReqReset::kMsgId:
        DecodeAndDispatch<CReqReset>(this, buffer, [this](const CReqReset& m) { OnReqReset(m); });
        break;
    case CAckReset::kMsgId:
        DecodeAndDispatch<CAckReset>(this, buffer, [this](const CAckReset& m) { OnAckReset(m); });
        break;
    case CReqChecksum::kMsgId:
        DecodeAndDispatch<CReqChecksum>(this, buffer, [this](const CReqChecksum& m) { OnReqChecksum(m); });
        break;
    case CRpyChecksum::kMsgId:
        DecodeAndDispatch<CRpyChecksum>(this, buffer, [this](const CRpyChecksum& m) { OnRpyChecksum(m); });
        break;
    case CReqMemDump::kMsgId:
        DecodeAndDispatch<CReqMemDump>(this, buffer, [this](const CReqMemDump& m) { OnReqMemDump(m); });
        break;
    case CAckMemDump::kMsgId:
        DecodeAndDispatch<CAckMemDump>(this, buffer, [this](const CAckMemDump& m) { OnAckMemDump(m); });
        break;
    case CReqMemWrite::kMsgId:
        DecodeAndDispatch<CReqMemWrite>(this, buffer, [this](const CReqMemWrite& m) { OnReqMemWrite(m); });
        break;
    case CAckMemWrite::kMsgId:
        DecodeAndDispatch<CAckMemWrite>(this, buffer, [this](const CAckMemWrite& m) { OnAckMemWrite(m); });
        break;
    case CReqUpdRefChecksum::kMsgId:
        DecodeAndDispatch<CReqUpdRefChecksum>(this, buffer,
                                              [this](const CReqUpdRefChecksum& m) { OnReqUpdRefChecksum(m); });
        break;
    case CAckUpdRefChecksum::kMsgId:
        DecodeAndDispatch<CAckUpdRefChecksum>(this, buffer,
                                              [this](const CAckUpdRefChecksum& m) { OnAckUpdRefChecksum(m); });
        break;
    default:
        break;
    }
}

} // namespace IT
} // namespace Protocol
} // namespace Vexa
