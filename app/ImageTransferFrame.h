#pragma once
// The tool's one window: a modeless dialog built from the stored layout. It
// owns the USB objects and the update engine, shows what the engine reports
// (IProgress) and turns its button into the start of an update.

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include <wx/dialog.h>

#include "log/UpdatePhase.h"
#include "resources/Resources.h"
#include "transfer/Progress.h"
#include "update/UpdateEngine.h"

namespace RunLog {
class CLogProgress;
class CRunLog;
} // namespace RunLog

namespace AppPlatform {
class CEndSignalWatch;
} // namespace AppPlatform

class wxButton;
class wxStaticText;
class CProgressGauge;

namespace Olun {
namespace USB {
class CEvent;
class CFactory;
class IPlatform;
} // namespace USB
namespace Port {
class CPortUSB;
class CPortUSBEventEx;
} // namespace Port
} // namespace Olun

class CImageTransferFrame : public wxDialog, public IProgress, public IUpdateDone {
public:
    // The tool's build number, shown as "b124" in the top left corner.
    static constexpr int kBuildNumber = 124;

    // The build label's text colour: the panel's colour with 0x50 less red and
    // 0x10 less green and blue, each modulo 256, fully opaque.
    static wxColour BuildLabelColour(const wxColour& panel);
    // The colour of the version and status lines: white, which stands out
    // from the panel's red (#b31515) at 6.9:1 whatever the desktop's theme
    // would give a label.
    static const wxColour& TextColour();

    // Builds the window, creates the USB objects on `platform` (the backend
    // that the program chose: libusb for the tool, the emulator for tests)
    // and checks the stored OS image. With a `log`, everything the engine
    // reports is also recorded there, and the status line's tooltip says
    // where the log is.
    CImageTransferFrame(const wxString& title, const wxPoint& pos, const wxSize& size,
                        std::shared_ptr<Olun::USB::IPlatform> platform, RunLog::CRunLog* log = nullptr);
    // The same with a platform that may still be in the making on another
    // thread (see CImageTransferApp::OnInit): the window lays itself out in
    // the meantime and waits for it only where it creates the USB objects.
    using PlatformFuture = std::future<std::shared_ptr<Olun::USB::IPlatform>>;
    CImageTransferFrame(const wxString& title, const wxPoint& pos, const wxSize& size, PlatformFuture platform,
                        RunLog::CRunLog* log = nullptr);
    ~CImageTransferFrame() override;

    // IProgress.
    void SetProgress(int percent) override;
    void ShowMessage(const wxString& text) override;
    void ShowStatus(const wxString& text) override;
    void ShowVersion(const wxString& text) override;
    void EnableUpdate(bool enable) override;

    // A verified update: the button becomes "Done", and pressing it ends the
    // tool.
    void OnUpdateDone() override;

    // Whether the system may sleep; kept from sleeping during an update.
    void SetSleepAllowed(bool allowed);

    // The signal that ended a window of this process (SIGTERM, ...), 0 when
    // none has; the program then ends with the status velmo-update-cli has
    // for a run ended by a signal.
    static int EndingSignal();
    static constexpr int kInterruptedStatus = 130;

    // For tests and diagnostics.
    CUpdateEngine* GetEngine() const { return engine; }
    Olun::Port::CPortUSB* GetPort() const { return port; }
    wxStaticText* GetStatusLine() const { return statusText; }
    wxStaticText* GetVersionLine() const { return osText; }
    wxStaticText* GetBuildLabel() const { return buildLabel; }
    double GetTextScale() const { return textScale; }
    CProgressGauge* GetGauge() const { return gauge; }
    wxButton* GetUpdateButton() const { return button; }
    bool IsDone() const { return done; }
    // What to do about the failure the status line shows (English, one
    // line); empty while it shows none that needs advice.
    const std::string& GetAdvice() const { return advice; }
    const std::uint8_t* GetImageData() const { return imageData; }
    std::uint32_t GetImageSize() const { return imageSize; }

private:
    void RegisterLayoutResources();
    void UnregisterLayoutResources();
    void CreateBuildLabel(wxWindow* panel);
    void PrepareStatusLine();
    void FitStatusLine();
    void CreateUSBObjects(std::shared_ptr<Olun::USB::IPlatform> platform, RunLog::CRunLog* log);
    // Where the engine's reports go: the window itself, or the log in front
    // of it.
    IProgress& Progress();
    void BeginImageLoad(bool describe);
    bool LoadImage();
    void CheckImage();

    void OnUpdateButton(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    // Escape, Ctrl+W and Ctrl+Q ask to close the window, as its close box does.
    void OnCharHook(wxKeyEvent& event);
    // Records in the run log that the user ended the tool during an update,
    // and how far the update had come.
    void LogQuitWhileBusy();
    // The update under way ended from outside, in `phase`: where it had got
    // to (" during the update, in its transfer phase at 53%, ..."), and the
    // advice entry for it.
    std::string DescribeUpdateLeft(RunLog::UpdatePhase phase) const;
    void LogAdviceAfterEnd(RunLog::UpdatePhase phase);
    // A signal asks the tool to end: the log records it, what was under way
    // and the result, and the window closes. While a message box waits for
    // its answer, that comes first.
    void OnEndSignal(int signal);
    void LogEndSignal(int signal);
    // Follows the update that the button started: its phase after each
    // report of the engine's and, once the engine's handler has run to its
    // end, whether the update has ended without success or a reboot wait has
    // run out, which need advice.
    void FollowUpdate();
    void CheckUpdate();
    // Gives `text` as what to do about the failure now on the status line:
    // in the log, on the status line's tooltip and as its accessible
    // description, until the line shows another text.
    void Advise(const std::string& text);
    void DropAdvice();
    // `text` broken at spaces into lines no wider than kToolTipWidth
    // (independent pixels) in the status line's font: a file path stays whole.
    static constexpr int kToolTipWidth = 400;
    wxString ToolTipLines(const wxString& text) const;
    // The instrument's name as the update found it, and the image's version.
    std::string UpdatedName() const;
    std::string ImageVersionText() const;
    void OnFactoryError(Olun::USB::CEvent& event);
    void OnDriverMissing(Olun::USB::CEvent& event);
    // Whether a factory error is the USB layer's one notice that the system
    // announces no device changes (it then looks for instruments by itself).
    bool IsUnwatchedDevicesNotice(const Olun::USB::CEvent& event);
    void OnAccessDenied(Olun::Port::CPortUSBEventEx& event);

    Olun::USB::CFactory* factory = nullptr;
    Olun::Port::CPortUSB* port = nullptr;
    wxStaticText* statusText = nullptr;
    wxStaticText* osText = nullptr;
    wxStaticText* buildLabel = nullptr;
    CProgressGauge* gauge = nullptr;
    wxButton* button = nullptr;
    bool done = false;
    CUpdateEngine* engine = nullptr;
    std::unique_ptr<RunLog::CLogProgress> logSink;
    std::uint32_t imageSize = 0;
    const std::uint8_t* imageData = nullptr;
    // The stored image as BeginImageLoad found it, and its SHA-256 for the
    // run log, first while it is still being worked out.
    Resources::ImageLoad imageLoad = Resources::ImageLoad::NotFound;
    Resources::ByteRange storedImage;
    std::future<std::string> imageHashing;
    std::string imageSha256;
    // How much larger than at 96 DPI the desktop draws texts, by which the
    // layout's fixed sizes and the logo grow (AppPlatform::TextScale).
    double textScale = 1.0;
    // Width at which the status line wraps its text, and the height of one
    // line: the status line's size in the layout.
    int statusWidth = 0;
    int statusLineHeight = 0;
    // The text of the USB layer's notice that device changes go unannounced,
    // empty when the platform announces them; and whether it has come.
    wxString unwatchedDevicesText;
    bool unwatchedDevicesNoticed = false;
    // The update that the button started, while it runs: its phase and the
    // instrument's name when it began.
    bool updateRunning = false;
    RunLog::UpdatePhase updatePhase = RunLog::UpdatePhase::None;
    std::string updateProduct;
    // The bus path this process claims while its update runs (usb/UpdateClaim.h).
    std::string claimedBusPath;
    bool updateCheckPending = false;
    // The text last shown on the status line, as it was given; the advice
    // that goes with it and the text it was given for; the tooltip that says
    // where the log is.
    wxString shownText;
    std::string advice;
    wxString adviceFor;
    wxString logToolTip;
    // The signals that end the tool, watched while the window exists; one
    // that came while a message box was up.
    std::unique_ptr<AppPlatform::CEndSignalWatch> endSignals;
    bool inMessageBox = false;
    bool endedBySignal = false;
    int pendingSignal = 0;

    wxDECLARE_EVENT_TABLE();
};
