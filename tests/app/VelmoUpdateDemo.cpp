// velmo-update-demo: the tool on an emulated instrument instead of the USB
// bus, for trying the window without hardware and for screenshots.
//
//   velmo-update-demo                 the window, with an instrument plugged in
//                                     once it is up; press Update
//   velmo-update-demo --auto          plugs the instrument in, presses Update,
//                                     checks that the instrument received and
//                                     verified the image and runs its version,
//                                     then closes the window (exit status 0
//                                     only when all of that held)
//   velmo-update-demo --refuse-erase  the instrument refuses to erase its
//                                     flash, so that an update ends with an
//                                     error (for the accessibility test)
//   velmo-update-demo --vary=SEED     the instrument varies what it may choose
//                                     for itself, drawn from SEED (as
//                                     velmo-usb-bus --vary); the draw is
//                                     printed on standard error
//   --startup-shot=FILE, --updated-shot=FILE
//                                     with --auto: PNG screenshots of the
//                                     window at start-up and after the update
//                                     (on Linux through ImageMagick's import)

#include <wx/button.h>
#include <wx/cmdline.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/utils.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <cstdio>
#include <memory>

#include "app/ImageTransferApp.h"
#include "sim/Variation.h"
#include "usb/platform/emulator/EmulatorPlatform.h"

namespace {

// The stored image's version, which the instrument must run afterwards.
constexpr std::uint16_t kImageVersion = 122;
constexpr std::uint16_t kImageBuild = 214;
// A run that has not finished by then has failed.
constexpr long kDeadlineMs = 120000;
constexpr int kPollMs = 20;

VelmoSim::Config DemoInstrument(bool refuseErase, const wxString& varySeed)
{
    VelmoSim::Config config;
    config.osVersion = 121;
    config.osBuild = 200;
    unsigned long long seed = 0;
    if (!varySeed.empty() && varySeed.ToULongLong(&seed)) {
        const VelmoSim::Variation drawn = VelmoSim::Variation::Draw(seed);
        drawn.ApplyTo(config);
        std::fprintf(stderr, "velmo-update-demo: vary %llu\n%s", seed, drawn.Describe().c_str());
    }
    if (refuseErase) {
        // The image-transfer protocol's (2) first erase request (8).
        VelmoSim::Fault refusal;
        refusal.protocol = 2;
        refusal.msgId = 8;
        refusal.occurrence = 1;
        refusal.action = VelmoSim::Fault::Action::Nack;
        config.faults.push_back(refusal);
    }
    return config;
}

#ifdef __WXMSW__
// The window as the screen shows it, copied from the screen's device context.
bool SaveScreenshot(wxWindow* window, const wxString& file)
{
    const wxRect rect = window->GetScreenRect();
    wxBitmap shot(rect.width, rect.height, 24);
    {
        wxScreenDC screen;
        wxMemoryDC memory(shot);
        memory.Blit(0, 0, rect.width, rect.height, &screen, rect.x, rect.y);
    }
    return shot.SaveFile(file, wxBITMAP_TYPE_PNG);
}
#else
// The window as the X server shows it, taken by ImageMagick's import (a
// screen DC of the toolkit returns stale pixels under GTK 3). The window's
// logical pixels are the screen's times its scale (GDK_SCALE).
bool SaveScreenshot(wxWindow* window, const wxString& file)
{
    const double scale = window->GetContentScaleFactor();
    const wxRect logical = window->GetScreenRect();
    const wxRect rect(wxRound(logical.x * scale), wxRound(logical.y * scale), wxRound(logical.width * scale),
                      wxRound(logical.height * scale));
    const wxString command =
        wxString::Format("import -window root -crop %dx%d+%d+%d +repage -strip -define png:exclude-chunks=date,time "
                         "\"%s\"",
                         rect.width, rect.height, rect.x, rect.y, file);
    return wxExecute(command, wxEXEC_SYNC | wxEXEC_NOEVENTS) == 0;
}
#endif

class CDemoApp : public CImageTransferApp {
public:
    CDemoApp()
        : CImageTransferApp([this] { return platform; }),
          platform(std::make_shared<Olun::USB::CEmulatorPlatform>())
    {
    }

    void OnInitCmdLine(wxCmdLineParser& parser) override
    {
        CImageTransferApp::OnInitCmdLine(parser);
        parser.AddSwitch("", "auto", "plug in, update, verify and close");
        parser.AddSwitch("", "refuse-erase", "the instrument refuses to erase its flash");
        parser.AddOption("", "vary", "the instrument varies what it may choose for itself, drawn from this seed",
                         wxCMD_LINE_VAL_STRING);
        parser.AddOption("", "startup-shot", "screenshot of the window at start-up (PNG)");
        parser.AddOption("", "updated-shot", "screenshot of the window after the update (PNG)");
    }

    bool OnCmdLineParsed(wxCmdLineParser& parser) override
    {
        automatic = parser.Found("auto");
        refuseErase = parser.Found("refuse-erase");
        parser.Found("vary", &varySeed);
        unsigned long long seed = 0;
        if (!varySeed.empty() && !varySeed.ToULongLong(&seed)) {
            std::fprintf(stderr, "velmo-update-demo: --vary takes a number, not '%s'\n",
                         static_cast<const char*>(varySeed.utf8_str()));
            return false;
        }
        parser.Found("startup-shot", &startupShot);
        parser.Found("updated-shot", &updatedShot);
        return CImageTransferApp::OnCmdLineParsed(parser);
    }

    bool OnInit() override
    {
        if (!CImageTransferApp::OnInit())
            return false;
        if (!automatic) {
            CallAfter([this] { device = platform->AddInstrument(DemoInstrument(refuseErase, varySeed)); });
            return true;
        }
        poll.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Step(); });
        poll.Start(kPollMs);
        watch.Start();
        return true;
    }

    // The program's exit status: the event loop's, or 1 after a failure.
    int OnRun() override
    {
        const int loopResult = CImageTransferApp::OnRun();
        poll.Stop();
        return exitCode != 0 ? exitCode : loopResult;
    }

private:
    enum class Stage { Startup, StartupShot, Plugged, Updating, UpdatedShot, Finished };

    // A screenshot shows what the window has drawn. After a change the window
    // is repainted in a later paint cycle; the shot is taken on the first
    // look after the panel has been painted again.
    void RequestRepaint(CImageTransferFrame* frame)
    {
        repainted = false;
        wxWindow* panel = frame->FindWindow("ID_PANEL");
        panel->Bind(wxEVT_PAINT, &CDemoApp::OnPanelPaint, this);
        frame->Refresh();
    }

    void OnPanelPaint(wxPaintEvent& event)
    {
        repainted = true;
        event.Skip();
    }

    bool Repainted(CImageTransferFrame* frame)
    {
        if (!repainted)
            return false;
        frame->FindWindow("ID_PANEL")->Unbind(wxEVT_PAINT, &CDemoApp::OnPanelPaint, this);
        return true;
    }

    void Fail(const char* why)
    {
        std::fprintf(stderr, "velmo-update-demo: %s (status line: \"%s\")\n", why, StatusText().utf8_str().data());
        exitCode = 1;
        poll.Stop();
        if (CImageTransferFrame* frame = GetMainWindow())
            frame->Destroy();
    }

    wxString StatusText() const
    {
        CImageTransferFrame* frame = GetMainWindow();
        return frame ? frame->GetStatusLine()->GetLabelText() : wxString();
    }

    // One look at the window, every kPollMs while the event loop runs.
    void Step()
    {
        CImageTransferFrame* frame = GetMainWindow();
        if (!frame)
            return;
        if (watch.Time() > kDeadlineMs)
            return Fail("the update did not finish in time");
        wxButton* button = frame->GetUpdateButton();
        switch (stage) {
        case Stage::Startup:
            if (!frame->IsShownOnScreen())
                return;
            if (!frame->GetEngine()->HasCheckedImage())
                return Fail("the tool holds no OS image that passed its check");
            RequestRepaint(frame);
            stage = Stage::StartupShot;
            return;
        case Stage::StartupShot:
            if (!Repainted(frame))
                return;
            if (!startupShot.empty() && !SaveScreenshot(frame, startupShot))
                return Fail("cannot write the start-up screenshot");
            device = platform->AddInstrument(DemoInstrument(false, varySeed));
            stage = Stage::Plugged;
            return;
        case Stage::Plugged:
            if (!button->IsEnabled())
                return;
            {
                wxCommandEvent click(wxEVT_BUTTON, button->GetId());
                click.SetEventObject(button);
                button->ProcessWindowEvent(click);
            }
            stage = Stage::Updating;
            return;
        case Stage::Updating:
            if (!frame->IsDone() || !button->IsEnabled())
                return;
            if (!Verified())
                return Fail("the instrument does not run the stored image");
            RequestRepaint(frame);
            stage = Stage::UpdatedShot;
            return;
        case Stage::UpdatedShot:
            if (!Repainted(frame))
                return;
            stage = Stage::Finished;
            if (!updatedShot.empty() && !SaveScreenshot(frame, updatedShot))
                return Fail("cannot write the screenshot after the update");
            std::printf("velmo-update-demo: %s\n", StatusText().utf8_str().data());
            poll.Stop();
            frame->Destroy();
            return;
        case Stage::Finished:
            return;
        }
    }

    bool Verified()
    {
        if (StatusText() != "Update completed successfully.")
            return false;
        return platform->WithInstrument(device, [](VelmoSim::CInstrument& instrument) {
            return instrument.LastTransferVerified() && instrument.GetOSVersion() == kImageVersion &&
                   instrument.GetOSBuild() == kImageBuild &&
                   instrument.GetRunningImage() == VelmoSim::ImageKind::OS;
        });
    }

    std::shared_ptr<Olun::USB::CEmulatorPlatform> platform;
    bool automatic = false;
    bool refuseErase = false;
    wxString startupShot, updatedShot;
    wxString varySeed;
    wxTimer poll;
    wxStopWatch watch;
    Stage stage = Stage::Startup;
    int device = -1;
    int exitCode = 0;
    bool repainted = false;
};

} // namespace

wxIMPLEMENT_APP(CDemoApp);
