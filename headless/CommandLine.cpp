/*
 * Turns the arguments of velmo-update-cli into an Options value and supplies the fixed texts
 * around it: result names, usage and hint. Parsing goes in two steps: one loop over the arguments
 * fills in the options and sets the remaining words aside, then the words decide the command.
 * Options that belong to update alone are checked last, because they may stand before or after the
 * command word. A refusal returns false with a message marked for translation; nothing is printed
 * here.
 */
#include "headless/CommandLine.h"

#include <cerrno>
#include <cstdlib>

#include "i18n/Translate.h"
#include "log/Text.h"

namespace Headless {

// The names of the results, also in the readable output.
// TRANSLATORS: the result of a run of velmo-update-cli, as in "Summary: success"
// and "update-failed (exit status 1)".
const char* ExitName(int code)
{
    // The names are marked for translation under the context "result" but returned in English, so
    // one string serves the JSON value and the lookup for readable output. A code without a case
    // becomes "unknown", so a new exit code needs its case here too.
    switch (code) {
    case kExitSuccess:
        return NC_("result", "success");
    case kExitUpdateFailed:
        return NC_("result", "update-failed");
    case kExitUsage:
        return NC_("result", "usage");
    case kExitNoInstrument:
        return NC_("result", "no-instrument");
    case kExitBusy:
        return NC_("result", "busy");
    case kExitDenied:
        return NC_("result", "permission-denied");
    case kExitImageInvalid:
        return NC_("result", "image-invalid");
    case kExitVerifyFailed:
        return NC_("result", "verification-failed");
    case kExitCancelled:
        return NC_("result", "cancelled");
    case kExitInterrupted:
        return NC_("result", "interrupted");
    default:
        return NC_("result", "unknown");
    }
}

namespace {

// A whole number of seconds from `least` to `most`, in decimal.
bool ParseSeconds(const std::string& value, long least, long most, int& seconds)
{
    char* end = nullptr;
    // strtol reports overflow through errno and never clears it, so a value left by an earlier
    // call would refuse a good number.
    errno = 0;
    const long number = std::strtol(value.c_str(), &end, 10);
    // An empty value needs its own test: strtol then returns 0 with `end` at the terminating null,
    // which would pass for "--wait=", where `least` is 0. With "5s" `end` stops at the "s", so
    // trailing text is refused.
    if (value.empty() || errno != 0 || *end != '\0' || number < least || number > most)
        return false;
    // The range is tested first, so the narrowing loses nothing while the bounds fit an int. A
    // refused value leaves `seconds` as it was.
    seconds = static_cast<int>(number);
    return true;
}

} // namespace

// A refused line can leave `options` partly filled with what came before the fault; `error` and
// `unknownOption` describe the refusal.
bool ParseCommandLine(const std::vector<std::string>& args, Options& options, std::string& error)
{
    // Drops what an earlier parse left, so that options not given have their defaults.
    options = Options();
    std::vector<std::string> words;
    bool haveImageOption = false;
    bool haveDeviceOption = false;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // "--" ends the options: what follows are words, even when they
        // begin with "-" (a file named "-x.cab").
        if (optionsEnded) {
            words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // "--image=FILE", "--wait=N" and the like as well as the two-word
        // forms.
        std::string name = arg, value;
        bool inlineValue = false;
        const std::size_t equals = arg.find('=');
        // Only a long option is split, and at its first "=": "--image=a=b.cab" gives the name
        // "--image" and the value "a=b.cab". A short option or plain word stays whole in `name`.
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            inlineValue = true;
        }
        // `i` is captured by reference: taking the next argument as the value also moves the loop
        // past it, so it is not read again as an option or word. It is taken whatever it looks
        // like: "--image --json" names a file "--json".
        auto takeValue = [&]() {
            if (inlineValue)
                return true;
            if (i + 1 >= args.size()) {
                error = RunLog::FormatText(N_("%s needs a value"), name);
                return false;
            }
            value = args[++i];
            return true;
        };
        // The switches take no value: "--json=1" fails the inlineValue test, matches no later name
        // and ends as an unknown option.
        if (name == "--json" && !inlineValue) {
            options.json = true;
        } else if ((name == "--yes" || name == "-y") && !inlineValue) {
            options.yes = true;
        } else if ((name == "--verbose" || name == "-v") && !inlineValue) {
            options.verbose = true;
        } else if ((name == "--help" || name == "-h") && !inlineValue) {
            // Help and version return at once, so later arguments are not examined and no command
            // word is needed. A fault in an earlier argument is still refused.
            options.command = Command::Help;
            return true;
        } else if (name == "--version" && !inlineValue) {
            options.command = Command::Version;
            return true;
        } else if (name == "--image") {
            if (!takeValue())
                return false;
            if (value.empty()) {
                error = N_("--image needs a file name");
                return false;
            }
            options.imageFile = value;
            haveImageOption = true;
        } else if (name == "--device") {
            if (!takeValue())
                return false;
            if (value.empty()) {
                error = N_("--device needs the bus path or serial that list shows");
                return false;
            }
            options.device = value;
            haveDeviceOption = true;
        } else if (name == "--wait") {
            if (!takeValue())
                return false;
            if (!ParseSeconds(value, 0, 3600, options.waitSeconds)) {
                error = N_("--wait takes a number of seconds from 0 to 3600");
                return false;
            }
        } else if (name == "--reboot-timeout") {
            if (!takeValue())
                return false;
            if (!ParseSeconds(value, 1, 3600, options.rebootTimeoutSeconds)) {
                error = N_("--reboot-timeout takes a number of seconds from 1 to 3600");
                return false;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is too short for this branch and counts as a word. The message quotes
            // `arg`, including any "=value", not the split name.
            error = RunLog::FormatText(N_("unknown option %s"), arg);
            options.unknownOption = true;
            return false;
        } else {
            words.push_back(arg);
        }
    }
    if (words.empty()) {
        error = N_("no command given (list, update or check)");
        return false;
    }
    const std::string& command = words[0];
    if (command == "list" && words.size() == 1) {
        options.command = Command::List;
    } else if (command == "update" && words.size() == 1) {
        options.command = Command::Update;
    } else if (command == "check" && words.size() == 2 && !haveImageOption) {
        options.command = Command::Check;
        // check stores its file in the same field as --image, so this branch requires that --image
        // was not given; with both, the next branch refuses the line.
        options.imageFile = words[1];
    } else if (command == "check") {
        error = N_("check takes one image file");
        return false;
    } else if (command == "list" || command == "update") {
        error = RunLog::FormatText(N_("%s takes no file; to install an image file use update --image FILE"), command);
        return false;
    } else {
        error = RunLog::FormatText(N_("unknown command %s"), command);
        return false;
    }
    // Only list can fail here, since check with --image was refused above. The --device test that
    // follows applies to list and check alike.
    if (haveImageOption && options.command != Command::Update) {
        error = N_("--image is an option of update");
        return false;
    }
    if (haveDeviceOption && options.command != Command::Update) {
        error = N_("--device is an option of update");
        return false;
    }
    return true;
}

const char* HelpHint()
{
    return N_("velmo-update-cli --help lists the commands and options.");
}

// The defaults (5) and (180) and the exit statuses are written out by hand, so they have to change
// together with Options and ExitCode.
std::string UsageText()
{
    // One text for the catalogue: its translation keeps the layout.
    return N_("Usage: velmo-update-cli [options] list\n"
           "       velmo-update-cli [options] update [--image FILE] [--device ID]\n"
           "       velmo-update-cli [options] check FILE\n"
           "\n"
           "Installs the OS stored in this program into an Arvik Velmo 4 on the USB bus,\n"
           "without a window.\n"
           "\n"
           "Commands:\n"
           "  list            the connected instruments with their OS and boot versions,\n"
           "                  bus paths and serials\n"
           "  update          installs the stored OS image into the connected instrument;\n"
           "                  with --image FILE, the image in FILE instead, once it has\n"
           "                  passed the check the window runs on its stored image\n"
           "  check FILE      runs that check on an image file\n"
           "\n"
           "Options:\n"
           "  --image FILE    (update) install the image in FILE\n"
           "  --device ID     (update) the instrument to update when several are\n"
           "                  connected: its bus path or serial, as list shows them\n"
           "  -y, --yes       do not ask before writing to the instrument\n"
           "  --json          one JSON object per event on standard output\n"
           "  --wait SECONDS  how long to wait for an instrument and its versions (5)\n"
           "  --reboot-timeout SECONDS\n"
           "                  (update) how long to wait for the instrument to come\n"
           "                  back from each of its reboots (180)\n"
           "  -v, --verbose   also print the log entries on standard error\n"
           "  -h, --help      this text\n"
           "  --version       the program's version\n"
           "\n"
           "Exit status: 0 success, 1 update failed or versions not read, 2 usage or\n"
           "file error, 3 no instrument, 4 instrument busy, 5 permission denied,\n"
           "6 image invalid, 7 verification failed, 8 not confirmed, 130 interrupted\n"
           "(SIGINT, SIGTERM or SIGHUP).\n"
           "Each run appends to $XDG_STATE_HOME/velmo-update/velmo-update.log\n"
           "(default ~/.local/state/velmo-update/velmo-update.log).\n");
}

} // namespace Headless
