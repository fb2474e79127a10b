/*
 * Runs a USB bus inside the process: simulated instruments arrive, leave and reboot, and opened
 * handles exchange bulk, control and event data with them. Devices, handles and queues share one
 * mutex, lock; a write goes into the instrument through DeliverWrite, and its reply reaches a
 * pending read through TryCompleteRead, at once or later on the scheduler thread. Transfers end
 * through Complete, which finishes the record and then feeds the completion queues. News for the
 * notification sink is gathered in a Deferred while lock is held and sent by Flush after it is
 * released. The remaining setters and counters inject failures and let a caller observe the bus.
 */
#include "usb/platform/emulator/EmulatorPlatform.h"

#include <cstdio>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "usb/USBResult.h"

namespace Olun {
namespace USB {

// A completion queue that the bus feeds; it leaves the bus when destroyed.
class CEmulatorPlatform::CQueue : public CPortableCompletionQueue {
public:
    // The queue keeps a plain pointer to the bus and locks the bus's mutex in its destructor, so
    // the bus must outlive every queue it has created.
    explicit CQueue(CEmulatorPlatform* bus) : bus(bus) {}
    PlatformStatus Bind(DeviceHandle handle, std::uintptr_t key) override
    {
        // A set bindFailure refuses the binding before anything is recorded, so Post ignores the
        // handle's transfers. The value is copied under the bus's lock because SetBindFailure may
        // change it from another thread.
        std::uint32_t failure = 0;
        {
            std::lock_guard<std::mutex> guard(bus->lock);
            failure = bus->bindFailure;
        }
        if (failure != 0)
            return PlatformStatus::Fail(failure);
        return CPortableCompletionQueue::Bind(handle, key);
    }
    ~CQueue() override
    {
        // Complete posts to the queues while holding the same lock. Leaving the list under it
        // means that no Post can reach a queue whose base part is already being destroyed.
        std::lock_guard<std::mutex> guard(bus->lock);
        auto& queues = bus->queues;
        queues.erase(std::remove(queues.begin(), queues.end(), this), queues.end());
    }

private:
    CEmulatorPlatform* bus;
};

// The thread starts inside the initializer list and uses the schedule's mutex, condition variable
// and task list at once, so those members have to be constructed before scheduler.
CEmulatorPlatform::CEmulatorPlatform() : scheduler([this] { SchedulerThread(); }) {}

CEmulatorPlatform::~CEmulatorPlatform()
{
    {
        std::lock_guard<std::mutex> guard(scheduleLock);
        // Set under the mutex so that the scheduler cannot miss it between its test and its wait.
        // Work already running is finished before join returns; tasks still queued are dropped
        // without being run.
        stopping = true;
    }
    scheduleChanged.notify_all();
    scheduler.join();
}

// --- scheduler -----------------------------------------------------------------------

void CEmulatorPlatform::Schedule(Clock::time_point at, std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> guard(scheduleLock);
        // The rising order number breaks ties: two tasks due at the same instant run in the order
        // in which they were scheduled.
        tasks.push_back({at, taskOrder++, std::move(work)});
    }
    scheduleChanged.notify_all();
}

// Runs the due tasks one at a time, earliest first. After every wait the loop starts over, so a
// spurious wake-up, a stop or a newly added earlier task is handled by the same tests.
void CEmulatorPlatform::SchedulerThread()
{
    std::unique_lock<std::mutex> guard(scheduleLock);
    for (;;) {
        if (stopping)
            return;
        if (tasks.empty()) {
            scheduleChanged.wait(guard);
            continue;
        }
        auto next = std::min_element(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) {
            return a.at != b.at ? a.at < b.at : a.order < b.order;
        });
        if (Clock::now() < next->at) {
            // A copy: the wait lets others schedule, which may move the tasks.
            const Clock::time_point at = next->at;
            scheduleChanged.wait_until(guard, at);
            continue;
        }
        // The iterator is still valid here, since the mutex has been held without a break since
        // the search. The work is moved out before its entry is erased.
        std::function<void()> work = std::move(next->work);
        tasks.erase(next);
        // Work runs without the schedule's mutex because it takes the bus's lock, while
        // DeliverWrite calls Schedule with that lock already held. Keeping both here would take
        // them in the opposite order and could deadlock; it would also keep the work from
        // scheduling anything itself.
        guard.unlock();
        work();
        guard.lock();
    }
}

// --- the bus ---------------------------------------------------------------------------

CEmulatorPlatform::Device& CEmulatorPlatform::DeviceAt(int device)
{
    // The sign is tested before the cast, as -1 would otherwise turn into a huge index. Callers
    // hold lock, and their guards release it when the exception passes through.
    if (device < 0 || static_cast<std::size_t>(device) >= devices.size())
        throw std::out_of_range("no such emulated device");
    return devices[static_cast<std::size_t>(device)];
}

const CEmulatorPlatform::Device& CEmulatorPlatform::DeviceAt(int device) const
{
    if (device < 0 || static_cast<std::size_t>(device) >= devices.size())
        throw std::out_of_range("no such emulated device");
    return devices[static_cast<std::size_t>(device)];
}

std::string CEmulatorPlatform::PathOf(int device, const Device& d) const
{
    // The path changes with pathGeneration, not with generation: device 2 with pathGeneration 3 is
    // "/emulator/bus0/dev2.3".
    return "/emulator/bus0/dev" + std::to_string(device) + "." + std::to_string(d.pathGeneration);
}

int CEmulatorPlatform::AddInstrument(const VelmoSim::Config& config, const DeviceOptions& options)
{
    Deferred deferred;
    int id;
    {
        std::lock_guard<std::mutex> guard(lock);
        Device d;
        d.instrument = std::make_unique<VelmoSim::CInstrument>(config);
        d.options = options;
        // The device starts absent so that Arrive brings it onto the bus in the same way as a
        // replugged one, numbers and announcement included.
        d.present = false;
        devices.push_back(std::move(d));
        // The id is the position in the list. No method here removes an entry, so an id stays
        // valid after its device has been unplugged.
        id = static_cast<int>(devices.size() - 1);
        Arrive(id, deferred);
    }
    Flush(deferred);
    return id;
}

void CEmulatorPlatform::Unplug(int device)
{
    Deferred deferred;
    {
        std::lock_guard<std::mutex> guard(lock);
        Device& d = DeviceAt(device);
        d.instrument->Unplug();
        d.returnsUnderSamePath = false; // plugged in again by hand, it is given a new path
        // With pipesFirst set, pending transfers fail here under the lock, before Flush tells the
        // sink of the removal. For a device that is already absent, Leave does nothing and there
        // is no announcement.
        Leave(device, deferred, true);
    }
    Flush(deferred);
}

void CEmulatorPlatform::Replug(int device)
{
    Deferred deferred;
    {
        std::lock_guard<std::mutex> guard(lock);
        Device& d = DeviceAt(device);
        if (d.present)
            return;
        d.instrument->Plug();
        d.returnsUnderSamePath = false;
        Arrive(device, deferred);
    }
    Flush(deferred);
}

void CEmulatorPlatform::Arrive(int device, Deferred& deferred)
{
    Device& d = DeviceAt(device);
    d.present = true;
    // Every arrival is a new device, whose handles the old one's are not,
    // even when it takes the path it had again.
    ++d.generation;
    // Example: a device with generation 4 and path number 4 reboots under the same path; it gets
    // generation 5 but keeps path number 4. Its next ordinary arrival makes both 6, so an
    // abandoned path is not used again.
    if (!d.returnsUnderSamePath || d.pathGeneration == 0)
        d.pathGeneration = d.generation;
    d.returnsUnderSamePath = false;
    // A reply delay left from before the departure must not hold back the first replies after the
    // return.
    d.repliesReadyAt = Clock::time_point{};
    deferred.deviceChange = true;
}

void CEmulatorPlatform::Leave(int device, Deferred& deferred, bool pipesFirst)
{
    Device& d = DeviceAt(device);
    if (!d.present)
        return;
    d.present = false;
    deferred.deviceChange = true;
    // Transfers of a device that left the bus end with "no such device"; its
    // handle stays until its owner closes it. New transfers on it fail at once
    // either way.
    if (d.openHandle == kInvalidHandle)
        return;
    auto it = handles.find(d.openHandle);
    if (it == handles.end())
        return;
    // The later failure is noted by handle number, not by reference, because the owner may close
    // the handle before it is due. Until then the transfers stay pending: LiveHandle already
    // rejects the handle, so no reply can complete them.
    if (pipesFirst)
        FailTransfers(it->first, it->second, kSystemErrorDeviceGone);
    else
        deferred.failAfterAnnounce.push_back(it->first);
}

void CEmulatorPlatform::FailLeftTransfers(DeviceHandle handle)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = handles.find(handle);
    if (it == handles.end())
        return; // closed meanwhile: closing ended its transfers
    FailTransfers(handle, it->second, kSystemErrorDeviceGone);
}

std::string CEmulatorPlatform::GetPath(int device) const
{
    std::lock_guard<std::mutex> guard(lock);
    const Device& d = DeviceAt(device);
    return d.present ? PathOf(device, d) : std::string();
}

bool CEmulatorPlatform::IsPresent(int device) const
{
    std::lock_guard<std::mutex> guard(lock);
    return DeviceAt(device).present;
}

void CEmulatorPlatform::SetBusy(int device, bool busy)
{
    std::lock_guard<std::mutex> guard(lock);
    DeviceAt(device).busy = busy;
}

void CEmulatorPlatform::SetOpenFailure(int device, std::uint32_t systemError)
{
    std::lock_guard<std::mutex> guard(lock);
    DeviceAt(device).openFailure = systemError;
}

void CEmulatorPlatform::SetTransferOpenFailure(int device, std::uint32_t systemError)
{
    std::lock_guard<std::mutex> guard(lock);
    DeviceAt(device).transferOpenFailure = systemError;
}

void CEmulatorPlatform::SetListFailure(std::uint32_t systemError)
{
    std::lock_guard<std::mutex> guard(lock);
    listFailure = systemError;
}

bool CEmulatorPlatform::FailHeldWrites(int device, std::uint32_t systemError)
{
    std::lock_guard<std::mutex> guard(lock);
    Device& d = DeviceAt(device);
    auto it = handles.find(d.openHandle);
    if (d.openHandle == kInvalidHandle || it == handles.end() || it->second.writes.empty())
        return false;
    std::vector<PendingWrite> held;
    // The list is emptied before the records finish, so no write can be completed a second time.
    // An error of 0 would make these writes count as successful with 0 bytes.
    held.swap(it->second.writes);
    for (auto& write : held)
        Complete(it->first, write.record, 0, systemError);
    return true;
}

// Turning the hold on only affects later writes. Turning it off delivers the held ones in the
// order they were started, with the same effects as if they had been sent now.
void CEmulatorPlatform::HoldWrites(int device, bool hold)
{
    Deferred deferred;
    {
        std::lock_guard<std::mutex> guard(lock);
        Device& d = DeviceAt(device);
        d.holdWrites = hold;
        if (hold || d.openHandle == kInvalidHandle)
            return;
        auto it = handles.find(d.openHandle);
        if (it == handles.end())
            return;
        const DeviceHandle handle = it->first;
        std::vector<PendingWrite> held;
        held.swap(it->second.writes);
        for (auto& write : held) {
            // The handle is looked up again for each write because the one before may have made
            // the instrument leave. If the second of three held writes causes a reboot, the first
            // two complete with their full lengths and the third fails with 0 bytes. Leave cannot
            // fail that third one, as it has already been swapped out of the handle's list.
            Handle* h = LiveHandle(handle);
            if (!h) {
                Complete(handle, write.record, 0, kSystemErrorDeviceGone);
                continue;
            }
            DeliverWrite(handle, *h, std::move(write), deferred);
        }
    }
    Flush(deferred);
}

void CEmulatorPlatform::SetReadStartFailure(int device, std::uint32_t systemError)
{
    std::lock_guard<std::mutex> guard(lock);
    DeviceAt(device).readStartFailure = systemError;
}

// Besides making WatchesDevices fail, a non-zero value silences the device-change announcements in
// Flush; power events still go out.
void CEmulatorPlatform::SetDeviceWatchFailure(std::uint32_t systemError) { watchFailure = systemError; }

void CEmulatorPlatform::SetInstrumentWithoutDriver(bool present)
{
    withoutDriver = present;
    Deferred deferred;
    deferred.deviceChange = true;
    Flush(deferred);
}

PlatformStatus CEmulatorPlatform::WatchesDevices()
{
    const std::uint32_t failure = watchFailure;
    return failure ? PlatformStatus::Fail(failure) : PlatformStatus::Ok();
}

void CEmulatorPlatform::SetBindFailure(std::uint32_t systemError)
{
    std::lock_guard<std::mutex> guard(lock);
    bindFailure = systemError;
}

void CEmulatorPlatform::SetEndlessEvents(int device, bool endless)
{
    std::lock_guard<std::mutex> guard(lock);
    Device& d = DeviceAt(device);
    d.endlessEvents = endless;
    auto it = handles.find(d.openHandle);
    // Sets the signal once to start the listener; from then on each fetch in FetchEventPacket sets
    // it again for as long as the mode lasts.
    if (endless && it != handles.end() && it->second.eventSignal)
        it->second.eventSignal->Set();
}

std::size_t CEmulatorPlatform::EventPacketsFetched(int device) const
{
    std::lock_guard<std::mutex> guard(lock);
    return DeviceAt(device).eventPacketsFetched;
}

std::size_t CEmulatorPlatform::EventFetches(int device) const
{
    std::lock_guard<std::mutex> guard(lock);
    return DeviceAt(device).eventFetches;
}

// Ends the pending read with chosen bytes and a chosen error, past the instrument and its reply
// delay. Both may be given together, which imitates a read that failed after part of its data;
// GetTransferResult then reports the count along with the failure. Returns false when no read is
// pending.
bool CEmulatorPlatform::CompletePendingRead(int device, std::uint32_t systemError, const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard<std::mutex> guard(lock);
    Device& d = DeviceAt(device);
    auto it = handles.find(d.openHandle);
    if (it == handles.end() || !it->second.readRecord)
        return false;
    Handle& h = it->second;
    // Bytes beyond the reader's buffer are cut off: 100 bytes for a read of 64 deliver 64. The
    // copy is skipped for a count of 0, when the vector's data pointer may be null.
    const std::size_t count = std::min(bytes.size(), h.readSize);
    if (count > 0)
        std::memcpy(h.readBuffer, bytes.data(), count);
    TransferRecord* record = h.readRecord;
    h.readRecord = nullptr;
    Complete(it->first, record, count, systemError);
    return true;
}

void CEmulatorPlatform::QueueEventPacket(int device, const std::uint8_t packet[kEventPacketSize])
{
    std::lock_guard<std::mutex> guard(lock);
    Device& d = DeviceAt(device);
    // The packet is kept by the instrument even when no handle is open or no signal is registered;
    // the signal only tells a listener to fetch.
    d.instrument->QueueEventPacket(packet);
    auto it = handles.find(d.openHandle);
    if (it != handles.end() && it->second.eventSignal)
        it->second.eventSignal->Set();
}

void CEmulatorPlatform::NotifyDeviceChange()
{
    Deferred deferred;
    deferred.deviceChange = true;
    Flush(deferred);
}

void CEmulatorPlatform::NotifyPower(std::uint32_t kind)
{
    Deferred deferred;
    deferred.power.push_back(kind);
    Flush(deferred);
}

bool CEmulatorPlatform::IsOpen(int device) const
{
    std::lock_guard<std::mutex> guard(lock);
    // The handle outlives the device's departure, so this stays true after an unplug until the
    // owner calls Close.
    return DeviceAt(device).openHandle != kInvalidHandle;
}

bool CEmulatorPlatform::IsReadPending(int device) const
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = handles.find(DeviceAt(device).openHandle);
    return it != handles.end() && it->second.readRecord != nullptr;
}

std::size_t CEmulatorPlatform::PendingWriteCount(int device) const
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = handles.find(DeviceAt(device).openHandle);
    return it == handles.end() ? 0 : it->second.writes.size();
}

std::size_t CEmulatorPlatform::ListCount() const
{
    std::lock_guard<std::mutex> guard(lock);
    // Failed enumerations are counted as well, since ListDevices increments this before it looks
    // at listFailure.
    return listCount;
}

std::size_t CEmulatorPlatform::OpenCount(int device) const
{
    std::lock_guard<std::mutex> guard(lock);
    return DeviceAt(device).opens;
}

std::size_t CEmulatorPlatform::RefusedOpenCount(int device) const
{
    std::lock_guard<std::mutex> guard(lock);
    return DeviceAt(device).refusedOpens;
}

// Must be called without lock held, so that a sink may call queries such as ListDevices from its
// callback. The sink's own mutex is held during the callbacks; a callback that replaces the sink
// or causes another Flush would therefore block on itself.
void CEmulatorPlatform::Flush(const Deferred& deferred)
{
    {
        std::lock_guard<std::mutex> guard(sinkLock);
        if (sink) {
            if (deferred.deviceChange && watchFailure == 0)
                sink->OnDeviceChange();
            for (std::uint32_t kind : deferred.power)
                sink->OnPowerEvent(kind);
        }
    }
    // A device whose removal is told first: its open transfers end only
    // after the announcement, as on a system whose hotplug news reaches the
    // application before the transfers that the kernel ended are reaped. That
    // happens a moment later; cancelling or closing ends them at once. They
    // are planned from here, once told, so the order holds on a loaded
    // machine too.
    if (deferred.failAfterAnnounce.empty())
        return;
    const auto at = Clock::now() + kTransfersEndAfterRemoval;
    for (DeviceHandle handle : deferred.failAfterAnnounce)
        Schedule(at, [this, handle] { FailLeftTransfers(handle); });
}

// --- transfers ---------------------------------------------------------------------------

CEmulatorPlatform::Handle* CEmulatorPlatform::LiveHandle(DeviceHandle handle)
{
    auto it = handles.find(handle);
    if (it == handles.end())
        return nullptr;
    const Device& d = devices[static_cast<std::size_t>(it->second.device)];
    if (!d.present || d.generation != it->second.generation)
        return nullptr;
    return &it->second;
}

void CEmulatorPlatform::Complete(DeviceHandle handle, TransferRecord* record, std::size_t bytes, std::uint32_t error)
{
    // The record is finished before it is posted, so a thread that takes it from a queue finds the
    // result in place. Every queue is offered the transfer, and those that never bound the handle
    // ignore it.
    record->Finish(bytes, error);
    for (CQueue* queue : queues)
        queue->Post(handle, record);
}

// Ends the read and then the writes in their starting order. Each is detached from the handle
// before it completes, so a later call finds nothing left; this lets a planned FailLeftTransfers
// follow a cancel without reporting a transfer twice.
void CEmulatorPlatform::FailTransfers(DeviceHandle handle, Handle& h, std::uint32_t error)
{
    if (h.readRecord) {
        TransferRecord* record = h.readRecord;
        h.readRecord = nullptr;
        Complete(handle, record, 0, error);
    }
    std::vector<PendingWrite> writes;
    writes.swap(h.writes);
    for (auto& write : writes)
        Complete(handle, write.record, 0, error);
}

// Hands one frame to the instrument and acts on what it caused: a reboot, a departure or replies.
// Called with lock held; announcements go into deferred for the caller to flush.
void CEmulatorPlatform::DeliverWrite(DeviceHandle handle, Handle& h, PendingWrite write, Deferred& deferred)
{
    const int device = h.device;
    Device& d = devices[static_cast<std::size_t>(device)];
    const auto delay = d.instrument->BulkOut(write.bytes.data(), write.bytes.size());
    // The write succeeds with its full length before any reboot or removal is looked at, so the
    // frame that triggers one is itself reported as delivered.
    Complete(handle, write.record, write.bytes.size(), 0);

    if (auto reboot = d.instrument->TakeReboot()) {
        // An instrument as configured leaves as it always did: its transfers
        // fail first, and it comes back under a new path. A drawn one leaves
        // and returns as its draw for this reboot says.
        const bool drawn = d.instrument->GetConfig().vary.drawn;
        d.returnsUnderSamePath = drawn && reboot->sameAddress;
        Leave(device, deferred, !drawn || reboot->pipesFailFirst);
        // The delay is converted to whole microseconds: a delayMs of 250 gives 250000.
        const auto back = Clock::now() + std::chrono::microseconds(static_cast<long long>(reboot->delayMs * 1000));
        // The task captures the index and looks the device up again under the lock, as its state
        // may have changed by the time the reboot ends.
        Schedule(back, [this, device] {
            Deferred returned;
            {
                std::lock_guard<std::mutex> guard(lock);
                Device& rebooted = devices[static_cast<std::size_t>(device)];
                rebooted.instrument->CompleteReboot();
                // Both tests matter: a Replug during the reboot may already have brought the
                // device back, and a second Arrive would needlessly invalidate its new handles; an
                // instrument that is not present after the reboot must stay off the bus.
                if (!rebooted.present && rebooted.instrument->IsPresent())
                    Arrive(device, returned);
            }
            Flush(returned);
        });
        return;
    }
    bool pipesFirst = false;
    if (d.instrument->TakeUnplug(&pipesFirst)) {
        // Nothing is scheduled for this departure, so the device returns only through Replug,
        // under a new path.
        d.returnsUnderSamePath = false;
        Leave(device, deferred, pipesFirst);
        return;
    }
    if (delay.count() > 0) {
        // A read started before this time stays pending, as TryCompleteRead checks it too. With a
        // write at 0 ms delayed by 5 and another at 2 ms delayed by 10, replies are ready at 12
        // ms: the task at 5 ms does nothing and the one at 12 ms completes the read.
        d.repliesReadyAt = Clock::now() + delay;
        Schedule(d.repliesReadyAt, [this, handle] {
            std::lock_guard<std::mutex> guard(lock);
            TryCompleteRead(handle);
        });
    } else {
        TryCompleteRead(handle);
    }
}

// Completes the pending read with one frame if the handle is live, the reply delay is over and the
// instrument has data; otherwise it changes nothing. It is tried when a read starts, after a write
// and when a delay ends, so the read and its reply may come in either order. Called with lock
// held.
void CEmulatorPlatform::TryCompleteRead(DeviceHandle handle)
{
    Handle* h = LiveHandle(handle);
    if (!h || !h->readRecord)
        return;
    Device& d = devices[static_cast<std::size_t>(h->device)];
    if (Clock::now() < d.repliesReadyAt || !d.instrument->HasBulkIn())
        return;
    std::vector<std::uint8_t> frame;
    if (!d.instrument->BulkIn(frame))
        return;
    // One read takes one frame. What exceeds the read's size is not kept here for the next read,
    // so the buffer should hold a whole transfer.
    const std::size_t count = std::min(frame.size(), h->readSize);
    std::memcpy(h->readBuffer, frame.data(), count);
    TransferRecord* record = h->readRecord;
    h->readRecord = nullptr;
    Complete(handle, record, count, 0);
}

// --- IPlatform --------------------------------------------------------------------------

PlatformStatus CEmulatorPlatform::ListDevices(InterfaceClass cls, std::vector<std::string>& paths)
{
    std::lock_guard<std::mutex> guard(lock);
    ++listCount;
    // On a failure the caller's list is left as it was; it is cleared only once the enumeration
    // goes ahead. Paths follow the order in which instruments were added, which keeps the listing
    // stable.
    if (listFailure)
        return PlatformStatus::Fail(listFailure);
    paths.clear();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const Device& d = devices[i];
        if (d.present && d.options.interfaceClass == cls)
            paths.push_back(PathOf(static_cast<int>(i), d));
    }
    return PlatformStatus::Ok();
}

void CEmulatorPlatform::SetNotificationSink(INotificationSink* newSink)
{
    std::lock_guard<std::mutex> guard(sinkLock);
    sink = newSink;
}

OpenResult CEmulatorPlatform::Open(const std::string& path, OpenMode mode)
{
    std::lock_guard<std::mutex> guard(lock);
    OpenResult result;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        Device& d = devices[i];
        if (!d.present || PathOf(static_cast<int>(i), d) != path)
            continue;
        // A handle left over from the device's earlier arrival reaches a
        // device that is gone; it holds nothing of this one.
        auto held = handles.find(d.openHandle);
        const bool heldHere = held != handles.end() && held->second.generation == d.generation;
        // The mode plays no part here: a Query handle of the current arrival also has to be closed
        // before the next Open succeeds. Only these refusals count as refusedOpens, not the
        // injected failures below.
        if (d.busy || heldHere) {
            ++d.refusedOpens;
            result.status = OpenResult::Status::AccessDenied;
            result.systemError = EBUSY;
            return result;
        }
        if (d.openFailure || (mode == OpenMode::Transfer && d.transferOpenFailure)) {
            result.systemError = d.openFailure ? d.openFailure : d.transferOpenFailure;
            return result;
        }
        const DeviceHandle handle = nextHandle++;
        Handle state;
        state.device = static_cast<int>(i);
        state.generation = d.generation;
        state.mode = mode;
        handles.emplace(handle, std::move(state));
        d.openHandle = handle;
        ++d.opens;
        result.status = OpenResult::Status::Opened;
        result.handle = handle;
        return result;
    }
    result.systemError = ENOENT;
    return result;
}

PlatformStatus CEmulatorPlatform::Close(DeviceHandle handle)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = handles.find(handle);
    if (it == handles.end())
        return PlatformStatus::Fail(EBADF);
    // The handle is looked up directly rather than through LiveHandle, so one whose device has
    // left can still be closed. Its transfers must end before the entry that holds them is erased.
    FailTransfers(handle, it->second, ECANCELED);
    Device& d = devices[static_cast<std::size_t>(it->second.device)];
    // After a replug the device may already have a newer handle; closing the old one must not mark
    // that one as closed.
    if (d.openHandle == handle)
        d.openHandle = kInvalidHandle;
    handles.erase(it);
    // Unbinding comes last: done before FailTransfers, it would make the queues ignore the
    // completions of the cancelled transfers.
    for (CQueue* queue : queues)
        queue->Unbind(handle);
    return PlatformStatus::Ok();
}

PlatformStatus CEmulatorPlatform::GetDriverName(DeviceHandle handle, std::string& name)
{
    std::lock_guard<std::mutex> guard(lock);
    Handle* h = LiveHandle(handle);
    if (!h)
        return PlatformStatus::Fail(kSystemErrorDeviceGone);
    name = devices[static_cast<std::size_t>(h->device)].options.driverName.substr(0, kDriverNameMax);
    return PlatformStatus::Ok();
}

PlatformStatus CEmulatorPlatform::GetStringIndex(DeviceHandle handle, StringKind kind, std::uint8_t& index)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!LiveHandle(handle))
        return PlatformStatus::Fail(kSystemErrorDeviceGone);
    switch (kind) {
    case StringKind::Manufacturer: index = VelmoSim::kManufacturerString; break;
    case StringKind::Product: index = VelmoSim::kProductString; break;
    case StringKind::Extra: index = VelmoSim::kExtraString; break;
    case StringKind::Interface: index = VelmoSim::kInterfaceString; break;
    }
    return PlatformStatus::Ok();
}

PlatformStatus CEmulatorPlatform::GetInterfaceNumber(DeviceHandle handle, std::uint16_t& number)
{
    std::lock_guard<std::mutex> guard(lock);
    Handle* h = LiveHandle(handle);
    if (!h)
        return PlatformStatus::Fail(kSystemErrorDeviceGone);
    number = devices[static_cast<std::size_t>(h->device)].instrument->GetConfig().identity.interfaceNumber;
    return PlatformStatus::Ok();
}

PlatformStatus CEmulatorPlatform::FetchEventPacket(DeviceHandle handle, std::uint8_t* packet, std::size_t& returned)
{
    std::lock_guard<std::mutex> guard(lock);
    returned = 0;
    Handle* h = LiveHandle(handle);
    if (!h)
        return PlatformStatus::Fail(kSystemErrorDeviceGone);
    Device& d = devices[static_cast<std::size_t>(h->device)];
    // Counts every fetch on a live handle, including those that find nothing; eventPacketsFetched
    // counts only packets handed out. An empty fetch is a success with returned at 0.
    ++d.eventFetches;
    if (d.endlessEvents) {
        std::memset(packet, 0xE0, kEventPacketSize);
        returned = kEventPacketSize;
        ++d.eventPacketsFetched;
        if (h->eventSignal)
            h->eventSignal->Set();
    } else if (d.instrument->EventIn(packet)) {
        returned = kEventPacketSize;
        ++d.eventPacketsFetched;
    }
    return PlatformStatus::Ok();
}

PlatformStatus CEmulatorPlatform::RegisterEventSignal(DeviceHandle handle, ISignal& signal)
{
    std::lock_guard<std::mutex> guard(lock);
    Handle* h = LiveHandle(handle);
    if (!h)
        return PlatformStatus::Fail(kSystemErrorDeviceGone);
    // Only the address is kept, so the signal must live until it is unregistered or the handle is
    // closed.
    h->eventSignal = &signal;
    return PlatformStatus::Ok();
}

PlatformStatus CEmulatorPlatform::UnregisterEventSignal(DeviceHandle handle, ISignal& signal)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = handles.find(handle);
    if (it == handles.end())
        return PlatformStatus::Fail(EBADF);
    // Another signal registered in the meantime stays in place; unregistering one that is no
    // longer current still succeeds.
    if (it->second.eventSignal == &signal)
        it->second.eventSignal = nullptr;
    return PlatformStatus::Ok();
}

PlatformStatus CEmulatorPlatform::ControlTransfer(DeviceHandle handle, const std::uint8_t* setup, std::uint8_t* data,
                                                  std::size_t& returned)
{
    std::lock_guard<std::mutex> guard(lock);
    returned = 0;
    Handle* h = LiveHandle(handle);
    if (!h)
        return PlatformStatus::Fail(kSystemErrorDeviceGone);
    // Joins two setup bytes with the low one first: 0x12 and 0x01 at offset 6 give a length of
    // 0x0112, which is 274. The words at 2, 4 and 6 are the request's value, index and length.
    const auto word = [setup](int at) { return static_cast<std::uint16_t>(setup[at] | (setup[at + 1] << 8)); };
    const int count = devices[static_cast<std::size_t>(h->device)].instrument->ControlIn(
        setup[0], setup[1], word(2), word(4), word(6), data);
    if (count < 0)
        return PlatformStatus::Fail(EPIPE); // the device stalled the request
    returned = static_cast<std::size_t>(count);
    return PlatformStatus::Ok();
}

PlatformStatus CEmulatorPlatform::StartRead(DeviceHandle handle, std::uint8_t* buffer, std::size_t size,
                                            TransferRecord& record)
{
    std::lock_guard<std::mutex> guard(lock);
    Handle* h = LiveHandle(handle);
    if (!h)
        return PlatformStatus::Fail(handles.count(handle) ? kSystemErrorDeviceGone : EBADF);
    // A handle carries one read at a time. All refusals come before MarkPending, so a read that
    // fails to start leaves its record untouched.
    if (h->readRecord)
        return PlatformStatus::Fail(EBUSY);
    if (const std::uint32_t failure = devices[static_cast<std::size_t>(h->device)].readStartFailure)
        return PlatformStatus::Fail(failure);
    // The record has to be pending before TryCompleteRead runs, since a waiting frame finishes it
    // at once; marking it afterwards would overwrite the finished state and leave a waiter
    // blocked.
    record.MarkPending();
    h->readRecord = &record;
    h->readBuffer = buffer;
    h->readSize = size;
    TryCompleteRead(handle);
    return PlatformStatus::Ok();
}

PlatformStatus CEmulatorPlatform::StartWrite(DeviceHandle handle, const std::uint8_t* data, std::size_t length,
                                             TransferRecord& record)
{
    Deferred deferred;
    {
        std::lock_guard<std::mutex> guard(lock);
        Handle* h = LiveHandle(handle);
        if (!h)
            return PlatformStatus::Fail(handles.count(handle) ? kSystemErrorDeviceGone : EBADF);
        record.MarkPending();
        // The frame is copied because a held write may be delivered long after the caller's buffer
        // is gone.
        PendingWrite write{&record, std::vector<std::uint8_t>(data, data + length)};
        if (devices[static_cast<std::size_t>(h->device)].holdWrites)
            h->writes.push_back(std::move(write));
        else
            DeliverWrite(handle, *h, std::move(write), deferred);
    }
    Flush(deferred);
    return PlatformStatus::Ok();
}

// Works on the record alone and does not take lock. Waiting with that lock held would block the
// very threads that have to finish the transfer.
TransferResult CEmulatorPlatform::GetTransferResult(DeviceHandle, TransferRecord& record, bool wait)
{
    TransferResult result;
    std::uint32_t error = 0;
    switch (record.Read(wait, result.bytes, error)) {
    case TransferRecord::State::Pending:
        result.status = TransferResult::Status::Incomplete;
        break;
    case TransferRecord::State::Done:
        result.status = error ? TransferResult::Status::Failed : TransferResult::Status::Done;
        result.systemError = error;
        break;
    // An idle record had no transfer started on it since it was made or cleared, so there is
    // nothing to wait for and the call fails at once, even with wait set.
    case TransferRecord::State::Idle:
        result.status = TransferResult::Status::Failed;
        result.systemError = EINVAL;
        break;
    }
    return result;
}

PlatformStatus CEmulatorPlatform::CancelTransfers(DeviceHandle handle)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = handles.find(handle);
    if (it == handles.end())
        return PlatformStatus::Fail(EBADF);
    // Also reaches transfers of a device that has left but whose planned failure is not yet due;
    // they then end as cancelled instead of as device gone.
    FailTransfers(handle, it->second, ECANCELED);
    return PlatformStatus::Ok();
}

std::unique_ptr<ICompletionQueue> CEmulatorPlatform::CreateCompletionQueue(PlatformStatus& status)
{
    auto queue = std::make_unique<CQueue>(this);
    {
        std::lock_guard<std::mutex> guard(lock);
        // The bus keeps only a plain pointer while the caller owns the queue; the queue's
        // destructor takes the pointer out again.
        queues.push_back(queue.get());
    }
    status = PlatformStatus::Ok();
    return queue;
}

std::unique_ptr<ISignal> CEmulatorPlatform::CreateSignal(bool manualReset) { return CreatePortableSignal(manualReset); }

SignalWait CEmulatorPlatform::WaitForSignals(ISignal* const* signals, std::size_t count)
{
    return WaitForPortableSignals(signals, count);
}

std::string CEmulatorPlatform::GetErrorText(std::uint32_t systemError) { return GetSystemErrorText(systemError); }

DeviceLocation CEmulatorPlatform::LocateDevice(const std::string& path)
{
    unsigned device = 0, generation = 0;
    char tail = 0;
    // The trailing character makes the match exact: a clean path fills two fields, while extra
    // text fills a third and is rejected. "/emulator/bus0/dev3.1" gives the place "0-4", as ports
    // are numbered from 1. Only the form of the path is checked, not whether the device is
    // present.
    if (std::sscanf(path.c_str(), "/emulator/bus0/dev%u.%u%c", &device, &generation, &tail) != 2)
        return {};
    // The emulated bus is this process's own: no other process reaches it.
    return {"0-" + std::to_string(device + 1), "emulated", false};
}

} // namespace USB
} // namespace Olun
