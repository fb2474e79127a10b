// velmo-usb-bus: runs a program with an emulated instrument on an emulated USB
// bus, so that the real libusb path of the tool can be used without hardware.
// See Usage() for the options and BusControl.h for the control channel.

#include "sim/FaultText.h"
#include "sim/umockdev/BusControl.h"
#include "sim/umockdev/UsbBus.h"

#include <glib-unix.h>
#include <glib.h>

#include <getopt.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace VelmoSim;

// EnsurePreload hands this name to the dynamic loader but looks for it without the version suffix,
// so a library that is already preloaded by full path or under another version counts as present
// too.
constexpr const char* kPreload = "libumockdev-preload.so.0";

// Goes to standard output with status 0 when help was asked for, and to standard error with status
// 2 when the command line is unusable. The text is kept by hand: an option added to longOptions in
// main, or a command added to Launcher::Execute, does not show up here by itself.
void Usage(FILE* out) {
    std::fputs(
        "Usage: velmo-usb-bus [options] [--] [program [arguments...]]\n"
        "       velmo-usb-bus --send [--control PATH] command [arguments...]\n"
        "\n"
        "Runs the program with an emulated instrument on an emulated USB bus and\n"
        "exits with its status. Without a program the bus runs until it is told to\n"
        "quit or gets a signal. The program finds the control channel in the\n"
        "environment variable VELMO_USB_BUS_CONTROL.\n"
        "\n"
        "The instrument:\n"
        "  --image os|update|test   image it runs at the start (os)\n"
        "  --os-version N           OS version in hundredths (121; 65535: no OS)\n"
        "  --os-build N             OS build (200)\n"
        "  --boot-version N, --boot-build N\n"
        "  --reboot-delay MS        time it stays off the bus when it reboots (300)\n"
        "  --stay-in-os             a reboot into the update image leaves it in its OS\n"
        "  --wrong-version          after an update it reports one build more\n"
        "  --no-image-transfer      its update image offers no image-transfer protocol\n"
        "  --display MODE           normal, none, version2, infoerror, notext, silent\n"
        "  --timing                 model the time of erasing and of the link\n"
        "  --link-rate BYTES        bytes per second on the link (with --timing; 40000000)\n"
        "  --erase-time MS          time to erase one unit (with --timing; 20)\n"
        "  --slow-erase MS          extra time per erased unit\n"
        "  --manufacturer TEXT, --product TEXT, --serial TEXT\n"
        "                           its descriptor strings, each byte one character\n"
        "  --fault P:M:N:ACTION     on the N-th frame (0: every frame) of protocol P with\n"
        "                           message id M (* for any): noreply, crc, length, nack,\n"
        "                           short (the reply one payload byte short, its length\n"
        "                           and CRC matching), unplug (the removal is announced\n"
        "                           before the transfers fail), unplug-pipes-first (the\n"
        "                           transfers fail first, as on a real bus), twice (every\n"
        "                           reply sent twice) or info=START,SECOND,UNIT (the flash\n"
        "                           information's entry with these fields); may be given\n"
        "                           more than once\n"
        "                           (the command \"fault clear\" drops them all)\n"
        "  --vary SEED              draw from SEED everything an instrument may choose for\n"
        "                           itself (its flash, its maximum transfers, its texts,\n"
        "                           protocols, stray frames, reply delays, reboots, USB\n"
        "                           speed, ...) and print the draw on standard error; the\n"
        "                           draw replaces what the options above say of the same\n"
        "  --break                  with --vary: also break one value beyond what an\n"
        "                           instrument may say, drawn from the seed as well\n"
        "  --plain GROUP[,GROUP...] with --vary: put these groups of drawn values back to\n"
        "                           the plain instrument's (the broken value stays broken):\n"
        "                           version_reply, flash, info_tables, max_transfer, texts,\n"
        "                           device_words, boot, start_image, speed, display,\n"
        "                           extra_protocols, strays, delays, reboots; the draw\n"
        "                           printed shows what is left\n"
        "  --vary-groups            print the names of these groups, one a line, and exit\n"
        "  --print-draw             with --vary: print the draw on standard output and exit\n"
        "The bus:\n"
        "  --instruments N          carry N instruments (1), on ports 1-1, 1-2, ...; each\n"
        "                           further one has the serial after the one before\n"
        "  --held-after-plug MS     each time an instrument comes onto the bus (plugged\n"
        "                           in or back from a reboot) another application holds\n"
        "                           it for MS ms\n"
        "  --plug-after MS          plug the instrument in MS ms after the start\n"
        "  --unplugged              start without the instrument (plug it by command)\n"
        "  --busy                   another application holds the instrument\n"
        "  --deny                   the device node refuses opening (permissions)\n"
        "  --control PATH           path of the control socket\n"
        "  --trace FILE             write the frame trace at the end\n"
        "  --written-image FILE     write the bytes of the last transfer at the end\n"
        "  --report FILE            write the instrument's final state at the end\n"
        "  --verbose                log plugs, unplugs and unknown requests\n"
        "\n"
        "Control commands: plug, unplug [removal-first|pipes-first], busy on|off,\n"
        "deny on|off, stuck-cancel on|off (cancelled transfers never end), held-after-plug MS,\n"
        "event HEX32,\n"
        "fault P:M:N:ACTION, fault clear, timing off|BYTES, state, trace FILE, written FILE, quit.\n"
        "A command for another instrument than the first begins with \"instrument N\"\n"
        "(N from 1), e.g. \"instrument 2 unplug\".\n",
        out);
}

// Matches the whole name, case included. On an unknown name `mode` keeps its value, so callers may
// pass the configuration's own field and need only look at the result.
bool ParseDisplay(const std::string& text, DisplayMode& mode) {
    static const struct {
        const char* name;
        DisplayMode mode;
    } modes[] = {{"normal", DisplayMode::Normal},       {"none", DisplayMode::None},
                 {"version2", DisplayMode::Version2},   {"infoerror", DisplayMode::InfoError},
                 {"notext", DisplayMode::NoText},       {"silent", DisplayMode::Silent}};
    for (const auto& entry : modes) {
        if (text == entry.name) {
            mode = entry.mode;
            return true;
        }
    }
    return false;
}

// Takes exactly 32 digits, two to a byte, in the order of the packet's bytes. Each pair gets the
// prefix 0x so that ParseNumber reads it as hexadecimal: a text beginning "0a1b" gives "0x0a" and
// "0x1b", thus packet[0] = 10 and packet[1] = 27. A bad pair in the middle leaves the earlier
// bytes already written, so the packet may be used only after a true result.
bool ParseHexPacket(const std::string& text, std::uint8_t packet[16]) {
    if (text.size() != 32)
        return false;
    for (int i = 0; i < 16; ++i) {
        long value = 0;
        const std::string pair = "0x" + text.substr(i * 2, 2);
        if (!ParseNumber(pair.c_str(), 0, 255, value))
            return false;
        packet[i] = static_cast<std::uint8_t>(value);
    }
    return true;
}

// Replaces an existing file. An empty vector leaves an empty file and counts as success; when the
// file cannot be opened, the write does nothing and the stream's failed state gives false.
bool WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Makes sure this process runs under umockdev's preload library: the bus's
// uevents only reach libusb's hotplug monitor then. Re-executes itself once.
void EnsurePreload(char** argv) {
    // The variable itself is the mark that ends the re-execution: the second run finds the library
    // named here and returns at once. As the environment is inherited, the program started later
    // by main runs under the same library.
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "libumockdev-preload"))
        return;
    // The library goes in front and whatever was preloaded before is kept behind it, separated by
    // a blank: "libfoo.so" becomes "libumockdev-preload.so.0 libfoo.so".
    std::string value = kPreload;
    if (preload && *preload)
        value += std::string(" ") + preload;
    setenv("LD_PRELOAD", value.c_str(), 1);
    // On success execv does not return and main starts again from the top with the same arguments.
    // The lines below are therefore reached only when it failed, and errno still holds its reason.
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "velmo-usb-bus: cannot re-execute under %s: %s\n", kPreload, std::strerror(errno));
    std::exit(127);
}

// State shared by the GLib callbacks, each of which gets a pointer to it as `data`. It lives on
// main's stack and must outlast the main loop; `bus` and `loop` are borrowed, and main sets both
// before it registers a callback.
struct Launcher {
    CUsbBus* bus = nullptr;
    GMainLoop* loop = nullptr;
    // -1 while no program runs, which is also the case for the whole run when none was given. It
    // must be tested for > 0 before kill(), because kill(-1, ...) would signal every process this
    // user may signal.
    pid_t child = -1;
    // Filled by OnChildExit; stays 0 when the bus runs without a program.
    int exitStatus = 0;
    bool quitting = false;
    int listenFd = -1;
    std::string controlPath;

    std::string Execute(const std::string& line);
};

// Carries out one control line and returns the answer without its newline, which OnControl adds.
// Answers begin with "ok" or "error", the two forms the control channel promises. It runs in a
// callback of the main loop, so one command is finished before the next is read.
std::string Launcher::Execute(const std::string& line) {
    std::istringstream words(line);
    std::string command, argument;
    // Only two words are taken, so an argument, a file name included, cannot contain white space,
    // and further words are ignored. A missing word leaves its string empty, which the branches
    // below rely on.
    words >> command >> argument;
    // "instrument N <command>": the command for the N-th instrument.
    int unit = 0;
    if (command == "instrument") {
        long number = 0;
        if (!ParseNumber(argument.c_str(), 1, bus->InstrumentCount(), number))
            return "error expected an instrument number from 1 to " + std::to_string(bus->InstrumentCount());
        // Users count instruments from 1, the bus from 0: "instrument 2 unplug" acts on unit 1.
        unit = static_cast<int>(number) - 1;
        // Extraction from a stream that is already at its end leaves the string as it was. Without
        // clearing, "instrument 2 unplug" would keep "2" as the argument of unplug and be refused;
        // with it, the argument is empty and the default order applies. "instrument 2" alone ends
        // up as an empty, unknown command.
        command.clear();
        argument.clear();
        words >> command >> argument;
        if (command == "instrument" || command == "quit")
            return "error " + command + " is a command for the whole bus";
    }
    // Accepts on, 1, off and 0. For anything else, a missing argument included, it returns false
    // and does not touch `value`, and the command is refused before the bus is changed.
    auto onOff = [&](bool& value) {
        if (argument == "on" || argument == "1")
            value = true;
        else if (argument == "off" || argument == "0")
            value = false;
        else
            return false;
        return true;
    };
    if (command == "plug")
        return bus->Plug(unit) ? "ok" : "error cannot plug the instrument in";
    if (command == "unplug") {
        // Without an argument the removal comes first, the same order main uses for instruments
        // that start off the bus.
        if (argument.empty() || argument == "removal-first")
            bus->Unplug(CUsbBus::UnplugOrder::RemovalFirst, unit);
        else if (argument == "pipes-first")
            bus->Unplug(CUsbBus::UnplugOrder::PipesFirst, unit);
        else
            return "error expected removal-first or pipes-first";
        return "ok";
    }
    if (command == "stuck-cancel") {
        bool value = false;
        if (!onOff(value))
            return "error expected on or off";
        bus->SetStuckCancel(value, unit);
        return "ok";
    }
    if (command == "busy" || command == "deny") {
        bool value = false;
        if (!onOff(value))
            return "error expected on or off";
        if (command == "busy")
            bus->SetHeldElsewhere(value, unit);
        else
            bus->SetAccessRefused(value, unit);
        return "ok";
    }
    if (command == "held-after-plug") {
        long ms = 0;
        if (!ParseNumber(argument.c_str(), 0, 600000, ms))
            return "error expected a time in ms";
        bus->SetHeldAfterPlug(static_cast<int>(ms), unit);
        return "ok";
    }
    if (command == "event") {
        std::uint8_t packet[16];
        if (!ParseHexPacket(argument, packet))
            return "error expected 32 hex digits";
        bus->QueueEventPacket(packet, unit);
        return "ok";
    }
    // Must stand before the general fault branch, which would hand "clear" to ParseFault as if it
    // were a fault description.
    if (command == "fault" && argument == "clear") {
        bus->ClearFaults(unit);
        return "ok";
    }
    if (command == "fault") {
        Fault fault;
        if (!ParseFault(argument, fault))
            return "error expected protocol:message:occurrence:action";
        bus->AddFault(fault, unit);
        return "ok";
    }
    if (command == "timing") {
        // "timing off", or "timing BYTES" for the timing model at that link
        // rate; the reply gives the model's figures.
        long rate = 0;
        // "off" needs no number. Any other argument has to be a rate of at least 1, so switching
        // the model on always sets the rate as well, and a rate of zero cannot get into the
        // configuration.
        const bool off = argument == "off";
        if (!off && !ParseNumber(argument.c_str(), 1, 0x7FFFFFFF, rate))
            return "error expected off or a link rate in bytes per second";
        std::ostringstream reply;
        // The change and the reading of the figures happen in one callback, so the reply describes
        // the configuration just set. `reply` and `rate` are captured by reference and used right
        // after the call, which requires that WithInstrument has run the callback by the time it
        // returns.
        bus->WithInstrument([&](CInstrument& instrument) {
            Config& config = instrument.MutableConfig();
            config.timing.enabled = !off;
            if (!off)
                config.timing.bytesPerSecond = static_cast<double>(rate);
            // With "off" the stored rate is left alone and still reported. Numbers appear in the
            // stream's default format of six significant digits, so a rate of 40000000 reads
            // "4e+07", which matters to anyone who parses this reply.
            reply << "ok timing=" << (off ? "off" : "on") << " link_rate=" << config.timing.bytesPerSecond
                  << " latency_us=" << config.timing.latencyUs << " erase_ms=" << config.timing.erasePerUnitMs
                  << " reboot_ms=" << config.rebootDelayMs;
        }, unit);
        return reply.str();
    }
    // The answer is a single line, so the description must not contain a newline; the report at
    // the end of main relies on the same when it writes one line per instrument.
    if (command == "state")
        return "ok " + bus->DescribeState(unit);
    // The file is opened by the bus process, not by the sender of the command: a relative name is
    // resolved against the directory the bus runs in.
    if (command == "trace" || command == "written") {
        if (argument.empty())
            return "error expected a file name";
        bool ok = false;
        bus->WithInstrument([&](CInstrument& instrument) {
            ok = command == "trace" ? instrument.WriteTrace(argument)
                                    : WriteBytes(argument, instrument.GetWrittenImage());
        }, unit);
        return ok ? "ok" : "error cannot write " + argument;
    }
    // With a program running, only the program is asked to end; the loop goes on until OnChildExit
    // has collected its status. Without one the loop is ended directly. g_main_loop_quit merely
    // marks the loop, so OnControl still gets to send this "ok" before main goes on.
    if (command == "quit") {
        quitting = true;
        if (child > 0)
            kill(child, SIGTERM);
        else
            g_main_loop_quit(loop);
        return "ok";
    }
    return "error unknown command: " + command;
}

// Serves one connection per call: accept, read a line, execute it, answer, close. It blocks the
// main loop meanwhile, so signals and the end of the program are handled only afterwards.
// Returning G_SOURCE_CONTINUE on each path keeps the socket watched; any other value would end the
// control channel after one command.
gboolean OnControl(gint fd, GIOCondition, gpointer data) {
    auto* launcher = static_cast<Launcher*>(data);
    // The listening socket is non-blocking, so a client that has vanished between the wake-up and
    // this call gives an error here instead of a hang. On Linux the accepted socket does not
    // inherit that mode: it blocks, and the receive timeout below takes effect.
    const int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0)
        return G_SOURCE_CONTINUE;
    // A command is one short line; a client that sends nothing within two
    // seconds gets no answer.
    timeval limit{2, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string line;
    char chunk[256];
    // A line may arrive in several pieces, so reading goes on until a newline is seen. The limit
    // is checked before each read: with 4095 bytes gathered, one more chunk of up to 256 is still
    // added, and then the loop ends.
    while (line.find('\n') == std::string::npos && line.size() < 4096) {
        const ssize_t n = read(connection, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        // End of stream, an error and the expired timeout all leave the loop here, and what has
        // arrived by then goes on to Execute. A client may thus close its sending side instead of
        // sending a newline.
        if (n <= 0)
            break;
        line.append(chunk, static_cast<std::size_t>(n));
    }
    // Anything after the first newline is dropped, since a connection carries one command. Without
    // a newline find gives npos and the whole text is kept.
    line = line.substr(0, line.find('\n'));
    const std::string reply = launcher->Execute(line) + "\n";
    if (write(connection, reply.data(), reply.size()) < 0)
        std::fprintf(stderr, "velmo-usb-bus: cannot answer a control command: %s\n", std::strerror(errno));
    close(connection);
    return G_SOURCE_CONTINUE;
}

// Returns the listening socket, which the caller closes, or -1 after printing the reason. The
// path's file is the caller's to remove as well.
int OpenControl(const std::string& path) {
    sockaddr_un address{};
    // The size must stay below that of sun_path to leave room for the terminating zero, which
    // comes from the zero-initialised address. On Linux the field has 108 bytes, so 107 characters
    // are the longest path.
    if (path.size() >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "velmo-usb-bus: control path too long: %s\n", path.c_str());
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    // bind() refuses a path that exists, so the socket file left by an earlier run has to go
    // first. This removes whatever file has that name, which matters for a path given with
    // --control.
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 8) != 0) {
        std::fprintf(stderr, "velmo-usb-bus: cannot open the control socket %s: %s\n", path.c_str(),
                     std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// GLib calls this from the main loop once the program has ended and has been waited for. Its
// status becomes that of the bus, in the way shells report it: exit(3) gives 3, death by SIGTERM
// (15) gives 128 + 15 = 143.
void OnChildExit(GPid pid, gint status, gpointer data) {
    auto* launcher = static_cast<Launcher*>(data);
    if (WIFEXITED(status))
        launcher->exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        launcher->exitStatus = 128 + WTERMSIG(status);
    g_spawn_close_pid(pid);
    // The process number may be given to another process from now on, so it is forgotten before
    // any later signal or quit command could use it.
    launcher->child = -1;
    g_main_loop_quit(launcher->loop);
}

// Runs in the main loop, not in signal context, so it may use GLib freely. The signal is passed on
// to the program as SIGTERM and the bus stays up until the program ends, which lets it finish its
// work with the instrument. The handler stays installed, so a further signal sends another
// SIGTERM.
gboolean OnSignal(gpointer data) {
    auto* launcher = static_cast<Launcher*>(data);
    launcher->quitting = true;
    if (launcher->child > 0)
        kill(launcher->child, SIGTERM);
    else
        g_main_loop_quit(launcher->loop);
    return G_SOURCE_CONTINUE;
}

// The client side of the control channel: joins its arguments with single blanks, sends them as
// one line and prints the answer, to standard output on success and to standard error otherwise.
// Exit status is 0 for ok, 1 for an error or an unreachable bus, 2 when there is no command.
int SendMode(int argc, char** argv) {
    std::string path = BusControlPath();
    int first = 2;
    // Recognised only directly after --send; further on, the same word belongs to the command. It
    // takes precedence over the path from the environment.
    if (first + 1 < argc && std::strcmp(argv[first], "--control") == 0) {
        path = argv[first + 1];
        first += 2;
    }
    std::string command;
    for (int i = first; i < argc; ++i)
        command += (command.empty() ? "" : " ") + std::string(argv[i]);
    if (command.empty()) {
        Usage(stderr);
        return 2;
    }
    std::string reply;
    const bool ok = SendBusCommand(command, reply, path);
    if (!reply.empty())
        std::fprintf(ok ? stdout : stderr, "%s\n", reply.c_str());
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // Sending a command and printing the help need no emulated bus, so both are dealt with before
    // the process re-executes itself under the preload library.
    if (argc >= 2 && std::strcmp(argv[1], "--send") == 0)
        return SendMode(argc, argv);
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        Usage(stdout);
        return 0;
    }
    // Comes before options are read and anything is created, because the re-execution runs main a
    // second time from the start.
    EnsurePreload(argv);

    Config config;
    CUsbBus::Options busOptions;
    long plugAfterMs = 0;
    bool unplugged = false;
    std::string controlPath, tracePath, writtenPath, reportPath;

    // The numbers begin above the range of a character, so no long option can collide with a short
    // one such as 'h' in the switch below.
    enum {
        kImage = 256, kOsVersion, kOsBuild, kBootVersion, kBootBuild, kRebootDelay, kStayInOs, kWrongVersion,
        kNoImageTransfer, kDisplay, kTiming, kLinkRate, kEraseTime, kSlowErase, kFault, kPlugAfter, kUnplugged, kBusy, kDeny, kControl,
        kTrace, kWritten, kReport, kVerbose, kInstruments, kHeldAfterPlug,
        kManufacturer, kProduct, kSerial, kVary, kBreak, kPrintDraw, kPlain, kVaryGroups,
    };
    static const option longOptions[] = {
        {"image", required_argument, nullptr, kImage},
        {"os-version", required_argument, nullptr, kOsVersion},
        {"os-build", required_argument, nullptr, kOsBuild},
        {"boot-version", required_argument, nullptr, kBootVersion},
        {"boot-build", required_argument, nullptr, kBootBuild},
        {"reboot-delay", required_argument, nullptr, kRebootDelay},
        {"stay-in-os", no_argument, nullptr, kStayInOs},
        {"wrong-version", no_argument, nullptr, kWrongVersion},
        {"no-image-transfer", no_argument, nullptr, kNoImageTransfer},
        {"display", required_argument, nullptr, kDisplay},
        {"timing", no_argument, nullptr, kTiming},
        {"link-rate", required_argument, nullptr, kLinkRate},
        {"erase-time", required_argument, nullptr, kEraseTime},
        {"slow-erase", required_argument, nullptr, kSlowErase},
        {"fault", required_argument, nullptr, kFault},
        {"plug-after", required_argument, nullptr, kPlugAfter},
        {"unplugged", no_argument, nullptr, kUnplugged},
        {"busy", no_argument, nullptr, kBusy},
        {"deny", no_argument, nullptr, kDeny},
        {"control", required_argument, nullptr, kControl},
        {"trace", required_argument, nullptr, kTrace},
        {"written-image", required_argument, nullptr, kWritten},
        {"report", required_argument, nullptr, kReport},
        {"verbose", no_argument, nullptr, kVerbose},
        {"instruments", required_argument, nullptr, kInstruments},
        {"held-after-plug", required_argument, nullptr, kHeldAfterPlug},
        {"manufacturer", required_argument, nullptr, kManufacturer},
        {"product", required_argument, nullptr, kProduct},
        {"serial", required_argument, nullptr, kSerial},
        {"vary", required_argument, nullptr, kVary},
        {"break", no_argument, nullptr, kBreak},
        {"print-draw", no_argument, nullptr, kPrintDraw},
        {"plain", required_argument, nullptr, kPlain},
        {"vary-groups", no_argument, nullptr, kVaryGroups},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Ends the process with status 2, so the cases below need no return or break after calling it
    // and never go on with a half-parsed value.
    auto bad = [](const char* what, const char* value) {
        std::fprintf(stderr, "velmo-usb-bus: bad %s: %s\n", what, value);
        std::exit(2);
    };
    long value = 0;
    int option = 0;
    bool vary = false, breakOne = false, printDraw = false;
    std::vector<std::string> plainGroups;
    unsigned long long seed = 0;
    // "+": options end at the program's name.
    while ((option = getopt_long(argc, argv, "+h", longOptions, nullptr)) != -1) {
        switch (option) {
        case kImage:
            if (std::strcmp(optarg, "os") == 0)
                config.runningImage = ImageKind::OS;
            else if (std::strcmp(optarg, "update") == 0)
                config.runningImage = ImageKind::Update;
            else if (std::strcmp(optarg, "test") == 0)
                config.runningImage = ImageKind::Test;
            else
                bad("image", optarg);
            break;
        case kOsVersion:
        case kOsBuild:
        case kBootVersion:
        case kBootBuild: {
            if (!ParseNumber(optarg, 0, 0xFFFF, value))
                bad("number", optarg);
            // The range check above makes the cast lossless. The conditional chain selects the
            // field itself, not a copy, and the assignment after it stores into that field.
            const auto number = static_cast<std::uint16_t>(value);
            (option == kOsVersion    ? config.osVersion
             : option == kOsBuild    ? config.osBuild
             : option == kBootVersion ? config.bootVersion
                                      : config.bootBuild) = number;
            break;
        }
        case kRebootDelay:
            if (!ParseNumber(optarg, 0, 600000, value))
                bad("delay", optarg);
            config.rebootDelayMs = static_cast<double>(value);
            break;
        case kStayInOs:
            config.staysInOsAfterReboot = true;
            break;
        case kWrongVersion:
            config.wrongVersionAfterUpdate = true;
            break;
        case kNoImageTransfer:
            config.offersImageTransfer = false;
            break;
        case kDisplay:
            if (!ParseDisplay(optarg, config.display))
                bad("display mode", optarg);
            break;
        case kTiming:
            config.timing.enabled = true;
            break;
        case kLinkRate:
            if (!ParseNumber(optarg, 1000, 1000000000, value))
                bad("rate", optarg);
            config.timing.bytesPerSecond = static_cast<double>(value);
            break;
        case kEraseTime:
            if (!ParseNumber(optarg, 0, 600000, value))
                bad("time", optarg);
            config.timing.erasePerUnitMs = static_cast<double>(value);
            break;
        case kSlowErase:
            if (!ParseNumber(optarg, 0, 600000, value))
                bad("time", optarg);
            config.slowEraseMs = static_cast<double>(value);
            break;
        case kFault: {
            Fault fault;
            if (!ParseFault(optarg, fault))
                bad("fault", optarg);
            config.faults.push_back(fault);
            break;
        }
        case kPlugAfter:
            if (!ParseNumber(optarg, 0, 3600000, plugAfterMs))
                bad("delay", optarg);
            break;
        case kUnplugged:
            unplugged = true;
            break;
        case kBusy:
            busOptions.heldElsewhere = true;
            break;
        case kDeny:
            busOptions.accessRefused = true;
            break;
        case kControl:
            controlPath = optarg;
            break;
        case kTrace:
            tracePath = optarg;
            break;
        case kWritten:
            writtenPath = optarg;
            break;
        case kReport:
            reportPath = optarg;
            break;
        case kVerbose:
            busOptions.verbose = true;
            break;
        case kInstruments:
            if (!ParseNumber(optarg, 1, 16, value))
                bad("number of instruments", optarg);
            busOptions.instruments = static_cast<int>(value);
            break;
        case kHeldAfterPlug:
            if (!ParseNumber(optarg, 0, 600000, value))
                bad("time", optarg);
            busOptions.heldAfterPlugMs = static_cast<int>(value);
            break;
        case kManufacturer:
            config.identity.manufacturer = optarg;
            break;
        case kProduct:
            config.identity.product = optarg;
            break;
        case kSerial:
            config.identity.extraName = optarg;
            break;
        case kVary: {
            char* end = nullptr;
            // strtoull reports overflow only through errno, which it does not reset on success, so
            // an old value has to be cleared first. Base 0 accepts 16, 0x10 and 020 for the same
            // seed. The minus sign is refused separately because strtoull would wrap "-1" to the
            // largest value.
            errno = 0;
            seed = std::strtoull(optarg, &end, 0);
            if (errno != 0 || end == optarg || *end != '\0' || *optarg == '-')
                bad("seed", optarg);
            vary = true;
            break;
        }
        case kBreak:
            breakOne = true;
            break;
        case kPrintDraw:
            printDraw = true;
            break;
        case kPlain: {
            std::string name;
            // Adds to the list, so --plain may be given more than once; on failure `name` holds
            // the group that was not recognised.
            if (!Variation::ParseGroups(optarg, plainGroups, name))
                bad("group (see --vary-groups)", name.c_str());
            break;
        }
        case kVaryGroups:
            for (const auto& name : Variation::GroupNames())
                std::printf("%s\n", name.c_str());
            return 0;
        case 'h':
            Usage(stdout);
            return 0;
        default:
            Usage(stderr);
            return 2;
        }
    }

    // Checked after all options are read, so that --break may stand before --vary on the command
    // line.
    if ((breakOne || printDraw || !plainGroups.empty()) && !vary) {
        std::fprintf(stderr, "velmo-usb-bus: --break, --plain and --print-draw need --vary\n");
        return 2;
    }
    if (vary) {
        // The order matters: groups are reset before the draw is described and applied, so the
        // printed text and the configuration agree. Applying it after the option loop is what
        // makes the draw win over single options, wherever they stood.
        Variation variation = Variation::Draw(seed, breakOne);
        for (const auto& group : plainGroups)
            variation.Reset(group);
        if (printDraw) {
            std::fputs(variation.Describe().c_str(), stdout);
            return 0;
        }
        variation.ApplyTo(config);
        std::istringstream lines(variation.Describe());
        std::string line;
        while (std::getline(lines, line))
            std::fprintf(stderr, "velmo-usb-bus: vary %s\n", line.c_str());
    }

    CUsbBus bus(config, busOptions);
    // Uses GLib's default context, the one the sources added below attach to. Nothing is
    // dispatched before g_main_loop_run, so the callbacks cannot meet a launcher that is only
    // partly filled in.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    Launcher launcher;
    launcher.bus = &bus;
    launcher.loop = loop;
    // By default the socket lies in the bus's own directory, so several buses can run side by side
    // without sharing a path.
    launcher.controlPath = controlPath.empty() ? bus.GetRootDir() + "/control" : controlPath;
    launcher.listenFd = OpenControl(launcher.controlPath);
    if (launcher.listenFd < 0)
        return 2;
    // The environment has to be complete before the fork below, since the program gets its copy
    // then.
    setenv(kBusControlVariable, launcher.controlPath.c_str(), 1);
    // The places on this bus are its own: so are the tool's claims of them.
    const std::string claims = bus.GetRootDir() + "/claims";
    mkdir(claims.c_str(), 0700);
    setenv("VELMO_UPDATE_CLAIMS", claims.c_str(), 1);
    g_unix_fd_add(launcher.listenFd, G_IO_IN, OnControl, &launcher);
    g_unix_signal_add(SIGINT, OnSignal, &launcher);
    g_unix_signal_add(SIGTERM, OnSignal, &launcher);
    g_unix_signal_add(SIGHUP, OnSignal, &launcher);

    // Puts each instrument into a definite state before the program starts, so that the program
    // finds the bus as the options describe it from its first look.
    for (int unit = 0; unit < bus.InstrumentCount(); ++unit) {
        if (unplugged || plugAfterMs > 0)
            bus.Unplug(CUsbBus::UnplugOrder::RemovalFirst, unit);
        else
            bus.Plug(unit);
    }
    // With both --unplugged and --plug-after the former wins: no timer is set and the instruments
    // wait for a plug command. Otherwise the timer fires once, as G_SOURCE_REMOVE ends it, and
    // plugs in all instruments together.
    if (!unplugged && plugAfterMs > 0) {
        g_timeout_add(
            static_cast<guint>(plugAfterMs),
            [](gpointer data) -> gboolean {
                auto* plugged = static_cast<CUsbBus*>(data);
                for (int unit = 0; unit < plugged->InstrumentCount(); ++unit)
                    plugged->Plug(unit);
                return G_SOURCE_REMOVE;
            },
            &bus);
    }

    // getopt_long has left optind at the first word that is not an option, after a "--" if there
    // was one. The rest of argv, ended by its null pointer, serves as the program's argument list
    // unchanged.
    if (optind < argc) {
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("velmo-usb-bus: fork");
            return 2;
        }
        if (pid == 0) {
            // Fine-grained timers make the emulated link's many short waits
            // cheaper for the program.
            prctl(PR_SET_TIMERSLACK, 1UL);
            execvp(argv[optind], argv + optind);
            std::fprintf(stderr, "velmo-usb-bus: cannot run %s: %s\n", argv[optind], std::strerror(errno));
            // _exit skips exit handlers and the flushing of buffers copied from the parent, which
            // would otherwise take effect twice. 127 is the shell's status for a command that
            // cannot be run.
            _exit(127);
        }
        launcher.child = pid;
        g_child_watch_add(pid, OnChildExit, &launcher);
    }

    // Returns when the program has ended or, without a program, on a quit command or a signal. The
    // files below are written after that, so they show the final state.
    g_main_loop_run(loop);

    bool written = true;
    bus.WithInstrument([&](CInstrument& instrument) {
        // The write stands to the left of && so that it is carried out even when an earlier one
        // failed; `written` stays false after the first failure.
        if (!tracePath.empty())
            written = instrument.WriteTrace(tracePath) && written;
        if (!writtenPath.empty())
            written = WriteBytes(writtenPath, instrument.GetWrittenImage()) && written;
    });
    // Has one line per instrument, in port order, in the form the state command gives after its
    // "ok".
    if (!reportPath.empty()) {
        std::ofstream report(reportPath, std::ios::trunc);
        for (int unit = 0; unit < bus.InstrumentCount(); ++unit)
            report << bus.DescribeState(unit) << "\n";
        written = static_cast<bool>(report) && written;
    }
    if (!written)
        std::fprintf(stderr, "velmo-usb-bus: cannot write the trace, the written image or the report\n");
    close(launcher.listenFd);
    unlink(launcher.controlPath.c_str());
    g_main_loop_unref(loop);
    // A failure of the program takes precedence over one of the bus: status 3 with an unwritable
    // trace gives 3, status 0 with an unwritable trace gives 1.
    return launcher.exitStatus != 0 ? launcher.exitStatus : (written ? 0 : 1);
}
