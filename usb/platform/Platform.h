#pragma once
// The USB platform seam: everything the device manager takes from the
// operating system and the instrument's driver, in portable terms. The manager,
// its slot table and its worker threads are written once against IPlatform;
// each backend (libusb, the in-process emulator, later Windows) implements it.
//
// Threads: the manager calls ListDevices, Open, Close, the driver controls and
// StartRead/StartWrite on the user-interface thread; GetTransferResult on the
// completion thread and the user-interface thread; FetchEventPacket on the
// event-listener thread. Every operation is thread-safe. Notifications
// (INotificationSink) come from whichever thread the backend uses for them.
//
// System error numbers are the platform's own (errno values on POSIX).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Olun {
namespace USB {

// The driver's four device interface classes, in the order the manager
// enumerates them (the product table's order).
enum class InterfaceClass : std::uint8_t {
    GenericControl = 0, // "Skarvo Generic USB Driver"
    GenericTrace = 1,   // "Skarvo Generic Trace USB Driver"
    Tramo = 2,          // "Arvik Tramo"
    Velmo = 3,          // "Arvik Velmo"
};
constexpr std::size_t kInterfaceClassCount = 4;
constexpr InterfaceClass kInterfaceClasses[kInterfaceClassCount] = {
    InterfaceClass::GenericControl, InterfaceClass::GenericTrace, InterfaceClass::Tramo, InterfaceClass::Velmo};

// The class identifiers under which the driver registers its interfaces (for
// backends that enumerate by them).
constexpr const char* kInterfaceClassIds[kInterfaceClassCount] = {
    "{CB3ED981-6125-4047-BC2A-292E370CC89A}",
    "{5A4DCD0E-A5FA-4778-BF05-A02574BF7341}",
    "{6CDCE742-8951-4892-8234-6EF16A70DD04}",
    "{00873FDF-61A8-11D1-AA5E-00C04FB1728B}",
};

// A device opened through the platform. Backends choose the values; the
// manager only compares with kInvalidHandle.
using DeviceHandle = std::int64_t;
constexpr DeviceHandle kInvalidHandle = -1;

// Outcome of a platform call: ok, or the system's error number.
struct PlatformStatus {
    bool ok = true;
    std::uint32_t systemError = 0;

    static PlatformStatus Ok() { return {}; }
    static PlatformStatus Fail(std::uint32_t error) { return {false, error}; }
    explicit operator bool() const { return ok; }
};

enum class OpenMode {
    Query,    // read access, for the identity and capability queries
    Transfer, // read and write access with asynchronous bulk transfers
};

struct OpenResult {
    enum class Status {
        Opened,
        AccessDenied, // held by another application
        Failed,       // any other reason (permissions among them); systemError says which
    };
    Status status = Status::Failed;
    DeviceHandle handle = kInvalidHandle;
    std::uint32_t systemError = 0;
};

// Which string descriptor index the driver reports.
enum class StringKind : std::uint8_t {
    Manufacturer = 0,
    Product = 1,
    Extra = 2,     // the third string (serial or similar)
    Interface = 3, // the interface's own text
};

// Where a device sits on the bus and how fast its link runs, for the record
// of a run: the USB port path ("1-4.2": bus 1, port 4, then port 2 of a hub)
// and the negotiated speed ("high (480 Mbit/s)"). Empty when not known.
struct DeviceLocation {
    std::string busPath;
    std::string speed;
    // Whether other processes reach the device at this place (a system bus),
    // or only this one (a bus emulated in the process): only a shared place
    // is claimed for an update (usb/UpdateClaim.h).
    bool shared = true;
};

constexpr std::size_t kEventPacketSize = 16;
constexpr std::size_t kDriverNameMax = 255;
constexpr std::size_t kSetupPacketSize = 8;

// One asynchronous bulk transfer. The record belongs to the caller (the manager
// keeps one for reads and one for writes per slot) and must outlive the
// transfer's completion. Backends finish it with Finish(); GetTransferResult
// reads it. `backendData` is free for the backend's own bookkeeping.
class TransferRecord {
public:
    enum class State { Idle, Pending, Done };

    TransferRecord() = default;
    TransferRecord(const TransferRecord&) = delete;
    TransferRecord& operator=(const TransferRecord&) = delete;

    // Clears the record before a new transfer starts on it.
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        state = State::Idle;
        bytes = 0;
        error = 0;
    }

    // Backend side: the transfer was started / has finished (error 0: success).
    void MarkPending() {
        std::lock_guard<std::mutex> lock(mutex);
        state = State::Pending;
        bytes = 0;
        error = 0;
    }
    void Finish(std::size_t transferred, std::uint32_t systemError) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            state = State::Done;
            bytes = transferred;
            error = systemError;
        }
        finished.notify_all();
    }

    // Caller side (through the backend's GetTransferResult): the state, and
    // for a finished transfer its byte count and error; with `wait` blocks
    // until a pending transfer has finished.
    State Read(bool wait, std::size_t& transferred, std::uint32_t& systemError) {
        std::unique_lock<std::mutex> lock(mutex);
        if (wait)
            finished.wait(lock, [this] { return state != State::Pending; });
        transferred = bytes;
        systemError = error;
        return state;
    }

    void* backendData = nullptr;

private:
    std::mutex mutex;
    std::condition_variable finished;
    State state = State::Idle;
    std::size_t bytes = 0;
    std::uint32_t error = 0;
};

// The result of asking for a transfer's outcome.
struct TransferResult {
    enum class Status {
        Done,       // finished successfully; `bytes` were transferred
        Failed,     // finished with `systemError` (cancelled, device gone, ...)
        Incomplete, // still pending (only when asked without waiting)
    };
    Status status = Status::Failed;
    std::size_t bytes = 0;
    std::uint32_t systemError = 0;
};

// A finished transfer as the completion queue hands it out.
struct Completion {
    enum class Kind {
        Transfer, // `key` and `record` name the finished transfer
        Woken,    // Wake was called: the waiter should stop
        Error,    // the wait itself failed (`systemError`); wait again
    };
    Kind kind = Kind::Error;
    std::uintptr_t key = 0;
    TransferRecord* record = nullptr;
    std::uint32_t systemError = 0;
};

// Completions of every transfer on the handles bound to it, in the order they
// finished. One thread waits; any thread may wake it.
class ICompletionQueue {
public:
    virtual ~ICompletionQueue() = default;
    // Every transfer started on `handle` after this call is also reported here
    // with `key`, whether it succeeds, fails or is cancelled.
    virtual PlatformStatus Bind(DeviceHandle handle, std::uintptr_t key) = 0;
    // Blocks until a bound transfer finishes or Wake is called. A wake is
    // sticky: every later Wait returns Woken at once.
    virtual Completion Wait() = 0;
    virtual void Wake() = 0;
};

// An event object: set by one thread, waited for by another. Auto-reset
// signals are cleared by the wait that returns them; manual-reset signals stay
// set until Reset.
class ISignal {
public:
    virtual ~ISignal() = default;
    virtual void Set() = 0;
    virtual void Reset() = 0;
};

struct SignalWait {
    enum class Status { Signalled, Failed };
    Status status = Status::Failed;
    std::size_t index = 0; // which signal, the lowest index among those set
    std::uint32_t systemError = 0;
};

// Power broadcast kinds passed to INotificationSink::OnPowerEvent.
constexpr std::uint32_t kPowerSuspend = 4;
constexpr std::uint32_t kPowerResumeAutomatic = 18;

// Receives the platform's broadcasts in place of the system's window messages.
// Calls may come from any thread; implementations only post onwards.
class INotificationSink {
public:
    virtual ~INotificationSink() = default;
    // Some device of the driver's classes arrived or left; enumerate again.
    virtual void OnDeviceChange() = 0;
    // kPowerSuspend, kPowerResumeAutomatic, or another kind (ignored).
    virtual void OnPowerEvent(std::uint32_t kind) = 0;
};

class IPlatform {
public:
    virtual ~IPlatform() = default;

    // --- enumeration and notifications ---------------------------------------
    // Paths of the present device interfaces of one class, in a stable order.
    // A failure may still leave the paths that could be listed (an interface
    // whose details could not be read is skipped).
    virtual PlatformStatus ListDevices(InterfaceClass cls, std::vector<std::string>& paths) = 0;
    // Installs the receiver of device-change and power notifications
    // (nullptr: none). Once this returns, the previous sink is not called any
    // more.
    virtual void SetNotificationSink(INotificationSink* sink) = 0;
    // Whether device arrivals and removals are notified (OnDeviceChange). A
    // failure says why not (the system's error number); the manager then
    // looks for changes by enumerating again at its rescan interval.
    virtual PlatformStatus WatchesDevices() = 0;
    // Whether an instrument is on the USB bus that no interface of the
    // driver's classes stands for: its driver is not installed. Only Windows
    // reaches instruments through a driver that has to be installed.
    virtual bool InstrumentWithoutDriver() { return false; }

    // --- opening ----------------------------------------------------------------
    // Exclusive: a path already open elsewhere (another application, or this
    // process for transfers) answers AccessDenied.
    virtual OpenResult Open(const std::string& path, OpenMode mode) = 0;
    // Cancels the handle's transfers (their completions are still reported)
    // and releases it; the handle is invalid afterwards.
    virtual PlatformStatus Close(DeviceHandle handle) = 0;

    // --- the driver's control codes ----------------------------------------------
    // The driver's name (not terminated, at most kDriverNameMax bytes).
    virtual PlatformStatus GetDriverName(DeviceHandle handle, std::string& name) = 0;
    virtual PlatformStatus GetStringIndex(DeviceHandle handle, StringKind kind, std::uint8_t& index) = 0;
    virtual PlatformStatus GetInterfaceNumber(DeviceHandle handle, std::uint16_t& number) = 0;
    // One waiting event packet into `packet` (kEventPacketSize bytes);
    // `returned` is 0 when none waits.
    virtual PlatformStatus FetchEventPacket(DeviceHandle handle, std::uint8_t* packet, std::size_t& returned) = 0;
    // From registration until unregistration, the platform sets `signal`
    // whenever event packets wait on the handle.
    virtual PlatformStatus RegisterEventSignal(DeviceHandle handle, ISignal& signal) = 0;
    virtual PlatformStatus UnregisterEventSignal(DeviceHandle handle, ISignal& signal) = 0;
    // A control transfer on the default pipe with a data stage towards the
    // host. `setup` holds the 8-byte setup packet (words little-endian);
    // `data` has room for its wLength bytes; `returned` is the count received.
    virtual PlatformStatus ControlTransfer(DeviceHandle handle, const std::uint8_t* setup, std::uint8_t* data,
                                           std::size_t& returned) = 0;

    // --- bulk transfers -----------------------------------------------------------
    // Start a bulk read of up to `size` bytes (one whole transfer from the
    // device) or a bulk write of one frame. On success the transfer is pending
    // (or already finished) and its completion reaches the record and, when the
    // handle is bound, the completion queue. On failure nothing is reported.
    // StartWrite takes its own copy of the bytes before it returns: a
    // synchronous write that gave up waiting leaves its transfer running while
    // the caller's buffer goes away.
    virtual PlatformStatus StartRead(DeviceHandle handle, std::uint8_t* buffer, std::size_t size,
                                     TransferRecord& record) = 0;
    virtual PlatformStatus StartWrite(DeviceHandle handle, const std::uint8_t* data, std::size_t length,
                                      TransferRecord& record) = 0;
    virtual TransferResult GetTransferResult(DeviceHandle handle, TransferRecord& record, bool wait) = 0;
    // Cancels every pending transfer of the handle; each completes as failed.
    virtual PlatformStatus CancelTransfers(DeviceHandle handle) = 0;

    // --- completion queue and signals -----------------------------------------
    virtual std::unique_ptr<ICompletionQueue> CreateCompletionQueue(PlatformStatus& status) = 0;
    virtual std::unique_ptr<ISignal> CreateSignal(bool manualReset) = 0;
    // Blocks until one of `signals` is set (no time limit).
    virtual SignalWait WaitForSignals(ISignal* const* signals, std::size_t count) = 0;

    // --- texts --------------------------------------------------------------
    virtual std::string GetErrorText(std::uint32_t systemError) = 0;
    // Where the device of `path` sits and its link speed, as far as the
    // backend knows them; nothing by default.
    virtual DeviceLocation LocateDevice(const std::string& /*path*/) { return {}; }
};

// Portable implementations that backends may hand out as they are: a signal
// made of a mutex and condition variables, its wait on several, and a
// completion queue fed by the backend through Post.
std::unique_ptr<ISignal> CreatePortableSignal(bool manualReset);
// Waits on signals made by CreatePortableSignal only.
SignalWait WaitForPortableSignals(ISignal* const* signals, std::size_t count);

class CPortableCompletionQueue : public ICompletionQueue {
public:
    PlatformStatus Bind(DeviceHandle handle, std::uintptr_t key) override;
    Completion Wait() override;
    void Wake() override;

    // Backend side: a transfer on `handle` has finished (its record already
    // Finish()ed). Ignored for handles that were never bound.
    void Post(DeviceHandle handle, TransferRecord* record);
    // Forgets a handle's binding (after Close).
    void Unbind(DeviceHandle handle);
    bool IsBound(DeviceHandle handle) const;
    // Whether Wait would return at once.
    bool HasCompletion() const;

private:
    struct Entry {
        std::uintptr_t key;
        TransferRecord* record;
    };
    mutable std::mutex mutex;
    std::condition_variable ready;
    std::vector<std::pair<DeviceHandle, std::uintptr_t>> bindings;
    std::deque<Entry> entries;
    bool woken = false;
};

} // namespace USB
} // namespace Olun
