#pragma once
// The events in which the USB layer delivers results, data and device changes
// to the user-interface thread. Each event owns copies of its text and bytes,
// so an event built on a worker thread shares nothing with it.

#include <cstdint>
#include <memory>

#include <wx/event.h>
#include <wx/string.h>

#include "usb/USBResult.h"

namespace Olun {
namespace USB {

class CEvent : public wxEvent {
public:
    CEvent(wxEventType type = wxEVT_NULL, std::int32_t slot = -1, int id = 0, const wxString& text = wxString());
    CEvent(const CEvent& other);

    wxEvent* Clone() const override { return new CEvent(*this); }

    std::int32_t slot;
    wxString text; // a deep copy: the toolkit string is not shared between threads
};

class CResultEvent : public CEvent {
public:
    CResultEvent(wxEventType type = wxEVT_NULL, std::int32_t slot = -1, int id = 0, const wxString& text = wxString(),
                 const USBResult& result = USBResult());

    wxEvent* Clone() const override { return new CResultEvent(*this); }

    USBResult result;
};

class CIOEvent : public CResultEvent {
public:
    CIOEvent(wxEventType type = wxEVT_NULL, std::int32_t slot = -1, int id = 0,
             const USBResult& result = USBResult());
    CIOEvent(const CIOEvent& other);
    CIOEvent& operator=(const CIOEvent&) = delete;

    wxEvent* Clone() const override { return new CIOEvent(*this); }

    // Copies `count` bytes (none for a null pointer or a count of 0) and sets
    // `length` to `count`.
    void SetData(const std::uint8_t* bytes, std::int32_t count);
    const std::uint8_t* GetData() const { return data.get(); }

    std::unique_ptr<std::uint8_t[]> data; // owned copy, none when there are no bytes
    std::int32_t length = 0;
    void* cookie = nullptr;
    std::int32_t writeId = -1;
};

// Factory events: device changes and errors, posted along the factory's chain.
wxDECLARE_EVENT(EVT_DEVICE_ARRIVED, CEvent);
wxDECLARE_EVENT(EVT_DEVICE_REMOVED, CEvent);
wxDECLARE_EVENT(EVT_DEVICE_IN_USE, CEvent);
wxDECLARE_EVENT(EVT_DEVICE_ERROR, CEvent);
// An instrument whose driver is not installed came onto the bus, or left it,
// while no instrument could be reached.
wxDECLARE_EVENT(EVT_DRIVER_MISSING, CEvent);
wxDECLARE_EVENT(EVT_DRIVER_MISSING_GONE, CEvent);

// Stream events, posted to the stream's port.
wxDECLARE_EVENT(EVT_STREAM_ERROR, CResultEvent);
wxDECLARE_EVENT(EVT_STREAM_CLOSED, CEvent);
wxDECLARE_EVENT(EVT_STREAM_OPENED, CEvent);
wxDECLARE_EVENT(EVT_STREAM_READ, CIOEvent);
wxDECLARE_EVENT(EVT_STREAM_EVENT_DATA, CIOEvent);
wxDECLARE_EVENT(EVT_STREAM_WRITTEN, CIOEvent);

} // namespace USB
} // namespace Olun
