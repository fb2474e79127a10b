#pragma once
// A frame-level port with an emulated instrument behind it, for tests of the
// protocol clients and the update engine without any USB layer.
//
// It keeps the contracts of the USB port towards its clients:
// - Register also calls the endpoint's OnPortOpen when the port is connected;
// - GetDeviceInfo is nullptr while no instrument is bound, otherwise the
//   instrument's description as the device manager would make it;
// - GetMaxFrameSize keeps the last bound instrument's value (0 before one);
// - Send hands the frame to the instrument at once and returns a write id
//   (consecutive from 0), or -1 when it cannot start (not connected, or a
//   failure asked for with FailNextSend); the failure reaches every endpoint's
//   OnError with port code 20 before -1 is returned; like the USB transport
//   it refuses a frame longer than its transfer buffer (GetTransportFrameLimit,
//   49152 bytes unless set otherwise) the same way;
// - everything else reaches the endpoints from the event loop, never from
//   inside Send: write completions (only to a sender that is still
//   registered), received frames (through Receive; a rejected frame becomes
//   NotifyError({code, 0})), injected errors, and the opening and closing of
//   the connection;
// - when the instrument leaves the bus (a reboot or an unplug fault) the port
//   is disconnected at once (GetDeviceInfo nullptr, sends fail) and the close
//   is delivered from the event loop; after a reboot's delay it calls
//   CompleteReboot and opens again with the instrument's new description.
// With the instrument's timing model (or a slow erase) replies are delivered
// once the time BulkOut gives has passed.

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include <wx/event.h>
#include <wx/timer.h>

#include "port/PortInterface.h"
#include "sim/Instrument.h"

namespace VelmoSim {

// The device information the device manager would read from this instrument.
Olun::Port::USBDeviceInfo DescribeInstrument(const CInstrument& instrument, std::uint8_t slot = 0);

class CLoopbackPort : public wxEvtHandler, public Olun::Port::CPortUSBInterface {
public:
    // With `plugged`, the instrument is on the bus and the port is connected
    // from the start (endpoints hear of it when they register). Otherwise the
    // port waits for Plug().
    explicit CLoopbackPort(Config config = {}, bool plugged = true);
    ~CLoopbackPort() override;

    // --- the port ------------------------------------------------------------
    int Register(Vexa::Protocol::CProtocolBase* endpoint) override;
    bool IsConnected() const override { return connected; }
    const Olun::Port::USBDeviceInfo* GetDeviceInfo() const override { return connected ? &info : nullptr; }
    std::uint32_t GetMaxFrameSize() const override { return maxFrameSize; }
    std::uint32_t GetTransportFrameLimit() const override { return transportFrameLimit; }
    std::int32_t Send(Vexa::Protocol::CProtocolBase* endpoint, Vexa::CMsgBuffer& buffer) override;
    void SendSync(Vexa::Protocol::CProtocolBase* endpoint, Vexa::CMsgBuffer& buffer) override;
    std::string GetPortErrorText(const Vexa::Port::CPortError& error) const override;

    // --- test controls -------------------------------------------------------
    CInstrument& GetInstrument() { return instrument; }
    const CInstrument& GetInstrument() const { return instrument; }
    // Plugs the instrument in; the port opens from the event loop.
    void Plug();
    // Pulls the instrument out; the port is disconnected at once, replies not
    // yet delivered are lost, and the close comes from the event loop.
    void Unplug();
    // A transport error, delivered to every endpoint from the event loop.
    void InjectError(std::int32_t code, std::int32_t detail = 0);
    // The next Send fails as if the bulk write could not start; `systemError`
    // becomes the error's detail.
    void FailNextSend(std::uint32_t systemError = 5 /* EIO */);
    void SetRebootDelayMs(double ms);
    void SetTransportFrameLimit(std::uint32_t bytes) { transportFrameLimit = bytes; }
    // Nothing waits for delivery and no reboot is under way.
    bool IsIdle() const;
    std::int32_t GetNextWriteId() const { return nextWriteId; }

private:
    using Clock = std::chrono::steady_clock;

    struct Delivery {
        enum class Kind { Open, Close, Frame, SendComplete, Error };
        Delivery(Kind kind, Clock::time_point due) : kind(kind), due(due) {}

        Kind kind;
        Clock::time_point due;
        unsigned connection = 0;
        std::vector<std::uint8_t> frame;
        Vexa::Protocol::CProtocolBase* sender = nullptr;
        std::int32_t writeId = -1;
        Vexa::Port::CPortError error;
    };

    bool Write(Vexa::Protocol::CProtocolBase* endpoint, Vexa::CMsgBuffer& buffer, std::int32_t* writeId);
    void FollowInstrument();
    void Disconnect();
    void Schedule(Delivery delivery);
    void Kick();
    void DeliverNext();
    void Deliver(Delivery& delivery);
    void OnDeliveryTimer(wxTimerEvent& event);
    void OnRebootTimer(wxTimerEvent& event);

    CInstrument instrument;
    bool connected = false;
    unsigned connection = 0; // counts connections; replies of an old one are dropped
    Olun::Port::USBDeviceInfo info;
    std::uint32_t maxFrameSize = 0;
    std::uint32_t transportFrameLimit;
    std::int32_t nextWriteId = 0;
    bool failNextSend = false;
    std::uint32_t failError = 0;

    std::deque<Delivery> pending; // in order of due time, then of scheduling
    bool deliveryQueued = false;
    Clock::time_point busyUntil; // when the instrument has answered everything sent so far
    wxTimer deliveryTimer;
    wxTimer rebootTimer;
};

} // namespace VelmoSim
