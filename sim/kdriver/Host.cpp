// velmo-kbus-host: the user-mode half of the kernel-mode driver stand-in.
// It plugs emulated instruments into the bus of velmokbus.sys and answers
// their traffic with the project's instrument emulator (the emulator backend
// of the USB platform seam, which runs sim/'s instrument model): opens,
// control codes, bulk reads and writes, event packets, reboots and unplugs.
// A Windows program then reaches the instruments through its own SetupAPI,
// CreateFileA, DeviceIoControl, ReadFile/WriteFile and completion-port calls.
// See Usage() for the options and the control commands.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/DriverVariation.h"
#include "sim/FaultText.h"
#include "sim/Variation.h"
#include "sim/kdriver/BusProtocol.h"
#include "usb/USBResult.h"
#include "usb/platform/emulator/EmulatorPlatform.h"

using namespace Olun::USB;
using VelmoSim::Config;
using VelmoSim::Fault;
using VelmoSim::ImageKind;
using VelmoSim::ParseNumber;

namespace {

void Usage(FILE* out)
{
    std::fputs(
        "Usage: velmo-kbus-host [options] [--] [program [arguments...]]\n"
        "\n"
        "Plugs an emulated instrument into the bus of the kernel-mode driver\n"
        "stand-in (velmokbus.sys, installed by velmo-kbus-install), runs the\n"
        "program and exits with its status. Without a program the host runs until\n"
        "it is told to quit.\n"
        "\n"
        "The instrument:\n"
        "  --image os|update|test   image it runs at the start (os)\n"
        "  --os-version N, --os-build N   its OS version (hundredths) and build\n"
        "  --reboot-delay MS        time it stays off the bus when it reboots (300)\n"
        "  --link-rate BYTES        model the time of the link at this many bytes per second,\n"
        "                           and of erasing (as velmo-usb-bus --timing --link-rate)\n"
        "  --class NAME             interface class: velmo (default), tramo, generic, trace,\n"
        "                           or none: a USB device without the maker's driver, with\n"
        "                           only the USB device interface every USB device has\n"
        "  --fault P:M:N:ACTION     as velmo-usb-bus: noreply, crc, length, nack, unplug\n"
        "                           (the transfers fail before the removal, as on Windows)\n"
        "  --vary SEED              draw from SEED everything an instrument may choose (as\n"
        "                           velmo-usb-bus --vary: the same seed draws the same\n"
        "                           instrument) and what a Windows driver may do differently\n"
        "                           (the statuses of a device that left, when a removal is\n"
        "                           announced, busy queries, cancels that the device's transfer\n"
        "                           may outrun, a sleep before the update); print the draw on\n"
        "                           standard error. A reboot drawn to return under a new path\n"
        "                           comes back as a new child. --behave words given as well\n"
        "                           take precedence over the drawn driver\n"
        "  --break                  with --vary: also break one value of the instrument beyond\n"
        "                           what an instrument may say, drawn from the seed as well\n"
        "  --print-draw             with --vary: print the draw on standard output and exit\n"
        "  --plain GROUP[,GROUP...] with --vary: put these groups of drawn values back to the\n"
        "                           plain instrument's or the plain driver's (driver.*); the\n"
        "                           broken value stays broken\n"
        "  --vary-groups            print the names of these groups, one a line, and exit\n"
        "The bus:\n"
        "  --unplugged              start without the instrument (plug it by command)\n"
        "  --busy                   another application holds the instrument (see busy)\n"
        "  --behave \"KEY=VALUE...\"  the driver's behaviour from the start (see behave)\n"
        "  --control FILE           write the control channel's TCP port (127.0.0.1) to FILE\n"
        "  --trace FILE             write the frame trace at the end\n"
        "  --written-image FILE     write the bytes of the last transfer at the end\n"
        "  --report FILE            write the instrument's final state at the end\n"
        "  --verbose                log the bus's traffic to stderr\n"
        "\n"
        "The program finds the control channel's TCP port (127.0.0.1) in the environment\n"
        "variable VELMO_KBUS_PORT. Control commands, one line each: plug, unplug,\n"
        "replug (out and in again at once), busy on|off (held by another application),\n"
        "suspend (the system's suspend broadcast; then the pending read ends, or stays, as\n"
        "behave sleep= says), resume (the resume broadcast; with sleep=replug the device\n"
        "leaves and comes back around it), state, fault P:M:N:ACTION, fault clear, event HEX32\n"
        "(queue an event packet), read-status more-data|ok (how the next read with bytes\n"
        "completes), announce (tell the PnP manager of unplugs held back), release HEX (the\n"
        "cancelled reads held back complete with these bytes), quit, and\n"
        "behave [reset] KEY=VALUE... (what the driver does where Windows drivers differ; a STATUS\n"
        "is ok, more-data, cancelled, invalid-state, not-connected, no-such-device, delete-pending,\n"
        "busy or a number):\n"
        "  at-once-reads=N at-once-status=STATUS at-once-data=HEX   the next N reads complete in the\n"
        "                           driver's dispatch routine\n"
        "  held-on-removal=STATUS new-after-removal=STATUS   the requests of a device that left\n"
        "  announce=now|later       when the PnP manager hears of an unplug\n"
        "  announce-delay=MS        with announce=later: it hears of it MS after the unplug (0:\n"
        "                           only at the announce command or the next plug)\n"
        "  busy-queries=answer|refuse   refuse the query codes on a handle with a transfer out\n"
        "  hold-control=CODE|none   never answer this control code (until it is cancelled)\n"
        "  sleep=cancel|keep|replug what the device does with its pending read in a sleep\n"
        "  cancel=driver|host       who completes a cancelled request: the driver at once, or the\n"
        "                           host (the device's transfer ends)\n"
        "  cancelled-reads=end|hold with cancel=host: a cancelled read ends, or stays until\n"
        "                           release HEX completes it with those bytes\n"
        "  read-ahead=on|off        the host reads from the device on its own and hands the driver\n"
        "                           what comes with no read of the application waiting, which\n"
        "                           completes the next read in the dispatch routine, at once\n"
        "  cancel-delay=MS          with cancel=host: the device's transfer goes on for up to MS\n"
        "                           after the cancel, and completes as usual if it ends by\n"
        "                           itself in that time (a cancel that loses to the completion)\n",
        out);
}

// NTSTATUS values the host completes requests with.
constexpr LONG kStatusSuccess = 0;
constexpr LONG kStatusCancelled = static_cast<LONG>(0xC0000120);
constexpr LONG kStatusDeviceNotConnected = static_cast<LONG>(0xC000009D);
constexpr LONG kStatusUnsuccessful = static_cast<LONG>(0xC0000001);
constexpr LONG kStatusIoDeviceError = static_cast<LONG>(0xC0000185);
constexpr LONG kStatusInvalidDeviceRequest = static_cast<LONG>(0xC0000010);
constexpr LONG kStatusInvalidDeviceState = static_cast<LONG>(0xC0000184);
constexpr LONG kStatusDeviceDoesNotExist = static_cast<LONG>(0xC00000C0);
constexpr LONG kStatusAccessDenied = static_cast<LONG>(0xC0000022);
constexpr LONG kStatusDeviceBusy = static_cast<LONG>(0x80000011);
constexpr LONG kStatusInvalidHandle = static_cast<LONG>(0xC0000008);
constexpr LONG kStatusInvalidParameter = static_cast<LONG>(0xC000000D);
constexpr LONG kStatusBufferTooSmall = static_cast<LONG>(0xC0000023);
constexpr LONG kStatusBufferOverflow = static_cast<LONG>(0x80000005);
constexpr LONG kStatusNoSuchDevice = static_cast<LONG>(0xC000000E);
constexpr LONG kStatusDeletePending = static_cast<LONG>(0xC0000056);

// The width of a handle for this driver: a 64-bit driver takes an event
// handle as 8 bytes from every caller (zero-extended by a 32-bit program
// under WOW64) and refuses any other length, as a driver does that checks
// its input.
constexpr std::uint32_t kDriverHandleSize = sizeof(void*);

// What the stand-in does where Windows drivers differ: one description that
// control commands change. The driver's part goes to velmokbus.sys; the rest
// is the host's, which answers the requests the driver passes on.
struct Behaviour {
    VKB_BEHAVIOUR driver{};
    bool busyRefusesQueries = false; // query codes on a handle with a transfer outstanding fail busy
    std::uint32_t heldControl = 0;   // a control code never answered (0: none)
    enum class Sleep { Cancel, Keep, Replug } sleep = Sleep::Cancel;
    bool holdCancelledReads = false; // with the driver's cancelThroughHost: until "release"
    std::uint32_t cancelDelayMs = 0; // with cancelThroughHost: how long a cancelled transfer may go on
    std::uint32_t announceDelayMs = 0; // with announceLater: when the unplug is announced (0: by command)
    bool readAhead = false; // the device is read on the host's own account; reads may complete at once
};

// A 32-bit word in decimal or 0x hex (NTSTATUS values and control codes).
bool ParseWord(const std::string& text, std::uint32_t& value)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || text.empty() || text[0] == '-' || *end != '\0' || parsed > 0xFFFFFFFFull)
        return false;
    value = static_cast<std::uint32_t>(parsed);
    return true;
}

bool ParseStatus(const std::string& text, LONG& status)
{
    static const struct {
        const char* name;
        LONG status;
    } names[] = {
        {"ok", kStatusSuccess},
        {"more-data", kStatusBufferOverflow},
        {"cancelled", kStatusCancelled},
        {"invalid-state", kStatusInvalidDeviceState},
        {"not-connected", kStatusDeviceNotConnected},
        {"no-such-device", kStatusNoSuchDevice},
        {"delete-pending", kStatusDeletePending},
        {"busy", kStatusDeviceBusy},
    };
    for (const auto& entry : names) {
        if (text == entry.name) {
            status = entry.status;
            return true;
        }
    }
    std::uint32_t value = 0;
    if (!ParseWord(text, value))
        return false;
    status = static_cast<LONG>(value);
    return true;
}

// The status a driver completes a request with for the emulator's error
// number (the POSIX numbers of the C runtime, or a Windows error number that
// a test injected), so that Windows reports the error a real driver gives.
LONG ToStatus(std::uint32_t error)
{
    // POSIX and Windows numbers share this one switch, so a number that exists in both sets gets a
    // single answer: EIO and ERROR_ACCESS_DENIED are both 5, and a 5 is answered as an I/O error.
    // A number without a case of its own becomes the general failure.
    switch (error) {
    case 0: return kStatusSuccess;
    case kSystemErrorDeviceGone: return kStatusDeviceNotConnected;
    case ECANCELED: return kStatusCancelled;
    case EBUSY: return kStatusDeviceBusy;
    case EBADF: return kStatusInvalidHandle;
    case EINVAL: return kStatusInvalidParameter;
    case EIO: return kStatusIoDeviceError;
    case ERROR_GEN_FAILURE: return kStatusUnsuccessful;
    case ERROR_DEV_NOT_EXIST: return kStatusDeviceDoesNotExist;
    case ERROR_IO_DEVICE: return kStatusIoDeviceError;
    case ERROR_MORE_DATA: return kStatusBufferOverflow;
    default: return kStatusUnsuccessful; // EPIPE (a stall) among them
    }
}

const GUID kControlClass = VKB_CONTROL_CLASS_INIT;

// The paths of the present interfaces of a class; false when the class
// cannot be listed.
bool ListInterfaces(const GUID& cls, std::vector<std::string>& paths)
{
    paths.clear();
    const HDEVINFO set = ::SetupDiGetClassDevsA(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return false;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; ::SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &data); ++i) {
        DWORD required = 0;
        ::SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
        std::vector<char> buffer(required + 1, 0);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr))
            paths.push_back(detail->DevicePath);
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return true;
}

// A fault as the emulator hosts take it. The driver's bus fails the open
// transfers before it announces a removal, whichever order is asked for.
bool ParseBusFault(const std::string& text, Fault& fault)
{
    if (!VelmoSim::ParseFault(text, fault))
        return false;
    // Set after the parse, so that it overrides whatever order ParseFault() stored.
    fault.pipesFailFirst = true;
    return true;
}

// The text must have exactly two characters for each byte. On a bad pair this returns false with
// the bytes before it already written, so the caller must not use the packet then.
bool ParseHexPacket(const std::string& text, std::uint8_t packet[kEventPacketSize])
{
    if (text.size() != 2 * kEventPacketSize)
        return false;
    for (std::size_t i = 0; i < kEventPacketSize; ++i) {
        long value = 0;
        // The prefix makes the pair a hexadecimal number for ParseNumber(): "1f" becomes "0x1f",
        // which is 31.
        const std::string pair = "0x" + text.substr(i * 2, 2);
        if (!ParseNumber(pair.c_str(), 0, 255, value))
            return false;
        packet[i] = static_cast<std::uint8_t>(value);
    }
    return true;
}

// Gives the same words that --image accepts, for the image= field of the state line.
const char* ImageName(ImageKind kind)
{
    switch (kind) {
    case ImageKind::OS: return "os";
    case ImageKind::Update: return "update";
    case ImageKind::Test: return "test";
    }
    return "?";
}

// The bus's control interface, opened for overlapped I/O; every call waits
// for its own completion, so any thread may make one.
class CBusChannel {
public:
    ~CBusChannel()
    {
        if (handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle);
    }

    bool Open(std::string& error)
    {
        std::vector<std::string> paths;
        if (!ListInterfaces(kControlClass, paths)) {
            error = "cannot list the bus's control interface (error " + std::to_string(::GetLastError()) + ")";
            return false;
        }
        const std::string path = paths.empty() ? std::string() : paths.front();
        if (path.empty()) {
            error = "the bus driver is not running (install it with velmo-kbus-install)";
            return false;
        }
        handle = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            error = "cannot open " + path + " (error " + std::to_string(::GetLastError()) + ")";
            return false;
        }
        return true;
    }

    // Returns the Windows error (0: success) and the bytes returned.
    DWORD Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned = nullptr)
    {
        // The driver writes to this structure and to the caller's buffers until the request ends,
        // so the function must not return earlier. Each call has its own event, because a wait on
        // the shared file handle could not tell which of several requests had ended.
        OVERLAPPED overlapped{};
        overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD count = 0, error = 0;
        // An error other than ERROR_IO_PENDING means that the request has already failed. A
        // pending request and one that succeeded at once both get their byte count from
        // GetOverlappedResult(), which waits if it has to.
        if (!::DeviceIoControl(handle, code, const_cast<void*>(in), inSize, out, outSize, &count, &overlapped) &&
            ::GetLastError() != ERROR_IO_PENDING)
            error = ::GetLastError();
        else if (!::GetOverlappedResult(handle, &overlapped, &count, TRUE))
            error = ::GetLastError();
        ::CloseHandle(overlapped.hEvent);
        if (returned)
            *returned = count;
        return error;
    }

    void Close()
    {
        if (handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle);
        // Marks the handle as closed, so that the destructor does not close it a second time.
        handle = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle = INVALID_HANDLE_VALUE;
};

// An event handle of the application, duplicated into this process: the
// emulator sets it while event packets wait.
class CForeignEvent : public ISignal {
public:
    // Takes over the duplicated handle and closes it in the destructor. The object must therefore
    // outlive the emulator's use of it; the File that owns it is erased after the emulator's
    // handle is closed.
    explicit CForeignEvent(HANDLE event) : event(event) {}
    ~CForeignEvent() override { ::CloseHandle(event); }
    void Set() override { ::SetEvent(event); }
    void Reset() override { ::ResetEvent(event); }

private:
    HANDLE event;
};

class CHost : private INotificationSink {
public:
    struct Options {
        Config config;
        EmulatedDeviceOptions device;
        bool withInterface = true;
        bool unplugged = false;
        bool busy = false;
        bool verbose = false;
    };

    // Keeps a reference to the channel, which must outlive the host, but its own copy of the
    // options.
    CHost(CBusChannel& channel, const Options& options) : channel(channel), options(options) {}

    bool Start()
    {
        emulator = std::make_shared<CEmulatorPlatform>();
        PlatformStatus status;
        queue = emulator->CreateCompletionQueue(status);
        if (!queue)
            return false;
        if (options.busy && !SetHeldElsewhere(true))
            return false;
        device = emulator->AddInstrument(options.config, options.device);
        if (options.unplugged)
            emulator->Unplug(device);
        emulator->SetNotificationSink(this);
        SyncChild();
        completions = std::thread([this] { CompletionLoop(); });
        fetcher = std::thread([this] { FetchLoop(); });
        delayer = std::thread([this] { DelayedLoop(); });
        return true;
    }

    // Unplugs the instrument and stops serving the bus.
    void Stop()
    {
        emulator->SetNotificationSink(nullptr);
        stopping = true;
        if (heldElsewhere)
            SetHeldElsewhere(false);
        {
            std::lock_guard<std::recursive_mutex> guard(lock);
            if (childPlugged) {
                std::uint32_t number = childNumber;
                channel.Control(VKB_IOCTL_REMOVE_CHILD, &number, sizeof number, nullptr, 0);
                childPlugged = false;
            }
        }
        channel.Close(); // ends the pending fetch
        queue->Wake();
        {
            std::lock_guard<std::recursive_mutex> guard(lock); // the delayer is waiting, or sees `stopping`
        }
        delayedWake.notify_all();
        if (delayer.joinable())
            delayer.join();
        if (fetcher.joinable())
            fetcher.join();
        if (completions.joinable())
            completions.join();
    }

    static void Broadcast(WPARAM powerEvent)
    {
        // The 5000 ms apply to each window in turn, not to the whole broadcast, so the command
        // that sends it can take as long as the windows need. Their answers are not looked at.
        DWORD_PTR result = 0;
        ::SendMessageTimeoutA(HWND_BROADCAST, WM_POWERBROADCAST, powerEvent, 0, SMTO_ABORTIFHUNG, 5000, &result);
    }

    std::string Execute(const std::string& line)
    {
        std::istringstream words(line);
        std::string command, argument;
        words >> command >> argument;
        if (command == "plug") {
            emulator->Replug(device);
            return "ok";
        }
        if (command == "unplug") {
            emulator->Unplug(device);
            return "ok";
        }
        if (command == "replug") {
            // Out and in again at once, faster than any rescan.
            emulator->Unplug(device);
            emulator->Replug(device);
            return "ok";
        }
        if (command == "suspend") {
            // Wine broadcasts no power events: sent as Windows does, to every
            // top-level window, each handling it before the next one is told.
            // Then the system sleeps and the device with it: its pending read
            // ends, cancelled.
            Broadcast(PBT_APMSUSPEND);
            if (CurrentBehaviour().sleep == Behaviour::Sleep::Cancel)
                emulator->CompletePendingRead(device, ECANCELED);
            return "ok";
        }
        if (command == "resume") {
            // A device that the sleep took off the bus is removed as the
            // system wakes and comes back under the same path.
            const bool replug = CurrentBehaviour().sleep == Behaviour::Sleep::Replug;
            if (replug)
                emulator->Unplug(device);
            Broadcast(PBT_APMRESUMEAUTOMATIC);
            if (replug)
                emulator->Replug(device);
            return "ok";
        }
        if (command == "behave")
            return Behave(line);
        if (command == "release")
            return ReleaseCancelledReads(argument);
        if (command == "announce") {
            std::lock_guard<std::recursive_mutex> guard(lock);
            const DWORD error = Announce();
            return error == 0 ? "ok" : "error " + std::to_string(error);
        }
        if (command == "busy") {
            if (argument != "on" && argument != "off")
                return "error expected on or off";
            return SetHeldElsewhere(argument == "on") ? "ok" : "error cannot change the prefix's dosdevices";
        }
        if (command == "state")
            return "ok " + DescribeState();
        if (command == "event") {
            std::uint8_t packet[kEventPacketSize];
            if (!ParseHexPacket(argument, packet))
                return "error expected 32 hex digits";
            emulator->QueueEventPacket(device, packet);
            return "ok";
        }
        if (command == "read-status") {
            // How the next read that brings bytes completes: "more-data" as a
            // driver does whose buffer was too small for the device's
            // transfer (STATUS_BUFFER_OVERFLOW, a warning with the bytes).
            if (argument != "more-data" && argument != "ok")
                return "error expected more-data or ok";
            nextReadStatus = argument == "more-data" ? kStatusBufferOverflow : kStatusSuccess;
            return "ok";
        }
        if (command == "fault" && argument == "clear") {
            emulator->WithInstrument(device, [](VelmoSim::CInstrument& i) { i.MutableConfig().faults.clear(); });
            return "ok";
        }
        if (command == "fault") {
            Fault fault;
            if (!ParseBusFault(argument, fault))
                return "error expected protocol:message:occurrence:action";
            emulator->WithInstrument(device,
                                     [&](VelmoSim::CInstrument& i) { i.MutableConfig().faults.push_back(fault); });
            return "ok";
        }
        if (command == "quit") {
            quit = true;
            return "ok";
        }
        return "error unknown command: " + command;
    }

    Behaviour CurrentBehaviour()
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        return behaviour;
    }

    // "behave [reset] KEY=VALUE...": changes the description and gives the
    // driver its part.
    std::string Behave(const std::string& line)
    {
        std::istringstream words(line);
        std::string word;
        words >> word; // the command
        std::lock_guard<std::recursive_mutex> guard(lock);
        Behaviour next = behaviour;
        while (words >> word) {
            if (word == "reset") {
                next = Behaviour{};
                continue;
            }
            const std::size_t equals = word.find('=');
            if (equals == std::string::npos)
                return "error expected KEY=VALUE: " + word;
            const std::string key = word.substr(0, equals), value = word.substr(equals + 1);
            long number = 0;
            LONG status = 0;
            std::uint32_t code = 0;
            VKB_BEHAVIOUR& d = next.driver;
            if (key == "at-once-reads" && ParseNumber(value.c_str(), 0, 1000000, number)) {
                d.atOnceReads = static_cast<unsigned>(number);
            } else if (key == "at-once-status" && ParseStatus(value, status)) {
                d.atOnceStatus = status;
            } else if (key == "at-once-data") {
                std::uint8_t bytes[VKB_AT_ONCE_MAX];
                if (value.size() % 2 || value.size() / 2 > sizeof bytes)
                    return "error at-once-data: at most " + std::to_string(VKB_AT_ONCE_MAX) + " bytes in hex";
                for (std::size_t i = 0; i < value.size() / 2; ++i) {
                    const std::string pair = "0x" + value.substr(i * 2, 2);
                    if (!ParseNumber(pair.c_str(), 0, 255, number))
                        return "error at-once-data: not hex: " + value;
                    bytes[i] = static_cast<std::uint8_t>(number);
                }
                d.atOnceLength = static_cast<unsigned>(value.size() / 2);
                std::memcpy(d.atOnceData, bytes, d.atOnceLength);
            } else if (key == "held-on-removal" && ParseStatus(value, status)) {
                d.heldOnRemoval = status;
            } else if (key == "new-after-removal" && ParseStatus(value, status)) {
                d.newAfterRemoval = status;
            } else if (key == "announce" && (value == "now" || value == "later")) {
                d.announceLater = value == "later";
            } else if (key == "busy-queries" && (value == "answer" || value == "refuse")) {
                next.busyRefusesQueries = value == "refuse";
            } else if (key == "hold-control" && (value == "none" || ParseWord(value, code))) {
                next.heldControl = value == "none" ? 0 : code;
            } else if (key == "cancel" && (value == "driver" || value == "host")) {
                d.cancelThroughHost = value == "host";
            } else if (key == "read-ahead" && (value == "on" || value == "off")) {
                next.readAhead = value == "on";
            } else if (key == "announce-delay" && ParseNumber(value.c_str(), 0, 600000, number)) {
                next.announceDelayMs = static_cast<std::uint32_t>(number);
            } else if (key == "cancel-delay" && ParseNumber(value.c_str(), 0, 600000, number)) {
                next.cancelDelayMs = static_cast<std::uint32_t>(number);
            } else if (key == "cancelled-reads" && (value == "end" || value == "hold")) {
                next.holdCancelledReads = value == "hold";
            } else if (key == "sleep" && (value == "cancel" || value == "keep" || value == "replug")) {
                next.sleep = value == "cancel" ? Behaviour::Sleep::Cancel
                             : value == "keep" ? Behaviour::Sleep::Keep
                                               : Behaviour::Sleep::Replug;
            } else {
                return "error bad behaviour: " + word;
            }
        }
        const DWORD error = channel.Control(VKB_IOCTL_BEHAVE, &next.driver, sizeof next.driver, nullptr, 0);
        if (error != 0)
            return "error the driver refused the behaviour (" + std::to_string(error) + ")";
        behaviour = next;
        return "ok";
    }

    // "release HEX": the cancelled reads held back complete now, with these
    // bytes, as reads that the device answered after all.
    std::string ReleaseCancelledReads(const std::string& hex)
    {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            long value = 0;
            const std::string pair = "0x" + hex.substr(i, 2);
            if (!ParseNumber(pair.c_str(), 0, 255, value))
                return "error expected hex bytes";
            bytes.push_back(static_cast<std::uint8_t>(value));
        }
        if (bytes.empty() || hex.size() % 2)
            return "error expected hex bytes";
        std::vector<std::uint32_t> ids;
        {
            std::lock_guard<std::recursive_mutex> guard(lock);
            ids.swap(heldCancelledReads);
        }
        for (const std::uint32_t id : ids)
            CompleteRequest(id, kStatusSuccess, static_cast<std::uint32_t>(bytes.size()), bytes.data(),
                            static_cast<std::uint32_t>(bytes.size()));
        return "ok " + std::to_string(ids.size());
    }

    // The status of requests of a device that has left: those the driver
    // held (held) or those that came afterwards.
    LONG RemovalStatus(bool held)
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        const LONG status = held ? behaviour.driver.heldOnRemoval : behaviour.driver.newAfterRemoval;
        return status != 0 ? status : kStatusDeviceNotConnected;
    }

    // Held by another application: opens of the instrument's interface path
    // are refused with access denied. Wine opens the file before the driver
    // hears of it, so the driver cannot refuse; a directory of the path's name
    // in the prefix's dosdevices folder, which ntdll looks at first, does.
    bool SetHeldElsewhere(bool held)
    {
        const char* prefix = std::getenv("WINEPREFIX");
        if (!prefix || !*prefix)
            return false;
        const GUID& cls = options.withInterface ? kClasses[static_cast<std::size_t>(options.device.interfaceClass)]
                                                : kUsbDeviceClass;
        char name[160];
        std::snprintf(name, sizeof name,
                      "usb#vid_%04x&pid_%04x#%u#{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                      options.config.identity.vendorId, options.config.identity.productId, childNumber.load(),
                      static_cast<unsigned long>(cls.Data1), cls.Data2, cls.Data3, cls.Data4[0], cls.Data4[1],
                      cls.Data4[2], cls.Data4[3], cls.Data4[4], cls.Data4[5], cls.Data4[6], cls.Data4[7]);
        const std::string directory = std::string("Z:") + prefix + "/dosdevices/" + name;
        heldElsewhere = held;
        if (held)
            return ::CreateDirectoryA(directory.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
        return ::RemoveDirectoryA(directory.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND;
    }

    std::string DescribeState()
    {
        std::ostringstream text;
        const bool reading = emulator->IsReadPending(device);
        const bool plugged = emulator->IsPresent(device);
        const std::size_t opens = emulator->OpenCount(device);
        // Under the emulator's lock: no call back into the emulator here.
        emulator->WithInstrument(device, [&](VelmoSim::CInstrument& instrument) {
            int fired = 0;
            for (const Fault& fault : instrument.GetConfig().faults)
                fired += (fault.occurrence == 0 ? fault.matched > 0 : fault.matched >= fault.occurrence) ? 1 : 0;
            text << "plugged=" << (plugged ? 1 : 0) << " reading=" << (reading ? 1 : 0)
                 << " image=" << ImageName(instrument.GetRunningImage()) << " os_version=" << instrument.GetOSVersion()
                 << " os_build=" << instrument.GetOSBuild()
                 << " reported_version=" << instrument.GetReportedVersion()
                 << " reported_build=" << instrument.GetReportedBuild()
                 << " reboots=" << instrument.GetRebootCount()
                 << " erased_units=" << instrument.GetErasedUnits().size()
                 << " written_bytes=" << instrument.GetWrittenImage().size()
                 << " verified=" << (instrument.LastTransferVerified() ? 1 : 0)
                 << " flash_holds_written=" << (instrument.FlashHoldsWrittenImage() ? 1 : 0)
                 << " display_events=" << instrument.GetDisplayLog().size()
                 << " frames=" << instrument.GetTrace().size() << " faults_fired=" << fired
                 << " opens=" << opens << " reads_ahead=" << readsAhead;
        });
        return text.str();
    }

    // Skips the files whose path is empty. A failure with one file does not keep the others from
    // being written; it only makes the result false.
    bool WriteResults(const std::string& tracePath, const std::string& writtenPath, const std::string& reportPath)
    {
        bool ok = true;
        emulator->WithInstrument(device, [&](VelmoSim::CInstrument& instrument) {
            if (!tracePath.empty())
                ok = instrument.WriteTrace(tracePath) && ok;
            if (!writtenPath.empty()) {
                const auto bytes = instrument.GetWrittenImage();
                std::ofstream out(writtenPath, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
                ok = static_cast<bool>(out) && ok;
            }
        });
        // Outside WithInstrument(), because DescribeState() calls the emulator itself.
        if (!reportPath.empty()) {
            std::ofstream report(reportPath, std::ios::trunc);
            report << DescribeState() << "\n";
            ok = static_cast<bool>(report) && ok;
        }
        return ok;
    }

    // Set by the quit command, and by FetchLoop() when the bus can no longer be read. main() polls
    // it and ends the run.
    std::atomic<bool> quit{false};

private:

    struct File {
        DeviceHandle handle = kInvalidHandle; // the emulator's, while the device is the one opened
        LONG failure = kStatusDeviceNotConnected; // what requests get without a handle
        std::vector<std::unique_ptr<CForeignEvent>> events;
        // With read-ahead: the application's reads the host holds, oldest
        // first, and whether the host's own read of the device is running.
        std::deque<std::uint32_t> reads;
        bool readingAhead = false;
    };
    struct Delayed {
        std::chrono::steady_clock::time_point at;
        enum class Kind { Cancel, Announce } kind;
        std::uint32_t id; // the request of a cancel
    };
    struct Transfer {
        std::uint32_t id = 0; // the application's request; 0: the host's own read (read-ahead)
        unsigned long long file = 0;
        bool read = false;
        DeviceHandle handle = kInvalidHandle;
        std::vector<std::uint8_t> buffer;
        TransferRecord record;
    };

    void Log(const char* format, ...)
    {
        if (!options.verbose)
            return;
        va_list args;
        va_start(args, format);
        std::fputs("velmo-kbus-host: ", stderr);
        std::vfprintf(stderr, format, args);
        std::fputc('\n', stderr);
        va_end(args);
    }

    // INotificationSink: the emulated instrument came or went.
    void OnDeviceChange() override { SyncChild(); }
    void OnPowerEvent(std::uint32_t) override {}

    void SyncChild()
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        if (stopping)
            return;
        const bool present = emulator->IsPresent(device);
        if (present == childPlugged)
            return;
        if (present) {
            // The PnP manager hears of a removal held back at the latest when
            // the device returns, and has done with it before the device is
            // back: a child that comes back as the same device instance while
            // its old self is still listed would not be started.
            if (unplugUnannounced) {
                Announce();
                WaitUntilUnlisted(childNumber);
            }
            // A drawn reboot may bring the instrument back under a new path:
            // as another child, whose interface path is another one.
            const VelmoSim::Variation& vary = options.config.vary;
            if (vary.drawn) {
                int reboots = 0;
                emulator->WithInstrument(device, [&](VelmoSim::CInstrument& i) { reboots = i.GetRebootCount(); });
                if (reboots != rebootsAtPlug && reboots > 0 && !vary.RebootAt(reboots - 1).sameAddress)
                    ++childNumber;
                rebootsAtPlug = reboots;
            }
            VKB_CHILD child{};
            child.number = childNumber;
            const GUID& cls = options.withInterface
                                  ? kClasses[static_cast<std::size_t>(options.device.interfaceClass)]
                                  : kUsbDeviceClass;
            std::memcpy(child.classGuid, &cls, sizeof child.classGuid);
            const auto& identity = options.config.identity;
            child.vendorId = identity.vendorId;
            child.productId = identity.productId;
            const DWORD error = channel.Control(VKB_IOCTL_ADD_CHILD, &child, sizeof child, nullptr, 0);
            Log("plugged in (%lu)", error);
            childPlugged = error == 0;
            return;
        }
        // The device left. What it finished before it left completes as it
        // finished, before the driver fails what it still holds: a write the
        // device took (the request to reboot, say) does not fail for the
        // reboot that followed it.
        for (auto it = transfers.begin(); it != transfers.end();) {
            std::size_t bytes = 0;
            std::uint32_t error = 0;
            if (it->second->record.Read(false, bytes, error) != TransferRecord::State::Done) {
                ++it;
                continue;
            }
            std::unique_ptr<Transfer> transfer = std::move(it->second);
            it = transfers.erase(it);
            Deliver(*transfer);
        }
        // The application's files on it are dead, and the emulator's handles
        // go, or the device could not be opened again.
        for (auto& entry : files) {
            if (entry.second.handle != kInvalidHandle) {
                emulator->Close(entry.second.handle);
                entry.second.handle = kInvalidHandle;
                entry.second.failure = RemovalStatus(false);
            }
            entry.second.reads.clear(); // the driver fails them
        }
        std::uint32_t number = childNumber;
        const DWORD error = channel.Control(VKB_IOCTL_REMOVE_CHILD, &number, sizeof number, nullptr, 0);
        Log("unplugged (%lu)", error);
        childPlugged = false;
        unplugUnannounced = error == 0 && behaviour.driver.announceLater;
        if (unplugUnannounced && behaviour.announceDelayMs > 0)
            Later(behaviour.announceDelayMs, Delayed::Kind::Announce);
    }

    // The status of a request that the emulator failed. One that the
    // device's leaving ended was held by the driver when the device left
    // (a request the host had not yet started on the device as well): it gets
    // the status the behaviour gives those.
    LONG FailureStatus(std::uint32_t error)
    {
        return IsDeviceGoneError(error) ? RemovalStatus(true) : ToStatus(error);
    }

    // Tells the PnP manager of the unplugs held back. Under `lock`.
    DWORD Announce()
    {
        const DWORD error = channel.Control(VKB_IOCTL_ANNOUNCE, nullptr, 0, nullptr, 0);
        if (error == 0)
            unplugUnannounced = false;
        return error;
    }

    // Waits (a few seconds at most) until no interface of the child of that
    // number is listed any more.
    void WaitUntilUnlisted(std::uint32_t number)
    {
        const GUID& cls = options.withInterface ? kClasses[static_cast<std::size_t>(options.device.interfaceClass)]
                                                : kUsbDeviceClass;
        const std::string instance = "#" + std::to_string(number) + "#";
        std::vector<std::string> paths;
        for (int attempt = 0; attempt < 150; ++attempt) {
            if (!ListInterfaces(cls, paths))
                return;
            if (std::none_of(paths.begin(), paths.end(),
                             [&](const std::string& path) { return path.find(instance) != std::string::npos; }))
                return;
            ::Sleep(20);
        }
        Log("the departed child %u is still listed", number);
    }

    void CompleteRequest(std::uint32_t id, LONG status, std::uint32_t information, const void* data = nullptr,
                         std::uint32_t length = 0)
    {
        SendCompletion(id, status, information, data, length);
    }

    // Returns the driver's answer: an error when the request is no longer
    // the driver's (completed by it, or cancelled).
    DWORD SendCompletion(std::uint32_t id, LONG status, std::uint32_t information, const void* data = nullptr,
                         std::uint32_t length = 0)
    {
        std::vector<std::uint8_t> message(sizeof(VKB_COMPLETION) + length);
        VKB_COMPLETION completion{};
        completion.id = id;
        completion.status = status;
        completion.information = information;
        completion.length = length;
        std::memcpy(message.data(), &completion, sizeof completion);
        if (length)
            std::memcpy(message.data() + sizeof completion, data, length);
        return channel.Control(VKB_IOCTL_COMPLETE, message.data(), static_cast<DWORD>(message.size()), nullptr, 0);
    }

    // Read-ahead: the host's own read of the device for the file (under
    // `lock`). What it brings goes to the application's oldest read that
    // the host holds, or to the driver, for the next read.
    void StartOwnRead(unsigned long long key, File& file)
    {
        auto owned = std::make_unique<Transfer>();
        Transfer& t = *owned;
        t.read = true;
        t.file = key;
        t.handle = file.handle;
        t.buffer.resize(65536);
        transfers.emplace(&t.record, std::move(owned));
        const PlatformStatus status = emulator->StartRead(t.handle, t.buffer.data(), t.buffer.size(), t.record);
        if (!status) {
            transfers.erase(&t.record);
            FailHeldReads(file, FailureStatus(status.systemError));
            return;
        }
        file.readingAhead = true;
    }

    void FailHeldReads(File& file, LONG status)
    {
        std::deque<std::uint32_t> reads;
        reads.swap(file.reads);
        for (const std::uint32_t id : reads)
            CompleteRequest(id, status, 0);
    }

    void OwnReadEnded(Transfer& transfer, LONG status, std::uint32_t bytes)
    {
        auto it = files.find(transfer.file);
        if (it == files.end())
            return; // the file was closed
        File& file = it->second;
        file.readingAhead = false;
        if (status != kStatusSuccess) {
            FailHeldReads(file, status);
            return; // the application's next read starts it again
        }
        bool taken = bytes == 0;
        while (!taken && !file.reads.empty()) {
            const std::uint32_t id = file.reads.front();
            file.reads.pop_front();
            taken = SendCompletion(id, kStatusSuccess, bytes, transfer.buffer.data(), bytes) == 0;
        }
        if (!taken) {
            std::vector<std::uint8_t> message(sizeof(VKB_READ_AHEAD) + bytes);
            VKB_READ_AHEAD head{};
            head.file = transfer.file;
            head.child = childNumber;
            head.length = bytes;
            std::memcpy(message.data(), &head, sizeof head);
            std::memcpy(message.data() + sizeof head, transfer.buffer.data(), bytes);
            if (channel.Control(VKB_IOCTL_READ_AHEAD, message.data(), static_cast<DWORD>(message.size()), nullptr, 0) == 0)
                ++readsAhead;
        }
        if (file.handle != kInvalidHandle)
            StartOwnRead(transfer.file, file);
    }

    // Runs on its own thread with one fetch at a time, so messages are handled in the order the
    // driver hands them over: a create is finished before the reads that come through its file.
    void FetchLoop()
    {
        // Room for the 40-byte header and 65536 bytes of data, 65576 in all. The buffer is used
        // again for each fetch.
        std::vector<std::uint8_t> buffer(VKB_FETCH_SIZE);
        while (!stopping) {
            DWORD returned = 0;
            const DWORD error =
                channel.Control(VKB_IOCTL_FETCH, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &returned);
            // Tested before the error, because Stop() closes the channel and so makes the pending
            // fetch fail; that is the normal end and not reported.
            if (stopping)
                break;
            // A write of 100 bytes returns 140, header included. Fewer bytes than a header cannot
            // be a message. Either failure ends the whole run through `quit`, as the host has no
            // other source of requests.
            if (error != 0 || returned < sizeof(VKB_MESSAGE)) {
                std::fprintf(stderr, "velmo-kbus-host: fetching from the bus failed (error %lu)\n", error);
                quit = true;
                return;
            }
            VKB_MESSAGE message;
            std::memcpy(&message, buffer.data(), sizeof message);
            Handle(message, buffer.data() + sizeof message);
        }
    }

    void Handle(const VKB_MESSAGE& message, const std::uint8_t* data)
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        switch (message.kind) {
        case VKB_CREATE: {
            File& file = files[message.file];
            const std::string path = emulator->GetPath(device);
            const OpenResult opened = path.empty() ? OpenResult{} : emulator->Open(path, OpenMode::Transfer);
            Log("open %llx by process %u: %d", message.file, message.processId, static_cast<int>(opened.status));
            if (opened.status == OpenResult::Status::Opened) {
                file.handle = opened.handle;
                queue->Bind(opened.handle, static_cast<std::uintptr_t>(opened.handle));
            } else {
                file.failure = opened.status == OpenResult::Status::AccessDenied ? kStatusAccessDenied
                                                                                 : kStatusDeviceNotConnected;
            }
            return;
        }
        case VKB_CLOSE: {
            auto it = files.find(message.file);
            if (it == files.end())
                return;
            Log("close %llx", message.file);
            if (it->second.handle != kInvalidHandle)
                emulator->Close(it->second.handle);
            files.erase(it);
            return;
        }
        case VKB_CANCELLED: {
            // The application cancelled a transfer: the emulator's transfers
            // of that handle end (each is then completed, or found gone). A
            // read the behaviour holds back is completed by "release" only.
            // With a delay, the device's transfer may still end by itself
            // (with data) before the cancel takes it.
            bool found = false;
            for (auto& entry : transfers) {
                if (entry.second->id == message.id) {
                    found = true;
                    if (behaviour.holdCancelledReads && entry.second->read)
                        heldCancelledReads.push_back(message.id);
                    if (behaviour.driver.cancelThroughHost && behaviour.cancelDelayMs > 0 &&
                        !behaviour.holdCancelledReads) {
                        Later(behaviour.cancelDelayMs, Delayed::Kind::Cancel, message.id);
                    } else {
                        emulator->CancelTransfers(entry.second->handle);
                    }
                    break;
                }
            }
            // A read the host holds (read-ahead) may still take what the
            // device sends within the delay.
            if (!found && behaviour.driver.cancelThroughHost && behaviour.cancelDelayMs > 0 && HoldsRead(message.id)) {
                Later(behaviour.cancelDelayMs, Delayed::Kind::Cancel, message.id);
                return;
            }
            // Anything else (a control code) ends at once; the driver has
            // forgotten a request that it completed itself.
            if (!found) {
                ForgetRead(message.id);
                CompleteRequest(message.id, kStatusCancelled, 0);
            }
            return;
        }
        default:
            break;
        }

        auto it = files.find(message.file);
        if (it == files.end() || it->second.handle == kInvalidHandle) {
            const LONG failure = it == files.end() ? RemovalStatus(false) : it->second.failure;
            CompleteRequest(message.id, failure, 0);
            return;
        }
        File& file = it->second;
        if (message.kind == VKB_READ && behaviour.readAhead) {
            file.reads.push_back(message.id);
            if (!file.readingAhead)
                StartOwnRead(message.file, file);
            return;
        }
        if (message.kind == VKB_READ || message.kind == VKB_WRITE) {
            auto owned = std::make_unique<Transfer>();
            Transfer& t = *owned;
            transfers.emplace(&t.record, std::move(owned));
            t.id = message.id;
            t.read = message.kind == VKB_READ;
            t.handle = file.handle;
            // The completion thread waits for the lock: the transfer stays
            // until this call has returned, even if it ends at once.
            PlatformStatus status;
            if (t.read) {
                t.buffer.resize(message.outputLength);
                status = emulator->StartRead(t.handle, t.buffer.data(), t.buffer.size(), t.record);
            } else {
                status = emulator->StartWrite(t.handle, data, message.length, t.record);
            }
            if (!status) {
                transfers.erase(&t.record);
                CompleteRequest(message.id, FailureStatus(status.systemError), 0);
            }
            return;
        }
        Control(file, message, data);
    }

    void Control(File& file, const VKB_MESSAGE& message, const std::uint8_t* in)
    {
        std::uint8_t out[512] = {};
        std::uint32_t count = 0;
        PlatformStatus status;
        const DeviceHandle handle = file.handle;
        const std::uint32_t code = message.code;
        auto needs = [&](std::uint32_t inSize, std::uint32_t outSize) {
            return message.length >= inSize && message.outputLength >= outSize;
        };
        if (behaviour.heldControl != 0 && code == behaviour.heldControl)
            return; // never answered: the driver completes it when it is cancelled
        const bool eventCode = code == 0x222000 || code == 0x222004 || code == 0x22200C;
        if (behaviour.busyRefusesQueries && !eventCode) {
            for (const auto& entry : transfers) {
                if (entry.second->handle == handle)
                    return CompleteRequest(message.id, kStatusDeviceBusy, 0);
            }
        }
        if (code == 0x222080) { // the driver's name
            std::string name;
            status = emulator->GetDriverName(handle, name);
            count = static_cast<std::uint32_t>(std::min<std::size_t>(name.size(), message.outputLength));
            std::memcpy(out, name.data(), std::min<std::size_t>(count, sizeof out));
        } else if (code >= 0x2220C0 && code <= 0x2220CC && (code & 3) == 0) { // a string index
            if (!needs(0, 1))
                return CompleteRequest(message.id, kStatusBufferTooSmall, 0);
            std::uint8_t index = 0;
            status = emulator->GetStringIndex(handle, static_cast<StringKind>((code - 0x2220C0) / 4), index);
            out[0] = index;
            count = 1;
        } else if (code == 0x2220D0) { // the interface number
            if (!needs(0, 2))
                return CompleteRequest(message.id, kStatusBufferTooSmall, 0);
            std::uint16_t number = 0;
            status = emulator->GetInterfaceNumber(handle, number);
            out[0] = static_cast<std::uint8_t>(number);
            out[1] = static_cast<std::uint8_t>(number >> 8);
            count = 2;
        } else if (code == 0x22200C) { // one event packet
            if (!needs(0, kEventPacketSize))
                return CompleteRequest(message.id, kStatusBufferTooSmall, 0);
            std::size_t returned = 0;
            status = emulator->FetchEventPacket(handle, out, returned);
            count = static_cast<std::uint32_t>(returned);
        } else if (code == 0x222000 || code == 0x222004) { // (un)register the event
            if (message.length != kDriverHandleSize)
                return CompleteRequest(message.id, kStatusInvalidParameter, 0);
            std::uint64_t value = 0;
            std::memcpy(&value, in, kDriverHandleSize);
            if (code == 0x222000) {
                HANDLE process = ::OpenProcess(PROCESS_DUP_HANDLE, FALSE, message.processId);
                HANDLE event = nullptr;
                const BOOL duplicated =
                    process && ::DuplicateHandle(process, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)),
                                                 ::GetCurrentProcess(), &event, EVENT_MODIFY_STATE, FALSE, 0);
                if (process)
                    ::CloseHandle(process);
                if (!duplicated)
                    return CompleteRequest(message.id, kStatusInvalidHandle, 0);
                file.events.push_back(std::make_unique<CForeignEvent>(event));
                status = emulator->RegisterEventSignal(handle, *file.events.back());
            } else if (!file.events.empty()) {
                status = emulator->UnregisterEventSignal(handle, *file.events.back());
            }
        } else if (code == 0x222100) { // a control transfer
            if (!needs(8, 0))
                return CompleteRequest(message.id, kStatusBufferTooSmall, 0);
            const std::uint16_t length = static_cast<std::uint16_t>(in[6] | (in[7] << 8));
            std::vector<std::uint8_t> stage(length);
            std::size_t returned = 0;
            status = emulator->ControlTransfer(handle, in, stage.data(), returned);
            count = static_cast<std::uint32_t>(std::min<std::size_t>({returned, message.outputLength, sizeof out}));
            std::memcpy(out, stage.data(), count);
        } else {
            return CompleteRequest(message.id, kStatusInvalidDeviceRequest, 0);
        }
        if (!status)
            return CompleteRequest(message.id, FailureStatus(status.systemError), 0);
        CompleteRequest(message.id, kStatusSuccess, count, out, count);
    }

    // What the behaviour puts off: a cancel that the device's transfer may
    // outrun, an unplug that the PnP manager hears of late. Under `lock`.
    void Later(std::uint32_t ms, Delayed::Kind kind, std::uint32_t id = 0)
    {
        delayed.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), kind, id});
        delayedWake.notify_all();
    }

    // Does each put-off thing as its time comes: ends the transfer whose
    // cancel was delayed (unless it has ended by itself), tells the PnP
    // manager of the unplugs held back (a device back on the bus has told it
    // already, and telling it again changes nothing).
    void DelayedLoop()
    {
        std::unique_lock<std::recursive_mutex> guard(lock);
        while (!stopping) {
            if (delayed.empty()) {
                delayedWake.wait(guard);
                continue;
            }
            const auto next = std::min_element(delayed.begin(), delayed.end(),
                                               [](const Delayed& a, const Delayed& b) { return a.at < b.at; });
            if (std::chrono::steady_clock::now() < next->at) {
                delayedWake.wait_until(guard, next->at);
                continue;
            }
            const Delayed due = *next;
            delayed.erase(next);
            if (due.kind == Delayed::Kind::Announce) {
                Announce();
                continue;
            }
            bool found = false;
            for (auto& entry : transfers) {
                if (entry.second->id == due.id) {
                    emulator->CancelTransfers(entry.second->handle);
                    found = true;
                    break;
                }
            }
            if (!found && ForgetRead(due.id))
                CompleteRequest(due.id, kStatusCancelled, 0);
        }
    }

    // Read-ahead: whether the host holds that read of the application; and
    // lets go of it. Under `lock`.
    bool HoldsRead(std::uint32_t id)
    {
        for (const auto& entry : files) {
            const auto& reads = entry.second.reads;
            if (std::find(reads.begin(), reads.end(), id) != reads.end())
                return true;
        }
        return false;
    }

    bool ForgetRead(std::uint32_t id)
    {
        for (auto& entry : files) {
            auto& reads = entry.second.reads;
            const auto it = std::find(reads.begin(), reads.end(), id);
            if (it != reads.end()) {
                reads.erase(it);
                return true;
            }
        }
        return false;
    }

    void CompletionLoop()
    {
        for (;;) {
            const Completion completion = queue->Wait();
            if (completion.kind == Completion::Kind::Woken)
                return;
            if (completion.kind != Completion::Kind::Transfer)
                continue;
            // Under the lock from the lookup to the completion, so that a
            // removal (SyncChild) meets it either finished or still held.
            std::lock_guard<std::recursive_mutex> guard(lock);
            auto it = transfers.find(completion.record);
            if (it == transfers.end())
                continue;
            const std::unique_ptr<Transfer> transfer = std::move(it->second);
            transfers.erase(it);
            Deliver(*transfer);
        }
    }

    // Completes the application's request of a transfer that has finished.
    // Under `lock`.
    void Deliver(Transfer& transfer)
    {
        if (std::find(heldCancelledReads.begin(), heldCancelledReads.end(), transfer.id) != heldCancelledReads.end())
            return; // completed by "release"
        std::size_t bytes = 0;
        std::uint32_t error = 0;
        transfer.record.Read(false, bytes, error);
        const std::uint32_t information = static_cast<std::uint32_t>(bytes);
        const LONG failed = FailureStatus(error);
        if (transfer.id == 0) {
            OwnReadEnded(transfer, failed, information);
            return;
        }
        if (transfer.read) {
            LONG status = failed;
            if (status == kStatusSuccess && information > 0)
                status = nextReadStatus.exchange(kStatusSuccess);
            CompleteRequest(transfer.id, status, information, transfer.buffer.data(), information);
        } else {
            CompleteRequest(transfer.id, failed, information);
        }
    }

    // Indexed by the value of InterfaceClass, so the rows must stay in the order of that enum.
    static constexpr GUID kClasses[kInterfaceClassCount] = {
        {0xCB3ED981, 0x6125, 0x4047, {0xBC, 0x2A, 0x29, 0x2E, 0x37, 0x0C, 0xC8, 0x9A}},
        {0x5A4DCD0E, 0xA5FA, 0x4778, {0xBF, 0x05, 0xA0, 0x25, 0x74, 0xBF, 0x73, 0x41}},
        {0x6CDCE742, 0x8951, 0x4892, {0x82, 0x34, 0x6E, 0xF1, 0x6A, 0x70, 0xDD, 0x04}},
        {0x00873FDF, 0x61A8, 0x11D1, {0xAA, 0x5E, 0x00, 0xC0, 0x4F, 0xB1, 0x72, 0x8B}},
    };

    // GUID_DEVINTERFACE_USB_DEVICE
    static constexpr GUID kUsbDeviceClass = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

    CBusChannel& channel;
    Options options;
    std::shared_ptr<CEmulatorPlatform> emulator;
    std::unique_ptr<ICompletionQueue> queue;
    // The emulator's number for the instrument, from AddInstrument(); it stays the same through
    // unplug and plug.
    int device = 0;

    std::recursive_mutex lock;
    bool childPlugged = false;
    std::atomic<bool> stopping{false};
    std::atomic<bool> heldElsewhere{false};
    std::atomic<LONG> nextReadStatus{kStatusSuccess};
    Behaviour behaviour; // under `lock`
    std::vector<std::uint32_t> heldCancelledReads; // under `lock`
    std::vector<Delayed> delayed; // under `lock`
    std::condition_variable_any delayedWake;
    // The child the instrument is on the bus as: a new one for each return
    // under a new path.
    std::atomic<std::uint32_t> childNumber{1};
    int rebootsAtPlug = 0; // under `lock`
    std::atomic<unsigned> readsAhead{0}; // bytes handed to the driver ahead of a read
    bool unplugUnannounced = false; // an unplug the PnP manager has not heard of; under `lock`
    std::map<unsigned long long, File> files;
    std::map<TransferRecord*, std::unique_ptr<Transfer>> transfers;

    std::thread fetcher, completions, delayer;
};

// Before C++17 these constants need a definition outside the class, because the code binds
// references to them.
constexpr GUID CHost::kClasses[kInterfaceClassCount];
constexpr GUID CHost::kUsbDeviceClass;

// The control channel: one command line per connection on 127.0.0.1, one
// reply line.
class CControlServer {
public:
    // Listens on a free port; writes it to `portFile` when one is given.
    bool Open(const std::string& portFile, unsigned& port)
    {
        WSADATA wsa;
        if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
            return false;
        listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // The port stays 0, so the system picks a free one, and getsockname() then puts it into
        // `address`. The loopback address makes the channel reachable from this machine only.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof address;
        if (listener == INVALID_SOCKET || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return false;
        port = ntohs(address.sin_port);
        if (portFile.empty())
            return true;
        // Written after listen() has succeeded, so whoever reads the port can connect at once.
        // Binary mode keeps the line end a single byte.
        std::ofstream out(portFile, std::ios::trunc | std::ios::binary);
        out << port << "\n";
        return static_cast<bool>(out);
    }

    void Serve(CHost& host)
    {
        // One thread takes the connections in turn, so commands never overlap; further clients
        // wait in the listen queue. The thread refers to `host`, which must live until Close() has
        // joined it.
        thread = std::thread([this, &host] {
            for (;;) {
                const SOCKET connection = ::accept(listener, nullptr, nullptr);
                // Close() closes the listener, which makes accept() fail and so ends the thread.
                if (connection == INVALID_SOCKET)
                    return;
                // In milliseconds, for each recv(): a client that connects and stays silent does
                // not block the channel for good.
                DWORD limit = 2000;
                ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
                std::string line;
                char chunk[256];
                // The length is tested before each read, so the text can pass the limit by part of
                // a chunk: 4095 bytes and a full chunk of 256 make 4351.
                while (line.find('\n') == std::string::npos && line.size() < 4096) {
                    const int n = ::recv(connection, chunk, sizeof chunk, 0);
                    if (n <= 0)
                        break;
                    line.append(chunk, static_cast<std::size_t>(n));
                }
                // Drops the line end and anything after it. When the client closes or falls silent
                // before sending one, the text received so far is run as the command.
                line = line.substr(0, line.find_first_of("\r\n"));
                const std::string reply = host.Execute(line) + "\n";
                ::send(connection, reply.data(), static_cast<int>(reply.size()), 0);
                ::shutdown(connection, SD_SEND);
                ::closesocket(connection);
            }
        });
    }

    void Close()
    {
        if (listener != INVALID_SOCKET)
            ::closesocket(listener);
        listener = INVALID_SOCKET;
        // Waits for a command still being carried out and for its reply.
        if (thread.joinable())
            thread.join();
    }

private:
    SOCKET listener = INVALID_SOCKET;
    std::thread thread;
};

// Quotes one argument so that the Microsoft C runtime's rules split the command line back into the
// same words. Text without blanks, tabs or quotes passes unchanged; an empty argument becomes ""
// so that it is not lost.
std::string QuoteArgument(const std::string& argument)
{
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos)
        return argument;
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only in front of a quote. There they are doubled and one
        // more is added for the quote: \" becomes \\\", while the backslash in a\b stays single.
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

} // namespace

int main(int argc, char** argv)
{
    CHost::Options options;
    std::string controlPath, tracePath, writtenPath, reportPath, behaviour;
    std::uint64_t seed = 0;
    bool vary = false, breakOne = false, printDraw = false;
    std::vector<std::string> plainGroups;
    int first = argc;
    auto bad = [](const char* what, const char* value) {
        std::fprintf(stderr, "velmo-kbus-host: bad %s: %s\n", what, value ? value : "(missing)");
        std::exit(2);
    };
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        long number = 0;
        auto takeValue = [&]() {
            if (!value)
                bad("option", option.c_str());
            ++i;
            return value;
        };
        if (option == "--") {
            first = i + 1;
            break;
        }
        if (option.rfind("--", 0) != 0) {
            first = i;
            break;
        }
        if (option == "--help" || option == "-h") {
            Usage(stdout);
            return 0;
        } else if (option == "--image") {
            const std::string image = takeValue();
            options.config.runningImage = image == "update" ? ImageKind::Update
                                          : image == "test" ? ImageKind::Test
                                          : image == "os"   ? ImageKind::OS
                                                            : (bad("image", value), ImageKind::OS);
        } else if (option == "--os-version" || option == "--os-build") {
            if (!ParseNumber(takeValue(), 0, 0xFFFF, number))
                bad("number", value);
            (option == "--os-version" ? options.config.osVersion : options.config.osBuild) =
                static_cast<std::uint16_t>(number);
        } else if (option == "--reboot-delay") {
            if (!ParseNumber(takeValue(), 0, 600000, number))
                bad("delay", value);
            options.config.rebootDelayMs = static_cast<double>(number);
        } else if (option == "--link-rate") {
            if (!ParseNumber(takeValue(), 1, 1000000000, number))
                bad("link rate", value);
            options.config.timing.enabled = true;
            options.config.timing.bytesPerSecond = static_cast<double>(number);
        } else if (option == "--class") {
            const std::string name = takeValue();
            if (name == "velmo")
                options.device.interfaceClass = InterfaceClass::Velmo;
            else if (name == "tramo")
                options.device.interfaceClass = InterfaceClass::Tramo;
            else if (name == "generic")
                options.device.interfaceClass = InterfaceClass::GenericControl;
            else if (name == "trace")
                options.device.interfaceClass = InterfaceClass::GenericTrace;
            else if (name == "none")
                options.withInterface = false;
            else
                bad("class", value);
        } else if (option == "--fault") {
            Fault fault;
            if (!ParseBusFault(takeValue(), fault))
                bad("fault", value);
            options.config.faults.push_back(fault);
        } else if (option == "--vary") {
            const char* text = takeValue();
            char* end = nullptr;
            errno = 0;
            seed = std::strtoull(text, &end, 0);
            if (errno != 0 || end == text || *end != '\0' || *text == '-')
                bad("seed", text);
            vary = true;
        } else if (option == "--break") {
            breakOne = true;
        } else if (option == "--print-draw") {
            printDraw = true;
        } else if (option == "--plain") {
            std::string name;
            if (!VelmoSim::Variation::ParseGroups(takeValue(), plainGroups, name, VelmoSim::DriverVariation::Groups()))
                bad("group (see --vary-groups)", name.c_str());
        } else if (option == "--vary-groups") {
            for (const auto* names : {&VelmoSim::Variation::GroupNames(), &VelmoSim::DriverVariation::Groups()})
                for (const auto& name : *names)
                    std::printf("%s\n", name.c_str());
            return 0;
        } else if (option == "--unplugged") {
            options.unplugged = true;
        } else if (option == "--busy") {
            options.busy = true;
        } else if (option == "--behave") {
            behaviour += std::string(" ") + takeValue();
        } else if (option == "--control") {
            controlPath = takeValue();
        } else if (option == "--trace") {
            tracePath = takeValue();
        } else if (option == "--written-image") {
            writtenPath = takeValue();
        } else if (option == "--report") {
            reportPath = takeValue();
        } else if (option == "--verbose") {
            options.verbose = true;
        } else {
            Usage(stderr);
            return 2;
        }
    }
    // The driver's name must not begin with "SKARVUSB", or the tool would not
    // ask the instrument for its identity.
    options.device.driverName = "VELMOKBUS";

    if ((breakOne || printDraw || !plainGroups.empty()) && !vary) {
        std::fprintf(stderr, "velmo-kbus-host: --break, --plain and --print-draw need --vary\n");
        return 2;
    }
    if (vary) {
        VelmoSim::Variation instrument = VelmoSim::Variation::Draw(seed, breakOne);
        VelmoSim::DriverVariation driver = VelmoSim::DriverVariation::Draw(seed);
        for (const auto& group : plainGroups) {
            if (!driver.Reset(group))
                instrument.Reset(group);
        }
        const std::string drawn = instrument.Describe() + driver.Describe();
        if (printDraw) {
            std::fputs(drawn.c_str(), stdout);
            return 0;
        }
        instrument.ApplyTo(options.config);
        // The drawn driver first: behaviour words of the command line change it.
        behaviour = " " + driver.BehaveWords() + behaviour;
        std::istringstream lines(drawn);
        std::string line;
        while (std::getline(lines, line))
            std::fprintf(stderr, "velmo-kbus-host: vary %s\n", line.c_str());
    }

    // The bus starts with the Wine session that this program may just have
    // started: give it a moment.
    CBusChannel channel;
    std::string error;
    bool opened = false;
    for (int attempt = 0; attempt < 150 && !(opened = channel.Open(error)); ++attempt)
        ::Sleep(100);
    if (!opened) {
        std::fprintf(stderr, "velmo-kbus-host: %s\n", error.c_str());
        return 2;
    }
    CHost host(channel, options);
    if (!host.Start()) {
        std::fprintf(stderr, "velmo-kbus-host: cannot start the emulator\n");
        return 2;
    }
    if (!behaviour.empty()) {
        const std::string reply = host.Execute("behave" + behaviour);
        if (reply != "ok") {
            std::fprintf(stderr, "velmo-kbus-host: %s\n", reply.c_str());
            host.Stop();
            return 2;
        }
    }
    // The program finds the control channel's port in VELMO_KBUS_PORT.
    CControlServer control;
    unsigned port = 0;
    if (!control.Open(controlPath, port)) {
        std::fprintf(stderr, "velmo-kbus-host: cannot open the control channel (%s)\n", controlPath.c_str());
        host.Stop();
        return 2;
    }
    ::SetEnvironmentVariableA("VELMO_KBUS_PORT", std::to_string(port).c_str());
    control.Serve(host);

    int status = 0;
    if (first < argc) {
        std::string commandLine;
        for (int i = first; i < argc; ++i) {
            // A program named by its Unix path (as CTest names it) is found on
            // Wine's drive Z:, the Unix root.
            const std::string argument = i == first && argv[i][0] == '/' ? std::string("Z:") + argv[i] : argv[i];
            commandLine += (commandLine.empty() ? "" : " ") + QuoteArgument(argument);
        }
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!::CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                              &process)) {
            std::fprintf(stderr, "velmo-kbus-host: cannot run %s (error %lu)\n", argv[first], ::GetLastError());
            status = 127;
        } else {
            while (::WaitForSingleObject(process.hProcess, 100) == WAIT_TIMEOUT && !host.quit) {
            }
            if (host.quit)
                ::TerminateProcess(process.hProcess, 130);
            ::WaitForSingleObject(process.hProcess, INFINITE);
            DWORD code = 0;
            ::GetExitCodeProcess(process.hProcess, &code);
            status = static_cast<int>(code);
            ::CloseHandle(process.hThread);
            ::CloseHandle(process.hProcess);
        }
    } else {
        while (!host.quit)
            ::Sleep(100);
    }

    const bool written = host.WriteResults(tracePath, writtenPath, reportPath);
    if (!written)
        std::fprintf(stderr, "velmo-kbus-host: cannot write the trace, the written image or the report\n");
    host.Stop();
    control.Close();
    return status != 0 ? status : (written ? 0 : 1);
}
