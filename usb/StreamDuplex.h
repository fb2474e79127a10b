#pragma once
// Binds one port to one device slot of the manager: turns the manager's
// callbacks (partly from its worker threads) into events posted to the port,
// forwards the port's writes, and follows its device away and back.

#include <atomic>
#include <cstdint>

#include "port/PortInterface.h"
#include "usb/Callbacks.h"
#include "usb/EventHandlerEx.h"
#include "usb/Events.h"

namespace Olun {
namespace USB {

class CFactory;
class CUSBMan;

class CStreamDuplex : public CEventHandlerEx, public IStreamCallback {
public:
    // Bound to a device: opens the slot at once (EVT_STREAM_OPENED or
    // EVT_STREAM_ERROR).
    CStreamDuplex(CFactory* factory, std::uint8_t slot, wxEvtHandler* port, std::int32_t id);
    // Waiting: takes the first arriving device that matches the selector.
    CStreamDuplex(CFactory* factory, const Port::DeviceSelector& selector, wxEvtHandler* port, std::int32_t id);
    ~CStreamDuplex() override;

    std::uint8_t GetSlotIndex() const { return slot; }
    bool IsConnected() const;
    Port::USBDeviceInfo* GetDeviceInfo() const;
    void SetEnabled(bool flag) { enabled = flag; }
    bool IsEnabled() const { return enabled; }
    const Port::DeviceSelector& GetSelector() const { return selector; }
    // From now on a device is taken only when the filter accepts it as well
    // as the selector; an empty filter accepts every device.
    void SetFilter(const Port::DeviceFilter& accept) { filter = accept; }

    // Throw XUSBException. Refused with code 8 while the stream has no slot.
    std::int32_t WriteSync(const std::uint8_t* data, std::size_t length);
    std::int32_t WriteAsync(const std::uint8_t* data, std::size_t length, void* cookie);

    // IStreamCallback
    void OnEventData(const USBResult& result, const std::uint8_t* data, std::int32_t length) override;
    void OnReadData(const USBResult& result, const std::uint8_t* data, std::int32_t length) override;
    void OnWriteComplete(const USBResult& result, std::int32_t byteCount, void* cookie, std::int32_t writeId) override;
    void OnStreamError(const USBResult& result) override;
    void OnDeviceGone() override;

private:
    void OnDeviceArrived(CEvent& event);
    void PostEvent(wxEventType type);
    void PostIO(wxEventType type, const USBResult& result, const std::uint8_t* data, std::int32_t length);

    CFactory* factory;
    std::atomic<std::uint8_t> slot;
    CUSBMan* manager;
    Port::DeviceSelector selector;
    std::atomic<bool> enabled{true};
    Port::DeviceFilter filter; // user-interface thread only
};

} // namespace USB
} // namespace Olun
