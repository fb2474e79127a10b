#pragma once
// The few window calls that differ per platform. Each platform's definitions
// live in a file of their own beside this header; the build picks them.

#include <functional>
#include <memory>
#include <thread>

#include <wx/string.h>

class wxColour;
class wxGauge;
class wxTopLevelWindow;
class wxWindow;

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

// Shows `above`, a control laid over its sibling `below` (the build label
// over the panel), above it on the screen, whatever order the platform paints
// siblings in.
void ShowAboveSibling(wxWindow& above, wxWindow& below);

// Shows tooltips with the lines they are given and no others: the program
// breaks their texts itself, at spaces, so that a file path stays whole. Call
// it before the first tooltip is set.
void KeepToolTipLines();

// Gives the window the application icon ("APPICON").
void SetAppIcon(wxTopLevelWindow& window);

// Names the program after its desktop entry `id` (the entry's file name
// without ".desktop", which is also its StartupWMClass), so that a desktop
// shell ties the program's windows to the entry and its icon: on X11 by the
// windows' WM_CLASS, on Wayland by their application id. Call it before the
// toolkit opens the display.
void SetDesktopId(const char* id);

// Keeps the window under the desktop id of SetDesktopId: the toolkit names the
// windows' class after the application's display name whenever it creates a
// top-level window. Call it once the window is created, before it is shown.
void ApplyDesktopId(wxTopLevelWindow& window);

// Gives the window's own key handling (wxEVT_CHAR_HOOK) the keys pressed while
// none of its controls has the keyboard focus, as while its one button is
// disabled: the platform would give them to no window of the toolkit's.
void ForwardUnfocusedKeys(wxTopLevelWindow& window);

// Draws the native gauge as a flat bar: `bar` fills `trough` from the left,
// with no edge, rounding or shadow of the theme's, at the gauge's full height.
void StyleProgressBar(wxGauge& gauge, const wxColour& bar, const wxColour& trough);

// The name by which screen readers announce a control that shows no text of
// its own (an image, a progress bar), and an optional longer description.
void SetAccessibleName(wxWindow& window, const wxString& name, const wxString& description = {});

// The longer description by which screen readers tell more about a control
// than its text (what to do about a failure the status line shows); an empty
// one takes it away again. The control's name stays its own.
void SetAccessibleDescription(wxWindow& window, const wxString& description);

// How much larger than at 96 DPI the desktop draws texts while the window's
// logical pixels keep their size (GTK's font resolution, as GDK_DPI_SCALE or
// the desktop's font settings set it): 1 where texts and window scale
// together. The window grows its fixed sizes and its logo by it, so that its
// proportions hold. Call it once the toolkit is initialised.
double TextScale();

// Makes a control a live region for screen readers: a text that shows no
// focus but changes as the work goes on (the status line), each new text of
// which is read out as it comes, politely, as a whole.
void MarkLiveRegion(wxWindow& window);

// Tells screen readers that the text of a live region has changed. Call it
// once the new text is in place.
void AnnounceChange(wxWindow& window);

// Watches the signals that ask the program to end (SIGINT, SIGTERM, SIGHUP)
// for as long as the watch exists: each calls `ended` with its number on the
// user-interface thread, from the event loop (the signal handler itself does
// no more than wake the loop), instead of ending the program at once. Where
// the platform sends no such signals to a window program, there is no watch.
class CEndSignalWatch {
public:
    virtual ~CEndSignalWatch() = default;
};
std::unique_ptr<CEndSignalWatch> WatchEndSignals(std::function<void(int signal)> ended);
// "SIGTERM", "SIGINT", "SIGHUP".
const char* EndSignalName(int signal);

// Starts, on a thread of its own, what the platform's text rendering loads
// once per process, so that it runs while the first window is made rather than
// when the window measures its first text. Call it once the toolkit is
// initialised (not while it still sets the environment or the locale), and
// join the thread returned (it may be empty) before the program ends.
std::thread StartFontSetup();

} // namespace AppPlatform
