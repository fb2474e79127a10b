#pragma once
// The display client: asks the instrument for its display's elements, opens
// the display, shows texts and a progress value on element 0, and closes it.
// One request with a reply at a time, each guarded by the 20000 ms reply
// timer.

#include <cstdint>
#include <memory>

#include "protocol/TimeoutHandler.h"
#include "protocol/ui/UIBase.h"

namespace Olun {
namespace Protocol {
namespace UI {

// Completion interface of the display client; each call is the last thing the
// client's handler does, so the next request may be sent from inside it.
class IUIFinish {
public:
    // A CAckBegin arrived for the client's CReqBegin; failed: its result was not 0.
    virtual void AfterUIBegin(bool failed) = 0;
    // A CAckEnd arrived for the client's CReqEnd; failed: its result was not 0.
    virtual void AfterUIEnd(bool failed) = 0;
    // A CRpyInfo arrived for the client's CQryInfo: error 0 with the element
    // count and descriptors, or error 1 with count 0.
    virtual void OnInfoRecevied(int error, unsigned count, const Vexa::Protocol::UI::ElementDescriptor* descriptors) = 0;

protected:
    ~IUIFinish() = default;
};

class CUIProtocol : public Vexa::Protocol::UI::CUIBase, public CTimeoutHandler {
public:
    enum State : int {
        kStateReady = 1,        // no reply awaited
        kStateInfoSent = 2,     // CQryInfo sent
        kStateBeginSent = 3,    // CReqBegin sent
        kStateEndSent = 4,      // CReqEnd sent
        kStateFailed = 5,       // timeout, port error or refused end; never left
    };
    enum Result : int {
        kSent = 0,
        kNotReady = 2,          // the state is not 1
        kNoElement = 3,         // no display element known
    };

    static constexpr std::uint32_t kTransmitSize = 4096;
    static constexpr int kReplyTimeoutMs = 20000;

    // Registers itself with the port (slot 6); unregisters when destroyed.
    CUIProtocol(Vexa::Port::CPortBase* port, IUIFinish* finish);
    ~CUIProtocol() override;

    int SendQryInfo();
    int SendBegin();
    int SendEnd();
    // Sends at most the first 33 characters of `text` to element 0.
    int SendText(const char* text);
    // Sends `value` (0 to 100) to element 0.
    int SendProgress(int value);

    int GetState() const { return state; }
    std::uint32_t GetDescriptorCount() const { return descriptorCount; }
    const Vexa::Protocol::UI::ElementDescriptor* GetDescriptors() const { return descriptors; }

    void OnReqProgress(const Vexa::Protocol::UI::CReqProgress&) override {}
    void OnReqText(const Vexa::Protocol::UI::CReqText&) override {}
    void OnQryInfo(const Vexa::Protocol::UI::CQryInfo&) override {}
    void OnReqEnd(const Vexa::Protocol::UI::CReqEnd&) override {}
    void OnReqBegin(const Vexa::Protocol::UI::CReqBegin&) override {}
    void OnRpyInfo(const Vexa::Protocol::UI::CRpyInfo& reply) override;
    void OnAckEnd(const Vexa::Protocol::UI::CAckEnd& ack) override;
    void OnAckBegin(const Vexa::Protocol::UI::CAckBegin& ack) override;

    void OnError(const Vexa::Port::CPortError& error) override;
    void OnMalformed(std::int32_t msgId) override;
    void OnTimeout() override;

private:
    // Encodes `message` into the transmit array, moves to `nextState`, sends
    // the frame and, for a request with a reply, starts the reply timer.
    void Transmit(Vexa::Protocol::CMsgBase& message, int nextState, bool awaitsReply);

    std::unique_ptr<std::uint8_t[]> transmit;
    const std::uint32_t transmitSize = kTransmitSize;
    IUIFinish* finish;
    int state = kStateReady;
    std::uint32_t descriptorCount = 0;
    Vexa::Protocol::UI::ElementDescriptor descriptors[Vexa::Protocol::UI::CRpyInfo::kMaxDescriptors];
};

} // namespace UI
} // namespace Protocol
} // namespace Olun
