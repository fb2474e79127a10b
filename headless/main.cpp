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

#include "headless/HeadlessRun.h"
#include "log/RunLog.h"
#include "usb/platform/libusb/LibusbPlatform.h"

int main(int argc, char** argv)
{
    using namespace Headless;
    const std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    std::string error;
    if (!ParseCommandLine(args, options, error)) {
        std::fprintf(stderr, "velmo-update-cli: %s\n\n%s", error.c_str(), UsageText().c_str());
        return kExitUsage;
    }
    if (options.command == Command::Help) {
        std::fputs(UsageText().c_str(), stdout);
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
        std::fputs("velmo-update-cli: cannot initialise wxWidgets\n", stderr);
        return kExitUpdateFailed;
    }
    delete wxLog::SetActiveTarget(new wxLogStderr);
    wxEventLoop loop;
    wxEventLoopActivator activate(&loop);
    CatchInterrupts();

    Environment environment;
    environment.outIsTerminal = isatty(STDOUT_FILENO) == 1;
    environment.logPath = RunLog::CRunLog::DefaultPath();
    environment.makePlatform = [] { return std::make_shared<Olun::USB::CLibusbPlatform>(); };
    return Run(options, environment);
}
