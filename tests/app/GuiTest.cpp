/*
 * Builds the real window on an emulated USB bus and drives it by pumping events. SetUp gives each
 * test its own emulator platform; the test then creates the window on it, plugs instruments in and
 * polls the window's lines and button through WaitFor. TearDown destroys the window and pumps
 * until the weak reference clears. Modal boxes are answered by hooks, so none waits for a user
 * while a test expects boxes.
 */
#include "tests/app/GuiTest.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "app/ImageTransferApp.h"
#include "i18n/Translate.h"
#include "tests/support/EventPump.h"

namespace GuiTest {

namespace {

std::shared_ptr<Olun::USB::CEmulatorPlatform> appPlatform;
bool realDialogs = false;

} // namespace

wxApp* CreateTestApp()
{
    return new CImageTransferApp([]() -> std::shared_ptr<Olun::USB::IPlatform> {
        // Looked up when the factory is called, so a platform set after the application object was
        // made still counts; with none set, one is created and kept for later calls.
        if (!appPlatform)
            appPlatform = std::make_shared<Olun::USB::CEmulatorPlatform>();
        return appPlatform;
    });
}

void SetAppPlatform(std::shared_ptr<Olun::USB::CEmulatorPlatform> platform)
{
    appPlatform = std::move(platform);
}

CRealDialogs::CRealDialogs() { realDialogs = true; }

CRealDialogs::~CRealDialogs() { realDialogs = false; }

bool CRealDialogs::Allowed() { return realDialogs; }

std::string DescribeDialog(wxDialog* dialog)
{
    if (auto* box = dynamic_cast<wxMessageDialog*>(dialog))
        return "message box \"" + box->GetCaption().ToStdString() + "\": " + box->GetMessage().ToStdString();
    return "dialog \"" + dialog->GetTitle().ToStdString() + "\"";
}

int CDialogHook::Enter(wxDialog* dialog)
{
    const int answer = wxTestingModalHook::Enter(dialog);
    // To wxWidgets wxID_NONE means "show the dialog for real", which would block the run, so it
    // becomes Cancel.
    return answer == wxID_NONE ? wxID_CANCEL : answer;
}

void CDialogHook::ReportFailure(const wxString& message)
{
    ADD_FAILURE() << message.ToStdString();
}

int CExpectMessageBox::OnInvoked(wxMessageDialog* dialog) const
{
    // With a null `seen` the box is answered but not recorded.
    if (seen) {
        seen->shown = true;
        seen->message = dialog->GetMessage();
        seen->caption = dialog->GetCaption();
        seen->style = dialog->GetMessageDialogStyle();
        seen->yesLabel = dialog->GetYesLabel();
        seen->noLabel = dialog->GetNoLabel();
    }
    return answer;
}

double RelativeLuminance(const wxColour& colour)
{
    const auto linear = [](unsigned char value) {
        const double c = value / 255.0;
        // Undoes the sRGB curve, which is linear near black and a power above: 21 gives about
        // 0.0075, 179 about 0.45.
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.Red()) + 0.7152 * linear(colour.Green()) + 0.0722 * linear(colour.Blue());
}

double ContrastRatio(const wxColour& a, const wxColour& b)
{
    const double la = RelativeLuminance(a), lb = RelativeLuminance(b);
    // The lighter colour goes on top, so the order of the arguments doesn't matter. White on black
    // gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    return TestSupport::PumpUntil(done, timeoutMs);
}

void CFrameTest::SetUp()
{
    platform = std::make_shared<Olun::USB::CEmulatorPlatform>();
}

void CFrameTest::TearDown()
{
    if (frame)
        frame->Destroy();
    // Destroy() only schedules the deletion of a top-level window; `frame` turns null once pumping
    // has carried it out.
    EXPECT_TRUE(WaitFor([this] { return !frame; }));
    TestSupport::PumpPending();
}

VelmoSim::Config CFrameTest::InstrumentConfig()
{
    VelmoSim::Config config;
    config.osVersion = 121;
    config.osBuild = 200;
    config.rebootDelayMs = 20;
    return config;
}

void CFrameTest::CreateFrame(RunLog::CRunLog* log)
{
    frame = new CImageTransferFrame("Arvik Velmo 4 OS Update", wxDefaultPosition, wxDefaultSize, platform, log);
    frame->Show();
}

CTempLog::CTempLog()
{
    // A name no other test run uses: the process and a count within it.
    static int made = 0;
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("velmo-window-log-" + std::to_string(wxGetProcessId()) + "-" +
                                          std::to_string(++made));
    std::error_code error;
    // An existing folder makes this return false, so `dir` stays empty and the destructor never
    // removes a folder this object didn't create.
    if (std::filesystem::create_directory(folder, error))
        dir = folder.string();
    EXPECT_FALSE(dir.empty()) << "no folder for the log: " << error.message();
    path = (folder / "velmo-update.log").string();
}

CTempLog::~CTempLog()
{
    if (!dir.empty())
        std::filesystem::remove_all(dir);
}

std::string CTempLog::Text() const
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int CFrameTest::PlugInstrument(const VelmoSim::Config& config)
{
    return platform->AddInstrument(config);
}

wxString CFrameTest::Status() const
{
    if (!frame)
        return wxString();
    // The line wraps long texts at spaces.
    wxString text = frame->GetStatusLine()->GetLabelText();
    text.Replace("\n", " ");
    return text;
}

wxString CFrameTest::Version() const
{
    return frame ? frame->GetVersionLine()->GetLabelText() : wxString();
}

wxButton* CFrameTest::Button() const
{
    return frame ? frame->GetUpdateButton() : nullptr;
}

bool CFrameTest::ButtonReady(const wxString& label) const
{
    wxButton* button = Button();
    // False once the window is gone, so a wait can keep polling this.
    return button && button->IsEnabled() && button->GetLabel() == label;
}

void CFrameTest::ClickUpdate()
{
    wxButton* button = Button();
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->IsEnabled()) << "the Update button is disabled";
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    // Runs the handlers before returning, without mouse or focus.
    button->ProcessWindowEvent(click);
}

// Writes are held only once the button is ready, so that connecting can finish, and before the
// click, so that the update's first request is caught. A failed ASSERT leaves just this method;
// callers need ASSERT_NO_FATAL_FAILURE to stop too.
void CFrameTest::StartHeldUpdate(int& device)
{
    CreateFrame();
    device = PlugInstrument();
    ASSERT_TRUE(WaitFor([this] { return ButtonReady(I18n::Tr("Update")); })) << Status();
    platform->HoldWrites(device, true);
    ClickUpdate();
    ASSERT_TRUE(WaitFor([&] { return platform->PendingWriteCount(device) > 0; }));
    ASSERT_TRUE(frame->GetEngine()->IsBusy());
}

bool CFrameTest::WaitForFrameGone()
{
    return WaitFor([this] { return !frame; });
}

} // namespace GuiTest
