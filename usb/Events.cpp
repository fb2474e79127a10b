/*
 * Defines the USB event types and builds their events so that the copy made on posting stands on
 * its own, with its own text and bytes.
 */
#include "usb/Events.h"

#include <cstring>

namespace Olun {
namespace USB {

wxDEFINE_EVENT(EVT_DEVICE_ARRIVED, CEvent);
wxDEFINE_EVENT(EVT_DEVICE_REMOVED, CEvent);
wxDEFINE_EVENT(EVT_DEVICE_IN_USE, CEvent);
wxDEFINE_EVENT(EVT_DEVICE_ERROR, CEvent);
wxDEFINE_EVENT(EVT_DRIVER_MISSING, CEvent);
wxDEFINE_EVENT(EVT_DRIVER_MISSING_GONE, CEvent);

wxDEFINE_EVENT(EVT_STREAM_ERROR, CResultEvent);
wxDEFINE_EVENT(EVT_STREAM_CLOSED, CEvent);
wxDEFINE_EVENT(EVT_STREAM_OPENED, CEvent);
wxDEFINE_EVENT(EVT_STREAM_READ, CIOEvent);
wxDEFINE_EVENT(EVT_STREAM_EVENT_DATA, CIOEvent);
wxDEFINE_EVENT(EVT_STREAM_WRITTEN, CIOEvent);

// Clone gives the event its own string buffer; a plain wxString copy may share a reference-counted
// one, which two threads must not touch at once.
CEvent::CEvent(wxEventType type, std::int32_t slot, int id, const wxString& text)
    : wxEvent(id, type), slot(slot), text(text.Clone())
{
}

CEvent::CEvent(const CEvent& other) : wxEvent(other), slot(other.slot), text(other.text.Clone()) {}

CResultEvent::CResultEvent(wxEventType type, std::int32_t slot, int id, const wxString& text,
                           const USBResult& result)
    : CEvent(type, slot, id, text), result(result)
{
}

CIOEvent::CIOEvent(wxEventType type, std::int32_t slot, int id, const USBResult& result)
    : CResultEvent(type, slot, id, wxString(), result)
{
}

// Needed because a unique_ptr cannot be copied, while posting clones the event.
CIOEvent::CIOEvent(const CIOEvent& other)
    : CResultEvent(other), length(other.length), cookie(other.cookie), writeId(other.writeId)
{
    // The length is copied even without bytes: a write completion for 512 bytes has length 512 and
    // a null data pointer.
    if (other.data && other.length > 0) {
        data.reset(new std::uint8_t[other.length]);
        std::memcpy(data.get(), other.data.get(), static_cast<std::size_t>(other.length));
    }
}

void CIOEvent::SetData(const std::uint8_t* bytes, std::int32_t count)
{
    // Earlier bytes go first, so a null pointer or a count of 0 leaves no stale data.
    data.reset();
    length = count;
    if (bytes && count > 0) {
        data.reset(new std::uint8_t[count]);
        std::memcpy(data.get(), bytes, static_cast<std::size_t>(count));
    }
}

} // namespace USB
} // namespace Olun
