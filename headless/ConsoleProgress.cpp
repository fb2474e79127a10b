/*
 * Turns the progress and texts of an update into console output, as JSON objects or readable
 * lines. Texts pass through Emit, which translates them for readable output, to EmitShown, which
 * picks format and stream; SetProgress writes the readable progress line itself. OnPhase records
 * when and at what percentage a phase began, and SetProgress derives rate and time left from that,
 * so a phase change has to be reported before its percentages.
 */
#include "headless/ConsoleProgress.h"

#include <algorithm>
#include <cmath>

#include "i18n/Translate.h"
#include "log/LogProgress.h"

namespace Headless {

namespace {

// The gauge runs 0 to 50 while erasing and 50 to 100 while sending.
constexpr int kSendStart = 50;

// Matches English wording, so it has to see the text before translation.
bool IsErrorText(const wxString& text)
{
    return text.StartsWith("ERROR: ") || text.Contains("OnError ") || text.Contains("seems broken");
}

} // namespace

std::string FormatRate(double bytesPerSecond)
{
    char text[32];
    if (bytesPerSecond >= 1e6)
        std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / 1e6);
    else if (bytesPerSecond >= 1e3)
        std::snprintf(text, sizeof text, "%.1f kB/s", bytesPerSecond / 1e3);
    else
        std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
    return text;
}

std::string FormatDuration(double seconds)
{
    // Rounding to whole seconds comes before the split, so 59.6 gives "1:00" and not "0:60"; 3725
    // gives "1:02:05". Negative input counts as 0.
    const long whole = std::lround(std::max(0.0, seconds));
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

CConsoleProgress::CConsoleProgress(bool json, std::FILE* out, std::FILE* err, bool inPlace)
    : json(json), out(out), err(err), inPlace(inPlace)
{
}

double CConsoleProgress::Seconds() const
{
    // The steady clock keeps intervals right when the system time is changed.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void CConsoleProgress::EndProgressLine()
{
    if (lineOpen) {
        std::fputs("\n", out);
        std::fflush(out);
        lineOpen = false;
    }
}

void CConsoleProgress::Emit(CJsonObject event, const std::string& line, bool error)
{
    // Readable lines in the user's language; the events stay English.
    const std::string shown =
        json || line.empty() ? std::string() : I18n::Localize(wxString::FromUTF8(line)).utf8_string();
    EmitShown(std::move(event), shown, error);
}

void CConsoleProgress::EmitShown(CJsonObject event, const std::string& shownLine, bool error)
{
    if (json) {
        event.Add("time", Seconds());
        std::fprintf(out, "%s\n", event.Text().c_str());
        std::fflush(out);
        return;
    }
    if (shownLine.empty())
        return;
    // Also needed before a line to `err`, which may share the terminal with an open progress line.
    EndProgressLine();
    std::FILE* stream = error ? err : out;
    std::fprintf(stream, "%s\n", shownLine.c_str());
    std::fflush(stream);
}

void CConsoleProgress::OnPhase(RunLog::UpdatePhase left, RunLog::UpdatePhase entered, double seconds)
{
    phase = entered;
    phaseStart = Seconds();
    // No percentage reported yet (-1) counts as a start from 0.
    phaseStartPercent = lastPercent < 0 ? 0 : lastPercent;
    // Lets the new phase print a line even within the tenth printed last.
    lastPrintedTenth = -1;
    CJsonObject event;
    event.Add("event", "phase").Add("phase", RunLog::PhaseName(entered));
    if (left != RunLog::UpdatePhase::None)
        event.Add("previous", RunLog::PhaseName(left)).Add("previous_seconds", seconds);
    else
        event.AddNull("previous").AddNull("previous_seconds");
    std::string line;
    if (entered != RunLog::UpdatePhase::None)
        line = "[" + RunLog::ShownPhaseName(entered) + "]";
    EmitShown(event, line);
}

void CConsoleProgress::SetProgress(int percent)
{
    const double now = Seconds();
    const double inPhase = now - phaseStart;
    // Bytes count only while sending; the erase has a percentage alone.
    const bool sending = phase == RunLog::UpdatePhase::Transfer && percent >= kSendStart;
    // Widened to 64 bits before multiplying, as a 32-bit size times up to 50 can overflow. For
    // 10,000,000 bytes at 75 percent this gives 10,000,000 * 25 / 50 = 5,000,000.
    const std::uint64_t bytes =
        sending ? static_cast<std::uint64_t>(imageSize) * static_cast<unsigned>(percent - kSendStart) / kSendStart : 0;
    // NAN stands for not known yet; the readable line then leaves that column blank.
    double rate = NAN, left = NAN;
    const int phaseEnd = percent <= kSendStart && !sending ? kSendStart : 100;
    const int gained = percent - phaseStartPercent;
    if (inPhase > 0 && gained > 0) {
        if (sending)
            rate = static_cast<double>(bytes) / inPhase;
        // Assumes the average pace of the phase so far: an erase from 0 to 20 percent in 10
        // seconds leaves 10 * (50 - 20) / 20 = 15 seconds.
        left = inPhase * (phaseEnd - percent) / gained;
    }
    if (percent == lastPercent)
        return;
    lastPercent = percent;
    if (json) {
        CJsonObject event;
        event.Add("event", "progress").Add("percent", percent).Add("phase", RunLog::PhaseName(phase));
        event.Add("bytes", static_cast<std::int64_t>(bytes)).Add("total_bytes", static_cast<std::int64_t>(imageSize));
        event.Add("bytes_per_second", rate).Add("eta_seconds", left);
        Emit(event, std::string());
        return;
    }
    const wxString remaining =
        std::isnan(left) ? wxString() : I18n::Localize(wxString::FromUTF8(I18n::FormatText(N_("%s left"), FormatDuration(left))));
    // The name padded to eight characters (not bytes), so that the columns
    // line up in every language.
    const wxString name = wxString::FromUTF8(RunLog::ShownPhaseName(phase));
    const std::string padded = (name + wxString(' ', name.length() < 8 ? 8 - name.length() : 0)).utf8_string();
    char line[256];
    // The temporary strings live until the end of this call, so their pointers stay valid;
    // snprintf cuts a line too long for the buffer.
    std::snprintf(line, sizeof line, "%s %3d%%  %-11s %s", padded.c_str(), percent,
                  std::isnan(rate) ? "" : FormatRate(rate).c_str(), static_cast<const char*>(remaining.utf8_str()));
    if (inPlace) {
        // "\r" returns to the line's start and "\033[K" clears what a longer earlier line left
        // behind.
        std::fprintf(out, "\r%s\033[K", line);
        std::fflush(out);
        lineOpen = true;
    } else if (percent / 10 != lastPrintedTenth || percent == 100) {
        lastPrintedTenth = percent / 10;
        std::fprintf(out, "%s\n", line);
        std::fflush(out);
    }
}

void CConsoleProgress::ShowText(const char* channel, const wxString& text, bool error)
{
    // Kept untranslated, for LastText() and the event; Emit translates the shown line.
    lastText = text.utf8_string();
    CJsonObject event;
    event.Add("event", "text").Add("channel", channel).Add("text", lastText).AddBool("error", error);
    Emit(event, lastText, error);
}

void CConsoleProgress::ShowMessage(const wxString& text)
{
    ShowText("message", text, IsErrorText(text));
}

void CConsoleProgress::ShowStatus(const wxString& text)
{
    ShowText("status", text, IsErrorText(text));
}

void CConsoleProgress::ShowError(const char* channel, const wxString& text)
{
    ShowText(channel, text, true);
}

void CConsoleProgress::ShowVersion(const wxString& text)
{
    versionText = text.utf8_string();
    CJsonObject event;
    event.Add("event", "text").Add("channel", "version").Add("text", versionText).AddBool("error", false);
    // The frame and the version text are translated separately, so the finished line goes to
    // EmitShown and is not looked up again.
    EmitShown(event, I18n::LocalizeFormat(N_("OS image: %s"), {I18n::Localize(text).utf8_string()}));
}

void CConsoleProgress::EnableUpdate(bool enable)
{
    updateEnabled = enable;
}

} // namespace Headless
