/*
 * Creates the device manager and hands out streams, each bound at once to a free device or left
 * waiting for one. What the manager reports is queued as events that start at the newest pushed
 * handler and fall through to the window when nobody consumes them. Streams keep raw pointers to
 * the factory and its manager and use both while being destroyed, so they have to be deleted
 * before the factory.
 */
#include "usb/Factory.h"

#include "usb/StreamDuplex.h"
#include "usb/USBMan.h"

namespace Olun {
namespace USB {

CFactory::CFactory(wxEvtHandler* window, std::int32_t id, std::shared_ptr<IPlatform> platform,
                   std::int32_t slotCount)
    : CEventHandlerEx(id)
{
    // The target is set before the manager exists, so even a report made during its construction
    // has a window to go to.
    SetTarget(window);
    manager = std::make_unique<CUSBMan>(this, slotCount, std::move(platform));
    manager->RestartScanTimer();
}

CFactory::~CFactory() { manager.reset(); }

CStreamDuplex* CFactory::CreateStream(const Port::DeviceSelector& selector, wxEvtHandler* port, std::int32_t id,
                                      bool noAutoConnect, const Port::DeviceFilter& filter)
{
    for (std::int32_t slot = 0; slot < manager->GetSlotCount(); ++slot) {
        const Port::USBDeviceInfo* info = manager->GetDeviceInfo(slot);
        // Devices held elsewhere or already open here are passed over, so a second call does not
        // take the device of a connected stream.
        if (!info || !Port::Matches(selector, *info) || info->inUseElsewhere || manager->IsSlotOpen(info->slotIndex) ||
            (filter && !filter(*info)))
            continue;
        auto* stream = new CStreamDuplex(this, static_cast<std::uint8_t>(slot), port, id);
        stream->SetFilter(filter);
        return stream;
    }
    if (noAutoConnect)
        return nullptr;
    auto* stream = new CStreamDuplex(this, selector, port, id);
    // Arrivals come through the event queue, so the filter is in place before this waiting stream
    // is offered one.
    stream->SetFilter(filter);
    return stream;
}

void CFactory::MarkInUse(std::int32_t slot) { manager->MarkInUse(slot); }

void CFactory::RetryHeldDevices() { manager->RetryRefused(); }

bool CFactory::AnyDeviceHeld() const { return manager->AnyRefused(); }

void CFactory::PostDeviceEvent(wxEventType type, std::int32_t slot, const wxString& text)
{
    CEvent event(type, slot, GetId(), text);
    Post(event);
}

void CFactory::OnDeviceArrival(std::int32_t slot) { PostDeviceEvent(EVT_DEVICE_ARRIVED, slot, wxString()); }

void CFactory::OnDeviceRemoval(std::int32_t slot) { PostDeviceEvent(EVT_DEVICE_REMOVED, slot, wxString()); }

void CFactory::OnDeviceError(std::int32_t slot, const USBResult& result)
{
    const wxString text = wxString::FromUTF8(GetUSBErrorText(result));
    PostDeviceEvent(result.code == kUSBInUse ? EVT_DEVICE_IN_USE : EVT_DEVICE_ERROR, slot, text);
}

// No single device is concerned, so the event carries slot -1.
void CFactory::OnGeneralError(const USBResult& result) { OnDeviceError(-1, result); }

void CFactory::OnDriverMissing(bool missing)
{
    PostDeviceEvent(missing ? EVT_DRIVER_MISSING : EVT_DRIVER_MISSING_GONE, -1, wxString());
}

} // namespace USB
} // namespace Olun
