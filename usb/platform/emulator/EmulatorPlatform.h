#pragma once
// The emulator backend of the USB platform seam: an in-process bus of emulated
// instruments (VelmoSim::CInstrument). Tests and the demo plug instruments in
// and out, make them busy (held by another application) or refuse their opens,
// hold writes pending, fail reads and raise power broadcasts. Bulk writes go to
// the instrument; a pending read completes when a reply is ready. A reboot that
// the instrument asks for takes it off the bus and, after its delay, brings it
// back under a new path, with device-change notifications both times. An
// instrument with a drawn variation leaves in the order its draw gives (its
// transfers failing before its removal is announced, or after) and may come
// back under the path it had, as a new device all the same; an unplug fault
// leaves in the order the fault gives.
//
// Thread-safe: one lock guards the bus and every call into an instrument.
// Delayed work (replies under the timing model, returns after a reboot) runs
// on the backend's own scheduler thread, in time order.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/Instrument.h"
#include "usb/platform/Platform.h"

namespace Olun {
namespace USB {

// How an emulated instrument shows itself to the platform.
struct EmulatedDeviceOptions {
    InterfaceClass interfaceClass = InterfaceClass::Velmo;
    std::string driverName = "velmo-emulator";
};

class CEmulatorPlatform : public IPlatform {
public:
    using DeviceOptions = EmulatedDeviceOptions;

    CEmulatorPlatform();
    ~CEmulatorPlatform() override;

    CEmulatorPlatform(const CEmulatorPlatform&) = delete;
    CEmulatorPlatform& operator=(const CEmulatorPlatform&) = delete;

    // --- the bus ---------------------------------------------------------------
    // Plugs a new instrument in; returns its device number (stable across
    // reboots and replugs, unlike its path).
    int AddInstrument(const VelmoSim::Config& config = VelmoSim::Config(),
                      const DeviceOptions& options = DeviceOptions());
    void Unplug(int device);
    void Replug(int device);
    // The device's present path; empty while it is off the bus.
    std::string GetPath(int device) const;
    bool IsPresent(int device) const;

    // Held by another application: opens answer AccessDenied.
    void SetBusy(int device, bool busy);
    // Opens fail with `systemError` (0: they succeed again).
    void SetOpenFailure(int device, std::uint32_t systemError);
    // Only opens for transfers fail, as with an instrument that leaves
    // between its query and its open (0: they succeed again).
    void SetTransferOpenFailure(int device, std::uint32_t systemError);
    // Enumeration fails with `systemError` (0: it works again).
    void SetListFailure(std::uint32_t systemError);
    // Device arrivals and removals go unannounced and WatchesDevices fails
    // with `systemError` (0: announced again).
    void SetDeviceWatchFailure(std::uint32_t systemError);
    // An instrument without its driver on the bus (a USB device that no
    // interface stands for), announced as a device change.
    void SetInstrumentWithoutDriver(bool present);
    // Writes stay pending until released (then delivered) or cancelled.
    void HoldWrites(int device, bool hold);
    // The held writes of the device end with `systemError`, the device's
    // other transfers go on; false when none was held.
    bool FailHeldWrites(int device, std::uint32_t systemError);
    // Bulk reads of the device refuse to start with `systemError` (0: they
    // start again).
    void SetReadStartFailure(int device, std::uint32_t systemError);
    // Binding a handle to a completion queue fails with `systemError` (0: it
    // works again).
    void SetBindFailure(std::uint32_t systemError);
    // The device's interrupt pipe never runs dry: every fetch returns a packet
    // and the event signal stays set. Counts the packets fetched.
    void SetEndlessEvents(int device, bool endless);
    std::size_t EventPacketsFetched(int device) const;
    // Fetches from the device's interrupt pipe so far, with or without a packet.
    std::size_t EventFetches(int device) const;
    // Ends the pending read with `systemError` (0: success), delivering
    // `bytes` with it.
    bool CompletePendingRead(int device, std::uint32_t systemError, const std::vector<std::uint8_t>& bytes = {});
    void QueueEventPacket(int device, const std::uint8_t packet[kEventPacketSize]);

    // Broadcasts as the system would send them.
    void NotifyDeviceChange();
    void NotifyPower(std::uint32_t kind);

    bool IsOpen(int device) const;
    bool IsReadPending(int device) const;
    std::size_t PendingWriteCount(int device) const;
    std::size_t ListCount() const; // ListDevices calls so far
    std::size_t OpenCount(int device) const; // successful opens so far
    std::size_t RefusedOpenCount(int device) const; // opens refused as held elsewhere so far

    // Runs `f` on the device's instrument under the bus lock.
    template <typename F>
    auto WithInstrument(int device, F&& f)
    {
        std::lock_guard<std::mutex> guard(lock);
        return f(*DeviceAt(device).instrument);
    }

    // --- IPlatform ----------------------------------------------------------------
    PlatformStatus ListDevices(InterfaceClass cls, std::vector<std::string>& paths) override;
    void SetNotificationSink(INotificationSink* sink) override;
    PlatformStatus WatchesDevices() override;
    bool InstrumentWithoutDriver() override { return withoutDriver; }
    OpenResult Open(const std::string& path, OpenMode mode) override;
    PlatformStatus Close(DeviceHandle handle) override;
    PlatformStatus GetDriverName(DeviceHandle handle, std::string& name) override;
    PlatformStatus GetStringIndex(DeviceHandle handle, StringKind kind, std::uint8_t& index) override;
    PlatformStatus GetInterfaceNumber(DeviceHandle handle, std::uint16_t& number) override;
    PlatformStatus FetchEventPacket(DeviceHandle handle, std::uint8_t* packet, std::size_t& returned) override;
    PlatformStatus RegisterEventSignal(DeviceHandle handle, ISignal& signal) override;
    PlatformStatus UnregisterEventSignal(DeviceHandle handle, ISignal& signal) override;
    PlatformStatus ControlTransfer(DeviceHandle handle, const std::uint8_t* setup, std::uint8_t* data,
                                   std::size_t& returned) override;
    PlatformStatus StartRead(DeviceHandle handle, std::uint8_t* buffer, std::size_t size,
                             TransferRecord& record) override;
    PlatformStatus StartWrite(DeviceHandle handle, const std::uint8_t* data, std::size_t length,
                              TransferRecord& record) override;
    TransferResult GetTransferResult(DeviceHandle handle, TransferRecord& record, bool wait) override;
    PlatformStatus CancelTransfers(DeviceHandle handle) override;
    std::unique_ptr<ICompletionQueue> CreateCompletionQueue(PlatformStatus& status) override;
    std::unique_ptr<ISignal> CreateSignal(bool manualReset) override;
    SignalWait WaitForSignals(ISignal* const* signals, std::size_t count) override;
    std::string GetErrorText(std::uint32_t systemError) override;
    // Bus 0, port device+1 ("0-1" for the first instrument); speed "emulated".
    DeviceLocation LocateDevice(const std::string& path) override;

private:
    class CQueue;
    using Clock = std::chrono::steady_clock;

    struct Device {
        std::unique_ptr<VelmoSim::CInstrument> instrument;
        DeviceOptions options;
        bool present = true;
        int generation = 0;     // grows with every arrival: handles of an earlier one are dead
        int pathGeneration = 0; // the arrival whose path it shows: the latest, unless it came back under its old one
        bool returnsUnderSamePath = false; // set while a reboot that keeps the path is under way
        bool busy = false;
        std::uint32_t openFailure = 0;
        std::uint32_t transferOpenFailure = 0;
        bool holdWrites = false;
        std::uint32_t readStartFailure = 0;
        bool endlessEvents = false;
        std::size_t eventPacketsFetched = 0;
        std::size_t eventFetches = 0;
        DeviceHandle openHandle = kInvalidHandle;
        std::size_t opens = 0;
        std::size_t refusedOpens = 0;
        Clock::time_point repliesReadyAt{};
    };
    struct PendingWrite {
        TransferRecord* record;
        std::vector<std::uint8_t> bytes;
    };
    struct Handle {
        int device = 0;
        int generation = 0;
        OpenMode mode = OpenMode::Query;
        ISignal* eventSignal = nullptr;
        TransferRecord* readRecord = nullptr;
        std::uint8_t* readBuffer = nullptr;
        std::size_t readSize = 0;
        std::vector<PendingWrite> writes;
    };
    // Work for after the bus lock is released.
    struct Deferred {
        bool deviceChange = false;
        std::vector<std::uint32_t> power;
        // Handles whose transfers fail once the removal has been announced.
        std::vector<DeviceHandle> failAfterAnnounce;
    };
    // How long after its removal is announced a device's open transfers end.
    static constexpr std::chrono::milliseconds kTransfersEndAfterRemoval{30};

    Device& DeviceAt(int device);
    const Device& DeviceAt(int device) const;
    std::string PathOf(int device, const Device& d) const;
    // The handle's state when it is open and its device still on the bus.
    Handle* LiveHandle(DeviceHandle handle);
    void Complete(DeviceHandle handle, TransferRecord* record, std::size_t bytes, std::uint32_t error);
    void FailTransfers(DeviceHandle handle, Handle& h, std::uint32_t error);
    void DeliverWrite(DeviceHandle handle, Handle& h, PendingWrite write, Deferred& deferred);
    void TryCompleteRead(DeviceHandle handle);
    // Takes the device off the bus: with `pipesFirst` its open transfers fail
    // before the removal is announced, otherwise after.
    void Leave(int device, Deferred& deferred, bool pipesFirst);
    void FailLeftTransfers(DeviceHandle handle);
    void Arrive(int device, Deferred& deferred);
    void Flush(const Deferred& deferred);
    void Schedule(Clock::time_point at, std::function<void()> work);
    void SchedulerThread();

    mutable std::mutex lock;
    std::vector<Device> devices;
    std::map<DeviceHandle, Handle> handles;
    DeviceHandle nextHandle = 1;
    std::vector<CQueue*> queues;
    std::uint32_t listFailure = 0;
    std::uint32_t bindFailure = 0;
    std::atomic<std::uint32_t> watchFailure{0};
    std::atomic<bool> withoutDriver{false};
    std::size_t listCount = 0;

    std::mutex sinkLock;
    INotificationSink* sink = nullptr;

    std::mutex scheduleLock;
    std::condition_variable scheduleChanged;
    struct Task {
        Clock::time_point at;
        std::uint64_t order;
        std::function<void()> work;
    };
    std::vector<Task> tasks;
    std::uint64_t taskOrder = 0;
    bool stopping = false;
    std::thread scheduler;
};

} // namespace USB
} // namespace Olun
