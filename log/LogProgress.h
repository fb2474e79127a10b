#pragma once
// A progress sink that records what it is told in the run's log and passes it
// on unchanged to the sink that shows it (the window, or the console of the
// command-line program). Given the engine and its port, it also records each
// phase of an update with its duration.

#include <cstdint>
#include <functional>
#include <string>

#include "log/RunLog.h"
#include "log/UpdatePhase.h"
#include "transfer/Progress.h"

namespace Olun {
namespace Port {
struct USBDeviceInfo;
} // namespace Port
} // namespace Olun

namespace RunLog {

// One line on an instrument for the log: its product name and maker, USB
// identity, the image it runs, and the OS and boot versions the engine read.
std::string DescribeInstrument(const Olun::Port::USBDeviceInfo& info, const CUpdateEngine& engine);

// One line on an OS image container for the log: where it came from, its size
// and its SHA-256.
std::string DescribeImage(const std::string& source, const std::uint8_t* data, std::uint32_t size);

class CLogProgress : public IProgress {
public:
    CLogProgress(IProgress& shown, CRunLog& log);

    // Follows the phases of the updates that `engine` runs on `port`.
    void WatchEngine(const CUpdateEngine* engine, const Olun::Port::CPortUSBInterface* port);
    // Told of every phase change after it has been logged.
    void SetPhaseListener(CPhaseTracker::Listener listener) { phaseListener = std::move(listener); }
    // Reads the phase now; every progress call does so as well, before the
    // text it carries is logged and shown.
    void SamplePhase();
    CPhaseTracker& Phases() { return phases; }
    CRunLog& Log() { return log; }

    // IProgress. EnableUpdate(true) also records the instrument whose versions
    // have just been read.
    void SetProgress(int percent) override;
    void ShowMessage(const wxString& text) override;
    void ShowStatus(const wxString& text) override;
    void ShowVersion(const wxString& text) override;
    void EnableUpdate(bool enable) override;

private:
    void LogText(const char* channel, const wxString& text);

    IProgress& shown;
    CRunLog& log;
    const CUpdateEngine* engine = nullptr;
    const Olun::Port::CPortUSBInterface* port = nullptr;
    CPhaseTracker phases;
    CPhaseTracker::Listener phaseListener;
    int lastLoggedTenth = -1;
};

} // namespace RunLog
