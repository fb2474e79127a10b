#include "app/ImageTransferFrame.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <wx/button.h>
#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/image.h>
#include <wx/imagjpeg.h>
#include <wx/imagpng.h>
#include <wx/imagxpm.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textwrapper.h>
#include <wx/xrc/xh_bttn.h>
#include <wx/xrc/xh_panel.h>
#include <wx/xrc/xh_sizer.h>
#include <wx/xrc/xh_stbmp.h>
#include <wx/xrc/xh_sttxt.h>
#include <wx/xrc/xmlres.h>

#include "app/LogoBitmap.h"
#include "app/ProgressGauge.h"
#include "app/XRCPanel.h"
#include "app/platform/WindowPlatform.h"
#include "i18n/Translate.h"
#include "log/Advice.h"
#include "log/LogProgress.h"
#include "log/Sha256.h"
#include "port/usb/PortUSB.h"
#include "resources/Resources.h"
#include "transfer/ITProtocol.h"
#include "update/Image.h"
#include "usb/Events.h"
#include "usb/Factory.h"
#include "usb/USBMan.h"
#include "usb/USBResult.h"
#include "usb/UpdateClaim.h"
#include "usb/platform/Platform.h"

namespace {

// The engine's text for a reply, or a return from a reboot, that did not come.
const char* const kTimeoutText = "ERROR: Timeout: No reply from synth";

// The memory file-system directory that serves the layout and the logo.
const char* const kResourceDir = "XRC_resource/";
const char* const kProbeFile = "XRC_resource/dummy_file";

// The port takes the instrument's main interface: product type 35, interface
// kind 0.
Olun::Port::DeviceSelector InstrumentSelector()
{
    Olun::Port::DeviceSelector selector;
    selector.productTypes = {35};
    selector.interfaceKind = 0;
    return selector;
}

wxString ResourcePath(const char* file)
{
    return wxString(kResourceDir) + file;
}

CImageTransferFrame::PlatformFuture ReadyPlatform(std::shared_ptr<Olun::USB::IPlatform> platform)
{
    std::promise<std::shared_ptr<Olun::USB::IPlatform>> ready;
    ready.set_value(std::move(platform));
    return ready.get_future();
}

// The layout loader's handlers and the image formats, once per process. The
// loader gets the handlers of the classes that the layout uses, no more: all
// of its some sixty handlers, with their tables of styles, take about 0.4 ms
// to create, on the way to the window's first appearance. A class added to
// the layout needs its handler here.
void InitLayoutLoader()
{
    static bool initialised = false;
    if (initialised)
        return;
    initialised = true;
    wxXmlResource* loader = wxXmlResource::Get();
    loader->AddHandler(new wxPanelXmlHandler);
    loader->AddHandler(new wxSizerXmlHandler);
    loader->AddHandler(new wxStaticBitmapXmlHandler);
    loader->AddHandler(new wxStaticTextXmlHandler);
    loader->AddHandler(new wxButtonXmlHandler);
    // The layout's gauge is drawn by the window itself (see CProgressGauge).
    loader->InsertHandler(new CProgressGaugeXmlHandler);
    wxImage::AddHandler(new wxXPMHandler);
    wxImage::AddHandler(new wxJPEGHandler);
    wxImage::AddHandler(new wxPNGHandler);
}

// The fewest image bytes after which the transfer client's gauge reads
// `percent`: what the gauge tells of the bytes sent.
std::uint32_t BytesSentAtLeast(int percent, std::uint32_t imageSize)
{
    std::uint32_t low = 0, high = imageSize;
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        if (CITProtocol::DataPercent(middle, imageSize) < percent)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

// A text wrapped into lines no wider than a width in a window's font, as the
// window's static texts wrap their labels.
class CLineBreaker : public wxTextWrapper {
public:
    wxString Break(wxWindow* window, const wxString& text, int width)
    {
        lines.clear();
        Wrap(window, text, width);
        return lines;
    }

protected:
    void OnOutputLine(const wxString& line) override { lines += line; }
    void OnNewLine() override { lines += '\n'; }

private:
    wxString lines;
};

// Grows the layout's fixed sizes (borders, spacers and the sizes it gives
// its controls) by `scale`, as the desktop draws the texts larger by it.
int ScaledLength(int length, double scale)
{
    return length > 0 ? static_cast<int>(std::lround(length * scale)) : length;
}

wxSize ScaledSize(const wxSize& size, double scale)
{
    return wxSize(ScaledLength(size.x, scale), ScaledLength(size.y, scale));
}

void ScaleLayout(wxSizer& sizer, double scale)
{
    for (wxSizerItem* item : sizer.GetChildren()) {
        item->SetBorder(ScaledLength(item->GetBorder(), scale));
        if (item->IsSpacer())
            item->AssignSpacer(ScaledSize(item->GetSpacer(), scale));
        else if (wxSizer* inner = item->GetSizer())
            ScaleLayout(*inner, scale);
        else if (wxWindow* window = item->GetWindow())
            window->SetMinSize(ScaledSize(window->GetMinSize(), scale));
    }
}

} // namespace

// Static event-table entries for the USB layer's events that the window
// handles: any identifier, handlers taking the events' own classes.
using FactoryEventFunction = void (wxEvtHandler::*)(Olun::USB::CEvent&);
using PortEventExFunction = void (wxEvtHandler::*)(Olun::Port::CPortUSBEventEx&);
#define EVT_USB_DEVICE_ERROR(func) \
    wx__DECLARE_EVT0(Olun::USB::EVT_DEVICE_ERROR, wxEVENT_HANDLER_CAST(FactoryEventFunction, func))
#define EVT_USB_DRIVER_MISSING(func) \
    wx__DECLARE_EVT0(Olun::USB::EVT_DRIVER_MISSING, wxEVENT_HANDLER_CAST(FactoryEventFunction, func))
#define EVT_USB_DRIVER_MISSING_GONE(func) \
    wx__DECLARE_EVT0(Olun::USB::EVT_DRIVER_MISSING_GONE, wxEVENT_HANDLER_CAST(FactoryEventFunction, func))
#define EVT_USB_PORT_ACCESS_DENIED(func) \
    wx__DECLARE_EVT0(Olun::Port::EVT_PORT_ACCESS_DENIED, wxEVENT_HANDLER_CAST(PortEventExFunction, func))

// clang-format off
wxBEGIN_EVENT_TABLE(CImageTransferFrame, wxDialog)
    EVT_BUTTON(XRCID("ID_UPDATE_BUTTON"), CImageTransferFrame::OnUpdateButton)
    EVT_CLOSE(CImageTransferFrame::OnClose)
    EVT_CHAR_HOOK(CImageTransferFrame::OnCharHook)
    EVT_USB_DEVICE_ERROR(CImageTransferFrame::OnFactoryError)
    EVT_USB_DRIVER_MISSING(CImageTransferFrame::OnDriverMissing)
    EVT_USB_DRIVER_MISSING_GONE(CImageTransferFrame::OnDriverMissing)
    EVT_USB_PORT_ACCESS_DENIED(CImageTransferFrame::OnAccessDenied)
wxEND_EVENT_TABLE()
// clang-format on

CImageTransferFrame::CImageTransferFrame(const wxString& title, const wxPoint& pos, const wxSize& size,
                                         std::shared_ptr<Olun::USB::IPlatform> platform, RunLog::CRunLog* log)
    : CImageTransferFrame(title, pos, size, ReadyPlatform(std::move(platform)), log)
{
}

CImageTransferFrame::CImageTransferFrame(const wxString& title, const wxPoint& pos, const wxSize& size,
                                         PlatformFuture platform, RunLog::CRunLog* log)
    : wxDialog(nullptr, wxID_ANY, title, pos, size, wxDEFAULT_DIALOG_STYLE, wxASCII_STR(wxDialogNameStr))
{
    AppPlatform::ApplyDesktopId(*this);
    BeginImageLoad(log != nullptr);
    InitLayoutLoader();
    RegisterLayoutResources();

    done = false;
    // The layout names the panel's class; make sure the class is linked in.
    GetXRCPanelClassInfo();
    wxPanel* panel = wxXmlResource::Get()->LoadPanel(this, "ID_PANEL");
    if (panel) {
        osText = XRCCTRL(*panel, "ID_OS_STATIC_TEXT", wxStaticText);
        statusText = XRCCTRL(*panel, "ID_STATIC_TEXT", wxStaticText);
        button = XRCCTRL(*panel, "ID_UPDATE_BUTTON", wxButton);
        gauge = XRCCTRL(*panel, "ID_PROGRESS_BAR", CProgressGauge);
        if (button) {
            button->SetLabel(I18n::Tr("Update"));
            button->Disable();
        }
        if (osText)
            osText->SetLabel(I18n::Tr("Unknown OS and build"));
        // The theme's text colour is made for the theme's own backgrounds,
        // not for the panel's red: on GTK's default theme it stands out from
        // it at only 1.8:1.
        for (wxStaticText* line : {osText, statusText})
            if (line)
                line->SetForegroundColour(TextColour());
        // Texts drawn larger than the layout's 96 DPI (with a window that is
        // not scaled as a whole) take the layout's fixed sizes and the logo
        // with them, so that the window keeps its proportions.
        textScale = AppPlatform::TextScale();
        if (std::abs(textScale - 1.0) < 0.01)
            textScale = 1.0;
        if (textScale != 1.0 && panel->GetSizer())
            ScaleLayout(*panel->GetSizer(), textScale);
        // The logo drawn for the window's scale rather than the layout's one
        // 1x bitmap stretched.
        if (auto* logo = wxDynamicCast(panel->FindWindow("ID_LOGO"), wxStaticBitmap)) {
            const wxBitmapBundle bundle = AppLogo::MakeBundle(textScale);
            if (bundle.IsOk())
                logo->SetBitmap(bundle);
        }
        // What screen readers announce for the controls that show no text of
        // their own, or only a bare value.
        if (wxWindow* logo = panel->FindWindow("ID_LOGO"))
            AppPlatform::SetAccessibleName(*logo, CUpdateEngine::kInstrumentName);
        if (osText)
            AppPlatform::SetAccessibleName(*osText, I18n::Tr("OS version in this tool"),
                                           I18n::Tr("The version of the OS that Update installs"));
        CreateBuildLabel(panel);
        PrepareStatusLine();
        // The status line never has the focus; screen readers read out each
        // new text on it, errors included.
        if (statusText)
            AppPlatform::MarkLiveRegion(*statusText);

        auto* sizer = new wxBoxSizer(wxHORIZONTAL);
        sizer->Add(panel, 1, 0, 0);
        AppPlatform::SetAppIcon(*this);
        AppPlatform::ForwardUnfocusedKeys(*this);
        SetSizer(sizer);
        sizer->SetSizeHints(this);
    }

    CreateUSBObjects(platform.get(), log);
    if (LoadImage())
        CheckImage();
    // Handled as the window's own event: its closing then runs as after any
    // other event (the toolkit deletes a closed window when it next idles).
    endSignals = AppPlatform::WatchEndSignals([this](int signal) { CallAfter([this, signal] { OnEndSignal(signal); }); });
}

CImageTransferFrame::~CImageTransferFrame()
{
    endSignals.reset();
    delete engine;
    engine = nullptr;
    delete port;
    port = nullptr;
    delete factory;
    factory = nullptr;
    delete gauge;
    gauge = nullptr;
    delete statusText;
    statusText = nullptr;
    // A lock that keeps the system awake never outlives the window.
    SetSleepAllowed(true);
    UnregisterLayoutResources();
}

void CImageTransferFrame::RegisterLayoutResources()
{
    // The memory file system must be installed; a probe file tells whether it
    // already is.
    wxMemoryFSHandler::AddFile(kProbeFile, wxString("dummy one"));
    wxFileSystem fileSystem;
    wxFSFile* probe = fileSystem.OpenFile(wxString("memory:") + kProbeFile);
    wxMemoryFSHandler::RemoveFile(kProbeFile);
    if (probe)
        delete probe;
    else
        wxFileSystem::AddHandler(new wxMemoryFSHandler);

    const Resources::ByteRange logo = Resources::GetLogo();
    wxMemoryFSHandler::AddFileWithMimeType(ResourcePath(Resources::kLogoFile), logo.data, logo.size, "image/png");
    const Resources::ByteRange layout = Resources::GetLayout();
    wxMemoryFSHandler::AddFileWithMimeType(ResourcePath(Resources::kLayoutFile), layout.data, layout.size,
                                           "text/xml");
    wxXmlResource::Get()->Load(wxString("memory:") + ResourcePath(Resources::kLayoutFile));
}

// Takes the layout and the logo out of the memory file system again, so that
// the next window (in tests) registers them anew.
void CImageTransferFrame::UnregisterLayoutResources()
{
    wxXmlResource::Get()->Unload(wxString("memory:") + ResourcePath(Resources::kLayoutFile));
    wxMemoryFSHandler::RemoveFile(ResourcePath(Resources::kLayoutFile));
    wxMemoryFSHandler::RemoveFile(ResourcePath(Resources::kLogoFile));
}

wxColour CImageTransferFrame::BuildLabelColour(const wxColour& panel)
{
    return wxColour(static_cast<unsigned char>(panel.Red() - 0x50), static_cast<unsigned char>(panel.Green() - 0x10),
                    static_cast<unsigned char>(panel.Blue() - 0x10), wxALPHA_OPAQUE);
}

const wxColour& CImageTransferFrame::TextColour()
{
    static const wxColour white(0xFF, 0xFF, 0xFF);
    return white;
}

void CImageTransferFrame::CreateBuildLabel(wxWindow* panel)
{
    buildLabel = wxDynamicCast(panel->FindWindow("ID_APP_BUILD_STATIC_TEXT"), wxStaticText);
    if (!buildLabel) {
        // In logical pixels, as the layout's sizes are (Windows counts the
        // window's pixels on the screen and scales the layout by its DPI).
        const int corner = FromDIP(ScaledLength(4, textScale));
        buildLabel =
            new wxStaticText(this, wxID_ANY, wxString(), wxPoint(corner, corner), wxDefaultSize, 0, "staticText");
        const wxColour panelColour = panel->GetBackgroundColour();
        buildLabel->SetBackgroundColour(panelColour);
        buildLabel->SetForegroundColour(BuildLabelColour(panelColour));
        // A sibling laid over the panel.
        AppPlatform::ShowAboveSibling(*buildLabel, *panel);
    }
    buildLabel->SetLabel(wxString::Format("b%d", kBuildNumber));
}

// The layout gives the status line a fixed width (265 pixels) and the height
// of one line, room for about 35 characters in GTK's default font, while the
// tool's texts run to about 80. The line keeps that size for a text that fits;
// a longer text is wrapped at that width and the line (and the window) grows
// by as many lines as it needs, and goes back to the layout's size for the
// next text that fits again, so nothing is ever cut off and the window never
// stays larger than its text needs.
void CImageTransferFrame::PrepareStatusLine()
{
    if (!statusText)
        return;
    statusWidth = statusText->GetMinSize().x > 0 ? statusText->GetMinSize().x : statusText->GetSize().x;
    const wxString placeholder = statusText->GetLabel();
    statusText->SetLabel("M");
    statusLineHeight = statusText->GetBestSize().y;
    // The layout's placeholder stands until the first text, which the window
    // shows before it first appears; that text fits the line.
    statusText->SetLabel(placeholder);
}

void CImageTransferFrame::FitStatusLine()
{
    const wxSize wanted(statusWidth, std::max(statusLineHeight, statusText->GetBestSize().y));
    const bool resized = wanted != statusText->GetMinSize();
    if (resized) {
        statusText->SetMinSize(wanted);
        // The window fits its layout again: larger for a longer text, back to
        // the layout's size after it.
        if (wxSizer* sizer = GetSizer())
            sizer->SetSizeHints(this);
    }
    // The label resizes itself to its text; the sizer puts it back in its slot.
    Layout();
    if (wxWindow* panel = statusText->GetParent()) {
        panel->Layout();
        // The controls that the new size moved are drawn anew where they now
        // are: Windows otherwise keeps what the label drew over the gauge's
        // new place while it grew, and does not draw the label's new lines.
        if (resized && IsShown())
            panel->Refresh();
    }
}

void CImageTransferFrame::CreateUSBObjects(std::shared_ptr<Olun::USB::IPlatform> platform, RunLog::CRunLog* log)
{
    AppPlatform::KeepToolTipLines();
    factory = new Olun::USB::CFactory(this, wxID_ANY, platform);
    // Without announcements of device changes the USB layer says so once, as
    // a device-list error, and looks for instruments by itself from then on.
    const Olun::USB::PlatformStatus watch = platform->WatchesDevices();
    if (!watch)
        unwatchedDevicesText = wxString::FromUTF8(
            Olun::USB::GetUSBErrorText({Olun::USB::kUSBDeviceListFailed, watch.systemError}));
    port = new Olun::Port::CPortUSB(factory, InstrumentSelector(), this, false);
    if (log) {
        logSink = std::make_unique<RunLog::CLogProgress>(*this, *log);
        if (statusText && log->IsOpen()) {
            logToolTip = ToolTipLines(wxString::Format(I18n::Tr("A record of what this tool does is kept in %s"),
                                                       wxString::FromUTF8(log->GetPath())));
            statusText->SetToolTip(logToolTip);
        }
    }
    engine = new CUpdateEngine(&Progress(), port, this);
    if (logSink)
        logSink->WatchEngine(engine, port);
}

IProgress& CImageTransferFrame::Progress()
{
    if (logSink)
        return *logSink;
    return *this;
}

// The run log names the stored image by its SHA-256, which takes about 3 ms
// for the whole image. So the hash is worked out on a thread of its own while
// the layout loads, and LoadImage collects it where it writes the log entry:
// the window is not kept waiting for it, and the log keeps its order.
void CImageTransferFrame::BeginImageLoad(bool describe)
{
    imageLoad = Resources::LoadOSImage(storedImage);
    if (describe && imageLoad == Resources::ImageLoad::Loaded) {
        const Resources::ByteRange stored = storedImage;
        imageHashing =
            std::async(std::launch::async, [stored] { return RunLog::Sha256Hex(stored.data, stored.size); });
    }
}

// The OS image is the program's resource "BIN" 101 on Windows, which is
// found, loaded and locked, each step with its own failure text; elsewhere it
// is compiled-in data, for which only finding it can fail.
bool CImageTransferFrame::LoadImage()
{
    switch (imageLoad) {
    case Resources::ImageLoad::Loaded:
        break;
    case Resources::ImageLoad::NotFound:
        Progress().ShowStatus(N_("ERROR: FindResource: Unable to find resource."));
        return false;
    case Resources::ImageLoad::NotLoaded:
        Progress().ShowStatus(N_("ERROR: LoadResource: Unable to load bin file resource."));
        return false;
    case Resources::ImageLoad::NotLocked:
        Progress().ShowStatus(N_("ERROR: LockResource: Unable to lock bin file resource."));
        return false;
    }
    imageData = storedImage.data;
    imageSize = storedImage.size;
    if (imageHashing.valid())
        imageSha256 = imageHashing.get();
    if (logSink && !imageSha256.empty())
        logSink->Log().Write("image", RunLog::DescribeImageHashed("stored", imageSize, imageSha256));
    return true;
}

void CImageTransferFrame::CheckImage()
{
    if (!engine->ValidateImage(imageData, imageSize))
        return;
    // The summary at the end of an update names the image it sent.
    if (logSink && !imageSha256.empty())
        logSink->SetImage("stored", FormatVersion(engine->GetImageVersion(), engine->GetImageBuild()), imageSize,
                          imageSha256);
    Progress().ShowStatus(wxString::Format(N_("Please connect your %s to the USB port."), CUpdateEngine::kInstrumentName));
    Centre(wxBOTH);
}

void CImageTransferFrame::SetProgress(int percent)
{
    if (gauge)
        gauge->SetValue(percent);
    FollowUpdate();
}

void CImageTransferFrame::ShowMessage(const wxString& text)
{
    ShowStatus(text);
}

void CImageTransferFrame::ShowStatus(const wxString& text)
{
    FollowUpdate();
    if (!statusText)
        return;
    // Advice goes with the failure it was given for.
    if (!advice.empty() && text != adviceFor)
        DropAdvice();
    shownText = text;
    // The text goes in wrapped already, so that it changes once: screen
    // readers are told of each change of a label's text.
    statusText->SetLabelText(CLineBreaker().Break(statusText, I18n::Localize(text), statusWidth));
    FitStatusLine();
    AppPlatform::AnnounceChange(*statusText);
}

void CImageTransferFrame::ShowVersion(const wxString& text)
{
    if (osText)
        osText->SetLabelText(I18n::Localize(text));
}

void CImageTransferFrame::EnableUpdate(bool enable)
{
    FollowUpdate();
    if (!button)
        return;
    if (done && !enable) {
        done = false;
        button->SetLabel(I18n::Tr("Send"));
    }
    button->Enable(enable);
    // The window's one control for the keyboard: Space presses it.
    if (enable)
        button->SetFocus();
}

void CImageTransferFrame::OnUpdateDone()
{
    updateRunning = false;
    SetSleepAllowed(true);
    if (button) {
        button->SetLabel(I18n::Tr("Done"));
        button->Enable();
        button->SetFocus();
    }
    done = true;
}

void CImageTransferFrame::SetSleepAllowed(bool allowed)
{
    const wxString who = GetTitle();
    const wxString why = I18n::Tr("Updating the instrument's OS");
    AppPlatform::SetSleepAllowed(allowed, who.utf8_str(), why.utf8_str());
}

void CImageTransferFrame::OnUpdateButton(wxCommandEvent&)
{
    if (done) {
        Destroy();
        return;
    }
    if (button)
        button->Disable();
    SetSleepAllowed(false);
    const Olun::Port::USBDeviceInfo* info = port->GetDeviceInfo();
    updateProduct = info ? info->productName.utf8_string() : std::string();
    updatePhase = RunLog::UpdatePhase::None;
    // Other processes of the tool (a list, another update) leave the
    // instrument alone while it reboots, until the update ends.
    if (info && info->sharedPlace && Olun::USB::ClaimForUpdate(info->busPath))
        claimedBusPath = info->busPath;
    updateRunning = engine->StartUpdate(imageData, imageSize);
    // The update's first phase begins here; nothing may be shown before the
    // instrument answers, so the log reads it now.
    if (logSink)
        logSink->SamplePhase();
    FollowUpdate();
}

void CImageTransferFrame::FollowUpdate()
{
    if (!updateRunning || !engine || !port)
        return;
    updatePhase = RunLog::NextPhase(updatePhase, RunLog::ReadPhaseInputs(*engine, *port));
    // The engine changes its state after it has shown why it stops.
    if (!updateCheckPending) {
        updateCheckPending = true;
        CallAfter(&CImageTransferFrame::CheckUpdate);
    }
}

void CImageTransferFrame::CheckUpdate()
{
    updateCheckPending = false;
    if (!updateRunning || !engine || !port)
        return;
    updatePhase = RunLog::NextPhase(updatePhase, RunLog::ReadPhaseInputs(*engine, *port));
    if (!engine->IsBusy()) {
        updateRunning = false;
        Olun::USB::ReleaseUpdateClaim(claimedBusPath);
        claimedBusPath.clear();
        // Stopped by a failure; a failed verification has shown what the
        // instrument runs now, as the command-line program leaves it, unless
        // the instrument came back in its update image: then the update is
        // to be run again.
        const Olun::Port::USBDeviceInfo* info = port->GetDeviceInfo();
        if (engine->GetState() == CUpdateEngine::Error && updatePhase != RunLog::UpdatePhase::Verify)
            Advise(RunLog::RecoveryAdvice(updatePhase, UpdatedName(), ImageVersionText()));
        else if (engine->GetState() == CUpdateEngine::Error && info && info->imageKind == 4)
            Advise(RunLog::StillInUpdateImageAdvice(UpdatedName(), ImageVersionText()));
        return;
    }
    // The engine goes on waiting for an instrument that has not come back
    // from a reboot in time, and says so.
    const RunLog::RebootWait wait = RunLog::RebootWaitOf(engine->GetState());
    if (wait != RunLog::RebootWait::None && shownText == kTimeoutText)
        Advise(RunLog::RebootAdvice(wait, UpdatedName(), ImageVersionText()));
}

std::string CImageTransferFrame::UpdatedName() const
{
    return updateProduct.empty() ? CUpdateEngine::kInstrumentName.utf8_string() : updateProduct;
}

std::string CImageTransferFrame::ImageVersionText() const
{
    return engine ? FormatVersion(engine->GetImageVersion(), engine->GetImageBuild()) : std::string();
}

void CImageTransferFrame::Advise(const std::string& text)
{
    if (!statusText || text.empty() || (text == advice && shownText == adviceFor))
        return;
    advice = text;
    adviceFor = shownText;
    if (logSink)
        logSink->Log().Write("advice", text);
    const wxString shown = I18n::Localize(wxString::FromUTF8(text));
    const wxString tip = ToolTipLines(shown);
    statusText->SetToolTip(logToolTip.empty() ? tip : tip + "\n\n" + logToolTip);
    AppPlatform::SetAccessibleDescription(*statusText, shown);
}

wxString CImageTransferFrame::ToolTipLines(const wxString& text) const
{
    // The width at which tooltips wrap by default, in the screen's pixels.
    return statusText ? CLineBreaker().Break(statusText, text, statusText->FromDIP(kToolTipWidth)) : text;
}

void CImageTransferFrame::DropAdvice()
{
    advice.clear();
    adviceFor.clear();
    if (logToolTip.empty())
        statusText->UnsetToolTip();
    else
        statusText->SetToolTip(logToolTip);
    AppPlatform::SetAccessibleDescription(*statusText, wxString());
}

void CImageTransferFrame::OnClose(wxCloseEvent& event)
{
    if (!engine->IsBusy()) {
        Destroy();
        return;
    }
    int answer;
    {
        // No is the answer of Enter and of Escape: quitting leaves the
        // instrument half-written, so only a deliberate Yes does it.
        wxMessageDialog question(this, I18n::Tr("Update is in progress. Are you sure you want to quit?"),
                                 "Arvik Update Tool", wxYES_NO | wxNO_DEFAULT);
        // The system's own buttons speak the system's language, which need
        // not be the one the window is shown in.
        if (I18n::Translating())
            question.SetYesNoLabels(I18n::Tr("&Yes"), I18n::Tr("&No"));
        inMessageBox = true;
        answer = question.ShowModal();
        inMessageBox = false;
    }
    if (pendingSignal != 0) {
        OnEndSignal(pendingSignal);
        return;
    }
    // The box closed without an answer (Escape) means No.
    if (answer == wxID_CANCEL)
        answer = wxID_NO;
    if (answer == wxID_YES || (answer == wxID_NO && !event.CanVeto())) {
        LogQuitWhileBusy();
        Destroy();
    } else if (answer == wxID_NO) {
        event.Veto();
    }
}

void CImageTransferFrame::LogQuitWhileBusy()
{
    if (!logSink)
        return;
    logSink->SamplePhase();
    const RunLog::UpdatePhase phase = logSink->Phases().Current();
    std::string text;
    if (!engine->IsBusy()) {
        text = "the window was closed after the work under way had ended";
    } else if (phase == RunLog::UpdatePhase::None) {
        text = "the window was closed while the instrument's versions were read; no update had begun";
    } else {
        text = "the window was closed" + DescribeUpdateLeft(phase);
    }
    logSink->Log().Write("quit", text);
    LogAdviceAfterEnd(phase);
}

std::string CImageTransferFrame::DescribeUpdateLeft(RunLog::UpdatePhase phase) const
{
    const int percent = gauge ? gauge->GetValue() : 0;
    std::string text = std::string(" during the update, in its ") + RunLog::PhaseName(phase) + " phase at " +
                       std::to_string(percent) + "%";
    if (phase == RunLog::UpdatePhase::Transfer)
        text += ", at least " + std::to_string(BytesSentAtLeast(percent, imageSize)) + " of " +
                std::to_string(imageSize) + " image bytes sent";
    return text + "; the instrument was not told and is left as it stood";
}

void CImageTransferFrame::LogAdviceAfterEnd(RunLog::UpdatePhase phase)
{
    if (!logSink || !engine->IsBusy() || phase == RunLog::UpdatePhase::None)
        return;
    const Olun::Port::USBDeviceInfo* info = port->GetDeviceInfo();
    const std::string name = !updateProduct.empty() ? updateProduct
                             : info                 ? info->productName.utf8_string()
                                                    : CUpdateEngine::kInstrumentName.utf8_string();
    logSink->Log().Write("advice", RunLog::RecoveryAdvice(phase, name, ImageVersionText()));
}

namespace {
int endingSignal = 0;
} // namespace

int CImageTransferFrame::EndingSignal()
{
    return endingSignal;
}

void CImageTransferFrame::OnEndSignal(int signal)
{
    // A message box runs an event loop of its own, inside a handler of this
    // window: the window cannot go before the box has.
    if (inMessageBox) {
        if (pendingSignal == 0)
            pendingSignal = signal;
        return;
    }
    // Once: the tool is ending.
    if (IsBeingDeleted() || endedBySignal)
        return;
    endedBySignal = true;
    endingSignal = signal;
    pendingSignal = 0;
    LogEndSignal(signal);
    Destroy();
}

void CImageTransferFrame::LogEndSignal(int signal)
{
    if (!logSink)
        return;
    const std::string name = AppPlatform::EndSignalName(signal);
    logSink->SamplePhase();
    const RunLog::UpdatePhase phase = logSink->Phases().Current();
    std::string text = name + " ended the tool";
    if (!engine->IsBusy())
        text += "; no update was under way";
    else if (phase == RunLog::UpdatePhase::None)
        text += " while the instrument's versions were read; no update had begun";
    else
        text += DescribeUpdateLeft(phase);
    logSink->Log().Write("signal", text);
    LogAdviceAfterEnd(phase);
    logSink->Log().Write("result", "interrupted by " + name + ", exit status " + std::to_string(kInterruptedStatus));
}

void CImageTransferFrame::OnCharHook(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    const int modifiers = event.GetModifiers();
    const bool closeKey = (key == WXK_ESCAPE && modifiers == wxMOD_NONE) ||
                          (modifiers == wxMOD_CONTROL && (key == 'W' || key == 'Q'));
    if (!closeKey) {
        event.Skip();
        return;
    }
    if (!IsBeingDeleted())
        Close();
}

bool CImageTransferFrame::IsUnwatchedDevicesNotice(const Olun::USB::CEvent& event)
{
    // The notice comes once; a device-list failure of the same text after it
    // is a failure of its own.
    if (unwatchedDevicesNoticed || unwatchedDevicesText.empty() || event.slot != -1 ||
        event.text != unwatchedDevicesText)
        return false;
    unwatchedDevicesNoticed = true;
    return true;
}

void CImageTransferFrame::OnFactoryError(Olun::USB::CEvent& event)
{
    // Nothing failed: the tool goes on looking for instruments at the rescan
    // interval, and the status line keeps asking for one.
    if (IsUnwatchedDevicesNotice(event)) {
        if (logSink)
            logSink->Log().Write("usb", "the system announces no device changes (" + event.text.utf8_string() +
                                            "); looking for instruments every " +
                                            std::to_string(Olun::USB::kRescanDelayMs) + " ms instead");
        return;
    }
    Progress().ShowMessage(event.text);
    // The system does not let this user open the instrument: what to do
    // about it.
    for (std::uint32_t error : {std::uint32_t{EACCES}, std::uint32_t{EPERM}}) {
        if (event.text == wxString::FromUTF8(Olun::USB::GetUSBErrorText({Olun::USB::kUSBOpenFailed, error}))) {
            Advise(RunLog::PermissionAdvice(CUpdateEngine::kInstrumentName.utf8_string()));
            break;
        }
    }
}

// An instrument is plugged in but its driver is not installed: without this
// the window would ask for an instrument that is there. When it leaves (or
// gets its driver, which the rescan then opens), the window asks again.
void CImageTransferFrame::OnDriverMissing(Olun::USB::CEvent& event)
{
    if (!engine || engine->IsBusy() || port->IsConnected())
        return;
    if (event.GetEventType() == Olun::USB::EVT_DRIVER_MISSING)
        Progress().ShowStatus(wxString::Format(N_("An %s is connected, but its USB driver is not installed. Install "
                                                  "the driver, then connect the instrument again."),
                                               CUpdateEngine::kInstrumentName));
    else if (engine->HasCheckedImage())
        Progress().ShowStatus(
            wxString::Format(N_("Please connect your %s to the USB port."), CUpdateEngine::kInstrumentName));
}

void CImageTransferFrame::OnAccessDenied(Olun::Port::CPortUSBEventEx&)
{
    const wxString& name = CUpdateEngine::kInstrumentName;
    // The log keeps the English text; the box shows it in the user's language.
    const wxString message =
        wxString::Format(N_("Unable to contact the %s connected to the USB-port. The instrument appears to "
                            "be in use by another application.\n\nPlease make sure that you have no "
                            "other Arvik applications running, then re-connect instrument or restart "
                            "this application."),
                         name);
    wxMessageDialog box(this, I18n::Localize(message),
                        I18n::Localize(wxString::Format(N_("Unable To Contact %s"), name)), wxOK | wxICON_EXCLAMATION);
    if (I18n::Translating())
        box.SetOKLabel(I18n::Tr("OK"));
    if (logSink)
        logSink->Log().Write("error", "access denied: " + message.utf8_string());
    inMessageBox = true;
    box.ShowModal();
    inMessageBox = false;
    if (pendingSignal != 0)
        OnEndSignal(pendingSignal);
}
