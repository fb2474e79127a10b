#pragma once
// velmo-update-cli's commands: the factory, the USB port and the update engine
// wired as the window wires them, with the console in place of the window,
// driven by the toolkit's console event loop. Needs wxWidgets initialised
// (wxInitializer) on the calling thread.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "headless/CommandLine.h"

namespace Olun {
namespace USB {
class IPlatform;
} // namespace USB
} // namespace Olun

namespace Headless {

struct Environment {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    std::FILE* in = stdin;
    // Standard output is a terminal: the progress line is rewritten in place.
    bool outIsTerminal = false;
    // The log file; empty for none.
    std::string logPath;
    // The USB backend (libusb for the program users run).
    std::function<std::shared_ptr<Olun::USB::IPlatform>()> makePlatform;
};

// Runs the command; returns the exit code.
int Run(const Options& options, const Environment& environment);

// Makes SIGINT, SIGTERM and SIGHUP end a run with kExitInterrupted instead of
// killing the process, so the run sums up and the log records the
// interruption; every wait of the run, reads of its input included, ends at
// once. SIGPIPE is ignored. The three signals are blocked in the calling
// thread and in every thread created after it: call it first in main().
void CatchInterrupts();

// The program's version ("1.25") and the tool's build number (124).
const char* ProgramVersion();
int ProgramBuild();

} // namespace Headless
