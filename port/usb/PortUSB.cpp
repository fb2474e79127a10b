#include "port/usb/PortUSB.h"

#include <cerrno>

#include "protocol/ProtocolBase.h"
#include "usb/Factory.h"
#include "usb/StreamDuplex.h"
#include "usb/USBMan.h"

namespace Olun {
namespace Port {

wxDEFINE_EVENT(EVT_PORT_ERROR, CPortUSBEvent);
wxDEFINE_EVENT(EVT_PORT_DISCONNECTED, CPortUSBEvent);
wxDEFINE_EVENT(EVT_PORT_CONNECTED, CPortUSBEvent);
wxDEFINE_EVENT(EVT_PORT_ACCESS_DENIED, CPortUSBEventEx);

// Clone gives the event a text buffer of its own. Plain wxString copies may share one by reference
// counting, which must not happen when an event is posted in one thread and handled in another.
CPortUSBEvent::CPortUSBEvent(wxEventType type, int id, const wxString& text) : wxEvent(id, type), text(text.Clone())
{
}

CPortUSBEvent::CPortUSBEvent(const CPortUSBEvent& other) : wxEvent(other), text(other.text.Clone()) {}

CPortUSBEventEx::CPortUSBEventEx(wxEventType type, int id, const wxString& text, std::int32_t slot)
    : CPortUSBEvent(type, id, text), slot(slot)
{
}

CPortUSB::CPortUSB(USB::CFactory* factory, const DeviceSelector& selector, wxEvtHandler* target, bool noAutoConnect,
                   const DeviceFilter& filter)
    : CEventHandlerEx(-1), factory(factory), selector(std::make_unique<DeviceSelector>(selector)),
      noAutoConnect(noAutoConnect), retryTimer(this, kRetryTimerId), deviceFilter(filter)
{
    SetTarget(target);
    // Factory events that the port does not handle (arrival, removal, device
    // errors) are not bound here and so go on to the next handler.
    Bind(USB::EVT_DEVICE_IN_USE, &CPortUSB::OnDeviceInUse, this);
    Bind(USB::EVT_STREAM_READ, &CPortUSB::OnStreamRead, this);
    Bind(USB::EVT_STREAM_WRITTEN, &CPortUSB::OnStreamWritten, this);
    Bind(USB::EVT_STREAM_EVENT_DATA, &CPortUSB::OnStreamEventData, this);
    Bind(USB::EVT_STREAM_ERROR, &CPortUSB::OnStreamError, this);
    Bind(USB::EVT_STREAM_OPENED, &CPortUSB::OnStreamOpened, this);
    Bind(USB::EVT_STREAM_CLOSED, &CPortUSB::OnStreamClosed, this);
    Bind(wxEVT_TIMER, &CPortUSB::RetryConnect, this, kRetryTimerId);

    factory->PushHandler(this);
    CreateStream();
    if (IsConnected())
        TakeMaxTransferSize();
}

CPortUSB::~CPortUSB()
{
    // Endpoints hear of the close while the stream still exists.
    NotifyClose();
    factory->RemoveHandler(this);
    stream.reset();
    selector.reset();
    retryTimer.Stop();
}

void CPortUSB::CreateStream()
{
    stream.reset();
    try {
        stream.reset(factory->CreateStream(*selector, this, -1, noAutoConnect, deviceFilter));
    } catch (const USB::XUSBException&) {
        stream.reset();
        throw;
    }
}

void CPortUSB::TakeMaxTransferSize()
{
    // Without a device record the previous size stays; it is 0 until the first instrument.
    if (const USBDeviceInfo* info = stream ? stream->GetDeviceInfo() : nullptr)
        maxTransferSize = info->maxTransferSize;
}

bool CPortUSB::SwitchDevice()
{
    if (noAutoConnect)
        return false;
    // Must precede CreateStream, which destroys the stream that knows the slot.
    if (stream)
        factory->MarkInUse(stream->GetSlotIndex());
    CreateStream();
    if (IsConnected())
        TakeMaxTransferSize();
    // True says that a new stream was requested, not that a device was found; IsConnected tells
    // that.
    return true;
}

void CPortUSB::SetDeviceFilter(const DeviceFilter& filter)
{
    deviceFilter = filter;
    if (stream)
        stream->SetFilter(filter);
}

bool CPortUSB::IsConnected() const { return stream && stream->IsConnected(); }

const USBDeviceInfo* CPortUSB::GetDeviceInfo() const { return stream ? stream->GetDeviceInfo() : nullptr; }

std::uint32_t CPortUSB::GetTransportFrameLimit() const
{
    return static_cast<std::uint32_t>(USB::kTransferBufferSize);
}

int CPortUSB::Register(Vexa::Protocol::CProtocolBase* endpoint)
{
    const int id = CPortUSBInterface::Register(endpoint);
    // An endpoint that registers after the stream opened has missed the notification, so it gets
    // its own here. A refused registration (negative id) gets none.
    if (id >= 0 && IsConnected() && !noAutoConnect)
        endpoint->OnPortOpen();
    return id;
}

// A message that did not fit its sender's transmit array has no complete frame
// in it: sending GetPos() / 8 bytes would read past the array.
void CPortUSB::RefuseOverrun(const Vexa::CMsgBuffer& buffer)
{
    if (buffer.HasOverrun())
        throw USB::XUSBException(USB::kUSBWriteFailed, EMSGSIZE);
}

void CPortUSB::SendSync(Vexa::Protocol::CProtocolBase*, Vexa::CMsgBuffer& buffer)
{
    try {
        if (!stream)
            throw USB::XUSBException(USB::kUSBWriteFailed, USB::kSystemErrorDeviceGone);
        RefuseOverrun(buffer);
        // Buffer positions count bits: a position of 1440 sends 180 bytes.
        stream->WriteSync(buffer.GetData(), buffer.GetPos() / 8);
    } catch (const USB::XUSBException& e) {
        // The exception ends here, so the caller learns of the failure only through the error
        // notification.
        OnStreamFailed(e.GetResult());
    }
}

std::int32_t CPortUSB::Send(Vexa::Protocol::CProtocolBase* endpoint, Vexa::CMsgBuffer& buffer)
{
    try {
        // Without a device the stream refuses the write itself; without a
        // stream the port does, the same way.
        if (!stream)
            throw USB::XUSBException(USB::kUSBWriteFailed, USB::kSystemErrorDeviceGone);
        RefuseOverrun(buffer);
        // The endpoint travels as the write's cookie and comes back in OnStreamWritten.
        return stream->WriteAsync(buffer.GetData(), buffer.GetPos() / 8, endpoint);
    } catch (const USB::XUSBException& e) {
        // Endpoints are notified before -1 is returned, so a sender must expect its OnError to run
        // inside Send.
        OnStreamFailed(e.GetResult());
        return -1;
    }
}

std::string CPortUSB::GetPortErrorText(const Vexa::Port::CPortError& error) const
{
    return USB::GetUSBErrorText({USB::MapToUSBCode(error.code), static_cast<std::uint32_t>(error.detail)});
}

void CPortUSB::PostPortEvent(wxEventType type, const wxString& text)
{
    CPortUSBEvent event(type, -1, text);
    event.SetEventObject(this);
    Post(event);
}

void CPortUSB::PostAccessDenied()
{
    CPortUSBEventEx event(EVT_PORT_ACCESS_DENIED, -1, "Access denied", deniedSlot);
    event.SetEventObject(this);
    Post(event);
}

void CPortUSB::OnStreamOpened(USB::CEvent&)
{
    retryTimer.Stop();
    // Taken before NotifyOpen, so an endpoint that reads GetMaxFrameSize in OnPortOpen gets this
    // instrument's value.
    TakeMaxTransferSize();
    NotifyOpen();
    const USBDeviceInfo* info = GetDeviceInfo();
    PostPortEvent(EVT_PORT_CONNECTED, info ? info->productName : wxString());
}

void CPortUSB::OnStreamClosed(USB::CEvent&)
{
    retryTimer.Stop();
    NotifyClose();
    PostPortEvent(EVT_PORT_DISCONNECTED, wxString());
}

void CPortUSB::OnStreamError(USB::CResultEvent& event)
{
    // An open refused because another application holds the device is
    // retried (OnDeviceInUse, RetryConnect), and reported there when the
    // device stays held: programs on a desktop open a new device for a
    // moment, and the endpoints would otherwise stop at a refusal that
    // ends before the retry.
    if (event.result.code == USB::kUSBInUse && !noAutoConnect && !IsConnected())
        return;
    OnStreamFailed(event.result);
}

void CPortUSB::OnStreamFailed(const USB::USBResult& result)
{
    // Endpoints get the port's own code with the system error as detail; the text for the target
    // is made from the original result.
    const Vexa::Port::CPortError error{USB::MapToPortCode(result.code), static_cast<std::int32_t>(result.systemError)};
    NotifyError(error);
    PostPortEvent(EVT_PORT_ERROR, wxString::FromUTF8(USB::GetUSBErrorText(result)));
}

void CPortUSB::OnStreamRead(USB::CIOEvent& event)
{
    if (event.result.code != USB::kUSBSuccess) {
        OnStreamFailed(event.result);
        return;
    }
    Vexa::CMsgBuffer buffer;
    // The size is given in bits: an 18-byte transfer becomes 144.
    buffer.Init(event.GetData(), static_cast<std::uint32_t>(event.length) * 8);
    const int r = Receive(buffer);
    // The frame was refused for its length, checksum or protocol id and reached no endpoint as
    // data, so it is reported as an error to them and to the target.
    if (r != 0) {
        const Vexa::Port::CPortError error{r, 0};
        NotifyError(error);
        PostPortEvent(EVT_PORT_ERROR, wxString::FromUTF8(GetErrorText(error)));
    }
}

void CPortUSB::OnStreamWritten(USB::CIOEvent& event)
{
    if (event.result.code != USB::kUSBSuccess) {
        OnStreamFailed(event.result);
        return;
    }
    // The cookie is compared before it is used: an endpoint that has
    // unregistered meanwhile hears nothing.
    auto* endpoint = static_cast<Vexa::Protocol::CProtocolBase*>(event.cookie);
    if (endpoint && IsRegistered(endpoint))
        endpoint->OnSendComplete(event.writeId);
}

void CPortUSB::OnStreamEventData(USB::CIOEvent& event)
{
    // Event data that arrives successfully is not used; only a failure is passed on.
    if (event.result.code != USB::kUSBSuccess)
        OnStreamFailed(event.result);
}

void CPortUSB::OnDeviceInUse(USB::CEvent& event)
{
    // An unconnected port takes every report, a connected one only those for its own slot or for
    // no particular slot. Connected on slot 2, it skips a report for slot 3, which goes on to the
    // next handler.
    const bool concernsThisPort = !IsConnected() || event.slot == -1 || event.slot == USB::kNoSlot ||
                                  (stream && event.slot == stream->GetSlotIndex());
    if (!concernsThisPort) {
        event.Skip();
        return;
    }
    // Kept because the access-denied event may be posted only after the retry, when this event is
    // gone.
    deniedSlot = event.slot;
    if (noAutoConnect) {
        PostAccessDenied();
        return;
    }
    if (stream)
        stream->SetEnabled(false);
    // Starting a running wxTimer restarts it, so several reports within the delay lead to a single
    // attempt.
    retryTimer.StartOnce(kRetryDelayMs);
}

void CPortUSB::RetryConnect(wxTimerEvent&)
{
    if (noAutoConnect || IsConnected()) {
        heldReported = false;
        return;
    }
    // What was held at its last try is tried again, so that a device that
    // another program opened for a moment is taken as soon as it is free.
    factory->RetryHeldDevices();
    try {
        CreateStream();
    } catch (const USB::XUSBException& e) {
        if (e.GetCode() == USB::kUSBInUse)
            return;
    }
    if (IsConnected()) {
        TakeMaxTransferSize();
        heldReported = false;
        return;
    }
    if (!factory->AnyDeviceHeld()) {
        // Nothing is held any more (the device has left, or turned out not
        // to be one for this port): the waiting stream takes what arrives.
        heldReported = false;
        return;
    }
    // Still held: said once, and tried again for as long as it stays held,
    // so that the port connects when the other application lets go. Whoever
    // waits for the device bounds the wait.
    if (!heldReported) {
        heldReported = true;
        PostAccessDenied();
    }
    if (!retryTimer.IsRunning())
        retryTimer.StartOnce(kRetryDelayMs);
}

} // namespace Port
} // namespace Olun
