#include "protocol/TimeoutHandler.h"

namespace Olun {

bool CTimeoutHandler::StartTimeout(int milliseconds)
{
    if (IsRunning())
        Stop();
    return Start(milliseconds, wxTIMER_ONE_SHOT);
}

void CTimeoutHandler::StopTimeout()
{
    if (IsRunning())
        Stop();
}

void CTimeoutHandler::Notify()
{
    // A one-shot wxTimer is no longer running when it notifies.
    OnTimeout();
}

} // namespace Olun
