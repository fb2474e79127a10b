#pragma once
// A progress sink that records what it is told in the run's log and passes it
// on unchanged to the sink that shows it (the window, or the console of the
// command-line program). Given the engine and its port, it also records each
// phase of an update with its duration.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <wx/event.h>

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
// identity, the image it runs, the OS and boot versions the engine read, its
// USB path and speed, and its serial when it has one.
std::string DescribeInstrument(const Olun::Port::USBDeviceInfo& info, const CUpdateEngine& engine);

// One line on an OS image container for the log: where it came from, its size
// and its SHA-256.
std::string DescribeImage(const std::string& source, const std::uint8_t* data, std::uint32_t size);
// The same, for an image whose SHA-256 (in hex) is known already.
std::string DescribeImageHashed(const std::string& source, std::uint32_t size, const std::string& sha256);

// The USB layer's result behind a text it shows ("Bulk pipe write failed:
// No such device"), found by matching the text against each code's words and
// the system's text for an error number; false when the text is none of them.
bool FindUSBResult(const std::string& text, std::int32_t& code, std::uint32_t& systemError);

// What was under way when an error was shown: the request that waited for
// its answer (the update engine's, or the transfer client's), and during the
// transfer the block and the bytes handed to the port.
struct ErrorContext {
    std::string request;       // "CReqXfrData"; empty when nothing waited
    std::uint32_t block = 0;   // 1-based block of the transfer; 0: none
    std::uint32_t bytesSent = 0;
    bool transferring = false; // block and bytesSent count
};
ErrorContext ReadErrorContext(const CUpdateEngine& engine);

// The codes behind an error text, for its log entry: "USB result 8, system
// error 19, request CReqXfrData, block 3, 98304 bytes sent". A text of the
// protocol clients ("...OnError %d (%s)") gives its port code and, for the
// USB layer's codes, the USB result and system error; a text of the USB layer
// itself gives its result. Empty when nothing is known.
std::string DescribeErrorCodes(const std::string& text, const ErrorContext& context);

// What one update came to, summed up as velmo-update-cli prints it.
struct UpdateSummary {
    static constexpr std::uint16_t kUnknown = 0xFFFF;
    std::string result; // "success", "update-failed", "verification-failed", ...
    std::string product;
    std::uint16_t oldVersion = kUnknown, oldBuild = kUnknown;
    std::uint16_t newVersion = kUnknown, newBuild = kUnknown;
    std::string imageSource;      // "stored", or the file
    bool imageStored = false;     // the image the program carries, not a file
    std::string imageVersionText; // "v1.22"
    std::uint32_t imageBytes = 0;
    std::string sha256;
    double seconds = 0;
    std::vector<CPhaseTracker::Step> steps;
};
// "Summary: success\n  instrument  ...\n  old OS ..." as the console shows it,
// in the user's language.
std::string SummaryLines(const UpdateSummary& summary);
// A phase's name (PhaseName) in the user's language, for readable output.
std::string ShownPhaseName(UpdatePhase phase);
// A version text (FormatVersion, or "unknown") in the user's language.
std::string ShownVersion(const std::string& versionText);
// The log's "summary" entry: "old OS v1.21, new OS v1.22, 1966080 bytes in
// 41.2 s (prepare 0.1 s, ...), SHA-256 ..."
std::string SummaryLogText(const UpdateSummary& summary);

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

    // The image an update sends, for the summary at its end.
    void SetImage(const std::string& source, const std::string& versionText, std::uint32_t bytes,
                  const std::string& sha256);
    // When an update of the watched engine ends by itself (completed, or
    // stopped by a failure), its "result" and "summary" entries are written
    // here unless the owner writes them (the command-line program, whose
    // result also covers its own reasons to stop).
    void SetOwnerSumsUp(bool owner) { ownerSumsUp = owner; }

    // IProgress. EnableUpdate(true) also records the instrument whose versions
    // have just been read.
    void SetProgress(int percent) override;
    void ShowMessage(const wxString& text) override;
    void ShowStatus(const wxString& text) override;
    void ShowVersion(const wxString& text) override;
    void EnableUpdate(bool enable) override;
    // Written to the log as a "note" entry and passed on.
    void LogNote(const wxString& text) override;

private:
    void LogText(const char* channel, const wxString& text);
    void OnUpdateBegun();
    void OnUpdateEnded();
    // The engine changes its state after it has shown a text (it shows the
    // outcome of an update, then goes idle or stops): the phases are sampled
    // once more when the event loop has run the engine's handler to its end,
    // so that an update's end, and its result, are logged without waiting
    // for the next thing shown.
    void SampleWhenIdle();

    IProgress& shown;
    CRunLog& log;
    const CUpdateEngine* engine = nullptr;
    const Olun::Port::CPortUSBInterface* port = nullptr;
    CPhaseTracker phases;
    CPhaseTracker::Listener phaseListener;
    int lastLoggedTenth = -1;
    bool ownerSumsUp = false;
    bool updateUnderWay = false;
    double updateBegan = 0;
    bool samplePending = false;
    // Takes the deferred sample; its queue goes with it.
    wxEvtHandler deferred;
    UpdateSummary pending; // the update under way, as far as known
};

} // namespace RunLog
