#pragma once
// The command line of velmo-update-cli and its exit codes.

#include <string>
#include <vector>

namespace Headless {

// Exit codes; the documentation (docs/cli.md) lists the same values.
enum ExitCode : int {
    kExitSuccess = 0,
    kExitUpdateFailed = 1,   // the update started and did not complete
    kExitUsage = 2,          // bad command line, or a file that cannot be read
    kExitNoInstrument = 3,   // no instrument appeared in time
    kExitBusy = 4,           // another application holds the instrument
    kExitDenied = 5,         // the system refused access to the instrument
    kExitImageInvalid = 6,   // the image fails the check the window runs
    kExitVerifyFailed = 7,   // back in its OS, the instrument reports another version
    kExitCancelled = 8,      // the question before writing was not answered yes
    kExitInterrupted = 130,  // SIGINT, SIGTERM or SIGHUP
};

// "success", "update-failed", ... as in the JSON "result" event.
const char* ExitName(int code);

enum class Command { List, Update, Check, Help, Version };

struct Options {
    Command command = Command::Help;
    bool json = false;
    bool yes = false;
    bool verbose = false;
    std::string imageFile; // update --image FILE; check FILE
    int waitSeconds = 5;   // how long to wait for an instrument
    // How long an update waits for the instrument to come back from each of
    // its reboots (into the update image, and into the new OS).
    int rebootTimeoutSeconds = 180;
    // update --device ID: the instrument to update when several are
    // connected (its bus path or serial, as list shows them).
    std::string device;
    // Set with a refused command line whose fault is an unknown option: one
    // line and a hint say enough, the usage need not follow.
    bool unknownOption = false;
};

// Reads the arguments after the program's name. Returns false with `error`
// set when they are not a valid command line.
bool ParseCommandLine(const std::vector<std::string>& args, Options& options, std::string& error);

std::string UsageText();
// The line that follows the error of an unknown option.
const char* HelpHint();

} // namespace Headless
