#include "sim/LoopbackPort.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "protocol/ProtocolBase.h"
#include "usb/USBMan.h"
#include "usb/USBResult.h"

namespace VelmoSim {

namespace {
constexpr int kDeliveryTimerId = 1;
constexpr int kRebootTimerId = 2;
} // namespace

Olun::Port::USBDeviceInfo DescribeInstrument(const CInstrument& instrument, std::uint8_t slot)
{
    const Identity& id = instrument.GetConfig().identity;
    Olun::Port::USBDeviceInfo info(slot);
    info.interfaceKind = id.interfaceKind;
    info.interfaceNumber = id.interfaceNumber;
    info.deviceWord0 = id.deviceWord0;
    info.deviceWord1 = id.deviceWord1;
    info.imageKind = static_cast<std::uint16_t>(instrument.GetRunningImage());
    info.buildType = id.buildType;
    info.interfaceName = wxString::FromUTF8(id.interfaceName.c_str());
    info.vendorId = id.vendorId;
    info.productType = id.productId;
    info.versionNumber = instrument.GetReportedVersion();
    info.buildNumber = instrument.GetReportedBuild();
    info.maxTransferSize = id.maxTransferSize;
    // Product types 3 to 5 are the generic drivers' and have no event pipe.
    info.hasEventPipe = id.productId < 3 || id.productId > 5;
    info.kindName = wxString::FromUTF8(id.kindName.c_str());
    info.manufacturer = wxString::FromUTF8(id.manufacturer.c_str());
    info.productName = wxString::FromUTF8(id.product.c_str());
    info.extraName = wxString::FromUTF8(id.extraName.c_str());
    return info;
}

CLoopbackPort::CLoopbackPort(Config config, bool plugged)
    : instrument(std::move(config)),
      transportFrameLimit(static_cast<std::uint32_t>(Olun::USB::kTransferBufferSize)),
      deliveryTimer(this, kDeliveryTimerId),
      rebootTimer(this, kRebootTimerId)
{
    Bind(wxEVT_TIMER, &CLoopbackPort::OnDeliveryTimer, this, kDeliveryTimerId);
    Bind(wxEVT_TIMER, &CLoopbackPort::OnRebootTimer, this, kRebootTimerId);
    if (!plugged)
        instrument.Unplug();
    if (instrument.IsPresent()) {
        connected = true;
        info = DescribeInstrument(instrument);
        maxFrameSize = info.maxTransferSize;
    }
}

CLoopbackPort::~CLoopbackPort()
{
    deliveryTimer.Stop();
    rebootTimer.Stop();
    // As the USB port does when it goes: endpoints still registered hear that
    // the connection is gone. Deliveries still queued are dropped with this
    // handler.
    NotifyClose();
}

int CLoopbackPort::Register(Vexa::Protocol::CProtocolBase* endpoint)
{
    const int slot = Vexa::Port::CPortBase::Register(endpoint);
    if (slot >= 0 && connected)
        endpoint->OnPortOpen();
    return slot;
}

bool CLoopbackPort::Write(Vexa::Protocol::CProtocolBase* endpoint, Vexa::CMsgBuffer& buffer, std::int32_t* writeId)
{
    if (!connected || failNextSend) {
        const std::uint32_t systemError = connected ? failError : Olun::USB::kSystemErrorDeviceGone;
        failNextSend = false;
        NotifyError({Olun::USB::kPortBulkWriteFailed, static_cast<std::int32_t>(systemError)});
        return false;
    }
    // A message that did not fit its transmit array has no complete frame;
    // one longer than the transfer buffer is refused as the device I/O does.
    if (buffer.HasOverrun() || buffer.GetPos() / 8 > transportFrameLimit) {
        NotifyError({Olun::USB::kPortBulkWriteFailed, EMSGSIZE});
        return false;
    }
    const auto now = Clock::now();
    const std::size_t length = buffer.GetPos() / 8;
    const auto delay = instrument.BulkOut(buffer.GetData(), length);
    if (writeId) {
        *writeId = nextWriteId++;
        Delivery done{Delivery::Kind::SendComplete, now};
        done.sender = endpoint;
        done.writeId = *writeId;
        Schedule(std::move(done));
    }
    // The instrument works through its requests in order: a request's replies
    // are ready only after those of the requests before it.
    busyUntil = std::max(now, busyUntil) + delay;
    std::vector<std::uint8_t> frame;
    while (instrument.BulkIn(frame)) {
        Delivery reply{Delivery::Kind::Frame, busyUntil};
        reply.connection = connection;
        reply.frame = std::move(frame);
        Schedule(std::move(reply));
    }
    FollowInstrument();
    return true;
}

std::int32_t CLoopbackPort::Send(Vexa::Protocol::CProtocolBase* endpoint, Vexa::CMsgBuffer& buffer)
{
    std::int32_t writeId = -1;
    return Write(endpoint, buffer, &writeId) ? writeId : -1;
}

void CLoopbackPort::SendSync(Vexa::Protocol::CProtocolBase* endpoint, Vexa::CMsgBuffer& buffer)
{
    Write(endpoint, buffer, nullptr);
}

std::string CLoopbackPort::GetPortErrorText(const Vexa::Port::CPortError& error) const
{
    return Olun::USB::GetUSBErrorText(
        {Olun::USB::MapToUSBCode(error.code), static_cast<std::uint32_t>(error.detail)});
}

// After every transfer: the instrument may have left the bus.
void CLoopbackPort::FollowInstrument()
{
    if (const auto reboot = instrument.TakeReboot()) {
        Disconnect();
        rebootTimer.StartOnce(std::max(1, static_cast<int>(std::ceil(reboot->delayMs))));
    } else if (instrument.TakeUnplug()) {
        Disconnect();
    }
}

void CLoopbackPort::Disconnect()
{
    if (!connected)
        return;
    connected = false;
    ++connection;
    // Replies of the connection that ended never arrive.
    for (auto it = pending.begin(); it != pending.end();)
        it = it->kind == Delivery::Kind::Frame ? pending.erase(it) : it + 1;
    Schedule({Delivery::Kind::Close, Clock::now()});
}

void CLoopbackPort::Plug()
{
    instrument.Plug();
    if (!connected && instrument.IsPresent())
        Schedule({Delivery::Kind::Open, Clock::now()});
}

void CLoopbackPort::Unplug()
{
    instrument.Unplug();
    Disconnect();
}

void CLoopbackPort::InjectError(std::int32_t code, std::int32_t detail)
{
    Delivery error{Delivery::Kind::Error, Clock::now()};
    error.error = {code, detail};
    Schedule(std::move(error));
}

void CLoopbackPort::FailNextSend(std::uint32_t systemError)
{
    failNextSend = true;
    failError = systemError;
}

void CLoopbackPort::SetRebootDelayMs(double ms) { instrument.MutableConfig().rebootDelayMs = ms; }

bool CLoopbackPort::IsIdle() const { return pending.empty() && !rebootTimer.IsRunning(); }

void CLoopbackPort::Schedule(Delivery delivery)
{
    auto at = pending.end();
    while (at != pending.begin() && (at - 1)->due > delivery.due)
        --at;
    pending.insert(at, std::move(delivery));
    Kick();
}

// Arranges for the next delivery: at once through the event loop when it is
// due, otherwise when its time has come.
void CLoopbackPort::Kick()
{
    if (deliveryQueued || pending.empty())
        return;
    const auto wait = pending.front().due - Clock::now();
    if (wait <= Clock::duration::zero()) {
        deliveryTimer.Stop();
        deliveryQueued = true;
        CallAfter(&CLoopbackPort::DeliverNext);
    } else {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        deliveryTimer.StartOnce(static_cast<int>(std::max<long long>(1, ms)));
    }
}

// One delivery per turn of the event loop, so that whatever an endpoint does
// in its handler is queued behind it.
void CLoopbackPort::DeliverNext()
{
    deliveryQueued = false;
    if (!pending.empty() && pending.front().due <= Clock::now()) {
        Delivery delivery = std::move(pending.front());
        pending.pop_front();
        Deliver(delivery);
    }
    Kick();
}

void CLoopbackPort::Deliver(Delivery& d)
{
    switch (d.kind) {
    case Delivery::Kind::Open:
        if (connected || !instrument.IsPresent())
            return;
        connected = true;
        info = DescribeInstrument(instrument);
        maxFrameSize = info.maxTransferSize;
        NotifyOpen();
        return;
    case Delivery::Kind::Close: NotifyClose(); return;
    case Delivery::Kind::Frame: {
        if (d.connection != connection || !connected)
            return;
        Vexa::CMsgBuffer buffer;
        buffer.Init(d.frame.data(), static_cast<std::uint32_t>(d.frame.size() * 8));
        const int result = Receive(buffer);
        if (result != 0)
            NotifyError({result, 0});
        return;
    }
    case Delivery::Kind::SendComplete:
        // The sender may have unregistered (and gone) since; only a registered
        // endpoint is touched.
        if (IsRegistered(d.sender))
            d.sender->OnSendComplete(d.writeId);
        return;
    case Delivery::Kind::Error: NotifyError(d.error); return;
    }
}

void CLoopbackPort::OnDeliveryTimer(wxTimerEvent&) { Kick(); }

void CLoopbackPort::OnRebootTimer(wxTimerEvent&)
{
    instrument.CompleteReboot();
    if (instrument.IsPresent())
        Schedule({Delivery::Kind::Open, Clock::now()});
}

} // namespace VelmoSim
