#pragma once
// Shared pieces of the window tests: the application object of the test
// program, modal boxes answered by the tests, and a fixture that builds the
// real window on the emulator backend of the USB layer.

#include <gtest/gtest.h>
#include <wx/msgdlg.h>

#include <functional>
#include <memory>
#include <string>

namespace GuiTest {
class CDialogHook;
}
// Every wxTEST_DIALOG in these tests answers an unexpected box with Cancel
// and reports it as a test failure.
#define wxTEST_DIALOG_HOOK_CLASS GuiTest::CDialogHook
#include <wx/testing.h>
#include <wx/weakref.h>

#include "app/ImageTransferFrame.h"
#include "usb/platform/emulator/EmulatorPlatform.h"

class wxApp;
namespace RunLog {
class CRunLog;
}

namespace GuiTest {

// The test program's application object: the tool's CImageTransferApp on the
// emulator platform that SetAppPlatform names.
wxApp* CreateTestApp();
void SetAppPlatform(std::shared_ptr<Olun::USB::CEmulatorPlatform> platform);

std::string DescribeDialog(wxDialog* dialog);

// While one exists, modal boxes outside any wxTEST_DIALOG are shown for real
// (a test answers them with the keyboard) instead of failing the test.
class CRealDialogs {
public:
    CRealDialogs();
    ~CRealDialogs();
    CRealDialogs(const CRealDialogs&) = delete;
    CRealDialogs& operator=(const CRealDialogs&) = delete;
    static bool Allowed();
};

class CDialogHook : public wxTestingModalHook {
public:
    CDialogHook(const char* file = nullptr, int line = 0, const char* func = nullptr)
        : wxTestingModalHook(file, line, func)
    {
    }

protected:
    int Enter(wxDialog* dialog) override;
    void ReportFailure(const wxString& message) override;
};

// What a message box showed, filled in when the box is answered.
struct MessageBoxSeen {
    bool shown = false;
    wxString message;
    wxString caption;
    long style = 0;
    wxString yesLabel, noLabel;
};

// Answers a wxMessageDialog with `answer` (wxID_YES, wxID_NO, wxID_OK, ...)
// and records what it showed.
class CExpectMessageBox : public wxExpectModalBase<wxMessageDialog, CExpectMessageBox> {
public:
    CExpectMessageBox(int answer, MessageBoxSeen* seen) : answer(answer), seen(seen) {}

protected:
    int OnInvoked(wxMessageDialog* dialog) const override;

private:
    int answer;
    MessageBoxSeen* seen;
};

// WCAG 2's contrast ratio of two colours, from 1 (the same) to 21 (black on
// white).
double ContrastRatio(const wxColour& a, const wxColour& b);

// Pumps the event loop until `done` holds; the deadline only stops a run that
// went wrong.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000);

// A run log's file in a folder of its own, which goes with it.
class CTempLog {
public:
    CTempLog();
    ~CTempLog();
    CTempLog(const CTempLog&) = delete;
    CTempLog& operator=(const CTempLog&) = delete;
    const std::string& Path() const { return path; }
    // Everything written to the file so far.
    std::string Text() const;

private:
    std::string dir, path;
};

// The real window on an emulated USB bus. Instruments are plugged in by the
// test; the window is destroyed (and waited for) at the end of each test.
class CFrameTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // An instrument in its OS (v1.21, build 200), quick to reboot.
    static VelmoSim::Config InstrumentConfig();

    // Creates and shows the window, keeping its run log in `log` if given.
    void CreateFrame(RunLog::CRunLog* log = nullptr);
    int PlugInstrument(const VelmoSim::Config& config = InstrumentConfig());

    wxString Status() const; // the status line, its wrapping undone
    wxString Version() const;
    wxButton* Button() const;
    bool ButtonReady(const wxString& label) const; // enabled, with that label
    // Presses the Update button as the user does; it must be enabled.
    void ClickUpdate();
    // Creates the window, plugs an instrument in and starts an update whose
    // first request stays on its way (until HoldWrites(device, false)), so
    // that the engine stays busy; `device` is the instrument's number.
    void StartHeldUpdate(int& device);
    bool FrameGone() const { return !frame; }
    // Waits until the window, destroyed by the tool itself, is gone.
    bool WaitForFrameGone();

    std::shared_ptr<Olun::USB::CEmulatorPlatform> platform;
    wxWeakRef<CImageTransferFrame> frame;
};

} // namespace GuiTest
