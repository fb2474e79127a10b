#pragma once
// The application object: starts the tool with its one window. The program
// that creates it chooses the USB backend (libusb for the tool users run, the
// emulator for tests and demos).

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <wx/app.h>
#include <wx/weakref.h>

#include "app/ImageTransferFrame.h"

namespace RunLog {
class CRunLog;
} // namespace RunLog

namespace Olun {
namespace USB {
class IPlatform;
} // namespace USB
} // namespace Olun

class CImageTransferApp : public wxApp {
public:
    using PlatformMaker = std::function<std::shared_ptr<Olun::USB::IPlatform>()>;

    // Exit status without a display to open the window on, and after a wrong
    // command line.
    static constexpr int kExitNoWindow = 2;
    // The id of the tool's desktop entry, "com.skarvo.VelmoUpdate": the
    // program's name and its windows' class, by which a desktop shell ties
    // them to the entry.
    static const char* const kDesktopId;

    explicit CImageTransferApp(PlatformMaker makePlatform);
    ~CImageTransferApp() override;

    // The run is recorded in the log at `path` (set before OnInit); without
    // one, nothing is recorded.
    void SetLogPath(const std::string& path) { logPath = path; }

    // Starts the toolkit on the display. Without one, the command line is still
    // answered (--help, --version); anything else ends the program with a
    // one-line error and exit status kExitNoWindow, before GTK complains.
    bool Initialize(int& argc, wxChar** argv) override;

    // Handles the command line first: --help, --version and a wrong option end
    // the program there (OnRun returns their status) without a window.
    // Otherwise names the application, creates the window, shows it and brings
    // it to the front once the event loop runs. The event loop then runs until
    // the window is destroyed.
    bool OnInit() override;
    int OnRun() override;

    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    bool OnCmdLineHelp(wxCmdLineParser& parser) override;
    bool OnCmdLineError(wxCmdLineParser& parser) override;

    // "velmo-update 1.25 (build 124)": the program's name and version.
    static wxString VersionText();

    // The main window; none before OnInit and after the window is destroyed.
    CImageTransferFrame* GetMainWindow() const { return frame.get(); }

private:
    PlatformMaker makePlatform;
    // The platform's font set-up, running while the first window is made.
    std::thread fontSetup;
    std::string logPath;
    // Outlives the window, which records into it.
    std::unique_ptr<RunLog::CRunLog> runLog;
    wxWeakRef<CImageTransferFrame> frame;
    // The exit status of a command line that ends the program without a
    // window; -1 while the window is to open.
    int commandLineExit = -1;
    bool verbose = false; // --verbose: the run log is printed as well

    wxDECLARE_EVENT_TABLE();
};
