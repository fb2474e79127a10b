#include "app/ImageTransferApp.h"

#include <cstdio>
#include <cstdlib>
#include <future>

#include <wx/cmdline.h>
#include <wx/log.h>
#include <wx/msgout.h>

#include "app/platform/WindowPlatform.h"
#include "i18n/Translate.h"
#include "log/RunLog.h"

#ifndef VELMO_VERSION
#define VELMO_VERSION "0"
#endif
#ifndef VELMO_APP_ID
#define VELMO_APP_ID "com.skarvo.VelmoUpdate"
#endif

const char* const CImageTransferApp::kDesktopId = VELMO_APP_ID;

wxBEGIN_EVENT_TABLE(CImageTransferApp, wxApp)
wxEND_EVENT_TABLE()

CImageTransferApp::CImageTransferApp(PlatformMaker makePlatform) : makePlatform(std::move(makePlatform)) {}

wxString CImageTransferApp::VersionText()
{
    return wxString::Format("velmo-update %s (build %d)", VELMO_VERSION, CImageTransferFrame::kBuildNumber);
}

bool CImageTransferApp::Initialize(int& argc, wxChar** argv)
{
    // Before the toolkit starts: it names the program after its command
    // line otherwise.
    AppPlatform::SetDesktopId(kDesktopId);
    // The texts in the user's language, the command line's help among them.
    I18n::UsePreferredLanguage();
    {
        // The toolkit's own complaint about GTK is replaced by the line below.
        wxLogNull quiet;
        if (wxApp::Initialize(argc, argv))
            return true;
    }
    // No display. The base class's handling parses the command line (GTK has
    // taken its own options out) and calls the handlers below.
    if (wxAppConsole::OnInit() || commandLineExit < 0) {
        const wxString text = I18n::Tr(
            "velmo-update: cannot open a display (DISPLAY or WAYLAND_DISPLAY): the window needs a graphical session");
        std::fprintf(stderr, "%s\n", static_cast<const char*>(text.utf8_str()));
        commandLineExit = kExitNoWindow;
    }
    std::fflush(stdout);
    // The toolkit cannot report a status of its own from here.
    std::exit(commandLineExit);
}

void CImageTransferApp::OnInitCmdLine(wxCmdLineParser& parser)
{
    // Errors and usage go to the terminal, never into a message box.
    delete wxMessageOutput::Set(new wxMessageOutputStderr);
    // The toolkit's own options are not taken: it would add a second
    // --verbose (its verbose log messages, which a window program shows in
    // message boxes) beside the tool's. GTK's options (--display ...) are
    // taken out by GTK itself before this parser runs.
    parser.SetLogo(wxString::Format(I18n::Tr("Installs the stored OS into a connected %s over USB."),
                                    CUpdateEngine::kInstrumentName));
    parser.AddSwitch("h", "help", I18n::Tr("show this help message and exit"), wxCMD_LINE_OPTION_HELP);
    parser.AddSwitch("", "version", I18n::Tr("print the version and exit"));
    parser.AddSwitch("v", "verbose", I18n::Tr("also print the run log on standard error"));
}

bool CImageTransferApp::OnCmdLineParsed(wxCmdLineParser& parser)
{
    // Not the toolkit's handling: its --verbose would turn on its own verbose
    // log messages as well (see OnInitCmdLine).
    verbose = parser.Found("verbose");
    if (parser.Found("version")) {
        std::printf("%s\n", static_cast<const char*>(VersionText().utf8_str()));
        commandLineExit = 0;
        return false;
    }
    return true;
}

bool CImageTransferApp::OnCmdLineHelp(wxCmdLineParser& parser)
{
    std::printf("%s", static_cast<const char*>(parser.GetUsageString().utf8_str()));
    commandLineExit = 0;
    return false;
}

bool CImageTransferApp::OnCmdLineError(wxCmdLineParser& parser)
{
    // The parser has printed what was wrong.
    std::fprintf(stderr, "%s", static_cast<const char*>(parser.GetUsageString().utf8_str()));
    commandLineExit = kExitNoWindow;
    return false;
}

int CImageTransferApp::OnRun()
{
    if (commandLineExit >= 0)
        return commandLineExit;
    const int status = wxApp::OnRun();
    // Ended by a signal: velmo-update-cli's status for it.
    if (CImageTransferFrame::EndingSignal() != 0)
        return CImageTransferFrame::kInterruptedStatus;
    return status;
}

CImageTransferApp::~CImageTransferApp()
{
    if (fontSetup.joinable())
        fontSetup.join();
}

bool CImageTransferApp::OnInit()
{
    // The toolkit's command-line handling; a command line that it ends
    // (help, version, an error) opens no window.
    if (!wxApp::OnInit())
        return commandLineExit >= 0;
    // Not before: the toolkit's initialisation changes the environment and,
    // for a moment, the locale, which the font set-up reads.
    fontSetup = AppPlatform::StartFontSetup();
    // Starting the USB platform (libusb and its first look at the bus, the
    // watch for the system's sleep) takes a millisecond or more, and the
    // window needs it only once it has laid itself out: it is made on a
    // thread of its own in the meantime.
    CImageTransferFrame::PlatformFuture platform = std::async(std::launch::async, makePlatform);
    SetVendorName("Skarvo");
    const wxString name = wxString::Format(N_("%s OS Update"), CUpdateEngine::kInstrumentName);
    SetAppName(name);
    if (!logPath.empty()) {
        runLog = std::make_unique<RunLog::CRunLog>(logPath, "velmo-update");
        if (verbose)
            runLog->SetEcho(stderr);
        runLog->Write("run", VersionText().utf8_string());
    }
    // The program's name stays English (the system files its settings under
    // it); its window's title is in the user's language.
    CImageTransferFrame* window =
        new CImageTransferFrame(I18n::Localize(wxString::Format(N_("%s OS Update"), CUpdateEngine::kInstrumentName)),
                                wxDefaultPosition, wxDefaultSize, std::move(platform), runLog.get());
    frame = window;
    window->Show(true);
    // Raising the window needs the running event loop.
    window->CallAfter([window] { AppPlatform::BringToFront(*window); });
    return true;
}
