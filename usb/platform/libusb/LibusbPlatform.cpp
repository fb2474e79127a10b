#include "usb/platform/libusb/LibusbPlatform.h"

#include "usb/platform/SleepWatch.h"
#include "usb/platform/libusb/UsbIdentities.h"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace Olun {
namespace USB {

namespace {

// A control transfer answers at once on a healthy device; one that does not
// must not hold the caller (the user-interface thread) for long.
constexpr unsigned kControlTimeoutMs = 2000;
// Event packets kept while nobody fetches them; the oldest go first.
constexpr std::size_t kMaxWaitingEventPackets = 1024;
// How long Close waits for the cancelled transfers of a handle to come back.
constexpr std::chrono::seconds kCloseWait{2};
// Room for one interrupt packet of any full- or high-speed endpoint we read.
constexpr std::size_t kEventBufferSize = 64;
// The event thread takes libusb's events back from the completion queues'
// threads once none of them has come to wait for this long (see EventTurns).
constexpr std::chrono::milliseconds kHandOverGrace{200};
// How long one turn of event handling may block before it looks again. Every
// reason to look again interrupts the turn; this is a safety net, long enough
// that an idle tool does not wake for it.
constexpr timeval kEventTurn{10, 0};

std::uint32_t StatusToSystemError(libusb_transfer_status status) {
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return ETIMEDOUT;
    case LIBUSB_TRANSFER_CANCELLED:
        return ECANCELED;
    case LIBUSB_TRANSFER_STALL:
        return EPIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return ENODEV;
    case LIBUSB_TRANSFER_OVERFLOW:
        return EOVERFLOW;
    case LIBUSB_TRANSFER_ERROR:
    default:
        return EIO;
    }
}

// Paths name the device node and the interface: "/dev/bus/usb/BBB/DDD:I". A
// device that comes back after a reset or a reboot gets a new address, and so
// a new path, as a new arrival should.
std::string MakePath(std::uint8_t bus, std::uint8_t address, std::uint8_t interfaceNumber) {
    char text[64];
    std::snprintf(text, sizeof(text), "/dev/bus/usb/%03u/%03u:%u", bus, address, interfaceNumber);
    return text;
}

bool ParsePath(const std::string& path, std::uint8_t& bus, std::uint8_t& address, std::uint8_t& interfaceNumber) {
    unsigned b = 0, a = 0, i = 0;
    char tail = 0;
    if (std::sscanf(path.c_str(), "/dev/bus/usb/%3u/%3u:%3u%c", &b, &a, &i, &tail) != 3)
        return false;
    if (b > 255 || a > 255 || i > 255)
        return false;
    bus = static_cast<std::uint8_t>(b);
    address = static_cast<std::uint8_t>(a);
    interfaceNumber = static_cast<std::uint8_t>(i);
    return true;
}

} // namespace

struct OpenDevice;
void ReleaseDevice(OpenDevice& device);

// One bulk transfer; kept for reuse by its device until the device is closed.
struct BulkTransfer {
    CLibusbPlatform::Impl* impl = nullptr;
    OpenDevice* device = nullptr;
    libusb_transfer* transfer = nullptr;
    // The caller's record, and for a read the caller's buffer; both none once
    // a close that gave up waiting has let go of the transfer.
    TransferRecord* record = nullptr;
    std::uint8_t* readTarget = nullptr;
    // The bytes libusb reads into or writes from: the transfer's own, so that
    // a transfer still running after its close touches no memory of the
    // caller's.
    std::vector<std::uint8_t> copy;
};

struct OpenDevice {
    DeviceHandle id = kInvalidHandle;
    std::string path;
    libusb_device_handle* handle = nullptr;
    std::uint8_t interfaceNumber = 0;
    std::uint8_t strings[4] = {}; // by StringKind
    std::uint8_t bulkIn = 0, bulkOut = 0, eventIn = 0;
    int eventPacketSize = 0;

    std::mutex mutex;
    std::condition_variable changed;
    bool closing = false;
    std::vector<BulkTransfer*> inFlight;
    std::vector<BulkTransfer*> spare;

    libusb_transfer* eventTransfer = nullptr;
    bool eventActive = false;
    // The event transfer rests while kMaxWaitingEventPackets wait unfetched;
    // the next fetch starts it again.
    bool eventResting = false;
    std::uint32_t eventError = 0; // why the event pipe stopped
    std::uint8_t eventBuffer[kEventBufferSize] = {};
    std::deque<std::array<std::uint8_t, kEventPacketSize>> packets;
    ISignal* eventSignal = nullptr;
};

// Completion queues handed out by the backend; every finished bulk transfer is
// posted to each of them (each ignores handles it does not know).
struct QueueRegistry {
    std::mutex mutex;
    std::vector<CPortableCompletionQueue*> queues;

    void Post(DeviceHandle handle, TransferRecord* record) {
        std::lock_guard<std::mutex> guard(mutex);
        for (auto* queue : queues)
            queue->Post(handle, record);
    }
    void Unbind(DeviceHandle handle) {
        std::lock_guard<std::mutex> guard(mutex);
        for (auto* queue : queues)
            queue->Unbind(handle);
    }
};

// Who handles libusb's events. Normally the event thread does. While a
// completion queue's thread waits for a completion it handles them itself, so
// that a finished transfer, whose callback posts it to the queue, reaches that
// thread without a hand-over from the event thread; the event thread then
// stands aside, and takes over again once no queue thread has come to wait or
// left for kHandOverGrace (a queue thread busy with a completion, or gone).
// While a queue thread waits through a whole grace period with nothing to
// report (an idle tool), the event thread sleeps until it leaves, so that
// neither wakes while nothing happens.
class EventTurns {
public:
    explicit EventTurns(libusb_context* context) : context(context) {}

    // The event thread's loop, until Stop.
    void RunEventThread() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            if (queueWaiters > 0 || queueVisits != visitsSeen) {
                const bool idleQueueThread = queueWaiters > 0 && queueVisits == visitsSeen;
                visitsSeen = queueVisits;
                if (idleQueueThread) {
                    parked = true;
                    changed.wait(lock, [this] { return stopping || !parked; });
                } else {
                    changed.wait_for(lock, kHandOverGrace, [this] { return stopping; });
                }
                continue;
            }
            eventThreadHandling = true;
            lock.unlock();
            timeval turn = kEventTurn;
            libusb_handle_events_timeout_completed(context, &turn, nullptr);
            lock.lock();
            eventThreadHandling = false;
        }
    }

    // Ends the event thread's loop; from here on nobody handles events here,
    // since the context is about to go.
    void Stop() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            stopping = true;
        }
        changed.notify_all();
        libusb_interrupt_event_handler(context);
    }

    // A queue thread's wait: handles events until `done` (checked under no
    // lock of ours, between turns) says it has something. Returns at once
    // once stopped.
    template <typename Done>
    void HandleUntil(Done done) {
        bool interrupt = false;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (stopping)
                return;
            ++queueWaiters;
            ++queueVisits;
            interrupt = eventThreadHandling;
        }
        // The event thread gives up its turn at once; until it has, libusb
        // lets this thread wait for it.
        if (interrupt)
            libusb_interrupt_event_handler(context);
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping && !done()) {
            lock.unlock();
            timeval turn = kEventTurn;
            libusb_handle_events_timeout_completed(context, &turn, nullptr);
            lock.lock();
        }
        --queueWaiters;
        // Leaving counts as a visit: the event thread, if it sleeps until now,
        // gives this thread a grace period to come back before it takes over.
        ++queueVisits;
        const bool wakeEventThread = parked;
        parked = false;
        lock.unlock();
        if (wakeEventThread)
            changed.notify_all();
    }

    // Ends a queue thread's turn early (its queue was woken).
    void Interrupt() {
        std::lock_guard<std::mutex> guard(mutex);
        if (!stopping)
            libusb_interrupt_event_handler(context);
    }

private:
    libusb_context* context;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool eventThreadHandling = false;
    bool parked = false; // the event thread sleeps until a queue thread leaves
    int queueWaiters = 0;
    std::uint64_t queueVisits = 0;
    std::uint64_t visitsSeen = 0;
};

namespace {

// A completion queue whose waiting thread handles libusb's events itself (see
// EventTurns); without a libusb context it waits like any portable queue.
class CRegisteredQueue : public CPortableCompletionQueue {
public:
    CRegisteredQueue(std::shared_ptr<QueueRegistry> registry, std::shared_ptr<EventTurns> turns)
        : registry(std::move(registry)), turns(std::move(turns)) {
        std::lock_guard<std::mutex> guard(this->registry->mutex);
        this->registry->queues.push_back(this);
    }
    ~CRegisteredQueue() override {
        std::lock_guard<std::mutex> guard(registry->mutex);
        auto& queues = registry->queues;
        queues.erase(std::remove(queues.begin(), queues.end(), this), queues.end());
    }

    Completion Wait() override {
        if (turns)
            turns->HandleUntil([this] { return HasCompletion(); });
        return CPortableCompletionQueue::Wait();
    }
    void Wake() override {
        CPortableCompletionQueue::Wake();
        if (turns)
            turns->Interrupt();
    }

private:
    std::shared_ptr<QueueRegistry> registry;
    std::shared_ptr<EventTurns> turns;
};

} // namespace

struct CLibusbPlatform::Impl {
    libusb_context* context = nullptr;
    std::uint32_t initError = 0;
    std::thread eventThread;
    std::shared_ptr<EventTurns> turns;
    libusb_hotplug_callback_handle hotplug = 0;
    bool hotplugRegistered = false;
    std::uint32_t hotplugError = ENOTSUP; // why device changes go unannounced

    std::mutex sinkMutex;
    INotificationSink* sink = nullptr;
    // Sleep and wake-up of the system, passed on to the sink.
    std::unique_ptr<CSleepWatch> sleepWatch;

    std::mutex devicesMutex;
    std::map<DeviceHandle, std::shared_ptr<OpenDevice>> devices;
    DeviceHandle nextHandle = 1;
    // Devices whose transfers did not come back when they were closed; their
    // memory stays, as libusb may still write into it.
    std::vector<std::shared_ptr<OpenDevice>> abandoned;

    std::shared_ptr<QueueRegistry> queues = std::make_shared<QueueRegistry>();

    std::shared_ptr<OpenDevice> Find(DeviceHandle handle) {
        std::lock_guard<std::mutex> guard(devicesMutex);
        auto it = devices.find(handle);
        return it == devices.end() ? nullptr : it->second;
    }

    static int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event, void* data) {
        auto* impl = static_cast<Impl*>(data);
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(device, &descriptor) != 0 ||
            !IsKnownUsbDevice(descriptor.idVendor, descriptor.idProduct))
            return 0;
        std::lock_guard<std::mutex> guard(impl->sinkMutex);
        if (impl->sink)
            impl->sink->OnDeviceChange();
        return 0; // stay registered
    }

    static void LIBUSB_CALL OnBulkTransfer(libusb_transfer* transfer);
    static void LIBUSB_CALL OnEventTransfer(libusb_transfer* transfer) {
        auto* device = static_cast<OpenDevice*>(transfer->user_data);
        std::lock_guard<std::mutex> guard(device->mutex);
        bool signal = false;
        if (transfer->status == LIBUSB_TRANSFER_COMPLETED && !device->closing) {
            if (transfer->actual_length > 0) {
                std::array<std::uint8_t, kEventPacketSize> packet{};
                std::memcpy(packet.data(), device->eventBuffer,
                            std::min<std::size_t>(kEventPacketSize, static_cast<std::size_t>(transfer->actual_length)));
                if (device->packets.size() >= kMaxWaitingEventPackets)
                    device->packets.pop_front();
                device->packets.push_back(packet);
                signal = true;
            }
            if (device->packets.size() >= kMaxWaitingEventPackets) {
                // Nobody keeps up with the pipe: fetch from it only as fast
                // as its packets are taken.
                device->eventActive = false;
                device->eventResting = true;
            } else {
                const int r = libusb_submit_transfer(transfer);
                if (r != 0) {
                    device->eventActive = false;
                    device->eventError = ToSystemError(r);
                    signal = true;
                }
            }
        } else {
            device->eventActive = false;
            // A failing event pipe is reported through the next fetch; one
            // that this backend cancelled is not.
            if (!device->closing && transfer->status != LIBUSB_TRANSFER_CANCELLED) {
                device->eventError = StatusToSystemError(transfer->status);
                signal = true;
            }
        }
        if (signal && device->eventSignal)
            device->eventSignal->Set();
        device->changed.notify_all();
    }
};

CLibusbPlatform::CLibusbPlatform(bool useHotplug) : impl(std::make_unique<Impl>()) {
    Impl* state = impl.get();
    impl->sleepWatch = std::make_unique<CSleepWatch>([state](std::uint32_t kind) {
        std::lock_guard<std::mutex> guard(state->sinkMutex);
        if (state->sink)
            state->sink->OnPowerEvent(kind);
    });
    const int r = libusb_init(&impl->context);
    if (r != 0) {
        impl->context = nullptr;
        impl->initError = ToSystemError(r);
        impl->hotplugError = impl->initError;
        return;
    }
    if (useHotplug && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        const int events = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
        const int registered =
            libusb_hotplug_register_callback(impl->context, static_cast<libusb_hotplug_event>(events),
                                             static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY,
                                             LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &Impl::OnHotplug,
                                             impl.get(), &impl->hotplug);
        impl->hotplugRegistered = registered == LIBUSB_SUCCESS;
        impl->hotplugError = impl->hotplugRegistered ? 0 : ToSystemError(registered);
    }
    impl->turns = std::make_shared<EventTurns>(impl->context);
    impl->eventThread = std::thread([turns = impl->turns] { turns->RunEventThread(); });
}

CLibusbPlatform::~CLibusbPlatform() {
    impl->sleepWatch.reset();
    if (!impl->context)
        return;
    SetNotificationSink(nullptr);
    if (impl->hotplugRegistered)
        libusb_hotplug_deregister_callback(impl->context, impl->hotplug);
    // Handles still open are closed while the event thread still runs, so
    // their transfers can come back.
    std::vector<DeviceHandle> open;
    {
        std::lock_guard<std::mutex> guard(impl->devicesMutex);
        for (const auto& entry : impl->devices)
            open.push_back(entry.first);
    }
    for (auto handle : open)
        Close(handle);
    impl->turns->Stop();
    if (impl->eventThread.joinable())
        impl->eventThread.join();
    // Abandoned devices whose transfers have come back since are closed now;
    // with a transfer still out, libusb's memory and the device's stay.
    auto& abandoned = impl->abandoned;
    abandoned.erase(std::remove_if(abandoned.begin(), abandoned.end(),
                                   [](const std::shared_ptr<OpenDevice>& device) {
                                       {
                                           std::lock_guard<std::mutex> guard(device->mutex);
                                           if (!device->inFlight.empty() || device->eventActive)
                                               return false;
                                       }
                                       ReleaseDevice(*device);
                                       return true;
                                   }),
                    abandoned.end());
    if (abandoned.empty())
        libusb_exit(impl->context);
}

bool CLibusbPlatform::IsReady() const { return impl->context != nullptr; }

std::uint32_t CLibusbPlatform::GetInitError() const { return impl->initError; }

std::uint32_t CLibusbPlatform::ToSystemError(int libusbError) {
    switch (libusbError) {
    case LIBUSB_SUCCESS:
        return 0;
    case LIBUSB_ERROR_IO:
        return EIO;
    case LIBUSB_ERROR_INVALID_PARAM:
        return EINVAL;
    case LIBUSB_ERROR_ACCESS:
        return EACCES;
    case LIBUSB_ERROR_NO_DEVICE:
        return ENODEV;
    case LIBUSB_ERROR_NOT_FOUND:
        return ENOENT;
    case LIBUSB_ERROR_BUSY:
        return EBUSY;
    case LIBUSB_ERROR_TIMEOUT:
        return ETIMEDOUT;
    case LIBUSB_ERROR_OVERFLOW:
        return EOVERFLOW;
    case LIBUSB_ERROR_PIPE:
        return EPIPE;
    case LIBUSB_ERROR_INTERRUPTED:
        return EINTR;
    case LIBUSB_ERROR_NO_MEM:
        return ENOMEM;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return ENOTSUP;
    default:
        return EIO;
    }
}

// --- enumeration and notifications -------------------------------------------------

PlatformStatus CLibusbPlatform::ListDevices(InterfaceClass cls, std::vector<std::string>& paths) {
    paths.clear();
    if (!impl->context)
        return PlatformStatus::Fail(impl->initError);
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(impl->context, &list);
    if (count < 0)
        return PlatformStatus::Fail(ToSystemError(static_cast<int>(count)));
    std::vector<std::pair<std::uint16_t, std::string>> found; // sorted by bus and address
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0)
            continue;
        const UsbIdentity* identity = FindUsbIdentity(cls, descriptor.idVendor, descriptor.idProduct);
        if (!identity)
            continue;
        const std::uint8_t bus = libusb_get_bus_number(list[i]);
        const std::uint8_t address = libusb_get_device_address(list[i]);
        found.emplace_back(static_cast<std::uint16_t>(bus << 8 | address),
                           MakePath(bus, address, identity->interfaceNumber));
    }
    libusb_free_device_list(list, 1);
    std::sort(found.begin(), found.end());
    for (auto& entry : found)
        paths.push_back(std::move(entry.second));
    return PlatformStatus::Ok();
}

void CLibusbPlatform::SetNotificationSink(INotificationSink* sink) {
    std::lock_guard<std::mutex> guard(impl->sinkMutex);
    impl->sink = sink;
}

// --- opening ---------------------------------------------------------------------------

OpenResult CLibusbPlatform::Open(const std::string& path, OpenMode mode) {
    OpenResult result;
    auto fail = [&result](OpenResult::Status status, std::uint32_t error) {
        result.status = status;
        result.systemError = error;
        return result;
    };
    if (!impl->context)
        return fail(OpenResult::Status::Failed, impl->initError);
    std::uint8_t bus = 0, address = 0, interfaceNumber = 0;
    if (!ParsePath(path, bus, address, interfaceNumber))
        return fail(OpenResult::Status::Failed, ENOENT);
    {
        // This process holds the device already.
        std::lock_guard<std::mutex> guard(impl->devicesMutex);
        for (const auto& entry : impl->devices) {
            if (entry.second->path == path)
                return fail(OpenResult::Status::AccessDenied, EBUSY);
        }
    }

    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(impl->context, &list);
    if (count < 0)
        return fail(OpenResult::Status::Failed, ToSystemError(static_cast<int>(count)));
    libusb_device* device = nullptr;
    for (ssize_t i = 0; i < count && !device; ++i) {
        if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address)
            device = list[i];
    }
    if (!device) {
        libusb_free_device_list(list, 1);
        return fail(OpenResult::Status::Failed, ENODEV);
    }

    auto open = std::make_shared<OpenDevice>();
    open->path = path;
    open->interfaceNumber = interfaceNumber;
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    open->strings[static_cast<int>(StringKind::Manufacturer)] = descriptor.iManufacturer;
    open->strings[static_cast<int>(StringKind::Product)] = descriptor.iProduct;
    open->strings[static_cast<int>(StringKind::Extra)] = descriptor.iSerialNumber;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) == 0 ||
        libusb_get_config_descriptor(device, 0, &config) == 0) {
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& interface = config->interface[i];
            if (interface.num_altsetting < 1 || interface.altsetting[0].bInterfaceNumber != interfaceNumber)
                continue;
            const libusb_interface_descriptor& setting = interface.altsetting[0];
            open->strings[static_cast<int>(StringKind::Interface)] = setting.iInterface;
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                const int type = endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
                const bool in = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
                if (type == LIBUSB_TRANSFER_TYPE_BULK && in && !open->bulkIn)
                    open->bulkIn = endpoint.bEndpointAddress;
                else if (type == LIBUSB_TRANSFER_TYPE_BULK && !in && !open->bulkOut)
                    open->bulkOut = endpoint.bEndpointAddress;
                else if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in && !open->eventIn) {
                    open->eventIn = endpoint.bEndpointAddress;
                    open->eventPacketSize = std::min<int>(endpoint.wMaxPacketSize & 0x7FF, kEventBufferSize);
                }
            }
        }
        libusb_free_config_descriptor(config);
    }

    const int opened = libusb_open(device, &open->handle);
    libusb_free_device_list(list, 1);
    if (opened != 0) {
        const std::uint32_t error = ToSystemError(opened);
        // A device node the user may not open is a permission problem, not
        // another application: it is an open failure with the system's reason.
        return fail(OpenResult::Status::Failed, error);
    }
    // A kernel driver bound to the interface gives way while we hold it.
    libusb_set_auto_detach_kernel_driver(open->handle, 1);
    const int claimed = libusb_claim_interface(open->handle, interfaceNumber);
    if (claimed != 0) {
        libusb_close(open->handle);
        // Another program holding the interface is what "in use" means here.
        const bool held = claimed == LIBUSB_ERROR_BUSY;
        return fail(held ? OpenResult::Status::AccessDenied : OpenResult::Status::Failed, ToSystemError(claimed));
    }

    if (mode == OpenMode::Transfer && open->eventIn && open->eventPacketSize > 0) {
        open->eventTransfer = libusb_alloc_transfer(0);
        if (open->eventTransfer) {
            libusb_fill_interrupt_transfer(open->eventTransfer, open->handle, open->eventIn, open->eventBuffer,
                                           open->eventPacketSize, &Impl::OnEventTransfer, open.get(), 0);
            // Active before it is submitted: its completion may come at once
            // on the event thread and clear the flag.
            {
                std::lock_guard<std::mutex> guard(open->mutex);
                open->eventActive = true;
            }
            if (libusb_submit_transfer(open->eventTransfer) != 0) {
                std::lock_guard<std::mutex> guard(open->mutex);
                open->eventActive = false;
            }
        }
    }

    std::lock_guard<std::mutex> guard(impl->devicesMutex);
    open->id = impl->nextHandle++;
    impl->devices[open->id] = open;
    result.status = OpenResult::Status::Opened;
    result.handle = open->id;
    return result;
}

PlatformStatus CLibusbPlatform::Close(DeviceHandle handle) {
    std::shared_ptr<OpenDevice> device;
    {
        std::lock_guard<std::mutex> guard(impl->devicesMutex);
        auto it = impl->devices.find(handle);
        if (it == impl->devices.end())
            return PlatformStatus::Fail(EBADF);
        device = it->second;
        impl->devices.erase(it);
    }
    std::vector<libusb_transfer*> cancel;
    {
        std::lock_guard<std::mutex> guard(device->mutex);
        device->closing = true;
        device->eventSignal = nullptr;
        for (auto* bulk : device->inFlight)
            cancel.push_back(bulk->transfer);
        if (device->eventActive)
            cancel.push_back(device->eventTransfer);
    }
    // Cancelling outside the device's lock: libusb may be completing one of
    // them on the event thread right now, which takes that lock.
    for (auto* transfer : cancel)
        libusb_cancel_transfer(transfer);
    bool idle = false;
    {
        std::unique_lock<std::mutex> lock(device->mutex);
        idle = device->changed.wait_for(lock, kCloseWait,
                                        [&] { return device->inFlight.empty() && !device->eventActive; });
    }
    impl->queues->Unbind(handle);
    if (!idle) {
        // libusb keeps the transfers that did not come back, and their
        // memory stays with the device until it gives them back. They let go
        // of the caller's records and read buffers, which the caller reuses
        // for its next open.
        {
            std::lock_guard<std::mutex> guard(device->mutex);
            for (auto* bulk : device->inFlight) {
                bulk->record = nullptr;
                bulk->readTarget = nullptr;
            }
        }
        std::lock_guard<std::mutex> guard(impl->devicesMutex);
        impl->abandoned.push_back(device);
        return PlatformStatus::Fail(ETIMEDOUT);
    }
    ReleaseDevice(*device);
    return PlatformStatus::Ok();
}

// The end of a close once every transfer of the device has come back: the
// interface, the handle and the transfers' memory go.
void ReleaseDevice(OpenDevice& device) {
    libusb_release_interface(device.handle, device.interfaceNumber);
    libusb_close(device.handle);
    device.handle = nullptr;
    for (auto* bulk : device.spare) {
        libusb_free_transfer(bulk->transfer);
        delete bulk;
    }
    device.spare.clear();
    if (device.eventTransfer)
        libusb_free_transfer(device.eventTransfer);
    device.eventTransfer = nullptr;
}

std::size_t CLibusbPlatform::AbandonedTransferCount() const {
    std::lock_guard<std::mutex> guard(impl->devicesMutex);
    std::size_t count = 0;
    for (const auto& device : impl->abandoned) {
        std::lock_guard<std::mutex> deviceGuard(device->mutex);
        count += device->inFlight.size() + (device->eventActive ? 1 : 0);
    }
    return count;
}

PlatformStatus CLibusbPlatform::WatchesDevices() {
    return impl->hotplugRegistered ? PlatformStatus::Ok() : PlatformStatus::Fail(impl->hotplugError);
}

// --- the driver's control codes -------------------------------------------------------

PlatformStatus CLibusbPlatform::GetDriverName(DeviceHandle handle, std::string& name) {
    if (!impl->Find(handle))
        return PlatformStatus::Fail(EBADF);
    name = kDriverName;
    return PlatformStatus::Ok();
}

PlatformStatus CLibusbPlatform::GetStringIndex(DeviceHandle handle, StringKind kind, std::uint8_t& index) {
    auto device = impl->Find(handle);
    const auto which = static_cast<std::size_t>(kind);
    if (!device)
        return PlatformStatus::Fail(EBADF);
    if (which >= sizeof(device->strings))
        return PlatformStatus::Fail(EINVAL);
    index = device->strings[which];
    return PlatformStatus::Ok();
}

PlatformStatus CLibusbPlatform::GetInterfaceNumber(DeviceHandle handle, std::uint16_t& number) {
    auto device = impl->Find(handle);
    if (!device)
        return PlatformStatus::Fail(EBADF);
    number = device->interfaceNumber;
    return PlatformStatus::Ok();
}

PlatformStatus CLibusbPlatform::FetchEventPacket(DeviceHandle handle, std::uint8_t* packet, std::size_t& returned) {
    returned = 0;
    auto device = impl->Find(handle);
    if (!device)
        return PlatformStatus::Fail(EBADF);
    std::lock_guard<std::mutex> guard(device->mutex);
    if (!device->packets.empty()) {
        std::memcpy(packet, device->packets.front().data(), kEventPacketSize);
        device->packets.pop_front();
        returned = kEventPacketSize;
        if (device->eventResting && !device->closing) {
            device->eventResting = false;
            device->eventActive = true;
            const int r = libusb_submit_transfer(device->eventTransfer);
            if (r != 0) {
                device->eventActive = false;
                device->eventError = ToSystemError(r);
            }
        }
        return PlatformStatus::Ok();
    }
    if (!device->eventActive && device->eventError != 0)
        return PlatformStatus::Fail(device->eventError);
    return PlatformStatus::Ok();
}

PlatformStatus CLibusbPlatform::RegisterEventSignal(DeviceHandle handle, ISignal& signal) {
    auto device = impl->Find(handle);
    if (!device)
        return PlatformStatus::Fail(EBADF);
    std::lock_guard<std::mutex> guard(device->mutex);
    device->eventSignal = &signal;
    if (!device->packets.empty())
        signal.Set();
    return PlatformStatus::Ok();
}

PlatformStatus CLibusbPlatform::UnregisterEventSignal(DeviceHandle handle, ISignal& signal) {
    auto device = impl->Find(handle);
    if (!device)
        return PlatformStatus::Fail(EBADF);
    std::lock_guard<std::mutex> guard(device->mutex);
    if (device->eventSignal == &signal)
        device->eventSignal = nullptr;
    return PlatformStatus::Ok();
}

PlatformStatus CLibusbPlatform::ControlTransfer(DeviceHandle handle, const std::uint8_t* setup, std::uint8_t* data,
                                                std::size_t& returned) {
    returned = 0;
    auto device = impl->Find(handle);
    if (!device)
        return PlatformStatus::Fail(EBADF);
    const auto word = [setup](int at) { return static_cast<std::uint16_t>(setup[at] | (setup[at + 1] << 8)); };
    const int r = libusb_control_transfer(device->handle, setup[0], setup[1], word(2), word(4), data, word(6),
                                          kControlTimeoutMs);
    if (r < 0)
        return PlatformStatus::Fail(ToSystemError(r));
    returned = static_cast<std::size_t>(r);
    return PlatformStatus::Ok();
}

// --- bulk transfers ---------------------------------------------------------------------

namespace {

// Takes a spare transfer of the device or makes one; it is in flight from
// here on, so that a completion that comes at once finds it.
BulkTransfer* TakeTransfer(CLibusbPlatform::Impl* impl, OpenDevice& device, TransferRecord& record) {
    std::lock_guard<std::mutex> guard(device.mutex);
    if (device.closing)
        return nullptr;
    BulkTransfer* bulk = nullptr;
    if (!device.spare.empty()) {
        bulk = device.spare.back();
        device.spare.pop_back();
    } else {
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        if (!transfer)
            return nullptr;
        bulk = new BulkTransfer;
        bulk->impl = impl;
        bulk->device = &device;
        bulk->transfer = transfer;
    }
    bulk->record = &record;
    device.inFlight.push_back(bulk);
    return bulk;
}

// With the device's lock held.
void ReturnTransferLocked(OpenDevice& device, BulkTransfer* bulk) {
    auto& flying = device.inFlight;
    flying.erase(std::remove(flying.begin(), flying.end(), bulk), flying.end());
    bulk->record = nullptr;
    bulk->readTarget = nullptr;
    device.spare.push_back(bulk);
    device.changed.notify_all();
}

void ReturnTransfer(OpenDevice& device, BulkTransfer* bulk) {
    std::lock_guard<std::mutex> guard(device.mutex);
    ReturnTransferLocked(device, bulk);
}

} // namespace

void LIBUSB_CALL CLibusbPlatform::Impl::OnBulkTransfer(libusb_transfer* transfer) {
    auto* bulk = static_cast<BulkTransfer*>(transfer->user_data);
    OpenDevice& device = *bulk->device;
    const std::size_t bytes = transfer->actual_length > 0 ? static_cast<std::size_t>(transfer->actual_length) : 0;
    // Under the device's lock, so that a close that gives up waiting either
    // sees this transfer back or has let go of it before it reports: a
    // transfer it let go of writes into no buffer or record of the caller's,
    // which the caller may already use for its next transfer.
    std::lock_guard<std::mutex> guard(device.mutex);
    if (bulk->record) {
        if (bulk->readTarget && bytes > 0)
            std::memcpy(bulk->readTarget, bulk->copy.data(), std::min(bytes, bulk->copy.size()));
        // The record first, then the queues: a queue hands out finished
        // records. The handle stays bound until Close has seen this transfer
        // come back.
        bulk->record->Finish(bytes, StatusToSystemError(transfer->status));
        bulk->impl->queues->Post(device.id, bulk->record);
    }
    ReturnTransferLocked(device, bulk);
}

namespace {

// Starts a bulk transfer taken with TakeTransfer; one that libusb refuses goes
// back to the spares and leaves its record cleared.
PlatformStatus Submit(OpenDevice& device, BulkTransfer* bulk, unsigned char endpoint, std::uint8_t* buffer,
                      std::size_t length, TransferRecord& record) {
    libusb_fill_bulk_transfer(bulk->transfer, device.handle, endpoint, buffer, static_cast<int>(length),
                              &CLibusbPlatform::Impl::OnBulkTransfer, bulk, 0);
    record.MarkPending();
    const int r = libusb_submit_transfer(bulk->transfer);
    if (r != 0) {
        ReturnTransfer(device, bulk);
        record.Clear();
        return PlatformStatus::Fail(CLibusbPlatform::ToSystemError(r));
    }
    return PlatformStatus::Ok();
}

} // namespace

PlatformStatus CLibusbPlatform::StartRead(DeviceHandle handle, std::uint8_t* buffer, std::size_t size,
                                          TransferRecord& record) {
    auto device = impl->Find(handle);
    if (!device)
        return PlatformStatus::Fail(EBADF);
    if (!device->bulkIn || size > static_cast<std::size_t>(INT_MAX))
        return PlatformStatus::Fail(EINVAL);
    BulkTransfer* bulk = TakeTransfer(impl.get(), *device, record);
    if (!bulk)
        return PlatformStatus::Fail(device->closing ? EBADF : ENOMEM);
    // libusb reads into the transfer's own buffer (kept from its last use, so
    // no allocation after the first); the completion copies what came.
    bulk->copy.resize(size);
    bulk->readTarget = buffer;
    return Submit(*device, bulk, device->bulkIn, bulk->copy.data(), size, record);
}

PlatformStatus CLibusbPlatform::StartWrite(DeviceHandle handle, const std::uint8_t* data, std::size_t length,
                                           TransferRecord& record) {
    auto device = impl->Find(handle);
    if (!device)
        return PlatformStatus::Fail(EBADF);
    if (!device->bulkOut || length > static_cast<std::size_t>(INT_MAX))
        return PlatformStatus::Fail(EINVAL);
    BulkTransfer* bulk = TakeTransfer(impl.get(), *device, record);
    if (!bulk)
        return PlatformStatus::Fail(device->closing ? EBADF : ENOMEM);
    // The transfer keeps its own copy: the caller may give up waiting for it
    // and reuse its buffer while it still runs.
    bulk->copy.assign(data, data + length);
    return Submit(*device, bulk, device->bulkOut, bulk->copy.data(), length, record);
}

TransferResult CLibusbPlatform::GetTransferResult(DeviceHandle, TransferRecord& record, bool wait) {
    TransferResult result;
    std::size_t bytes = 0;
    std::uint32_t error = 0;
    switch (record.Read(wait, bytes, error)) {
    case TransferRecord::State::Pending:
        result.status = TransferResult::Status::Incomplete;
        break;
    case TransferRecord::State::Done:
        result.status = error ? TransferResult::Status::Failed : TransferResult::Status::Done;
        result.bytes = bytes;
        result.systemError = error;
        break;
    case TransferRecord::State::Idle:
        result.status = TransferResult::Status::Failed;
        result.systemError = EINVAL; // nothing was started on this record
        break;
    }
    return result;
}

PlatformStatus CLibusbPlatform::CancelTransfers(DeviceHandle handle) {
    auto device = impl->Find(handle);
    if (!device)
        return PlatformStatus::Fail(EBADF);
    std::vector<libusb_transfer*> cancel;
    {
        std::lock_guard<std::mutex> guard(device->mutex);
        for (auto* bulk : device->inFlight)
            cancel.push_back(bulk->transfer);
    }
    for (auto* transfer : cancel)
        libusb_cancel_transfer(transfer); // one that just finished is not found: fine
    return PlatformStatus::Ok();
}

// --- completion queue, signals, texts -----------------------------------------------

std::unique_ptr<ICompletionQueue> CLibusbPlatform::CreateCompletionQueue(PlatformStatus& status) {
    status = PlatformStatus::Ok();
    return std::make_unique<CRegisteredQueue>(impl->queues, impl->turns);
}

std::unique_ptr<ISignal> CLibusbPlatform::CreateSignal(bool manualReset) { return CreatePortableSignal(manualReset); }

SignalWait CLibusbPlatform::WaitForSignals(ISignal* const* signals, std::size_t count) {
    return WaitForPortableSignals(signals, count);
}

std::string CLibusbPlatform::GetErrorText(std::uint32_t systemError) {
    if (systemError == 0)
        return "";
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be in buffer.
    return strerror_r(static_cast<int>(systemError), buffer, sizeof(buffer));
}

DeviceLocation CLibusbPlatform::LocateDevice(const std::string& path) {
    DeviceLocation location;
    std::uint8_t bus = 0, address = 0, interfaceNumber = 0;
    if (!impl->context || !ParsePath(path, bus, address, interfaceNumber))
        return location;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(impl->context, &list);
    if (count < 0)
        return location;
    for (ssize_t i = 0; i < count; ++i) {
        if (libusb_get_bus_number(list[i]) != bus || libusb_get_device_address(list[i]) != address)
            continue;
        std::uint8_t ports[8] = {};
        const int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
        if (depth > 0) {
            location.busPath = std::to_string(bus);
            for (int p = 0; p < depth; ++p)
                location.busPath += (p == 0 ? "-" : ".") + std::to_string(ports[p]);
        }
        switch (libusb_get_device_speed(list[i])) {
        case LIBUSB_SPEED_LOW: location.speed = "low (1.5 Mbit/s)"; break;
        case LIBUSB_SPEED_FULL: location.speed = "full (12 Mbit/s)"; break;
        case LIBUSB_SPEED_HIGH: location.speed = "high (480 Mbit/s)"; break;
        case LIBUSB_SPEED_SUPER: location.speed = "super (5 Gbit/s)"; break;
        case LIBUSB_SPEED_SUPER_PLUS: location.speed = "super+ (10 Gbit/s)"; break;
        default: location.speed = "unknown"; break;
        }
        break;
    }
    libusb_free_device_list(list, 1);
    return location;
}

} // namespace USB
} // namespace Olun
