#pragma once
// One-shot reply timer of the protocol clients.

#include <wx/timer.h>

namespace Olun {

class CTimeoutHandler : public wxTimer {
public:
    CTimeoutHandler() = default;

    // Starts (or restarts) the countdown from now; false when the platform
    // timer cannot be created.
    bool StartTimeout(int milliseconds);
    void StopTimeout();

    // Called once when a started countdown runs out; the timer is already
    // stopped, so the handler may start it again.
    virtual void OnTimeout() = 0;

    void Notify() override;
};

} // namespace Olun
