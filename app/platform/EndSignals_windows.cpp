// A window program on Windows gets no signals: it is asked to end through its
// window (the close box, the end of the session), which the window handles.

#include "app/platform/WindowPlatform.h"

namespace AppPlatform {

std::unique_ptr<CEndSignalWatch> WatchEndSignals(std::function<void(int signal)>)
{
    return nullptr;
}

const char* EndSignalName(int)
{
    return "a signal";
}

} // namespace AppPlatform
