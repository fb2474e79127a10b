// Keeping the system awake on Windows: the thread's execution state asks for
// the system to stay on until it is set back to "continuous" alone.

#include "app/platform/WindowPlatform.h"

#include <windows.h>

namespace {

bool blocked = false;

} // namespace

namespace AppPlatform {

void SetSleepAllowed(bool allowed, const char*, const char*)
{
    // The result is of no use: the update goes on either way.
    SetThreadExecutionState(allowed ? ES_CONTINUOUS : (ES_CONTINUOUS | ES_SYSTEM_REQUIRED));
    blocked = !allowed;
}

bool IsSleepBlocked()
{
    return blocked;
}

} // namespace AppPlatform
