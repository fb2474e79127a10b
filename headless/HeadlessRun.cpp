#include "headless/HeadlessRun.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/stopwatch.h>

#include "headless/ConsoleProgress.h"
#include "headless/DeviceChoice.h"
#include "headless/Interrupt.h"
#include "i18n/Translate.h"
#include "log/LogProgress.h"
#include "log/RunLog.h"
#include "log/Sha256.h"
#include "port/usb/PortUSB.h"
#include "resources/Resources.h"
#include "tools/InputFile.h"
#include "transfer/ITProtocol.h"
#include "update/Image.h"
#include "update/UpdateEngine.h"
#include "usb/Events.h"
#include "usb/Factory.h"
#include "usb/USBMan.h"
#include "usb/USBResult.h"

namespace Headless {

namespace {

constexpr const char* kProgram = "velmo-update-cli";
// One such number, version or build, is enough to make the whole pair unknown, in the readable
// text as well as in the events.
constexpr std::uint16_t kUnknownVersion = 0xFFFF;
// How long list waits for each further instrument's versions.
constexpr int kFurtherInstrumentMs = 10000;

// The window's selector: product type 35, the main interface.
Olun::Port::DeviceSelector InstrumentSelector()
{
    Olun::Port::DeviceSelector selector;
    selector.productTypes = {35};
    selector.interfaceKind = 0;
    return selector;
}

// These names appear in the JSON events, so they are fixed English words. A kind not listed here
// is reported as "unknown" and does not stop the run.
const char* ImageKindName(std::uint16_t kind)
{
    switch (kind) {
    case 0:
        return "os";
    case 1:
        return "test";
    case 4:
        return "update";
    default:
        return "unknown";
    }
}

std::string VersionText(std::uint16_t version, std::uint16_t build)
{
    if (version == kUnknownVersion || build == kUnknownVersion)
        return "unknown";
    return FormatVersion(version, build);
}

// Adds three keys that begin with `prefix`, for example "os_version", "os_build" and "os_text".
// They are present in either case, with null for what is not known, so that a reader of the events
// finds the same keys every time.
void AddVersion(CJsonObject& event, const char* prefix, std::uint16_t version, std::uint16_t build, bool known)
{
    const std::string p(prefix);
    if (known && version != kUnknownVersion && build != kUnknownVersion) {
        event.Add((p + "_version").c_str(), unsigned{version});
        event.Add((p + "_build").c_str(), unsigned{build});
        event.Add((p + "_text").c_str(), FormatVersion(version, build));
    } else {
        event.AddNull((p + "_version").c_str()).AddNull((p + "_build").c_str()).AddNull((p + "_text").c_str());
    }
}

// The engine's waits for the instrument's return from a reboot request.
enum class RebootWait {
    None,
    UpdateImage, // the reboot into the update image, before anything is erased
    NewOS,       // the restart into the new OS, after the image was acknowledged
};

// Joins the request and the wait that follows it into one kind. The update loop restarts its clock
// when the kind changes, so both states of one reboot share a single time limit.
RebootWait RebootWaitOf(std::int32_t state)
{
    switch (state) {
    case CUpdateEngine::RebootRequested:
    case CUpdateEngine::AwaitUpdateMode:
        return RebootWait::UpdateImage;
    case CUpdateEngine::RestartRequested:
    case CUpdateEngine::AwaitRestart:
        return RebootWait::NewOS;
    default:
        return RebootWait::None;
    }
}

// Compared with the console's last text when a reboot times out, so it has to match the engine's
// wording exactly; otherwise the message could be shown twice.
constexpr const char* kTimeoutText = N_("ERROR: Timeout: No reply from synth");

// What a reboot that did not complete leaves, and what to do next.
std::string RebootAdvice(RebootWait wait, const std::string& name, const std::string& imageVersion)
{
    // Before the erase the old OS is intact, so this advice can promise that nothing was changed.
    // The other text is for an image that was already acknowledged, where only the version check
    // is open.
    if (wait == RebootWait::UpdateImage)
        return I18n::FormatText(
            N_("The %s did not come back from its reboot into its update image (it may still be in it); its OS is "
               "unchanged, nothing has been erased or written. Unplug it (or switch it off) and connect it again, "
               "then run update again."),
            name);
    return I18n::FormatText(
        N_("The %s did not come back from its restart into the new OS %s; the image was sent and acknowledged, but "
           "its version could not be checked. Unplug it (or switch it off) and connect it again, then run list to "
           "see its version; if it is not %s, run update again."),
        name, imageVersion, imageVersion);
}

// What to do when the instrument came back from its restart still in its
// update image: the image was sent and acknowledged, but the new OS did not
// start.
std::string StillInUpdateImageAdvice(const std::string& name, const std::string& imageVersion)
{
    return I18n::FormatText(
        N_("The %s came back from its restart still in its update image; the new OS did not start. Keep it "
           "connected (or connect it again) and run update again to finish installing OS %s."),
        name, imageVersion);
}

// What an update that ended in `phase` without completing leaves, and what
// to do next; one line. `name` is the instrument's, `imageVersion` the
// image's ("v1.22").
std::string RecoveryAdvice(RunLog::UpdatePhase phase, const std::string& name, const std::string& imageVersion)
{
    // The beginning of the erase is the dividing line. Before it the old OS is still there; from
    // then until the transfer is complete the instrument has no complete OS. A new phase needs its
    // own case here, or the advice comes out empty.
    switch (phase) {
    case RunLog::UpdatePhase::None:
    case RunLog::UpdatePhase::Prepare:
        return I18n::FormatText(N_("Nothing has been erased or written to the %s. Run update again to install OS %s."),
                                name, imageVersion);
    case RunLog::UpdatePhase::Reboot:
        return I18n::FormatText(
            N_("The %s may be in its update image (it was asked to reboot into it); nothing has been erased or "
               "written. Keep it connected (or connect it again) and run update again to install OS %s."),
            name, imageVersion);
    case RunLog::UpdatePhase::Erase:
    case RunLog::UpdatePhase::Transfer:
        return I18n::FormatText(
            N_("The %s is left in its update image without a complete OS and stays there until an update completes. "
               "Keep it connected (or connect it again) and run update again to finish installing OS %s."),
            name, imageVersion);
    case RunLog::UpdatePhase::Restart:
    case RunLog::UpdatePhase::Verify:
        return RebootAdvice(RebootWait::NewOS, name, imageVersion);
    }
    return {};
}

// What to do when the system refuses to open the instrument.
std::string PermissionAdvice(const std::string& name)
{
#ifdef _WIN32
    return I18n::FormatText(N_("The system does not let this user open the %s. Unplug it and plug it in again; if that "
                               "does not help, run the program as a user who may use USB devices."),
                            name);
#else
    // N_ marks the text for translation, and the only value filled in is the instrument's name.
    // The file names and paths in it have to agree with what the package installs.
    return I18n::FormatText(
        N_("The system does not let this user open the %s. Install the udev rule 70-velmo.rules (the package puts it "
           "in /usr/lib/udev/rules.d), then unplug the instrument and plug it in again. The rule gives access to the "
           "user at this computer's seat only; for a remote session (ssh) install the group rule "
           "70-velmo-plugdev.rules from /usr/share/doc/velmo-update/examples and join its group (see "
           "velmo-update-cli(1), PERMISSIONS)."),
        name);
#endif
}

// One instrument on its own port, with an engine that reads its versions.
struct CInstrument {
    std::unique_ptr<Olun::Port::CPortUSB> port;
    // The engine is given a plain pointer to the port above. Members are destroyed in reverse
    // order, so the engine goes first and does not outlive its port.
    std::unique_ptr<CUpdateEngine> engine;
    // Set by OnPortConnected and never cleared. It records that an open was reported at some time,
    // not that the instrument is there now.
    bool openReported = false;

    bool IsReady() const
    {
        // All three conditions are needed: the open was reported, the port is still connected and
        // the engine is idle. An engine that is still reading versions or has failed does not
        // count as ready.
        return openReported && port->IsConnected() && engine->GetState() == CUpdateEngine::Idle;
    }
    // On the bus and opened, whether or not its versions have been read.
    bool IsConnected() const { return openReported || port->IsConnected(); }
};

class CRun : public IUpdateDone {
public:
    CRun(const Options& options, const Environment& environment);
    ~CRun();

    int Execute();

    // Only sets the flag. The update loop sees it at its next check and does the rest outside the
    // engine's call.
    void OnUpdateDone() override { updateDone = true; }

private:
    int List();
    int Update();
    int Check();

    bool LoadImage(int& failure);
    void EmitImage(const ImageCheck& check);
    void CreateUSB();
    CInstrument& AddInstrument();
    // Waits for the first instrument; kExitSuccess when it is ready.
    int WaitForInstrument(CInstrument& instrument);
    // Gives each further matching instrument a port of its own and waits for
    // its versions; `report`: list each one as it is ready.
    void GatherFurtherInstruments(bool report);
    // A matching device is on the bus, whether or not a port has opened it.
    bool AnyInstrumentPresent() const;
    FoundInstrument Describe(const CInstrument& instrument) const;
    // One line of advice: a note, and the log's "advice" entry.
    void Advise(const std::string& text);
    // Returns whether `done` holds at the end. A negative `timeoutMs` means no time limit.
    bool Pump(const std::function<bool()>& done, int timeoutMs);
    // The instrument event; `log`: also its log entry (an update's progress
    // sink writes that one itself).
    void ReportInstrument(const CInstrument& instrument, bool log);
    bool Confirm(const CInstrument& instrument);
    int Finish(int code);

    void OnPortConnected(Olun::Port::CPortUSBEvent& event);
    void OnFactoryError(Olun::USB::CEvent& event);
    void OnAccessDenied(Olun::Port::CPortUSBEventEx& event);

    const Options options;
    const Environment environment;
    CConsoleProgress console;
    RunLog::CRunLog log;
    RunLog::CLogProgress progress;
    wxEvtHandler sink; // takes the events the window handles
    std::unique_ptr<Olun::USB::CFactory> factory;
    // An update with --device takes only the instrument it names, so that
    // other programs may use the others meanwhile; empty: every instrument.
    Olun::Port::DeviceFilter namedOnly;
    // Held by pointer, so that references from AddInstrument stay valid when the vector grows.
    // Update keeps one to the first instrument while further ones are added.
    std::vector<std::unique_ptr<CInstrument>> instruments;

    ImageTool::CContainerFile fileImage;
    // Points into the stored resource or into fileImage and owns nothing. fileImage must stay open
    // as long as an engine may read the image.
    const std::uint8_t* imageData = nullptr;
    std::uint32_t imageSize = 0;
    std::string imageHash;
    std::string imageSource;

    bool updateDone = false;
    // Set when Update has logged the interruption with its phase, so that Finish does not replace
    // that text with its shorter one.
    bool interruptLogged = false;
    bool busyReported = false;
    bool deniedReported = false;
    // The last phase left when the phases went back to None. It still tells where an update
    // stopped once there is no current phase.
    RunLog::UpdatePhase endedIn = RunLog::UpdatePhase::None;
    // The reason given as "text" in the result event. Later failures overwrite earlier ones.
    std::string lastError;
};

// In-place progress needs a terminal and readable output; carriage returns would spoil JSON lines
// or a redirected file.
CRun::CRun(const Options& options, const Environment& environment)
    : options(options), environment(environment),
      console(options.json, environment.out, environment.err, environment.outIsTerminal && !options.json),
      log(environment.logPath, kProgram), progress(console, log)
{
    if (options.verbose)
        log.SetEcho(environment.err);
    sink.Bind(Olun::Port::EVT_PORT_CONNECTED, &CRun::OnPortConnected, this);
    sink.Bind(Olun::USB::EVT_DEVICE_ERROR, &CRun::OnFactoryError, this);
    sink.Bind(Olun::Port::EVT_PORT_ACCESS_DENIED, &CRun::OnAccessDenied, this);
    // The result and summary entries are this program's: they cover its own
    // reasons to stop (a signal, the reboot wait, no confirmation).
    progress.SetOwnerSumsUp(true);
    progress.SetPhaseListener([this](RunLog::UpdatePhase left, RunLog::UpdatePhase entered, double seconds) {
        // Going to None ends the update, and with it the information about the phase it was in, so
        // the phase is saved here.
        if (entered == RunLog::UpdatePhase::None)
            endedIn = left;
        console.OnPhase(left, entered, seconds);
    });
}

// Engines hold pointers to ports, and ports to the factory. All engines are released before the
// first port, so no engine is left while ports close.
CRun::~CRun()
{
    // As the window does: engines, ports, factory.
    for (auto& instrument : instruments)
        instrument->engine.reset();
    for (auto& instrument : instruments)
        instrument->port.reset();
    factory.reset();
}

int CRun::Execute()
{
    // Indexed by the value of Command, so the order has to follow the enum. A new command needs
    // its name at the same position.
    static const char* const names[] = {"list", "update", "check", "help", "version"};
    const char* command = names[static_cast<int>(options.command)];
    log.Write("run", std::string(kProgram) + " " + ProgramVersion() + " (build " + std::to_string(ProgramBuild()) +
                         "), command " + command);
    CJsonObject start;
    start.Add("event", "start").Add("program", kProgram).Add("version", ProgramVersion());
    start.Add("build", ProgramBuild()).Add("command", command).Add("log", log.GetPath());
    // The empty line means that readable output shows nothing here; only JSON readers get the
    // start event.
    console.Emit(start, std::string());
    if (!log.IsOpen())
        console.Emit(CJsonObject().Add("event", "note").Add("text", "no log: " + log.GetOpenError()),
                     I18n::FormatText(N_("%s: no log: %s"), kProgram, log.GetOpenError()), true);
    switch (options.command) {
    case Command::List:
        return Finish(List());
    case Command::Update:
        return Finish(Update());
    case Command::Check:
        return Finish(Check());
    // Help and version have no work to do in a run, so arriving here with one of them counts as
    // wrong usage.
    default:
        return Finish(kExitUsage);
    }
}

// The result event and line, and the log's last entry of the run.
int CRun::Finish(int code)
{
    console.EndProgressLine();
    // Covers the waits and questions that return kExitInterrupted without a text of their own. An
    // update stopped by a signal has already logged a more exact one.
    if (code == kExitInterrupted && !interruptLogged) {
        lastError = "interrupted by " + InterruptName();
        log.Write("error", lastError);
    }
    // Every run ends with its result, failed or not.
    log.Write("result", std::string(ExitName(code)) + ", exit status " + std::to_string(code));
    CJsonObject result;
    result.Add("event", "result").Add("exit_code", code).Add("result", ExitName(code));
    result.Add("text", lastError).Add("log", log.GetPath());
    std::string line;
    // Success adds no readable line, since the command's own output has said it. The JSON result
    // event is printed in both cases and ends the stream.
    if (code != kExitSuccess) {
        line = log.IsOpen()
                   ? I18n::FormatText(N_("%s: %s (exit status %d); log: %s"), kProgram, ExitName(code), code,
                                      log.GetPath())
                   : I18n::FormatText(N_("%s: %s (exit status %d)"), kProgram, ExitName(code), code);
    }
    console.Emit(result, line, true);
    return code;
}

// The heart of all waiting here. USB events, the engines' work and the sampling of phases happen
// only while this loop runs, so a command has to wait through it and not by sleeping.
bool CRun::Pump(const std::function<bool()>& done, int timeoutMs)
{
    wxStopWatch watch;
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    while (!done()) {
        // The condition is asked once more on the way out, so something that came true just as the
        // time ran out or a signal arrived still counts.
        if (Interrupted() || (timeoutMs >= 0 && watch.Time() > timeoutMs))
            return done();
        if (wxTheApp)
            wxTheApp->ProcessPendingEvents();
        if (loop) {
            // Waits at most 20 ms for an event, which bounds how late a signal or the time limit
            // is noticed. Handlers may queue further events, hence the second round of pending
            // ones below.
            loop->DispatchTimeout(20);
            if (wxTheApp)
                wxTheApp->ProcessPendingEvents();
            loop->ProcessIdle();
        }
        // Phases are found by looking at the engine on each pass. A handler that blocks for long
        // delays their detection and the times measured for them.
        progress.SamplePhase();
    }
    return true;
}

// --- the image ------------------------------------------------------------------

bool CRun::LoadImage(int& failure)
{
    // An empty file name selects the image built into the program. On success the data, size,
    // source and hash are all set; on false `failure` holds the exit code and the caller returns
    // it unchanged.
    if (options.imageFile.empty()) {
        Resources::ByteRange stored;
        if (!Resources::FindOSImage(stored)) {
            // The window's text for a build without its image.
            progress.ShowStatus(N_("ERROR: FindResource: Unable to find resource."));
            lastError = console.LastText();
            failure = kExitImageInvalid;
            return false;
        }
        imageData = stored.data;
        imageSize = stored.size;
        imageSource = "stored";
    } else {
        std::string error;
        // A pipe or FIFO is read with waits that a signal ends at once; a
        // regular file is mapped.
        const bool read = fileImage.Open(options.imageFile, error,
                                         [](int fd) { return WaitReadable(fd) == ReadResult::Done; });
        // A signal that ends the read also makes Open fail. Testing for it first keeps the
        // interruption from being reported as an unreadable file with kExitUsage.
        if (!read && Interrupted()) {
            failure = kExitInterrupted;
            return false;
        }
        if (!read) {
            lastError = error;
            log.Write("error", error);
            console.Emit(CJsonObject().Add("event", "note").Add("text", error), std::string(kProgram) + ": " + error,
                         true);
            failure = kExitUsage;
            return false;
        }
        imageData = fileImage.GetData();
        imageSize = fileImage.GetSize();
        imageSource = options.imageFile;
    }
    // Taken over the exact bytes that are checked and sent, so the events and the summary identify
    // the image even when it came from a pipe.
    imageHash = RunLog::Sha256Hex(imageData, imageSize);
    console.SetImageSize(imageSize);
    return true;
}

void CRun::EmitImage(const ImageCheck& check)
{
    // The log gets the outcome of the check either way, so a refused image can still be identified
    // afterwards by its description.
    log.Write("image", RunLog::DescribeImage(imageSource, imageData, imageSize) + ", " +
                           (check.ok ? "version " + std::to_string(check.version) + " build " +
                                           std::to_string(check.build) + " (" + check.versionText + ")"
                                     : "fails the check: " + check.messageText +
                                           (check.detailText.empty() ? "" : " " + check.detailText)));
    CJsonObject event;
    event.Add("event", "image").Add("source", options.imageFile.empty() ? "stored" : "file");
    if (options.imageFile.empty())
        event.AddNull("file");
    else
        event.Add("file", options.imageFile);
    event.Add("bytes", unsigned{imageSize}).Add("sha256", imageHash).AddBool("valid", check.ok);
    AddVersion(event, "image", check.version, check.build, check.ok);
    event.Add("text", check.ok ? std::string() : check.messageText).Add("detail", check.detailText);
    // Stays empty for an update, which leaves the readable texts to the engine's own check and
    // avoids saying the same thing twice.
    std::string line;
    if (options.command == Command::Check)
        line = check.ok ? I18n::FormatText(N_("%s: valid, OS %s (version %u, build %u), %u bytes, SHA-256 %s"),
                                           imageSource, check.versionText, unsigned{check.version},
                                           unsigned{check.build}, unsigned{imageSize}, imageHash)
               : check.detailText.empty()
                   ? I18n::FormatText(N_("%s: %s"), imageSource, check.messageText)
                   : I18n::FormatText(N_("%s: %s (%s)"), imageSource, check.messageText, check.detailText);
    console.Emit(event, line, !check.ok);
}

// Works on the image alone: no factory is created, so it needs neither an instrument nor access to
// USB.
int CRun::Check()
{
    int failure = kExitSuccess;
    if (!LoadImage(failure))
        return failure;
    const ImageCheck check = CheckStoredImage(imageData, imageSize);
    EmitImage(check);
    if (!check.ok)
        lastError = check.messageText;
    return check.ok ? kExitSuccess : kExitImageInvalid;
}

// --- the instruments --------------------------------------------------------------

void CRun::CreateUSB()
{
    // Has to come before the first AddInstrument, as ports are created on this factory. Its events
    // go to `sink`, whose handlers were bound in the constructor.
    factory = std::make_unique<Olun::USB::CFactory>(&sink, wxID_ANY, environment.makePlatform());
}

CInstrument& CRun::AddInstrument()
{
    auto instrument = std::make_unique<CInstrument>();
    instrument->port =
        std::make_unique<Olun::Port::CPortUSB>(factory.get(), InstrumentSelector(), &sink, false, namedOnly);
    instrument->engine = std::make_unique<CUpdateEngine>(&progress, instrument->port.get(), this);
    instruments.push_back(std::move(instrument));
    return *instruments.back();
}

void CRun::OnPortConnected(Olun::Port::CPortUSBEvent& event)
{
    // The event goes to one sink for all ports, so its source is compared with each port to find
    // the instrument it belongs to.
    for (auto& instrument : instruments) {
        if (event.GetEventObject() == instrument->port.get())
            instrument->openReported = true;
    }
}

// The window shows the text on its status line; a refused open is also told
// apart, for its exit code.
void CRun::OnFactoryError(Olun::USB::CEvent& event)
{
    const std::string text = event.text.utf8_string();
    bool denied = false;
    // The refusal is recognised by its text: the USB layer's own wording for a failed open is made
    // for both error numbers and compared. Other errors are shown as ordinary messages and do not
    // end the wait.
    for (std::uint32_t error : {std::uint32_t{EACCES}, std::uint32_t{EPERM}}) {
        if (text == Olun::USB::GetUSBErrorText({Olun::USB::kUSBOpenFailed, error}))
            denied = true;
    }
    lastError = text;
    if (!denied) {
        progress.ShowMessage(event.text);
        return;
    }
    // The window's text, as an error (the engine's rule for error texts
    // does not know the USB layer's), then what to do about it, once.
    log.Write("error", "message: " + text);
    console.ShowError("message", event.text);
    // The error itself is shown each time, but the long advice only once, as repeated attempts to
    // open the device would repeat it.
    if (!deniedReported)
        Advise(PermissionAdvice(CUpdateEngine::kInstrumentName.utf8_string()));
    deniedReported = true;
}

// The window's message box, as text.
void CRun::OnAccessDenied(Olun::Port::CPortUSBEventEx& event)
{
    // Ends the wait for the first instrument, which then returns kExitBusy. The reason is already
    // in lastError by then.
    busyReported = true;
    const wxString& name = CUpdateEngine::kInstrumentName;
    const wxString caption = wxString::Format(N_("Unable To Contact %s"), name);
    const wxString text = wxString::Format(
        N_("Unable to contact the %s connected to the USB-port. The instrument appears to be in use by another "
           "application.\n\nPlease make sure that you have no other Arvik applications running, then re-connect "
           "instrument or restart this application."),
        name);
    log.Write("error", "access denied (slot " + std::to_string(event.slot) + "): " + text.utf8_string());
    lastError = caption.utf8_string();
    console.Emit(CJsonObject()
                     .Add("event", "text")
                     .Add("channel", "box")
                     .Add("title", caption.utf8_string())
                     .Add("text", text.utf8_string())
                     .AddBool("error", true),
                 I18n::FormatText(N_("%s: %s"), caption.utf8_string(), text.utf8_string()), true);
}

int CRun::WaitForInstrument(CInstrument& instrument)
{
    const auto ended = [&] {
        return instrument.IsReady() || busyReported || deniedReported ||
               instrument.engine->GetState() == CUpdateEngine::Error;
    };
    // A bus without an instrument is said at once, not only when the wait
    // is over: the first scan has had its time by then.
    constexpr int kFirstScanMs = 500;
    const int waitMs = options.waitSeconds * 1000;
    wxStopWatch waited;
    if (waitMs > kFirstScanMs &&
        !Pump([&] { return ended() || instrument.IsConnected() || AnyInstrumentPresent(); }, kFirstScanMs) &&
        !Interrupted()) {
        const std::string text =
            I18n::FormatText(N_("Waiting up to %d s for an %s to be connected (--wait sets the time)."),
                             options.waitSeconds, CUpdateEngine::kInstrumentName);
        log.Write("wait", text);
        console.Emit(CJsonObject().Add("event", "note").Add("text", text), text);
    }
    const bool ready = Pump(ended, std::max<long>(0, waitMs - waited.Time()));
    if (Interrupted())
        return kExitInterrupted;
    if (ready && instrument.IsReady())
        return kExitSuccess;
    if (busyReported)
        return kExitBusy;
    if (deniedReported)
        return kExitDenied;
    if (instrument.engine->GetState() == CUpdateEngine::Error) {
        lastError = console.LastText();
        return kExitUpdateFailed;
    }
    // An instrument that is there but has not answered its version queries
    // (a slow or unreadable reply) is not a missing one: the update failed
    // at its first step.
    if (instrument.IsConnected()) {
        const Olun::Port::USBDeviceInfo* info = instrument.port->GetDeviceInfo();
        const std::string name =
            info ? info->productName.utf8_string() : CUpdateEngine::kInstrumentName.utf8_string();
        const std::string text =
            I18n::FormatText(N_("%s is connected, but its versions could not be read within %d s. Unplug it, plug it "
                                "in again and run the command again (--wait gives it more time)."),
                             name, options.waitSeconds);
        lastError = text;
        log.Write("error", text);
        console.Emit(CJsonObject().Add("event", "note").Add("text", text), text, true);
        return kExitUpdateFailed;
    }
    // Instruments that are not the one named: the choice lists them.
    if (namedOnly && AnyInstrumentPresent())
        return kExitNoInstrument;
    const std::string text =
        I18n::FormatText(N_("No %s found within %d s."), CUpdateEngine::kInstrumentName, options.waitSeconds);
    lastError = text;
    log.Write("error", text);
    console.Emit(CJsonObject().Add("event", "note").Add("text", text), text, true);
    return kExitNoInstrument;
}

void CRun::ReportInstrument(const CInstrument& instrument, bool log)
{
    const Olun::Port::USBDeviceInfo* info = instrument.port->GetDeviceInfo();
    // Without device information there is nothing to identify, as when the instrument has just
    // been unplugged, so neither an event nor a log entry is made.
    if (!info)
        return;
    const CUpdateEngine& engine = *instrument.engine;
    const std::string product = info->productName.utf8_string();
    const std::string os = VersionText(engine.GetOSVersion(), engine.GetOSBuild());
    const std::string boot = VersionText(engine.GetBootVersion(), engine.GetBootBuild());
    const FoundInstrument found = Describe(instrument);
    const std::string place = found.serial.empty()
                                  ? I18n::FormatText(N_("bus path %s"), found.busPath)
                                  : I18n::FormatText(N_("bus path %s, serial %s"), found.busPath, found.serial);
    if (log)
        this->log.Write("instrument", RunLog::DescribeInstrument(*info, engine) + ", " + place);
    CJsonObject event;
    event.Add("event", "instrument").Add("product", product).Add("manufacturer", info->manufacturer.utf8_string());
    event.Add("vendor_id", unsigned{info->vendorId}).Add("product_type", int{info->productType});
    event.Add("running_image", ImageKindName(info->imageKind));
    // The running numbers come from the USB device information and belong to the image that is
    // active now. The OS and boot numbers are those the engine has read, so the two can differ
    // while the update image runs.
    AddVersion(event, "running", info->versionNumber, info->buildNumber, true);
    AddVersion(event, "os", engine.GetOSVersion(), engine.GetOSBuild(), true);
    AddVersion(event, "boot", engine.GetBootVersion(), engine.GetBootBuild(), true);
    event.Add("bus_path", found.busPath);
    if (found.serial.empty())
        event.AddNull("serial");
    else
        event.Add("serial", found.serial);
    console.Emit(event, I18n::FormatText(N_("%s: OS %s, boot %s (running its %s image), %s"), product, os, boot,
                                         ImageKindName(info->imageKind), place));
    // An instrument left in its update image by an update that did not
    // complete waits there for one that does.
    if (info->imageKind == 4 && options.command == Command::List)
        Advise(I18n::FormatText(
            N_("The %s at bus path %s runs its update image: an update did not complete. Run update to install the OS."),
            product, found.busPath));
}

// Returns an entry with empty fields when the port has no device information, so callers need no
// null test.
FoundInstrument CRun::Describe(const CInstrument& instrument) const
{
    FoundInstrument found;
    const Olun::Port::USBDeviceInfo* info = instrument.port->GetDeviceInfo();
    if (!info)
        return found;
    if (const Olun::USB::DeviceSlot* slot = factory->GetManager()->GetSlot(info->slotIndex))
        found.devicePath = slot->path;
    // The platform's port path; the device's own path where it has none.
    found.busPath = info->busPath;
    // Keeps busPath usable as a --device value on platforms that give no port path;
    // ChooseInstrument accepts the device path as well.
    if (found.busPath.empty())
        found.busPath = found.devicePath;
    found.serial = SerialText(info->extraName.utf8_string());
    found.product = info->productName.utf8_string();
    found.osText = VersionText(instrument.engine->GetOSVersion(), instrument.engine->GetOSBuild());
    return found;
}

void CRun::Advise(const std::string& text)
{
    // Goes to `err` as a readable line, so that advice does not mix with results a script reads
    // from standard output. In JSON mode it is a note event among the others.
    log.Write("advice", text);
    console.Emit(CJsonObject().Add("event", "note").Add("text", text), text, true);
}

bool CRun::AnyInstrumentPresent() const
{
    const Olun::USB::CUSBMan* manager = factory->GetManager();
    const Olun::Port::DeviceSelector selector = InstrumentSelector();
    // Slots can be empty, so each one is tested for null. This looks at the bus itself and
    // therefore also finds a device that no port has opened yet.
    for (std::int32_t slot = 0; slot < manager->GetSlotCount(); ++slot) {
        const Olun::Port::USBDeviceInfo* info = manager->GetDeviceInfo(slot);
        if (info && Olun::Port::Matches(selector, *info))
            return true;
    }
    return false;
}

int CRun::List()
{
    // The first instrument decides the exit code. One found later that fails to answer only ends
    // the search and leaves the result a success.
    CreateUSB();
    CInstrument& first = AddInstrument();
    const int waited = WaitForInstrument(first);
    if (waited != kExitSuccess)
        return waited;
    ReportInstrument(first, true);
    GatherFurtherInstruments(true);
    // The search for further instruments just returns when a signal comes, so it is tested here to
    // keep a shortened list from passing as complete.
    return Interrupted() ? kExitInterrupted : kExitSuccess;
}

void CRun::GatherFurtherInstruments(bool report)
{
    // Every further instrument gets a port of its own: the factory binds a
    // new port to a matching device that no port holds yet.
    Olun::USB::CUSBMan* manager = factory->GetManager();
    const Olun::Port::DeviceSelector selector = InstrumentSelector();
    for (;;) {
        bool another = false;
        for (std::int32_t slot = 0; slot < manager->GetSlotCount() && !another; ++slot) {
            const Olun::Port::USBDeviceInfo* info = manager->GetDeviceInfo(slot);
            another = info && Olun::Port::Matches(selector, *info) && !info->inUseElsewhere &&
                      !manager->IsSlotOpen(info->slotIndex) && (!namedOnly || namedOnly(*info));
        }
        if (!another)
            break;
        CInstrument& next = AddInstrument();
        if (!next.port->IsConnected() && !next.port->GetStream())
            break;
        if (Pump([&] { return next.IsReady() || next.engine->GetState() == CUpdateEngine::Error; },
                 kFurtherInstrumentMs) &&
            next.IsReady()) {
            if (report)
                ReportInstrument(next, true);
        } else {
            break;
        }
    }
}

// --- the update --------------------------------------------------------------------

bool CRun::Confirm(const CInstrument& instrument)
{
    const Olun::Port::USBDeviceInfo* info = instrument.port->GetDeviceInfo();
    const std::string product = info ? info->productName.utf8_string() : CUpdateEngine::kInstrumentName.utf8_string();
    // The version comes from the text last given to ShowVersion, so the image has to be validated
    // before the question is asked.
    const std::string question = I18n::FormatText(
        N_("Install OS %s (%u bytes) into the %s, which has OS %s? Keep it connected until the update has finished. "
           "[y/N] "),
        console.VersionText(), unsigned{imageSize}, product,
        VersionText(instrument.engine->GetOSVersion(), instrument.engine->GetOSBuild()));
    console.EndProgressLine();
    // The question goes to standard error when standard output carries JSON.
    std::FILE* asked = options.json ? environment.err : environment.out;
    std::fputs(I18n::Localize(wxString::FromUTF8(question)).utf8_str(), asked);
    std::fflush(asked);
    // A signal ends the wait for the answer at once, however long the input
    // stays silent.
    std::string answer;
    bool read = false;
    // Stays -1 when there is no input stream or the stream has no descriptor behind it. Without
    // any input `read` remains false, which counts as no.
    const int fd = environment.in ? fileno(environment.in) : -1;
    if (fd >= 0) {
        bool ended = false;
        // Input that has ended is no answer, so running with an empty or closed standard input
        // does not start an update; --yes is the way to do that.
        read = ReadLine(fd, answer, ended) == ReadResult::Done && !ended;
    } else if (environment.in) {
        // Used for a stream without a descriptor. A longer answer is cut to 63 characters, which
        // does no harm as only the first one decides.
        char line[64] = {};
        read = std::fgets(line, sizeof line, environment.in) != nullptr;
        answer = line;
    }
    answer.resize(std::strcspn(answer.c_str(), "\r\n"));
    // Nobody pressed Enter in this case, so the line with the question is still open on the
    // screen.
    if (!read)
        std::fputs("\n", asked);
    // Only the first character counts: "y", "Yes" and "yes" agree, while an empty line, "n" or a
    // leading space declines. answer[0] is valid for an empty string and gives a null character.
    const bool yes = read && !Interrupted() && (answer[0] == 'y' || answer[0] == 'Y');
    log.Write("question", question + (read ? answer : "(no answer)"));
    return yes;
}

int CRun::Update()
{
    int failure = kExitSuccess;
    if (!LoadImage(failure))
        return failure;
    const ImageCheck check = CheckStoredImage(imageData, imageSize);
    EmitImage(check);
    CreateUSB();
    if (!options.device.empty()) {
        namedOnly = [this](const Olun::Port::USBDeviceInfo& info) {
            FoundInstrument found;
            if (const Olun::USB::DeviceSlot* slot = factory->GetManager()->GetSlot(info.slotIndex))
                found.devicePath = slot->path;
            found.busPath = info.busPath.empty() ? found.devicePath : info.busPath;
            found.serial = SerialText(info.extraName.utf8_string());
            std::size_t index = 0;
            return ChooseInstrument({found}, options.device, index) == ChoiceResult::Chosen;
        };
    }
    CInstrument* firstMade = &AddInstrument();
    progress.WatchEngine(firstMade->engine.get(), firstMade->port.get());
    // The window's start-up check, with its texts.
    if (!firstMade->engine->ValidateImage(imageData, imageSize)) {
        lastError = console.LastText();
        return kExitImageInvalid;
    }
    int waited = WaitForInstrument(*firstMade);
    if (waited == kExitNoInstrument && namedOnly && AnyInstrumentPresent()) {
        // None of those connected is the one named: they are all taken, so
        // that the choice can list them.
        namedOnly = nullptr;
        firstMade = &AddInstrument();
        progress.WatchEngine(firstMade->engine.get(), firstMade->port.get());
        if (!firstMade->engine->ValidateImage(imageData, imageSize)) {
            lastError = console.LastText();
            return kExitImageInvalid;
        }
        waited = WaitForInstrument(*firstMade);
    }
    if (waited != kExitSuccess)
        return waited;
    CInstrument& first = *firstMade;
    // Every connected instrument gets a port, to be told apart.
    GatherFurtherInstruments(false);
    if (Interrupted())
        return kExitInterrupted;
    std::vector<CInstrument*> ready;
    std::vector<FoundInstrument> found;
    for (auto& candidate : instruments) {
        if (candidate->IsReady()) {
            ready.push_back(candidate.get());
            found.push_back(Describe(*candidate));
        }
    }
    std::size_t chosen = 0;
    const ChoiceResult choice = ChooseInstrument(found, options.device, chosen);
    if (choice != ChoiceResult::Chosen) {
        for (CInstrument* candidate : ready)
            ReportInstrument(*candidate, true);
        const std::string name = CUpdateEngine::kInstrumentName.utf8_string();
        std::string text;
        if (choice == ChoiceResult::Several && options.device.empty())
            text = I18n::FormatText(N_("%u instruments are connected; velmo-update-cli does not guess which one to "
                                       "update. Run update again with --device and one of these:"),
                                    static_cast<unsigned>(found.size()));
        else if (choice == ChoiceResult::Several)
            text = I18n::FormatText(N_("--device %s names more than one connected instrument; choose one by its bus "
                                       "path:"),
                                    options.device);
        else
            text = I18n::FormatText(N_("No connected %s has the bus path or serial %s. Connected:"), name,
                                    options.device);
        lastError = text;
        std::string choices = DescribeChoices(found);
        if (!choices.empty() && choices.back() == '\n')
            choices.pop_back();
        // The log keeps one line per entry.
        std::string logged = text;
        for (std::size_t at = 0, end; at < choices.size(); at = end + 1) {
            end = std::min(choices.find('\n', at), choices.size());
            logged += (at == 0 ? " " : "; ") + choices.substr(at + 2, end - at - 2);
        }
        log.Write("error", logged);
        console.Emit(CJsonObject().Add("event", "note").Add("text", text + "\n" + choices), text + "\n" + choices,
                     true);
        return choice == ChoiceResult::Several ? kExitUsage : kExitNoInstrument;
    }
    CInstrument& instrument = *ready[chosen];
    CUpdateEngine& engine = *instrument.engine;
    Olun::Port::CPortUSB& port = *instrument.port;
    if (&instrument != &first) {
        progress.WatchEngine(&engine, &port);
        if (!engine.ValidateImage(imageData, imageSize)) {
            lastError = console.LastText();
            return kExitImageInvalid;
        }
    }
    // The chosen one's port takes only that instrument back after its
    // reboots; the others are let go, so that another program may update
    // them meanwhile.
    if (const Olun::Port::USBDeviceInfo* info = port.GetDeviceInfo()) {
        if (!info->busPath.empty()) {
            const std::string busPath = info->busPath;
            port.SetDeviceFilter(
                [busPath](const Olun::Port::USBDeviceInfo& other) { return other.busPath == busPath; });
        }
    }
    instruments.erase(std::remove_if(instruments.begin(), instruments.end(),
                                     [&](const std::unique_ptr<CInstrument>& other) { return other.get() != &instrument; }),
                      instruments.end());
    ReportInstrument(instrument, false);
    const std::uint16_t oldVersion = engine.GetOSVersion(), oldBuild = engine.GetOSBuild();
    const std::string product = port.GetDeviceInfo() ? port.GetDeviceInfo()->productName.utf8_string() : "";

    if (!options.yes && !Confirm(instrument)) {
        lastError = "not confirmed";
        return Interrupted() ? kExitInterrupted : kExitCancelled;
    }

    progress.Phases().Reset();
    wxStopWatch watch;
    if (!engine.StartUpdate(imageData, imageSize)) {
        lastError = console.LastText();
        return kExitUpdateFailed;
    }
    // The first phase begins with the request just sent: read it before the
    // loop, which may see the engine only once it has moved on.
    progress.SamplePhase();
    // The engine waits for the instrument's return from a reboot as long as
    // it takes (after its own timeout it says so and goes on waiting, as a
    // slow restart still completes); the program waits --reboot-timeout
    // seconds for each reboot, then gives up.
    RebootWait rebootWait = RebootWait::None;
    wxStopWatch rebootWatch;
    bool rebootTimedOut = false;
    const auto ended = [&] {
        const CITProtocol* transfer = engine.GetTransfer();
        if (updateDone || !engine.IsBusy() || (transfer && transfer->GetState() == CITProtocol::Failed))
            return true;
        const RebootWait wait = RebootWaitOf(engine.GetState());
        if (wait != rebootWait) {
            rebootWait = wait;
            rebootWatch.Start();
        }
        rebootTimedOut = wait != RebootWait::None && rebootWatch.Time() >= options.rebootTimeoutSeconds * 1000L;
        return rebootTimedOut;
    };
    Pump(ended, -1);
    rebootTimedOut = rebootTimedOut && !updateDone && !Interrupted();
    // The window's text for a reboot that does not complete, unless the
    // engine has shown it already; within the phase it ends.
    if (rebootTimedOut && console.LastText() != kTimeoutText)
        progress.ShowMessage(kTimeoutText);
    const double seconds = watch.Time() / 1000.0;
    progress.SamplePhase();
    const RunLog::UpdatePhase lastPhase =
        progress.Phases().Current() != RunLog::UpdatePhase::None ? progress.Phases().Current() : endedIn;
    const auto steps = progress.Phases().Steps();
    progress.Phases().Finish();

    int code = kExitSuccess;
    const std::string name = product.empty() ? CUpdateEngine::kInstrumentName.utf8_string() : product;
    if (Interrupted()) {
        code = kExitInterrupted;
        lastError = std::string("interrupted in phase ") + RunLog::PhaseName(lastPhase) + " by " + InterruptName();
        log.Write("error", lastError);
        interruptLogged = true;
        Advise(RecoveryAdvice(lastPhase, name, check.versionText));
    } else if (rebootTimedOut) {
        lastError = kTimeoutText;
        code = kExitUpdateFailed;
        Advise(RebootAdvice(rebootWait, name, check.versionText));
    } else if (!updateDone) {
        lastError = console.LastText();
        code = lastPhase == RunLog::UpdatePhase::Verify ? kExitVerifyFailed : kExitUpdateFailed;
        // Lost contact, a refusal or a protocol error: where the update
        // stopped says what the instrument holds now.
        if (code == kExitUpdateFailed)
            Advise(RecoveryAdvice(lastPhase, name, check.versionText));
        else if (port.GetDeviceInfo() && port.GetDeviceInfo()->imageKind == 4)
            Advise(StillInUpdateImageAdvice(name, check.versionText));
    }

    // The instrument's numbers after the update, when it is back.
    const Olun::Port::USBDeviceInfo* after = port.GetDeviceInfo();
    const bool haveNew = after && (code == kExitSuccess || code == kExitVerifyFailed);
    CJsonObject summary;
    summary.Add("event", "summary").Add("result", ExitName(code)).Add("exit_code", code).Add("product", product);
    AddVersion(summary, "old", oldVersion, oldBuild, true);
    AddVersion(summary, "new", haveNew ? after->versionNumber : 0, haveNew ? after->buildNumber : 0, haveNew);
    AddVersion(summary, "image", check.version, check.build, true);
    summary.Add("bytes", unsigned{imageSize}).Add("seconds", seconds).Add("sha256", imageHash);
    for (const auto& step : steps)
        summary.Add((std::string("phase_") + RunLog::PhaseName(step.phase) + "_seconds").c_str(), step.seconds);
    RunLog::UpdateSummary sum;
    sum.result = ExitName(code);
    sum.product = product;
    sum.oldVersion = oldVersion;
    sum.oldBuild = oldBuild;
    if (haveNew) {
        sum.newVersion = after->versionNumber;
        sum.newBuild = after->buildNumber;
    }
    sum.imageSource = imageSource;
    sum.imageVersionText = check.versionText;
    sum.imageBytes = imageSize;
    sum.sha256 = imageHash;
    sum.seconds = seconds;
    sum.steps = steps;
    const std::string lines = RunLog::SummaryLines(sum);
    log.Write("summary", RunLog::SummaryLogText(sum));
    console.Emit(summary, lines);
    return code;
}

} // namespace

// The run's destructor releases engines, ports and the factory before this returns, so no USB
// object is left when the caller gets the exit code.
int Run(const Options& options, const Environment& environment)
{
    CRun run(options, environment);
    return run.Execute();
}

// Run does not install the handlers itself, it only asks Interrupted(). A caller that wants
// signals to end a run in order has to call this first.
void CatchInterrupts()
{
    InstallInterruptHandlers();
}

const char* ProgramVersion()
{
    return VELMO_VERSION;
}

int ProgramBuild()
{
    return VELMO_BUILD_NUMBER;
}

} // namespace Headless
