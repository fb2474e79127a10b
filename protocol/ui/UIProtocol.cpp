#include "protocol/ui/UIProtocol.h"

#include <algorithm>

namespace Olun {
namespace Protocol {
namespace UI {

using namespace Vexa::Protocol::UI;

CUIProtocol::CUIProtocol(Vexa::Port::CPortBase* port, IUIFinish* finish)
    : CUIBase(port), transmit(new std::uint8_t[kTransmitSize]), finish(finish)
{
    port->Register(this);
}

CUIProtocol::~CUIProtocol()
{
    port->Unregister(this);
    StopTimeout();
}

// The state is set before the frame goes to the port: a port that cannot send
// reports that through OnError before Send returns, and OnError must then see
// the request as outstanding.
void CUIProtocol::Transmit(Vexa::Protocol::CMsgBase& message, int nextState, bool awaitsReply)
{
    Vexa::CMsgBuffer buffer;
    buffer.Init(transmit.get(), transmitSize * 8);
    message.Encode(buffer);
    state = nextState;
    Send(buffer);
    // A request whose send failed awaits nothing.
    if (awaitsReply && state == nextState)
        StartTimeout(kReplyTimeoutMs);
}

int CUIProtocol::SendQryInfo()
{
    if (state != kStateReady)
        return kNotReady;
    CQryInfo query(this);
    Transmit(query, kStateInfoSent, true);
    return kSent;
}

int CUIProtocol::SendBegin()
{
    if (state != kStateReady)
        return kNotReady;
    CReqBegin request(this);
    Transmit(request, kStateBeginSent, true);
    return kSent;
}

int CUIProtocol::SendEnd()
{
    if (state != kStateReady)
        return kNotReady;
    CReqEnd request(this);
    Transmit(request, kStateEndSent, true);
    return kSent;
}

int CUIProtocol::SendText(const char* text)
{
    if (state != kStateReady)
        return kNotReady;
    if (descriptorCount == 0)
        return kNoElement;
    CReqText request(this);
    request.element = 0;
    request.param1 = 0;
    request.param2 = 0;
    std::uint32_t n = 0;
    if (text)
        for (; n < CReqText::kMaxSentLength && text[n] != '\0'; ++n)
            request.text[n] = text[n];
    request.text[n] = '\0';
    request.length = n;
    Transmit(request, kStateReady, false);
    return kSent;
}

int CUIProtocol::SendProgress(int value)
{
    if (state != kStateReady)
        return kNotReady;
    if (descriptorCount == 0)
        return kNoElement;
    CReqProgress request(this);
    request.element = 0;
    request.param1 = descriptors[0].byte2 > 1 ? 1 : 0;
    request.param2 = 0;
    request.value = static_cast<std::uint32_t>(value);
    Transmit(request, kStateReady, false);
    return kSent;
}

void CUIProtocol::OnRpyInfo(const CRpyInfo& reply)
{
    StopTimeout();
    if (state != kStateInfoSent)
        return;
    if (reply.error == 0) {
        descriptorCount = std::min(reply.count, CRpyInfo::kMaxDescriptors);
        std::copy(reply.descriptors, reply.descriptors + descriptorCount, descriptors);
        state = kStateReady;
        if (finish)
            finish->OnInfoRecevied(0, descriptorCount, descriptors);
    } else {
        // The display is refused for good: the client stays waiting for an
        // answer that will not come, so every later request answers 2.
        if (finish)
            finish->OnInfoRecevied(1, 0, descriptors);
    }
}

void CUIProtocol::OnAckBegin(const CAckBegin& ack)
{
    StopTimeout();
    if (state != kStateBeginSent)
        return;
    state = kStateReady;
    if (finish)
        finish->AfterUIBegin(ack.result != 0);
}

void CUIProtocol::OnAckEnd(const CAckEnd& ack)
{
    StopTimeout();
    if (state != kStateEndSent)
        return;
    state = ack.result != 0 ? kStateFailed : kStateReady;
    if (finish)
        finish->AfterUIEnd(ack.result != 0);
}

// A failed request gets no answer: its reply timer stops with it.
void CUIProtocol::OnError(const Vexa::Port::CPortError&)
{
    if (state != kStateReady) {
        state = kStateFailed;
        StopTimeout();
    }
}

// An awaited answer too short to read is taken at once as the display saying
// no to that request, as a refusal is; the update goes on without the display
// instead of waiting for the reply timer.
void CUIProtocol::OnMalformed(std::int32_t msgId)
{
    if (state == kStateInfoSent && msgId == CRpyInfo::kMsgId) {
        StopTimeout();
        if (finish)
            finish->OnInfoRecevied(1, 0, descriptors);
    } else if (state == kStateBeginSent && msgId == CAckBegin::kMsgId) {
        StopTimeout();
        state = kStateReady;
        if (finish)
            finish->AfterUIBegin(true);
    } else if (state == kStateEndSent && msgId == CAckEnd::kMsgId) {
        StopTimeout();
        state = kStateFailed;
        if (finish)
            finish->AfterUIEnd(true);
    }
}

void CUIProtocol::OnTimeout() { state = kStateFailed; }

} // namespace UI
} // namespace Protocol
} // namespace Olun
