#pragma once
// The entry to the USB layer: creates the device manager on a platform
// backend, turns the manager's notifications into factory events posted along
// its handler chain (streams, ports, window), and makes the stream of a port.

#include <cstdint>
#include <memory>

#include "port/PortInterface.h"
#include "usb/Callbacks.h"
#include "usb/EventHandlerEx.h"
#include "usb/Events.h"
#include "usb/platform/Platform.h"

namespace Olun {
namespace USB {

class CStreamDuplex;
class CUSBMan;

class CFactory : public CEventHandlerEx, public IFactoryCallback {
public:
    // `window` receives what no stream or port handles; `platform` is the
    // backend the manager runs on.
    CFactory(wxEvtHandler* window, std::int32_t id, std::shared_ptr<IPlatform> platform,
             std::int32_t slotCount = 20);
    ~CFactory() override;

    CUSBMan* GetManager() const { return manager.get(); }

    // A stream bound to the first free matching device, else a waiting stream
    // (none with `noAutoConnect`). Owned by the caller. With a `filter`, only
    // a device that it accepts as well matches, now and when the stream takes
    // a device later.
    CStreamDuplex* CreateStream(const Port::DeviceSelector& selector, wxEvtHandler* port, std::int32_t id,
                                bool noAutoConnect, const Port::DeviceFilter& filter = Port::DeviceFilter());
    void MarkInUse(std::int32_t slot);
    // The manager's RetryRefused and AnyRefused: devices that another
    // application held are tried again, and whether any still was.
    void RetryHeldDevices();
    bool AnyDeviceHeld() const;

    // IFactoryCallback
    void OnDeviceArrival(std::int32_t slot) override;
    void OnDeviceRemoval(std::int32_t slot) override;
    void OnDeviceError(std::int32_t slot, const USBResult& result) override;
    void OnGeneralError(const USBResult& result) override;
    void OnDriverMissing(bool missing) override;

private:
    void PostDeviceEvent(wxEventType type, std::int32_t slot, const wxString& text);

    std::unique_ptr<CUSBMan> manager;
};

} // namespace USB
} // namespace Olun
