#include "log/LogProgress.h"

#include "log/Text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "i18n/Translate.h"
#include "log/Sha256.h"
#include "port/PortInterface.h"
#include "update/Image.h"
#include "transfer/ITProtocol.h"
#include "update/UpdateEngine.h"
#include "usb/USBResult.h"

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
    // One missing number makes the whole version unknown, but both are still printed: 0xFFFF and 5
    // give "unknown (65535/5)".
    if (version == 0xFFFF || build == 0xFFFF)
        return "unknown" + numbers;
    return FormatVersion(version, build) + numbers;
}

#ifdef _WIN32
constexpr std::uint32_t kLastSystemError = 16000; // the system's error numbers stay below
#else
constexpr std::uint32_t kLastSystemError = 4095;  // errno values
#endif

// A USB result's text: the code's own words, with the system's text for the
// error number between `head` and `tail` when the code carries one.
struct USBText {
    std::int32_t code;
    std::string head;
    std::string tail;
    bool withSystemText;
};

// The texts of every code, worked out once.
const std::vector<USBText>& USBTexts()
{
    static const std::vector<USBText> texts = [] {
        std::vector<USBText> all;
        for (std::int32_t code = 1; code <= Olun::USB::kUSBUnknownError; ++code) {
            // A code without a text of its own shares the default one.
            if (code > Olun::USB::kUSBCompletionPortFailed && code < Olun::USB::kUSBUnknownError)
                continue;
            // The same code is asked for with error number 0 and with 1. Equal answers mean a
            // fixed wording; a difference shows where the system's text goes.
            const std::string bare = Olun::USB::GetUSBErrorText({code, 0});
            const std::string with = Olun::USB::GetUSBErrorText({code, 1});
            if (bare == with) {
                all.push_back({code, bare, std::string(), false});
                continue;
            }
            // The system's text stands where the two differ.
            std::size_t head = 0;
            while (head < bare.size() && bare[head] == with[head])
                ++head;
            // All of `bare` past the common start is the tail. If the two texts were "Open failed
            // ()" and "Open failed (xy)", the head would be "Open failed (" with 13 characters,
            // leaving 14 - 13 = 1 for the tail ")".
            const std::size_t tail = bare.size() - head;
            all.push_back({code, bare.substr(0, head), bare.substr(head, tail), true});
        }
        return all;
    }();
    return texts;
}

// The lowest error number whose system text is `text`, looked up in a table
// made the first time one is needed.
bool FindSystemError(const std::string& text, std::uint32_t& systemError)
{
    static const std::unordered_map<std::string, std::uint32_t> numbers = [] {
        std::unordered_map<std::string, std::uint32_t> all;
        // emplace keeps an entry that is already there, so counting upwards leaves the lowest
        // number in place when several share a text.
        for (std::uint32_t error = 0; error <= kLastSystemError; ++error)
            all.emplace(Olun::USB::GetSystemErrorText(error), error);
        return all;
    }();
    const auto found = numbers.find(text);
    if (found == numbers.end())
        return false;
    systemError = found->second;
    return true;
}

// An empty string means that no request waits for an answer in this state; DescribeErrorCodes then
// leaves the request out of the entry.
const char* EngineRequest(std::int32_t state)
{
    switch (state) {
    case CUpdateEngine::AwaitBootVersion:
    case CUpdateEngine::AwaitOSVersion:
        return "CQryVersionSpec";
    case CUpdateEngine::AwaitMode:
        return "CQryVersion";
    case CUpdateEngine::AwaitProtocols:
        return "CQryProtocol";
    case CUpdateEngine::RebootRequested:
    case CUpdateEngine::AwaitUpdateMode:
        return "CReqReboot (into the update image)";
    case CUpdateEngine::RestartRequested:
    case CUpdateEngine::AwaitRestart:
        return "CReqReboot (into the OS)";
    default:
        return "";
    }
}

// Consulted only while the engine is in Transferring. The display states share one name, so the
// log does not tell which of them was waiting.
const char* TransferRequest(std::int32_t state)
{
    switch (state) {
    case CITProtocol::AwaitInfo:
        return "CQryInfo";
    case CITProtocol::AwaitErase:
        return "CReqErase";
    case CITProtocol::AwaitXfrBegin:
        return "CReqXfrBegin";
    case CITProtocol::AwaitXfrData:
        return "CReqXfrData";
    case CITProtocol::AwaitXfrEnd:
        return "CReqXfrEnd";
    case CITProtocol::DisplaySetup:
    case CITProtocol::DisplayDataProgress:
    case CITProtocol::DisplayEraseText:
    case CITProtocol::DisplayFirstProgress:
    case CITProtocol::DisplayEraseProgress:
    case CITProtocol::DisplayReceiveText:
        return "display request";
    default:
        return "";
    }
}

// One decimal is enough for the summaries; the phase entries written by the constructor's listener
// carry three.
std::string SecondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

// Gives an empty string when there are no steps, which SummaryLines uses to choose its time line.
std::string PhasesText(const std::vector<CPhaseTracker::Step>& steps)
{
    std::string text;
    for (const auto& step : steps)
        text += (text.empty() ? "" : ", ") + std::string(PhaseName(step.phase)) + " " + SecondsText(step.seconds);
    return text;
}

// TRANSLATORS: a version that could not be read.
constexpr const char* kUnknownVersion = NC_("version", "unknown");

std::string VersionOrUnknown(std::uint16_t version, std::uint16_t build)
{
    if (version == UpdateSummary::kUnknown || build == UpdateSummary::kUnknown)
        return kUnknownVersion;
    return FormatVersion(version, build);
}

// The version texts of odd versions (FormatVersion), whose ", build %d" is
// put into the user's language where a text holds one. TRANSLATORS: an OS
// version with its build number, as in "v1.21, build 200".
[[maybe_unused]] constexpr const char* kVersionWithBuild = N_("v%.2f, build %d");

} // namespace

// Tries the codes in ascending order and stops at the first that fits. A fixed wording must equal
// the text as a whole; any other must match at its head and tail, with a known system text in the
// middle.
bool FindUSBResult(const std::string& text, std::int32_t& code, std::uint32_t& systemError)
{
    for (const USBText& candidate : USBTexts()) {
        if (!candidate.withSystemText) {
            if (text != candidate.head)
                continue;
            code = candidate.code;
            // A fixed wording carries no error number, so 0 is reported with it.
            systemError = 0;
            return true;
        }
        const std::size_t fixed = candidate.head.size() + candidate.tail.size();
        // The length is tested first: it keeps head and tail from claiming the same characters,
        // and the subtraction for the tail's position from wrapping below zero.
        if (text.size() < fixed || text.compare(0, candidate.head.size(), candidate.head) != 0 ||
            text.compare(text.size() - candidate.tail.size(), candidate.tail.size(), candidate.tail) != 0)
            continue;
        // A fitting head and tail do not settle the code. If the middle is no system text, the
        // search goes on with the next candidate.
        if (FindSystemError(text.substr(candidate.head.size(), text.size() - fixed), systemError)) {
            code = candidate.code;
            return true;
        }
    }
    return false;
}

// While the engine is transferring, the transfer client knows what is being waited for; in its
// other states, or without a client, the engine's own state tells.
ErrorContext ReadErrorContext(const CUpdateEngine& engine)
{
    ErrorContext context;
    const CITProtocol* transfer = engine.GetTransfer();
    if (transfer && engine.GetState() == CUpdateEngine::Transferring) {
        context.request = TransferRequest(transfer->GetState());
        const std::uint32_t position = transfer->GetPosition();
        const std::uint32_t blockSize = transfer->GetBlockSize();
        // Position 0 means nothing has been sent, so no block is named. The test also keeps a zero
        // block size away from the division.
        if (position > 0 && blockSize > 0) {
            context.transferring = true;
            context.bytesSent = position;
            // Rounded up, so that a block begun counts as one. With blocks of 32768 bytes,
            // position 98304 gives (98304 + 32767) / 32768 = 3, and 98305 gives 4.
            context.block = (position + blockSize - 1) / blockSize;
        }
    } else {
        context.request = EngineRequest(engine.GetState());
    }
    return context;
}

// Joins the known parts with commas in a fixed order: port error, USB result, system error,
// request, block, bytes. A text containing "OnError " is searched only within its parentheses; any
// other is matched whole.
std::string DescribeErrorCodes(const std::string& text, const ErrorContext& context)
{
    std::string codes;
    const auto add = [&codes](const std::string& item) { codes += (codes.empty() ? "" : ", ") + item; };
    std::int32_t usbCode = 0;
    std::uint32_t systemError = 0;
    bool usb = false;
    const std::size_t onError = text.find("OnError ");
    if (onError != std::string::npos) {
        // "...::OnError %d (%s)": the port's code, and its text.
        const char* number = text.c_str() + onError + 8;
        char* end = nullptr;
        const long portCode = std::strtol(number, &end, 10);
        // strtol leaves `end` at the start when no number follows. No port error is named then,
        // though the context may still add its parts.
        if (end != number) {
            add("port error " + std::to_string(portCode));
            const std::size_t open = text.find(" (", onError);
            // Takes what lies between " (" and the final ")". In "OnError 7 (abc)", with 15
            // characters and `open` at 9, this is substr(11, 3), "abc". Parentheses inside the
            // text survive, as only the last character is dropped.
            const std::string inner =
                open == std::string::npos || text.back() != ')' ? "" : text.substr(open + 2, text.size() - open - 3);
            // The number and the text must agree: the USB result found by wording counts only if
            // the port code maps to the same one. Otherwise the entry keeps the port error alone,
            // without a USB result or system error.
            if (portCode > Vexa::Port::kPortUnknownMessage && FindUSBResult(inner, usbCode, systemError) &&
                usbCode == Olun::USB::MapToUSBCode(static_cast<std::int32_t>(portCode)))
                usb = true;
        }
    } else {
        usb = FindUSBResult(text, usbCode, systemError);
    }
    if (usb) {
        add("USB result " + std::to_string(usbCode));
        add("system error " + std::to_string(systemError));
    }
    if (!context.request.empty())
        add("request " + context.request);
    if (context.transferring) {
        add("block " + std::to_string(context.block));
        add(std::to_string(context.bytesSent) + " bytes sent");
    }
    return codes;
}

std::string ShownPhaseName(UpdatePhase phase)
{
    // TRANSLATORS: the phases of an update (PhaseName), in the readable
    // output of velmo-update-cli: "[erase]", "erase 40%", the summary's times.
    static const char* const names[] = {NC_("phase", "prepare"), NC_("phase", "reboot"),   NC_("phase", "erase"),
                                        NC_("phase", "transfer"), NC_("phase", "restart"), NC_("phase", "verify")};
    const char* name = PhaseName(phase);
    for (const char* known : names) {
        if (std::strcmp(name, known) == 0)
            return I18n::TrIn("phase", known).utf8_string();
    }
    return name;
}

std::string ShownVersion(const std::string& versionText)
{
    if (versionText == kUnknownVersion)
        return I18n::TrIn("version", kUnknownVersion).utf8_string();
    return I18n::Localize(wxString::FromUTF8(versionText)).utf8_string();
}

std::string SummaryLines(const UpdateSummary& summary)
{
    // One format a line, each filled with its parts: the texts among them in
    // the user's language, the product and the file
    // with their control characters written out.
    std::string phases;
    for (const auto& step : summary.steps)
        phases += (phases.empty() ? "" : ", ") + ShownPhaseName(step.phase) + " " + SecondsText(step.seconds);
    const std::string time = SecondsText(summary.seconds);
    // TRANSLATORS: the OS image the program carries, where a summary names the
    // file an image came from.
    const std::string source =
        summary.imageStored ? I18n::TrIn("image source", "stored").utf8_string() : EscapeControls(summary.imageSource);
    const std::string result = I18n::TrIn("result", summary.result.c_str()).utf8_string();
    return I18n::LocalizeFormat(N_("Summary: %s"), {result}) + "\n" +
           I18n::LocalizeFormat(N_("  instrument  %s"), {EscapeControls(summary.product)}) + "\n" +
           I18n::LocalizeFormat(N_("  old OS      %s"),
                                {ShownVersion(VersionOrUnknown(summary.oldVersion, summary.oldBuild))}) +
           "\n" +
           I18n::LocalizeFormat(N_("  new OS      %s"),
                                {ShownVersion(VersionOrUnknown(summary.newVersion, summary.newBuild))}) +
           "\n" +
           I18n::LocalizeFormat(N_("  image       %s, %s, %u bytes"),
                                {source, ShownVersion(summary.imageVersionText), std::to_string(summary.imageBytes)}) +
           "\n" + I18n::LocalizeFormat(N_("  SHA-256     %s"), {summary.sha256}) + "\n" +
           (phases.empty() ? I18n::LocalizeFormat(N_("  time        %s"), {time})
                           : I18n::LocalizeFormat(N_("  time        %s (%s)"), {time, phases}));
}

std::string SummaryLogText(const UpdateSummary& summary)
{
    return summary.result + ": " + EscapeControls(summary.product) + ", old OS " +
           VersionOrUnknown(summary.oldVersion, summary.oldBuild) + ", new OS " +
           VersionOrUnknown(summary.newVersion, summary.newBuild) + ", image " + EscapeControls(summary.imageSource) +
           " " + EscapeControls(summary.imageVersionText) + ", " + std::to_string(summary.imageBytes) + " bytes in " +
           SecondsText(summary.seconds) + " (" + PhasesText(summary.steps) + "), SHA-256 " + summary.sha256;
}

std::string DescribeImage(const std::string& source, const std::uint8_t* data, std::uint32_t size)
{
    return DescribeImageHashed(source, size, Sha256Hex(data, size));
}

std::string DescribeImageHashed(const std::string& source, std::uint32_t size, const std::string& sha256)
{
    return EscapeControls(source) + ", " + std::to_string(size) + " bytes, SHA-256 " + sha256;
}

std::string DescribeInstrument(const Olun::Port::USBDeviceInfo& info, const CUpdateEngine& engine)
{
    char identity[64];
    std::snprintf(identity, sizeof identity, "vendor 0x%04x, product type %d", unsigned{info.vendorId},
                  int{info.productType});
    const std::string serial = info.extraName.utf8_string();
    // The instrument's texts on one line, whatever they hold.
    return EscapeControls(info.productName.utf8_string()) + " (" + EscapeControls(info.manufacturer.utf8_string()) +
           "), " + identity + ", interface " + EscapeControls(info.interfaceName.utf8_string()) + ", runs its " + ImageKindName(info.imageKind) +
           " image " + Versions(info.versionNumber, info.buildNumber) + "; OS " +
           Versions(engine.GetOSVersion(), engine.GetOSBuild()) + ", boot " +
           Versions(engine.GetBootVersion(), engine.GetBootBuild()) + ", USB " +
           (info.busPath.empty() ? std::string("path unknown") : "path " + info.busPath) + ", " +
           (info.speed.empty() ? std::string("unknown") : info.speed) + " speed" +
           // What tells the instrument apart from others of its kind; the USB
           // layer's stand-in names a serial it could not read.
           (serial.empty() || serial == "(unknown)" ? std::string() : ", serial " + EscapeControls(serial));
}

// The tracker calls this listener for phase changes, with None standing for no update on either
// side. None to a phase is an update's start, a phase to None its end, and one phase to another
// writes both an "ended" and a "began" entry.
CLogProgress::CLogProgress(IProgress& shown, CRunLog& log) : shown(shown), log(log)
{
    phases.SetListener([this](UpdatePhase left, UpdatePhase entered, double seconds) {
        // Done before the entries are written, so that the start time and the old version are
        // taken first.
        if (left == UpdatePhase::None && entered != UpdatePhase::None)
            OnUpdateBegun();
        char text[96];
        if (left != UpdatePhase::None) {
            std::snprintf(text, sizeof text, "%s ended after %.3f s", PhaseName(left), seconds);
            // Plain `log` would name the constructor's parameter, which the lambda does not
            // capture; `this->` reaches the member.
            this->log.Write("phase", text);
        }
        if (entered != UpdatePhase::None)
            this->log.Write("phase", std::string(PhaseName(entered)) + " began");
        if (phaseListener)
            phaseListener(left, entered, seconds);
        // Comes last, so that "result" and "summary" stand below the final phase's entry and the
        // outside listener has heard of the end before they are written.
        if (entered == UpdatePhase::None && left != UpdatePhase::None)
            OnUpdateEnded();
    });
}

// OnUpdateBegun does not clear these four fields, so this may be called before the first phase
// begins. They stay in force for later updates until replaced.
void CLogProgress::SetImage(const std::string& source, const std::string& versionText, std::uint32_t bytes,
                            const std::string& sha256)
{
    pending.imageSource = source;
    pending.imageVersionText = versionText;
    pending.imageBytes = bytes;
    pending.sha256 = sha256;
}

// Drops what an earlier update left in `pending`. With no engine, port or device to ask, the
// product stays empty and the versions unknown.
void CLogProgress::OnUpdateBegun()
{
    updateUnderWay = true;
    updateBegan = log.Elapsed();
    pending.result.clear();
    pending.product.clear();
    pending.oldVersion = pending.oldBuild = pending.newVersion = pending.newBuild = UpdateSummary::kUnknown;
    if (port && port->GetDeviceInfo())
        pending.product = port->GetDeviceInfo()->productName.utf8_string();
    if (engine) {
        // The old version has to be read now, since the summary is only put together once the
        // update is over.
        pending.oldVersion = engine->GetOSVersion();
        pending.oldBuild = engine->GetOSBuild();
    }
}

// The engine ends an update idle when the instrument reports the image's
// version, and stopped after any failure; a failure while verifying is told
// apart, as the command-line program's exit status does.
void CLogProgress::OnUpdateEnded()
{
    if (!updateUnderWay)
        return;
    // Cleared before the test for the owner, so that an update summed up elsewhere is closed here
    // as well.
    updateUnderWay = false;
    if (ownerSumsUp || !engine)
        return;
    const std::vector<CPhaseTracker::Step> steps = phases.Steps();
    const UpdatePhase last = steps.empty() ? UpdatePhase::None : steps.back().phase;
    const bool success = engine->GetState() == CUpdateEngine::Idle;
    UpdateSummary summary = pending;
    // The engine's state decides on success; the last phase only tells the failures apart. Stopped
    // in Verify gives "verification-failed"; stopped in another phase, or with no steps recorded,
    // gives "update-failed".
    summary.result = success ? "success" : last == UpdatePhase::Verify ? "verification-failed" : "update-failed";
    // A failure before verification has no new version to report, so both numbers stay kUnknown
    // and print as "unknown". After a failed verification, the version the port's device
    // information holds is logged.
    if ((success || last == UpdatePhase::Verify) && port && port->GetDeviceInfo()) {
        summary.newVersion = port->GetDeviceInfo()->versionNumber;
        summary.newBuild = port->GetDeviceInfo()->buildNumber;
    }
    summary.seconds = log.Elapsed() - updateBegan;
    summary.steps = steps;
    log.Write("result", summary.result);
    log.Write("summary", SummaryLogText(summary));
}

// Both pointers are borrowed and must stay valid until another call replaces them. Null is allowed
// and stops the sampling. The reset keeps phases of a formerly watched engine out of the new one's
// record.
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
    // Sampled before the test below, so the tracker sees the inputs of the final state before it
    // is told to finish.
    phases.Sample(inputs);
    // An update that has ended leaves the engine idle or stopped.
    if (inputs.engineState == CUpdateEngine::Idle || inputs.engineState == CUpdateEngine::Error)
        phases.Finish();
}

// Several texts shown by one handler share a single deferred sample, because `samplePending` turns
// away further requests until it has run.
void CLogProgress::SampleWhenIdle()
{
    if (samplePending || !engine || !port)
        return;
    samplePending = true;
    deferred.CallAfter([this] {
        // Cleared before sampling, so that a text shown from within the phase listener can queue
        // the next sample. SamplePhase tests engine and port again, as they may have been replaced
        // meanwhile.
        samplePending = false;
        SamplePhase();
    });
}

void CLogProgress::LogText(const char* channel, const wxString& text)
{
    const std::string utf8 = text.utf8_string();
    // Error texts start with "ERROR: "; the engine's other failures name a
    // code ("OnError %d (%s)") or a broken state.
    const bool error = text.StartsWith("ERROR: ") || text.Contains("OnError ") || text.Contains("seems broken");
    std::string codes;
    std::int32_t usbCode = 0;
    std::uint32_t systemError = 0;
    // The USB layer's texts are errors too, whatever their wording.
    const bool usbError = !error && FindUSBResult(utf8, usbCode, systemError) && usbCode != Olun::USB::kUSBSuccess;
    if (error || usbError) {
        const ErrorContext context = engine ? ReadErrorContext(*engine) : ErrorContext();
        codes = DescribeErrorCodes(utf8, context);
    }
    // Shown texts are one line each; a line break in one comes from the
    // instrument's name and is written out.
    log.Write(error || usbError ? "error" : "text",
              std::string(channel) + ": " + EscapeControls(utf8) + (codes.empty() ? "" : " [" + codes + "]"));
}

void CLogProgress::SetProgress(int percent)
{
    SamplePhase();
    // Every tenth of the way, not every step: the log stays short.
    const int tenth = percent / 10;
    // The first value in a new tenth is logged as it is: after 8, a jump to 37 writes "37%", and
    // 38 writes nothing. Starting from -1 lets 0% through, and a fall back to 0 for a next update
    // is logged too.
    if (tenth != lastLoggedTenth) {
        lastLoggedTenth = tenth;
        log.Write("progress", std::to_string(percent) + "%");
    }
    shown.SetProgress(percent);
}

// Sampling first puts a phase change above the text that came with it, and logging before showing
// has the entry written before the sink runs. The deferred sample catches a state the engine
// enters after this call returns.
void CLogProgress::ShowMessage(const wxString& text)
{
    SamplePhase();
    LogText("message", text);
    shown.ShowMessage(text);
    SampleWhenIdle();
}

void CLogProgress::LogNote(const wxString& text)
{
    SamplePhase();
    log.Write("note", text.utf8_string());
    shown.LogNote(text);
}

// Keeps the same order of steps as ShowMessage, for the same reasons.
void CLogProgress::ShowStatus(const wxString& text)
{
    SamplePhase();
    LogText("status", text);
    shown.ShowStatus(text);
    SampleWhenIdle();
}

void CLogProgress::ShowVersion(const wxString& text)
{
    LogText("version line", text);
    shown.ShowVersion(text);
}

// Logs the button for both values, but the instrument only on enabling, with a device present and
// the engine not busy.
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
