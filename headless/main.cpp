// velmo-update-cli: the tool without its window, for scripts and remote
// machines, on the USB bus through libusb. See docs/cli.md.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>

#include "headless/ConsoleProgress.h"
#include "headless/HeadlessRun.h"
#include "i18n/Translate.h"
#include "log/RunLog.h"
#include "log/Text.h"
#include "usb/platform/libusb/LibusbPlatform.h"

int main(int argc, char** argv)
{
    using namespace Headless;
    // First of all: the signals that end a run are blocked here, before any
    // thread exists, so that every thread inherits the mask.
    CatchInterrupts();
    // The readable output in the user's language; the JSON events and the
    // log stay English.
    I18n::UsePreferredLanguage();
    // A word of the command line is shown as it is (its control characters
    // written out), also when it is not UTF-8.
    const auto shown = [](const std::string& english) { return ShownText(RunLog::EscapeControls(english, true)); };
    const std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    std::string error;
    if (!ParseCommandLine(args, options, error)) {
        if (options.unknownOption)
            std::fprintf(stderr, "velmo-update-cli: %s\n%s\n", shown(error).c_str(), shown(HelpHint()).c_str());
        else
            std::fprintf(stderr, "velmo-update-cli: %s\n\n%s", shown(error).c_str(), shown(UsageText()).c_str());
        return kExitUsage;
    }
    if (options.command == Command::Help) {
        std::fputs(shown(UsageText()).c_str(), stdout);
        return kExitSuccess;
    }
    if (options.command == Command::Version) {
        std::printf("velmo-update-cli %s (build %d)\n", ProgramVersion(), ProgramBuild());
        return kExitSuccess;
    }

    // The toolkit's base library: its console event loop delivers the USB
    // layer's events and the timers; no display is needed.
    int wxArgc = 1;
    wxInitializer initializer(wxArgc, argv);
    if (!initializer.IsOk()) {
        std::fprintf(stderr, "velmo-update-cli: %s\n", shown(N_("cannot initialise wxWidgets")).c_str());
        return kExitUpdateFailed;
    }
    delete wxLog::SetActiveTarget(new wxLogStderr);
    wxEventLoop loop;
    wxEventLoopActivator activate(&loop);

    Environment environment;
    environment.outIsTerminal = isatty(STDOUT_FILENO) == 1;
    environment.logPath = RunLog::CRunLog::DefaultPath();
    environment.makePlatform = [] { return std::make_shared<Olun::USB::CLibusbPlatform>(); };
    return Run(options, environment);
}
