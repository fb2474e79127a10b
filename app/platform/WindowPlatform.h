#pragma once
// The few window calls that differ per platform. Each platform's definitions
// live in a file of their own beside this header; the build picks them.

class wxTopLevelWindow;

namespace AppPlatform {

// Tells the operating system whether it may sleep while the tool runs: false
// takes a lock that keeps the system awake (no suspend, no idle sleep), true
// releases it. Calling it again with the same value changes nothing. Where the
// platform has no such lock, or refuses it, the call does nothing: an update
// never depends on it. `who` and `why` are shown by the system's own tools
// where it lists such locks.
void SetSleepAllowed(bool allowed, const char* who, const char* why);

// True while this process holds a lock taken by SetSleepAllowed(false).
bool IsSleepBlocked();

// Puts the window in front of the others and gives it the focus, as far as the
// platform lets a program do so. Call it while the event loop runs (from a
// CallAfter), not from the application's initialisation.
void BringToFront(wxTopLevelWindow& window);

} // namespace AppPlatform
