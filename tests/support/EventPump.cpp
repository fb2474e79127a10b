/*
 * Delivers wxWidgets events on the calling thread in rounds: a round handles pending events,
 * dispatches what reaches the active loop within the wait, handles what that queued, then runs
 * idle work. Without an active loop it returns without waiting.
 */
#include "tests/support/EventPump.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/stopwatch.h>

namespace TestSupport {

static void PumpOnce(int waitMs)
{
    if (wxTheApp)
        wxTheApp->ProcessPendingEvents();
    if (auto* loop = wxEventLoopBase::GetActive()) {
        loop->DispatchTimeout(waitMs);
        if (wxTheApp)
            wxTheApp->ProcessPendingEvents();
        loop->ProcessIdle();
    }
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs, int waitMs)
{
    wxStopWatch watch;
    while (!done()) {
        if (watch.Time() > timeoutMs)
            return done();
        PumpOnce(waitMs);
    }
    return true;
}

void PumpPending()
{
    for (int i = 0; i < 3; ++i)
        PumpOnce(0);
}

} // namespace TestSupport
