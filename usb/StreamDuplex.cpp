/*
 * Connects one port to one device slot of the manager. Calls from the manager, some on worker
 * threads, are turned into events that carry their own copy of the data and are queued for the
 * port. `slot` ties it together: it is set while the stream belongs to a device, cleared when that
 * device goes, and filled again by the next arrival that fits the selector and filter. Writes go
 * straight to the manager and report a missing device by throwing.
 */
#include "usb/StreamDuplex.h"

#include <cerrno>

#include "usb/Factory.h"
#include "usb/USBMan.h"

namespace Olun {
namespace USB {

namespace {
// The slot an event carries: -1 while the stream has none.
std::int32_t EventSlot(std::uint8_t slot) { return slot == kNoSlot ? -1 : slot; }
} // namespace

CStreamDuplex::CStreamDuplex(CFactory* factory, std::uint8_t slot, wxEvtHandler* port, std::int32_t id)
    : CEventHandlerEx(id), factory(factory), slot(slot), manager(factory->GetManager())
{
    // These values stand only until the open succeeds; then the selector narrows to the product
    // type and interface kind of this device, so after a removal the stream waits for one of the
    // same sort.
    selector.productTypes = {-1};
    selector.interfaceKind = 0;
    SetTarget(port);
    Bind(EVT_DEVICE_ARRIVED, &CStreamDuplex::OnDeviceArrived, this);
    try {
        manager->OpenPort(slot, this, true);
        if (const Port::USBDeviceInfo* info = manager->GetDeviceInfo(slot)) {
            selector.productTypes = {info->productType};
            selector.interfaceKind = info->interfaceKind;
        }
        PostEvent(EVT_STREAM_OPENED);
    } catch (const XUSBException& e) {
        // The slot stays set: this stream belongs to that device.
        CResultEvent event(EVT_STREAM_ERROR, EventSlot(this->slot), GetId(), wxString(), e.GetResult());
        event.SetEventObject(this);
        Post(event);
    }
    factory->PushHandler(this);
}

CStreamDuplex::CStreamDuplex(CFactory* factory, const Port::DeviceSelector& selector, wxEvtHandler* port,
                             std::int32_t id)
    : CEventHandlerEx(id), factory(factory), slot(kNoSlot), manager(factory->GetManager()), selector(selector)
{
    SetTarget(port);
    Bind(EVT_DEVICE_ARRIVED, &CStreamDuplex::OnDeviceArrived, this);
    factory->PushHandler(this);
}

CStreamDuplex::~CStreamDuplex()
{
    // Leaving the chain comes first, so no arrival can reach a stream that is being destroyed.
    factory->RemoveHandler(this);
    // The slot is read once, so the check and the call below work on the same value even if it
    // changes in between.
    const std::uint8_t current = slot;
    if (current != kNoSlot && manager->SlotHasPath(current)) {
        try {
            manager->ClosePort(current);
        } catch (const XUSBException&) {
            // The manager has reset the slot; nothing is left to report to.
        }
    }
}

bool CStreamDuplex::IsConnected() const
{
    const std::uint8_t current = slot;
    return current != kNoSlot && manager->IsSlotOpen(current);
}

Port::USBDeviceInfo* CStreamDuplex::GetDeviceInfo() const
{
    const std::uint8_t current = slot;
    return current == kNoSlot ? nullptr : manager->GetDeviceInfo(current);
}

std::int32_t CStreamDuplex::WriteSync(const std::uint8_t* data, std::size_t length)
{
    const std::uint8_t current = slot;
    // An unbound stream fails with the same exception type as a failed write, so callers need only
    // one error path.
    if (current == kNoSlot)
        throw XUSBException(kUSBWriteFailed, kSystemErrorDeviceGone);
    return manager->WriteSync(current, data, length);
}

std::int32_t CStreamDuplex::WriteAsync(const std::uint8_t* data, std::size_t length, void* cookie)
{
    const std::uint8_t current = slot;
    if (current == kNoSlot)
        throw XUSBException(kUSBWriteFailed, kSystemErrorDeviceGone);
    return manager->WriteAsync(current, data, length, cookie);
}

void CStreamDuplex::PostEvent(wxEventType type)
{
    CEvent event(type, EventSlot(slot), GetId());
    event.SetEventObject(this);
    Post(event);
}

void CStreamDuplex::PostIO(wxEventType type, const USBResult& result, const std::uint8_t* data, std::int32_t length)
{
    CIOEvent event(type, EventSlot(slot), GetId(), result);
    event.SetEventObject(this);
    // The bytes are copied here, so the caller's buffer may be reused once this returns. A failed
    // fetch brings no bytes and gives an event with only its result.
    event.SetData(data, length);
    Post(event);
}

void CStreamDuplex::OnEventData(const USBResult& result, const std::uint8_t* data, std::int32_t length)
{
    PostIO(EVT_STREAM_EVENT_DATA, result, data, length);
}

void CStreamDuplex::OnReadData(const USBResult& result, const std::uint8_t* data, std::int32_t length)
{
    PostIO(EVT_STREAM_READ, result, data, length);
}

void CStreamDuplex::OnWriteComplete(const USBResult& result, std::int32_t byteCount, void* cookie,
                                    std::int32_t writeId)
{
    CIOEvent event(EVT_STREAM_WRITTEN, EventSlot(slot), GetId(), result);
    event.SetEventObject(this);
    // Here `length` is the number of bytes written and no data is attached: after a write of 64
    // bytes the port sees a length of 64 and a null GetData().
    event.length = byteCount;
    event.cookie = cookie;
    event.writeId = writeId;
    Post(event);
}

void CStreamDuplex::OnStreamError(const USBResult& result)
{
    if (!enabled)
        return;
    CResultEvent event(EVT_STREAM_ERROR, EventSlot(slot), GetId(), wxString(), result);
    event.SetEventObject(this);
    Post(event);
}

void CStreamDuplex::OnDeviceGone()
{
    // The event is built before the slot is cleared because it reads the slot: a device leaving
    // slot 3 is reported with 3, in the other order it would be -1.
    PostEvent(EVT_STREAM_CLOSED);
    slot = kNoSlot;
}

void CStreamDuplex::OnDeviceArrived(CEvent& event)
{
    if (!enabled)
        return; // consumed: neither the port nor the window sees it
    // The arrival was queued, so the device may have left again by now; the event then ends here.
    const Port::USBDeviceInfo* info = manager->GetDeviceInfo(event.slot);
    if (!info)
        return;
    if (slot != kNoSlot || !Port::Matches(selector, *info) || (filter && !filter(*info))) {
        // Skipping offers the device to the next handler in the chain. An arrival that is not
        // skipped is consumed, so one device goes to one stream.
        event.Skip();
        return;
    }
    // The slot is set before the open, so anything reported while the port is opening already
    // carries the right number.
    slot = static_cast<std::uint8_t>(event.slot);
    try {
        manager->OpenPort(event.slot, this, true);
        PostEvent(EVT_STREAM_OPENED);
    } catch (const XUSBException& e) {
        // Unlike the constructor that is given a slot, a failed open here releases it, and the
        // stream goes on waiting for another arrival.
        slot = kNoSlot;
        CResultEvent error(EVT_STREAM_ERROR, -1, GetId(), wxString(), e.GetResult());
        error.SetEventObject(this);
        Post(error);
    }
}

} // namespace USB
} // namespace Olun
