#pragma once
// What velmo-update-cli shows: the console counterpart of the window. It
// prints the engine's texts, the phases of an update, and one progress line
// with percent, bytes per second and the time left, as readable lines or
// (--json) as one JSON object per event. A readable line carries no control
// character but its line breaks (see RunLog::EscapeControls).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "headless/Json.h"
#include "log/UpdatePhase.h"
#include "transfer/Progress.h"

namespace Headless {

class CConsoleProgress : public IProgress {
public:
    // `out` takes the events (and the readable lines), `err` the error texts
    // of readable output. With `inPlace` the progress line is rewritten in
    // place (a terminal); otherwise a line is printed every tenth of the way.
    CConsoleProgress(bool json, std::FILE* out, std::FILE* err, bool inPlace);

    bool IsJson() const { return json; }

    // The size of the image being sent, for the bytes and their rate.
    void SetImageSize(std::uint32_t bytes) { imageSize = bytes; }

    // One event: printed as its JSON object, or as `line` (to `err` when
    // `error`) when the output is readable; an empty `line` prints nothing.
    void Emit(CJsonObject event, const std::string& line, bool error = false);
    // The same with a line already in the user's language (made with
    // I18n::LocalizeFormat from its known parts), printed as it is.
    void EmitShown(CJsonObject event, const std::string& shownLine, bool error = false);
    // A phase change of the update.
    void OnPhase(RunLog::UpdatePhase left, RunLog::UpdatePhase entered, double seconds);
    // A text of `channel` shown as an error whatever its wording (the USB
    // layer's failures do not begin with "ERROR: ").
    void ShowError(const char* channel, const wxString& text);
    // Ends the progress line, if one is shown, so that the next output starts
    // on a line of its own.
    void EndProgressLine();

    // What the engine has said; the run reads these.
    bool IsUpdateEnabled() const { return updateEnabled; }
    const std::string& LastText() const { return lastText; }
    const std::string& VersionText() const { return versionText; }

    // IProgress
    void SetProgress(int percent) override;
    void ShowMessage(const wxString& text) override;
    void ShowStatus(const wxString& text) override;
    void ShowVersion(const wxString& text) override;
    void EnableUpdate(bool enable) override;

private:
    void ShowText(const char* channel, const wxString& text, bool error);
    double Seconds() const;

    const bool json;
    std::FILE* const out;
    std::FILE* const err;
    const bool inPlace;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::uint32_t imageSize = 0;
    RunLog::UpdatePhase phase = RunLog::UpdatePhase::None;
    double phaseStart = 0;   // Seconds() when the phase began
    int phaseStartPercent = 0;
    int lastPercent = -1;
    int lastPrintedTenth = -1;
    bool lineOpen = false;
    bool updateEnabled = false;
    std::string lastText;
    std::string versionText;
};

// An English text as the user reads it: in the user's language when a
// catalogue is in use (a byte that is not UTF-8 then becomes U+FFFD), else
// byte for byte as it is.
std::string ShownText(const std::string& english);

// "1.2 MB/s" and the like; "0:07" for a duration in seconds.
std::string FormatRate(double bytesPerSecond);
std::string FormatDuration(double seconds);

} // namespace Headless
