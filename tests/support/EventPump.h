#pragma once
// Drives the active wxWidgets event loop from a test, without fixed sleeps.

#include <functional>

namespace TestSupport {

// Delivers pending events, idle handlers and due timers until `done` holds or
// `timeoutMs` has passed; returns whether `done` held. Between deliveries it
// waits up to `waitMs` for the next event: a `done` that only events can make
// true may take a long wait, as the application's own loop does.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000, int waitMs = 5);

// Delivers whatever is pending now (and timers due now) without waiting.
void PumpPending();

} // namespace TestSupport
