#pragma once
// The USB port: the object protocol endpoints register with, send through and
// hear from, on the USB transport. It owns one device stream, turns the
// stream's events into endpoint notifications and Receive calls, reacts to a
// device held by another application, and posts port events to its target.

#include <cstdint>
#include <memory>

#include <wx/event.h>
#include <wx/timer.h>

#include "port/PortInterface.h"
#include "usb/EventHandlerEx.h"
#include "usb/Events.h"
#include "usb/USBResult.h"

namespace Olun {
namespace USB {
class CFactory;
class CStreamDuplex;
} // namespace USB

namespace Port {

class CPortUSBEvent : public wxEvent {
public:
    CPortUSBEvent(wxEventType type = wxEVT_NULL, int id = -1, const wxString& text = wxString());
    CPortUSBEvent(const CPortUSBEvent& other);
    wxEvent* Clone() const override { return new CPortUSBEvent(*this); }

    wxString text;
};

class CPortUSBEventEx : public CPortUSBEvent {
public:
    CPortUSBEventEx(wxEventType type = wxEVT_NULL, int id = -1, const wxString& text = wxString(),
                    std::int32_t slot = -1);
    wxEvent* Clone() const override { return new CPortUSBEventEx(*this); }

    std::int32_t slot;
};

wxDECLARE_EVENT(EVT_PORT_ERROR, CPortUSBEvent);
wxDECLARE_EVENT(EVT_PORT_DISCONNECTED, CPortUSBEvent);
wxDECLARE_EVENT(EVT_PORT_CONNECTED, CPortUSBEvent);
wxDECLARE_EVENT(EVT_PORT_ACCESS_DENIED, CPortUSBEventEx);

constexpr int kRetryTimerId = 22222;
constexpr int kRetryDelayMs = 500;

class CPortUSB : public Olun::CEventHandlerEx, public CPortUSBInterface {
public:
    // `filter`: as SetDeviceFilter, from the start.
    CPortUSB(USB::CFactory* factory, const DeviceSelector& selector, wxEvtHandler* target, bool noAutoConnect,
             const DeviceFilter& filter = DeviceFilter());
    ~CPortUSB() override;

    // Moves to another matching device (or waits for one); false with
    // noAutoConnect.
    virtual bool SwitchDevice();
    // From now on the port takes only devices that the filter accepts as
    // well as its selector, also when its device has left and comes back (a
    // reboot): one instrument of several. Empty: every matching device, as at
    // construction. A device that the port holds now is kept.
    void SetDeviceFilter(const DeviceFilter& filter);

    // CPortUSBInterface
    bool IsConnected() const override;
    // The bound instrument's record; nullptr while the stream has no device
    // and while there is no stream at all.
    const USBDeviceInfo* GetDeviceInfo() const override;
    // The device I/O's transfer buffer: a longer write is refused.
    std::uint32_t GetTransportFrameLimit() const override;

    // CPortBase
    int Register(Vexa::Protocol::CProtocolBase* endpoint) override;
    void SendSync(Vexa::Protocol::CProtocolBase* endpoint, Vexa::CMsgBuffer& buffer) override;
    std::int32_t Send(Vexa::Protocol::CProtocolBase* endpoint, Vexa::CMsgBuffer& buffer) override;
    std::uint32_t GetMaxFrameSize() const override { return maxTransferSize; }
    std::string GetPortErrorText(const Vexa::Port::CPortError& error) const override;

    USB::CStreamDuplex* GetStream() const { return stream.get(); }
    bool IsRetryPending() const { return retryTimer.IsRunning(); }
    std::int32_t GetDeniedSlot() const { return deniedSlot; }

private:
    void CreateStream();
    void TakeMaxTransferSize();
    void PostPortEvent(wxEventType type, const wxString& text);
    void PostAccessDenied();

    void OnStreamOpened(USB::CEvent& event);
    void OnStreamClosed(USB::CEvent& event);
    void OnStreamError(USB::CResultEvent& event);
    void OnStreamFailed(const USB::USBResult& result);
    static void RefuseOverrun(const Vexa::CMsgBuffer& buffer);
    void OnStreamRead(USB::CIOEvent& event);
    void OnStreamWritten(USB::CIOEvent& event);
    void OnStreamEventData(USB::CIOEvent& event);
    void OnDeviceInUse(USB::CEvent& event);
    void RetryConnect(wxTimerEvent& event);

    USB::CFactory* factory;
    std::unique_ptr<USB::CStreamDuplex> stream;
    std::unique_ptr<DeviceSelector> selector;
    std::uint32_t maxTransferSize = 0;
    const bool noAutoConnect;
    wxTimer retryTimer;
    std::int32_t deniedSlot = -1;
    // The access-denied report has been posted for the device held now; it
    // is posted again only after the port has connected or nothing was held.
    bool heldReported = false;
    DeviceFilter deviceFilter;
};

} // namespace Port
} // namespace Olun
