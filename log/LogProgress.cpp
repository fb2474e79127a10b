#include "log/LogProgress.h"

#include <cstdio>

#include "update/UpdateEngine.h"

namespace RunLog {

CLogProgress::CLogProgress(IProgress& shown, CRunLog& log) : shown(shown), log(log)
{
    phases.SetListener([this](UpdatePhase left, UpdatePhase entered, double seconds) {
        char text[96];
        if (left != UpdatePhase::None) {
            std::snprintf(text, sizeof text, "%s ended after %.3f s", PhaseName(left), seconds);
            this->log.Write("phase", text);
        }
        if (entered != UpdatePhase::None)
            this->log.Write("phase", std::string(PhaseName(entered)) + " began");
        if (phaseListener)
            phaseListener(left, entered, seconds);
    });
}

void CLogProgress::WatchEngine(const CUpdateEngine* watched, const Olun::Port::CPortUSBInterface* watchedPort)
{
    engine = watched;
    port = watchedPort;
    phases.Reset();
}

void CLogProgress::SamplePhase()
{
    if (!engine || !port)
        return;
    const PhaseInputs inputs = ReadPhaseInputs(*engine, *port);
    phases.Sample(inputs);
    // An update that has ended leaves the engine idle or stopped.
    if (inputs.engineState == CUpdateEngine::Idle || inputs.engineState == CUpdateEngine::Error)
        phases.Finish();
}

void CLogProgress::LogText(const char* channel, const wxString& text)
{
    const std::string utf8 = text.utf8_string();
    // Error texts start with "ERROR: "; the engine's other failures name a
    // code ("OnError %d (%s)") or a broken state.
    const bool error = text.StartsWith("ERROR: ") || text.Contains("OnError ") || text.Contains("seems broken");
    log.Write(error ? "error" : "text", std::string(channel) + ": " + utf8);
}

void CLogProgress::SetProgress(int percent)
{
    SamplePhase();
    // Every tenth of the way, not every step: the log stays short.
    const int tenth = percent / 10;
    if (tenth != lastLoggedTenth) {
        lastLoggedTenth = tenth;
        log.Write("progress", std::to_string(percent) + "%");
    }
    shown.SetProgress(percent);
}

void CLogProgress::ShowMessage(const wxString& text)
{
    SamplePhase();
    LogText("message", text);
    shown.ShowMessage(text);
}

void CLogProgress::ShowStatus(const wxString& text)
{
    SamplePhase();
    LogText("status", text);
    shown.ShowStatus(text);
}

void CLogProgress::ShowVersion(const wxString& text)
{
    LogText("version line", text);
    shown.ShowVersion(text);
}

void CLogProgress::EnableUpdate(bool enable)
{
    SamplePhase();
    log.Write("button", enable ? "Update enabled" : "Update disabled");
    shown.EnableUpdate(enable);
}

} // namespace RunLog
