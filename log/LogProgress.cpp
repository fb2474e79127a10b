#include "log/LogProgress.h"

#include <cstdio>

#include "log/Sha256.h"
#include "port/PortInterface.h"
#include "update/Image.h"
#include "update/UpdateEngine.h"

namespace RunLog {

namespace {

const char* ImageKindName(std::uint16_t kind)
{
    switch (kind) {
    case 0:
        return "OS";
    case 1:
        return "test";
    case 4:
        return "update";
    default:
        return "unknown";
    }
}

// The version text, and the numbers themselves (0xFFFF: not known).
std::string Versions(std::uint16_t version, std::uint16_t build)
{
    const std::string numbers = " (" + std::to_string(version) + "/" + std::to_string(build) + ")";
    if (version == 0xFFFF || build == 0xFFFF)
        return "unknown" + numbers;
    return FormatVersion(version, build) + numbers;
}

} // namespace

std::string DescribeImage(const std::string& source, const std::uint8_t* data, std::uint32_t size)
{
    return source + ", " + std::to_string(size) + " bytes, SHA-256 " + Sha256Hex(data, size);
}

std::string DescribeInstrument(const Olun::Port::USBDeviceInfo& info, const CUpdateEngine& engine)
{
    char identity[64];
    std::snprintf(identity, sizeof identity, "vendor 0x%04x, product type %d", unsigned{info.vendorId},
                  int{info.productType});
    return info.productName.utf8_string() + " (" + info.manufacturer.utf8_string() + "), " + identity +
           ", interface " + info.interfaceName.utf8_string() + ", runs its " + ImageKindName(info.imageKind) +
           " image " + Versions(info.versionNumber, info.buildNumber) + "; OS " +
           Versions(engine.GetOSVersion(), engine.GetOSBuild()) + ", boot " +
           Versions(engine.GetBootVersion(), engine.GetBootBuild());
}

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
    // The engine enables the button once it has read a new instrument's
    // versions.
    if (enable && engine && port && port->GetDeviceInfo() && !engine->IsBusy())
        log.Write("instrument", DescribeInstrument(*port->GetDeviceInfo(), *engine));
    shown.EnableUpdate(enable);
}

} // namespace RunLog
