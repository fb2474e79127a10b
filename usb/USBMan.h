#pragma once
// The USB device manager: the table of device slots, the devices of the
// driver's interface classes and their identity, and the transfer machinery
// (one outstanding bulk read per open slot, one write at a time, event
// packets, suspend and resume) with its two worker threads.
//
// Threads: everything public runs on the user-interface thread. The completion
// thread finishes bulk transfers and the event-listener thread fetches event
// packets; both report only through the slot's IStreamCallback (and the
// listener's own failure through IFactoryCallback). Work that must happen on
// the user-interface thread (rescans after device changes, read re-arms, power
// events) is posted to the manager's own event handler.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wx/event.h>
#include <wx/timer.h>

#include "port/PortInterface.h"
#include "usb/Callbacks.h"
#include "usb/USBResult.h"
#include "usb/platform/Platform.h"

namespace Olun {
namespace USB {

constexpr std::size_t kTransferBufferSize = 49152;
constexpr std::int32_t kDefaultSlotCount = 20;
constexpr std::uint8_t kNoSlot = 255;
constexpr int kRescanDelayMs = 250;
// How long WriteAsync waits for the slot's previous write before it gives up
// with code 8, and how long WriteSync waits for its own write.
constexpr int kWriteWaitMs = 5000;
// The manager's own vendor id default; the query replaces it with the
// device's.
constexpr std::uint16_t kDefaultVendorId = 0x0000;

struct KnownDevice {
    std::string path;
    std::int32_t interfaceClass = -1; // an InterfaceClass value, -1 unknown
};

// Every device path that has been taken in and not yet released, in order.
class CUSBDeviceDriverList {
public:
    virtual ~CUSBDeviceDriverList() = default;

    void Add(const std::string& path);
    void SetClass(std::size_t index, std::int32_t interfaceClass);
    bool Contains(const std::string& path) const;
    std::size_t IndexOf(const std::string& path) const; // 0 when absent
    void Remove(const std::string& path);
    std::size_t Count() const { return entries.size(); }
    const KnownDevice& At(std::size_t index) const { return *entries.at(index); }

private:
    std::vector<std::unique_ptr<KnownDevice>> entries;
};

// One slot of the table. Fields read by the worker threads are atomic; the
// rest belong to the user-interface thread. `callbackLock` is held by whoever
// calls the slot's callback and by ClosePort while it marks the slot closing,
// so no callback runs once closing has begun.
struct DeviceSlot {
    DeviceSlot();

    std::string path;
    std::uint8_t index = 0;
    std::atomic<DeviceHandle> handle{kInvalidHandle};
    std::atomic<bool> isOpen{false};
    std::atomic<bool> isOpening{false};
    std::unique_ptr<Port::USBDeviceInfo> info;
    std::atomic<IStreamCallback*> callback{nullptr};
    TransferRecord readRecord;
    TransferRecord writeRecord;
    std::atomic<bool> readPending{false};
    std::atomic<bool> writePending{false};
    std::atomic<bool> isClosing{false};
    std::atomic<bool> isSuspended{false};
    std::atomic<bool> hasEventPipe{false};
    // Whether the slot's handle reports its completions (bound to the
    // completion queue by an open that starts reading).
    std::atomic<bool> completionsBound{false};
    // Another application held the device when this process last tried it:
    // its query, or its open for transfers, was refused; cleared by a query or
    // an open that succeeds. Both are tried again by RetryRefused
    // (user-interface thread only).
    bool queryRefused = false;
    bool openRefused = false;
    std::unique_ptr<std::uint8_t[]> readBuffer;
    std::unique_ptr<std::uint8_t[]> writeBuffer;
    std::atomic<void*> writeCookie{nullptr};
    std::atomic<std::int32_t> writeId{-1};
    std::mutex callbackLock;
    // The completion thread clears `readPending` and `writePending` under
    // `settleLock` and then signals `settled`, so that the user-interface
    // thread waiting for a transfer to finish goes on as soon as it has.
    std::mutex settleLock;
    std::condition_variable settled;
};

class CUSBMan : public wxTimer {
public:
    CUSBMan(IFactoryCallback* callback, std::int32_t slotCount, std::shared_ptr<IPlatform> platform);
    ~CUSBMan() override;

    CUSBMan(const CUSBMan&) = delete;
    CUSBMan& operator=(const CUSBMan&) = delete;

    // --- devices -----------------------------------------------------------------
    void RestartScanTimer();
    void Notify() override { Rescan(); }
    void Rescan();
    std::vector<KnownDevice> BuildDeviceList();
    void AddDevices(const std::vector<KnownDevice>& entries);
    void RemoveDevices(const std::vector<std::string>& paths);
    // 0 done, 1 access denied, 2 failed.
    int QueryDeviceCapabilities(const std::string& path, std::int32_t interfaceClass, Port::USBDeviceInfo& record);

    // Slots outside the table give none / false.
    Port::USBDeviceInfo* GetDeviceInfo(std::int32_t slot) const;
    bool IsSlotOpen(std::int32_t slot) const;
    bool SlotHasPath(std::int32_t slot) const;
    void MarkInUse(std::int32_t slot);
    // Devices that another application held when they were last tried are
    // tried again: a refused query is made again (an arrival is reported when
    // it succeeds, nothing when it is refused again), and a device whose open
    // was refused is offered to streams again. Desktop programs open a new
    // device for a moment, so a refusal is seldom the last word.
    void RetryRefused();
    // Some device is present whose last query or open was refused.
    bool AnyRefused() const;
    std::size_t KnownCount() const { return known.Count(); }
    const CUSBDeviceDriverList& GetKnownDevices() const { return known; }
    std::uint8_t FindSlotByPath(const std::string& path) const;
    void ReleaseSlot(std::int32_t slot);
    void ResetSlot(std::int32_t slot);
    std::int32_t GetSlotCount() const { return slotCount; }
    // The slot's state, for inspection (none outside the table).
    const DeviceSlot* GetSlot(std::int32_t slot) const;

    // --- transfers (throw XUSBException) -------------------------------------------
    void OpenPort(std::int32_t slot, IStreamCallback* streamCallback, bool startReading);
    void ClosePort(std::int32_t slot);
    void CancelPending(std::int32_t slot);
    bool ReadAsync(std::int32_t slot, std::uint8_t* buffer, std::size_t size);
    std::int32_t WriteAsync(std::int32_t slot, const std::uint8_t* data, std::size_t length, void* cookie);
    std::int32_t WriteSync(std::int32_t slot, const std::uint8_t* data, std::size_t length);
    USBResult RegisterEvent(std::int32_t slot, ISignal& signal);
    USBResult UnregisterEvent(std::int32_t slot, ISignal& signal);

    // Worker-thread steps, public for the threads and for tests.
    // Fetches the slot's waiting event packets, at most one round of them;
    // false when the round ended with more still waiting.
    bool ReadEventPackets(std::int32_t slot);
    void DispatchCompletion(std::uintptr_t key, TransferRecord* record);
    void CompleteRead(std::int32_t slot);
    void CompleteWrite(std::int32_t slot);

    // User-interface thread: re-arm a slot's read after a completion (a
    // re-arm that fails because the device has gone reports nothing, its
    // removal follows; any other failure goes to OnStreamError); power
    // broadcasts (kPowerSuspend, kPowerResumeAutomatic; others ignored).
    void RearmRead(std::int32_t slot);
    void OnPowerEvent(std::uint32_t kind);
    // Any thread, while the system's suspend broadcast is being handled: the
    // open slots are marked asleep at once, as the system may sleep as soon
    // as the broadcast's handler returns, long before the event loop runs
    // again; their transfers' failures while asleep are then taken for the
    // sleep, not for a lost device.
    void MarkSuspended();

    IPlatform& GetPlatform() const { return *platform; }

private:
    class CDispatcher;

    void Init();
    void IOCompletionThread();
    void EventListenerThread();
    DeviceSlot* SlotAt(std::int32_t slot) const;
    static void MarkClosed(DeviceSlot& slot);
    void AbandonOpen(std::int32_t slot, bool eventRegistered);
    // Calls `call` with the slot's callback unless the slot has none or is
    // closing; true when it was called.
    template <typename Call>
    bool WithCallback(DeviceSlot& slot, Call call);
    bool PostRearm(std::int32_t slot);
    // Waits until the completion thread has cleared `flag` (one of the
    // slot's pending flags), at most `limit`; true when it is clear.
    static bool WaitWhile(DeviceSlot& slot, const std::atomic<bool>& flag, std::chrono::milliseconds limit);
    static void ClearPending(DeviceSlot& slot, std::atomic<bool>& flag);

    IFactoryCallback* callback;
    std::shared_ptr<IPlatform> platform;
    CUSBDeviceDriverList known;
    std::unique_ptr<ICompletionQueue> completionPort;
    std::vector<std::unique_ptr<DeviceSlot>> slots;
    std::int32_t slotCount;
    std::uint32_t lastQueryError = 0; // the system error of the last failed query open
    PlatformStatus deviceWatch;       // whether the platform announces device changes
    bool deviceWatchReported = false;
    bool driverMissing = false; // an instrument without its driver was reported

    std::unique_ptr<CDispatcher> dispatcher;
    std::unique_ptr<ISignal> stopEvent;
    std::vector<std::unique_ptr<ISignal>> slotEvents;
    std::thread eventListener;
    std::thread ioCompletion;
};

// The process-wide write identifier: the current value, then incremented;
// from 0x7FFFFFFE on it returns 0.
std::int32_t NextWriteId();

} // namespace USB
} // namespace Olun
