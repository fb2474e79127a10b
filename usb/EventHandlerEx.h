#pragma once
// An event handler that posts its events to a target handler and keeps a chain
// of handlers in front of it: the newest pushed handler sees an event first,
// and a skipped event travels along the toolkit's next-handler links.

#include <cstdint>

#include <wx/event.h>

namespace Olun {

class CEventHandlerEx : public wxEvtHandler {
public:
    explicit CEventHandlerEx(std::int32_t id) : id(id) {}

    void SetTarget(wxEvtHandler* handler) { target = handler; }
    wxEvtHandler* GetTarget() const { return target; }
    std::int32_t GetId() const { return id; }

    // Stamps the event with this handler's identifier and queues a copy of it
    // on the target (on this handler when there is none). Safe on any thread.
    void Post(wxEvent& event);

    // Puts `handler` at the head of the chain: it sees posted events first.
    void PushHandler(wxEvtHandler* handler);
    // Takes `handler` out of the chain; false when it is not in it.
    bool RemoveHandler(wxEvtHandler* handler);

protected:
    wxEvtHandler* target = nullptr;
    std::int32_t id;
};

} // namespace Olun
