/*
 * Events are queued on the head of a linked handler chain, which is the target or, without one,
 * this object, and pushing or removing a handler moves that head.
 */
#include "usb/EventHandlerEx.h"

namespace Olun {

void CEventHandlerEx::Post(wxEvent& event)
{
    event.SetId(id);
    wxEvtHandler* receiver = target ? target : this;
    receiver->AddPendingEvent(event); // clones the event under the handler's lock
}

void CEventHandlerEx::PushHandler(wxEvtHandler* handler)
{
    wxEvtHandler* head = target ? target : this;
    handler->SetNextHandler(head);
    head->SetPreviousHandler(handler);
    target = handler;
}

bool CEventHandlerEx::RemoveHandler(wxEvtHandler* handler)
{
    wxEvtHandler* head = target ? target : this;
    for (wxEvtHandler* h = head; h; h = h->GetNextHandler()) {
        if (h != handler)
            continue;
        wxEvtHandler* previous = h->GetPreviousHandler();
        wxEvtHandler* next = h->GetNextHandler();
        if (h == head) {
            // A chain that ends at this object goes back to having no target: with A linked to
            // this object, removing A stores null, while with A linked to a window W the target
            // becomes W.
            target = (next == this) ? nullptr : next;
            if (next)
                next->SetPreviousHandler(nullptr);
        } else {
            if (previous)
                previous->SetNextHandler(next);
            if (next)
                next->SetPreviousHandler(previous);
        }
        h->SetNextHandler(nullptr);
        h->SetPreviousHandler(nullptr);
        return true;
    }
    return false;
}

} // namespace Olun
