#include "usb/USBMan.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "protocol/MsgBuffer.h"
#include "usb/UpdateClaim.h"

namespace Olun {
namespace USB {

namespace {

// One row of the product table, keyed by interface class.
struct ProductRow {
    const char* productName;
    std::int32_t productType; // -1: keep the working value
    bool hasEventPipe;
    const char* kindName;
};

const ProductRow kProductTable[kInterfaceClassCount] = {
    {"Skarvo Generic USB Driver", 3, true, "Control"},
    {"Skarvo Generic Trace USB Driver", -1, true, "Trace"},
    {"Arvik Tramo", 2, true, "Control"},
    {"Arvik Velmo", 1, false, "Control"},
};

constexpr const char* kDefaultManufacturer = "Skarvo Audio AB";
constexpr const char* kUnknownText = "(unknown)";
constexpr const char* kPlainDriverPrefix = "SKARVUSB";
constexpr int kMaxDiscardedPackets = 1024;
// Event packets are fetched in rounds of at most this many per slot; a slot
// whose packets did not run dry in its round is served again after a pause,
// so that an interrupt pipe that never stops costs little and starves no
// other slot: at most 16 packets per 50 ms, 320 a second.
constexpr int kEventPacketsPerRound = 16;
constexpr int kEventRoundPauseMs = 50;
constexpr std::size_t kStringBufferSize = 255;
constexpr std::size_t kVersionQueryBufferSize = 1024;

// How long a close waits for the completion thread to see its cancelled
// transfers come back, and WriteSync for an asynchronous write to finish.
constexpr std::chrono::milliseconds kCloseSettleWait{500};
constexpr std::chrono::milliseconds kWriteSyncSettleWait{100};

// Another process of the tool is updating the device at `path`; a place that
// only this process reaches cannot be.
bool ClaimedElsewhere(IPlatform& platform, const std::string& path)
{
    const DeviceLocation location = platform.LocateDevice(path);
    return location.shared && ClaimedByAnotherProcess(location.busPath);
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

wxString Latin1(const char* bytes, std::size_t count) { return wxString(bytes, wxConvISO8859_1, count); }

// The control protocol's version query: protocol 7, version 0, message id 0,
// no payload, framed like every other frame. Returns its length.
std::size_t BuildVersionQuery(std::uint8_t* buffer, std::size_t size)
{
    Vexa::CMsgBuffer frame;
    frame.Init(buffer, static_cast<std::uint32_t>(size * 8));
    frame.Write32(18);
    frame.Write32(7);
    frame.Write32(0);
    frame.Write32(0);
    frame.Write16(Vexa::CalcCrc16(buffer, 16, 0xFFFF));
    return frame.GetPos() / 8;
}

} // namespace

// --- write identifiers -------------------------------------------------------------

std::int32_t NextWriteId()
{
    static std::mutex lock;
    static std::int32_t counter = 0;
    std::lock_guard<std::mutex> guard(lock);
    if (counter >= 0x7FFFFFFE)
        return 0;
    return counter++;
}

// --- known devices -----------------------------------------------------------------

void CUSBDeviceDriverList::Add(const std::string& path)
{
    auto entry = std::make_unique<KnownDevice>();
    entry->path = path;
    entries.push_back(std::move(entry));
}

void CUSBDeviceDriverList::SetClass(std::size_t index, std::int32_t interfaceClass)
{
    if (index < entries.size())
        entries[index]->interfaceClass = interfaceClass;
}

bool CUSBDeviceDriverList::Contains(const std::string& path) const
{
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e->path == path; });
}

std::size_t CUSBDeviceDriverList::IndexOf(const std::string& path) const
{
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i]->path == path)
            return i;
    return 0;
}

void CUSBDeviceDriverList::Remove(const std::string& path)
{
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e->path == path; });
    if (it != entries.end())
        entries.erase(it);
}

// --- the user-interface side ----------------------------------------------------------

// Carries work to the user-interface thread: the platform's broadcasts and the
// read re-arms of the completion thread. Once closed it refuses re-arms.
class CUSBMan::CDispatcher : public wxEvtHandler, public INotificationSink {
public:
    explicit CDispatcher(CUSBMan* manager) : manager(manager) {}

    void OnDeviceChange() override
    {
        if (open)
            CallAfter([this] { manager->RestartScanTimer(); });
    }
    void OnPowerEvent(std::uint32_t kind) override
    {
        if (!open)
            return;
        // Before this returns: the system may sleep as soon as it has.
        if (kind == kPowerSuspend)
            manager->MarkSuspended();
        CallAfter([this, kind] { manager->OnPowerEvent(kind); });
    }
    bool PostRearm(std::int32_t slot)
    {
        if (!open)
            return false;
        CallAfter([this, slot] { manager->RearmRead(slot); });
        return true;
    }
    void Close() { open = false; }

private:
    CUSBMan* manager;
    std::atomic<bool> open{true};
};

// The buffers are made with the table, so no transfer allocates, but not
// cleared: only bytes a transfer has filled are ever read from them, and the
// pages of a slot that never transfers stay unused (20 slots hold almost 2 MB).
DeviceSlot::DeviceSlot()
    : readBuffer(new std::uint8_t[kTransferBufferSize]), writeBuffer(new std::uint8_t[kTransferBufferSize])
{
}

CUSBMan::CUSBMan(IFactoryCallback* callback, std::int32_t slotCount, std::shared_ptr<IPlatform> platform)
    : callback(callback), platform(std::move(platform)), slotCount(std::clamp<std::int32_t>(slotCount, 0, kNoSlot))
{
    Init();
}

void CUSBMan::Init()
{
    for (std::int32_t i = 0; i < slotCount; ++i) {
        slots.push_back(std::make_unique<DeviceSlot>());
        ResetSlot(i);
    }
    dispatcher = std::make_unique<CDispatcher>(this);
    stopEvent = platform->CreateSignal(true);
    for (std::int32_t i = 0; i < slotCount; ++i)
        slotEvents.push_back(platform->CreateSignal(false));
    eventListener = std::thread([this] { EventListenerThread(); });

    PlatformStatus status;
    completionPort = platform->CreateCompletionQueue(status);
    if (!completionPort || !status) {
        // Without a completion queue no transfer could ever finish.
        std::_Exit(-1);
    }
    ioCompletion = std::thread([this] { IOCompletionThread(); });
    platform->SetNotificationSink(dispatcher.get());
    deviceWatch = platform->WatchesDevices();
}

CUSBMan::~CUSBMan()
{
    Stop();
    platform->SetNotificationSink(nullptr);
    dispatcher->Close();

    // Streams close their slots before the factory goes; a slot still open
    // here is closed without callbacks, so that no transfer outlives the slot
    // records it writes into.
    for (auto& slot : slots) {
        if (!slot->isOpen || slot->handle == kInvalidHandle)
            continue;
        {
            std::lock_guard<std::mutex> guard(slot->callbackLock);
            slot->isClosing = true;
            slot->callback = nullptr;
        }
        platform->Close(slot->handle.exchange(kInvalidHandle));
        slot->isOpen = false;
    }

    stopEvent->Set();
    if (eventListener.joinable())
        eventListener.join();
    completionPort->Wake();
    if (ioCompletion.joinable())
        ioCompletion.join();
    completionPort.reset();
    dispatcher.reset();
    slotEvents.clear();
    slots.clear();
}

DeviceSlot* CUSBMan::SlotAt(std::int32_t slot) const
{
    if (slot < 0 || slot >= slotCount)
        return nullptr;
    return slots[static_cast<std::size_t>(slot)].get();
}

const DeviceSlot* CUSBMan::GetSlot(std::int32_t slot) const { return SlotAt(slot); }

template <typename Call>
bool CUSBMan::WithCallback(DeviceSlot& slot, Call call)
{
    std::lock_guard<std::mutex> guard(slot.callbackLock);
    IStreamCallback* target = slot.callback;
    if (!target || slot.isClosing)
        return false;
    call(*target);
    return true;
}

// --- devices -----------------------------------------------------------------------

void CUSBMan::RestartScanTimer()
{
    if (IsRunning())
        wxTimer::Stop();
    StartOnce(kRescanDelayMs);
}

void CUSBMan::Rescan()
{
    const std::vector<KnownDevice> present = BuildDeviceList();
    std::vector<KnownDevice> added;
    std::vector<std::string> removed;
    for (const auto& entry : present) {
        if (!known.Contains(entry.path)) {
            added.push_back(entry);
            continue;
        }
        // Listed again, but the open slot's device has left: it came back
        // under the same path between two rescans (a quick reboot), and the
        // slot's handle reaches the device that left. It is removed and the
        // path taken in as a new arrival.
        const std::uint8_t slot = FindSlotByPath(entry.path);
        if (slot != kNoSlot && slots[slot]->isOpen && slots[slot]->deviceLeft) {
            removed.push_back(entry.path);
            added.push_back(entry);
        }
    }
    for (std::size_t i = 0; i < known.Count(); ++i) {
        const std::string& path = known.At(i).path;
        if (std::none_of(present.begin(), present.end(), [&](const KnownDevice& e) { return e.path == path; }))
            removed.push_back(path);
    }
    RemoveDevices(removed);
    AddDevices(added);

    // An instrument without its driver is a USB device and nothing more:
    // said when it comes and when it goes, while no instrument is reachable.
    const bool missing = known.Count() == 0 && platform->InstrumentWithoutDriver();
    if (missing != driverMissing) {
        driverMissing = missing;
        callback->OnDriverMissing(missing);
    }

    if (!deviceWatch) {
        // Nothing announces arrivals and removals: say so once, and look
        // again at every rescan interval instead.
        if (!deviceWatchReported) {
            deviceWatchReported = true;
            callback->OnGeneralError({kUSBDeviceListFailed, deviceWatch.systemError});
        }
        StartOnce(kRescanDelayMs);
    }
}

std::vector<KnownDevice> CUSBMan::BuildDeviceList()
{
    std::vector<KnownDevice> present;
    for (InterfaceClass cls : kInterfaceClasses) {
        std::vector<std::string> paths;
        // A failure is reported; the interfaces listed despite it still count.
        const PlatformStatus status = platform->ListDevices(cls, paths);
        if (!status)
            callback->OnGeneralError({kUSBDeviceListFailed, status.systemError});
        for (auto& path : paths)
            present.push_back({std::move(path), static_cast<std::int32_t>(cls)});
    }
    return present;
}

void CUSBMan::AddDevices(const std::vector<KnownDevice>& entries)
{
    for (const auto& entry : entries) {
        known.Add(entry.path);
        known.SetClass(known.Count() - 1, entry.interfaceClass);

        std::int32_t slot = 0;
        while (slot < slotCount && !slots[static_cast<std::size_t>(slot)]->path.empty())
            ++slot;
        if (slot >= slotCount)
            continue; // no free slot: the path stays known, nothing is reported

        DeviceSlot& s = *slots[static_cast<std::size_t>(slot)];
        s.info = std::make_unique<Port::USBDeviceInfo>(static_cast<std::uint8_t>(slot));
        s.path = entry.path;
        s.index = static_cast<std::uint8_t>(slot);

        const int r = QueryDeviceCapabilities(entry.path, entry.interfaceClass, *s.info);
        if (r == 0) {
            s.hasEventPipe = s.info->hasEventPipe;
            callback->OnDeviceArrival(slot);
        } else if (r == 1) {
            s.queryRefused = true;
            callback->OnDeviceError(slot, {kUSBInUse, lastQueryError});
        } else if (lastQueryError != 0) {
            // The device could not be opened for its query (a permission
            // problem, typically): the user is told why, rather than left
            // waiting for an instrument that is plugged in.
            callback->OnDeviceError(slot, {kUSBOpenFailed, lastQueryError});
        }
    }
}

void CUSBMan::RemoveDevices(const std::vector<std::string>& paths)
{
    for (const auto& path : paths) {
        const std::uint8_t slot = FindSlotByPath(path);
        if (slot == kNoSlot) {
            // A device that never got a slot is forgotten when it leaves, so
            // that it is taken in when it comes back and a slot is free.
            known.Remove(path);
            continue;
        }
        DeviceSlot& s = *slots[slot];
        if (s.isOpen) {
            if (IStreamCallback* stream = s.callback)
                stream->OnDeviceGone();
        }
        try {
            ReleaseSlot(slot);
        } catch (...) {
            // The removal is reported whatever closing the device did.
        }
        callback->OnDeviceRemoval(slot);
    }
}

int CUSBMan::QueryDeviceCapabilities(const std::string& path, std::int32_t interfaceClass, Port::USBDeviceInfo& record)
{
    lastQueryError = 0;
    wxString manufacturer = kDefaultManufacturer;
    std::uint16_t vendorId = kDefaultVendorId;
    std::int32_t productType = 0xFFFF;
    wxString productName = kUnknownText, kindName = kUnknownText, interfaceName = kUnknownText,
             extraName = kUnknownText;
    std::uint16_t interfaceNumber = 0xFFFF;
    std::int32_t interfaceKind = -1;
    std::uint32_t maxTransferSize = 0;
    std::uint16_t deviceWord0 = 0xFFFF, deviceWord1 = 0xFFFF, imageKind = 0xFFFF, buildType = 0xFFFF,
                  versionNumber = 0xFFFF, buildNumber = 0xFFFF;
    bool hasEventPipe = false;

    if (interfaceClass < 0 || interfaceClass >= static_cast<std::int32_t>(kInterfaceClassCount)) {
        callback->OnGeneralError({kUSBUndefinedProductType, 0});
        return 2;
    }
    const ProductRow& row = kProductTable[interfaceClass];
    productName = row.productName;
    if (row.productType >= 0)
        productType = row.productType;
    hasEventPipe = row.hasEventPipe;
    kindName = row.kindName;

    // An instrument that another process of this tool is updating is not
    // opened at all: it is held, even in the moment of a reboot when it is
    // free.
    if (ClaimedElsewhere(*platform, path)) {
        lastQueryError = EBUSY;
        return 1;
    }
    const OpenResult opened = platform->Open(path, OpenMode::Query);
    if (opened.status != OpenResult::Status::Opened) {
        lastQueryError = opened.systemError;
        return opened.status == OpenResult::Status::AccessDenied ? 1 : 2;
    }
    const DeviceHandle h = opened.handle;

    // A control transfer towards the host; the number of bytes received, or -1.
    auto control = [&](std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                       std::uint16_t length, std::uint8_t* out) -> long {
        const std::uint8_t setup[kSetupPacketSize] = {
            type,
            request,
            static_cast<std::uint8_t>(value & 0xFF),
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(index & 0xFF),
            static_cast<std::uint8_t>(index >> 8),
            static_cast<std::uint8_t>(length & 0xFF),
            static_cast<std::uint8_t>(length >> 8),
        };
        std::size_t returned = 0;
        if (!platform->ControlTransfer(h, setup, out, returned))
            return -1;
        return static_cast<long>(std::min<std::size_t>(returned, length));
    };
    // A 16-bit vendor value; counts only with exactly two bytes.
    auto vendor16 = [&](std::uint8_t type, std::uint8_t request, std::uint16_t index, std::uint16_t& value) {
        std::uint8_t reply[2] = {};
        if (control(type, request, 0, index, 2, reply) != 2)
            return false;
        value = static_cast<std::uint16_t>(reply[0] | (reply[1] << 8));
        return true;
    };
    // The text of the string descriptor whose index the driver reports.
    auto readString = [&](StringKind kind, wxString& text) {
        std::uint8_t index = 0;
        if (!platform->GetStringIndex(h, kind, index))
            return false;
        std::uint8_t buffer[kStringBufferSize] = {};
        const std::uint16_t value = static_cast<std::uint16_t>(0x0300 + index);
        if (control(0x80, 6, value, 0x0409, 2, buffer) < 1)
            return false;
        const std::uint16_t want = std::min<std::uint16_t>(buffer[0], kStringBufferSize);
        const long count = control(0x80, 6, value, 0x0409, want, buffer);
        if (count < 1)
            return false;
        std::string low;
        for (long i = 2; i < count; i += 2)
            low.push_back(static_cast<char>(buffer[i]));
        text = Latin1(low.data(), low.size());
        return true;
    };

    std::string driverName;
    if (platform->GetDriverName(h, driverName) && driverName.compare(0, 8, kPlainDriverPrefix) != 0) {
        std::uint8_t descriptor[18] = {};
        if (control(0x80, 6, 0x0100, 0, 18, descriptor) >= 12) {
            vendorId = static_cast<std::uint16_t>(descriptor[8] | (descriptor[9] << 8));
            productType = descriptor[10] | (descriptor[11] << 8);
        }

        readString(StringKind::Manufacturer, manufacturer);
        readString(StringKind::Product, productName);
        readString(StringKind::Interface, kindName);

        std::uint16_t number = 0;
        if (platform->GetInterfaceNumber(h, number)) {
            interfaceNumber = number;
            std::uint16_t kind = 0;
            if (vendor16(0xC1, 9, number, kind))
                interfaceKind = kind;
            std::uint8_t name[kStringBufferSize] = {};
            const long count = control(0xC1, 6, 0, number, kStringBufferSize, name);
            if (count >= 0) {
                // The reply may fill the whole buffer: the text ends at the
                // returned count or at its first zero byte.
                const std::size_t length =
                    std::find(name, name + count, std::uint8_t{0}) - name;
                interfaceName = Latin1(reinterpret_cast<const char*>(name), length);
            }
        }

        std::uint8_t size[4] = {};
        if (control(0xC0, 8, 0, 0, 4, size) == 4) {
            maxTransferSize = static_cast<std::uint32_t>(size[0]) | (static_cast<std::uint32_t>(size[1]) << 8) |
                              (static_cast<std::uint32_t>(size[2]) << 16) |
                              (static_cast<std::uint32_t>(size[3]) << 24);
            // Clients size their transmit arrays by it: no frame larger than
            // one transfer of the slot can go out, whatever the device says.
            maxTransferSize = std::min<std::uint32_t>(maxTransferSize, kTransferBufferSize);
        }
        vendor16(0xC0, 4, 0, versionNumber);
        vendor16(0xC0, 5, 0, buildNumber);
        readString(StringKind::Extra, extraName);
        vendor16(0xC0, 2, 0, imageKind);
        vendor16(0xC0, 3, 0, buildType);
        vendor16(0xC0, 1, 0, deviceWord1);
        vendor16(0xC0, 0, 0, deviceWord0);
    }

    if (productType >= 3 && productType <= 5)
        hasEventPipe = false;

    record.interfaceKind = interfaceKind;
    record.interfaceNumber = interfaceNumber;
    record.deviceWord0 = deviceWord0;
    record.deviceWord1 = deviceWord1;
    record.imageKind = imageKind;
    record.buildType = buildType;
    record.interfaceName = interfaceName;
    record.vendorId = vendorId;
    record.productType = productType;
    record.versionNumber = versionNumber;
    record.buildNumber = buildNumber;
    record.maxTransferSize = maxTransferSize;
    record.hasEventPipe = hasEventPipe;
    record.kindName = kindName;
    record.manufacturer = manufacturer;
    record.productName = productName;
    record.extraName = extraName;
    const DeviceLocation location = platform->LocateDevice(path);
    record.busPath = location.busPath;
    record.speed = location.speed;
    record.sharedPlace = location.shared;
    platform->Close(h);
    return 0;
}

Port::USBDeviceInfo* CUSBMan::GetDeviceInfo(std::int32_t slot) const
{
    const DeviceSlot* s = SlotAt(slot);
    return s ? s->info.get() : nullptr;
}

bool CUSBMan::IsSlotOpen(std::int32_t slot) const
{
    const DeviceSlot* s = SlotAt(slot);
    return s && s->isOpen && s->handle != kInvalidHandle;
}

bool CUSBMan::SlotHasPath(std::int32_t slot) const
{
    const DeviceSlot* s = SlotAt(slot);
    return s && !s->path.empty();
}

void CUSBMan::MarkInUse(std::int32_t slot)
{
    DeviceSlot* s = SlotAt(slot);
    if (s && s->info)
        s->info->inUseElsewhere = true;
}

void CUSBMan::RetryRefused()
{
    for (std::int32_t i = 0; i < slotCount; ++i) {
        DeviceSlot& s = *slots[static_cast<std::size_t>(i)];
        if (s.path.empty() || !s.info)
            continue;
        // Held by another application is what the refusal said then; the
        // next open finds out whether it still is (and sets both again when
        // it is refused again).
        if (s.openRefused)
            s.info->inUseElsewhere = false;
        if (!s.queryRefused)
            continue;
        // A refused query leaves the record as it was.
        const int r = QueryDeviceCapabilities(s.path, known.At(known.IndexOf(s.path)).interfaceClass, *s.info);
        if (r == 1)
            continue; // still held: it was reported when it first was
        s.queryRefused = false;
        if (r != 0)
            continue; // it cannot be used; its slot stays taken, as at arrival
        s.hasEventPipe = s.info->hasEventPipe;
        callback->OnDeviceArrival(i);
    }
}

bool CUSBMan::AnyRefused() const
{
    for (const auto& s : slots)
        if (!s->path.empty() && (s->queryRefused || s->openRefused))
            return true;
    return false;
}

std::uint8_t CUSBMan::FindSlotByPath(const std::string& path) const
{
    for (std::int32_t i = 0; i < slotCount; ++i) {
        const DeviceSlot& s = *slots[static_cast<std::size_t>(i)];
        if (!s.path.empty() && s.path == path)
            return static_cast<std::uint8_t>(i);
    }
    return kNoSlot;
}

void CUSBMan::ReleaseSlot(std::int32_t slot)
{
    DeviceSlot* s = SlotAt(slot);
    if (!s || s->path.empty())
        return;
    known.Remove(s->path);
    if (s->isOpen)
        ClosePort(slot);
    ResetSlot(slot);
}

void CUSBMan::ResetSlot(std::int32_t slot)
{
    DeviceSlot* s = SlotAt(slot);
    if (!s)
        return;
    {
        // A reset slot has no stream: nothing may call the old one any more.
        std::lock_guard<std::mutex> guard(s->callbackLock);
        s->callback = nullptr;
        s->isClosing = false;
    }
    s->path.clear();
    s->info.reset();
    s->queryRefused = false;
    s->openRefused = false;
    MarkClosed(*s);
    s->writeCookie = nullptr;
    s->writeId = -1;
}

// The transfer state of a slot whose device handle is gone. isClosing is the
// caller's: ClosePort keeps it set until the next open.
void CUSBMan::MarkClosed(DeviceSlot& s)
{
    s.handle = kInvalidHandle;
    s.isOpen = false;
    s.isOpening = false;
    s.readPending = false;
    s.writePending = false;
    s.isSuspended = false;
    s.deviceLeft = false;
    s.completionsBound = false;
}

// --- transfers ---------------------------------------------------------------------

void CUSBMan::OpenPort(std::int32_t slot, IStreamCallback* streamCallback, bool startReading)
{
    DeviceSlot* s = SlotAt(slot);
    if (!s)
        throw XUSBException(kUSBOpenFailed, EINVAL);
    s->callback = streamCallback;

    OpenResult opened;
    if (ClaimedElsewhere(*platform, s->path)) {
        opened.status = OpenResult::Status::AccessDenied; // being updated by another process of this tool
        opened.systemError = EBUSY;
    } else {
        opened = platform->Open(s->path, OpenMode::Transfer);
    }
    if (opened.status != OpenResult::Status::Opened) {
        s->callback = nullptr; // nothing of this open will report
        if (opened.status == OpenResult::Status::AccessDenied) {
            if (s->info)
                s->info->inUseElsewhere = true;
            s->openRefused = true;
            callback->OnDeviceError(slot, {kUSBInUse, opened.systemError});
            throw XUSBException(kUSBInUse, 0);
        }
        throw XUSBException(kUSBOpenFailed, opened.systemError);
    }
    s->handle = opened.handle;

    if (s->hasEventPipe) {
        // Packets that waited before this open belong to nobody.
        try {
            for (int i = 0; i < kMaxDiscardedPackets; ++i) {
                std::uint8_t packet[kEventPacketSize];
                std::size_t returned = 0;
                const PlatformStatus status = platform->FetchEventPacket(opened.handle, packet, returned);
                if (!status)
                    throw XUSBException(kUSBEventReadFailed, status.systemError);
                if (returned == 0)
                    break;
            }
            const USBResult registered = RegisterEvent(slot, *slotEvents[static_cast<std::size_t>(slot)]);
            if (registered.code != kUSBSuccess)
                throw XUSBException(registered);
        } catch (const XUSBException&) {
            AbandonOpen(slot, false);
            throw;
        }
    }

    {
        std::lock_guard<std::mutex> guard(s->callbackLock);
        s->isClosing = false;
    }
    s->writePending = false;
    s->readPending = false;
    s->openRefused = false;
    s->isOpen = true;
    s->deviceLeft = false;

    if (!startReading)
        return;
    s->isOpening = true;
    struct OpeningGuard {
        std::atomic<bool>& flag;
        ~OpeningGuard() { flag = false; }
    } openingGuard{s->isOpening};
    try {
        const PlatformStatus bound = completionPort->Bind(s->handle, static_cast<std::uintptr_t>(slot));
        if (!bound)
            throw XUSBException(kUSBCompletionPortFailed, bound.systemError);
        s->completionsBound = true;
        ReadAsync(slot, s->readBuffer.get(), kTransferBufferSize);
    } catch (const XUSBException&) {
        AbandonOpen(slot, s->hasEventPipe);
        throw;
    }
    // A read that fails this early counts as success and is re-armed.
    SleepMs(50);
}

// An open that failed after the device was opened: no stream owns the slot
// and no close would follow, so the device is released and the slot's
// transfer state cleared here. The slot keeps its device and record, so that
// a later open can try again.
void CUSBMan::AbandonOpen(std::int32_t slot, bool eventRegistered)
{
    DeviceSlot& s = *slots[static_cast<std::size_t>(slot)];
    {
        std::lock_guard<std::mutex> guard(s.callbackLock);
        s.isClosing = true;
        s.callback = nullptr;
    }
    if (eventRegistered)
        UnregisterEvent(slot, *slotEvents[static_cast<std::size_t>(slot)]); // the device goes anyway
    platform->Close(s.handle.exchange(kInvalidHandle));
    MarkClosed(s);
    std::lock_guard<std::mutex> guard(s.callbackLock);
    s.isClosing = false;
}

bool CUSBMan::WaitWhile(DeviceSlot& slot, const std::atomic<bool>& flag, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(slot.settleLock);
    return slot.settled.wait_for(lock, limit, [&] { return !flag; });
}

void CUSBMan::ClearPending(DeviceSlot& slot, std::atomic<bool>& flag)
{
    {
        std::lock_guard<std::mutex> guard(slot.settleLock);
        flag = false;
    }
    slot.settled.notify_all();
}

void CUSBMan::ClosePort(std::int32_t slot)
{
    DeviceSlot* s = SlotAt(slot);
    if (!s || !s->isOpen || s->handle == kInvalidHandle)
        return;
    {
        std::lock_guard<std::mutex> guard(s->callbackLock);
        s->isClosing = true;
    }
    const DeviceHandle h = s->handle;
    bool closed = false;
    try {
        if (s->readPending || s->writePending)
            CancelPending(slot);
        if (s->hasEventPipe) {
            const USBResult r = UnregisterEvent(slot, *slotEvents[static_cast<std::size_t>(slot)]);
            if (r.code != kUSBSuccess)
                throw XUSBException(r);
        }
        platform->Close(h);
        closed = true;
    } catch (...) {
        // The handle is released on the failure path as well: a device left
        // open here could never be opened again.
        if (!closed)
            platform->Close(h);
        WaitWhile(*s, s->readPending, kCloseSettleWait);
        WaitWhile(*s, s->writePending, kCloseSettleWait);
        ResetSlot(slot);
        throw;
    }
    // Closing cancels what was still outstanding; let the completion thread
    // see those transfers before the records can be used again.
    WaitWhile(*s, s->readPending, kCloseSettleWait);
    WaitWhile(*s, s->writePending, kCloseSettleWait);
    MarkClosed(*s);
}

void CUSBMan::CancelPending(std::int32_t slot)
{
    DeviceSlot* s = SlotAt(slot);
    if (!s)
        return;
    if (s->writePending)
        platform->CancelTransfers(s->handle); // a failure changes nothing here
    if (s->readPending) {
        // The instrument answers the version query, which ends the read.
        std::uint8_t query[kVersionQueryBufferSize];
        const std::size_t length = BuildVersionQuery(query, sizeof query);
        if (WriteSync(slot, query, length) == static_cast<std::int32_t>(length))
            WaitWhile(*s, s->readPending, kCloseSettleWait);
    }
}

bool CUSBMan::ReadAsync(std::int32_t slot, std::uint8_t* buffer, std::size_t size)
{
    DeviceSlot* s = SlotAt(slot);
    if (!s)
        throw XUSBException(kUSBReadFailed, EINVAL);
    if (s->readPending)
        throw XUSBException(kUSBReadAlreadyPending, 0);
    s->readPending = true;
    s->readRecord.Clear();
    const PlatformStatus status = platform->StartRead(s->handle, buffer, size, s->readRecord);
    if (!status) {
        s->readPending = false;
        throw XUSBException(kUSBReadFailed, status.systemError);
    }
    return true;
}

std::int32_t CUSBMan::WriteAsync(std::int32_t slot, const std::uint8_t* data, std::size_t length, void* cookie)
{
    DeviceSlot* s = SlotAt(slot);
    if (!s)
        throw XUSBException(kUSBWriteFailed, EINVAL);
    // A frame larger than the slot's buffer is refused before anything is
    // copied.
    if (length > kTransferBufferSize)
        throw XUSBException(kUSBWriteFailed, EMSGSIZE);
    // One asynchronous write per slot: wait for the previous one, but not
    // forever.
    if (!WaitWhile(*s, s->writePending, std::chrono::milliseconds(kWriteWaitMs)))
        throw XUSBException(kUSBWriteFailed, ETIMEDOUT);
    s->writePending = true;
    s->writeCookie = cookie;
    const std::int32_t id = NextWriteId();
    s->writeId = id;
    if (length > 0)
        std::memcpy(s->writeBuffer.get(), data, length);
    s->writeRecord.Clear();
    const PlatformStatus status = platform->StartWrite(s->handle, s->writeBuffer.get(), length, s->writeRecord);
    if (!status) {
        s->writePending = false;
        throw XUSBException(kUSBWriteFailed, status.systemError);
    }
    return id;
}

std::int32_t CUSBMan::WriteSync(std::int32_t slot, const std::uint8_t* data, std::size_t length)
{
    DeviceSlot* s = SlotAt(slot);
    if (!s)
        throw XUSBException(kUSBWriteFailed, EINVAL);
    if (!WaitWhile(*s, s->writePending, kWriteSyncSettleWait))
        throw XUSBException(kUSBWriteFailed, EBUSY);
    // The write is pending until the completion thread has handled its
    // completion, which may come after this call has returned: a write
    // started in between would otherwise be reported with this one's
    // completion. Without a completion queue nothing clears the flag but this
    // call.
    const bool completes = s->completionsBound;
    s->writePending = true;
    struct Settle {
        DeviceSlot& slot;
        bool completes;
        ~Settle()
        {
            if (!completes)
                slot.writePending = false;
        }
    } settle{*s, completes};
    s->writeCookie = nullptr;
    s->writeRecord.Clear();
    const DeviceHandle h = s->handle;
    const PlatformStatus status = platform->StartWrite(h, data, length, s->writeRecord);
    if (!status) {
        s->writePending = false;
        throw XUSBException(kUSBWriteFailed, status.systemError);
    }

    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kWriteWaitMs))
            throw XUSBException(kUSBWriteFailed, ETIMEDOUT);
        const TransferResult r = platform->GetTransferResult(h, s->writeRecord, false);
        if (r.status == TransferResult::Status::Failed)
            throw XUSBException(kUSBWriteFailed, r.systemError);
        if (r.status == TransferResult::Status::Done) {
            SleepMs(10);
            return static_cast<std::int32_t>(r.bytes);
        }
        SleepMs(10);
    }
}

USBResult CUSBMan::RegisterEvent(std::int32_t slot, ISignal& signal)
{
    DeviceSlot* s = SlotAt(slot);
    if (!s)
        return {kUSBRegisterEventFailed, EINVAL};
    const PlatformStatus status = platform->RegisterEventSignal(s->handle, signal);
    if (!status)
        return {kUSBRegisterEventFailed, status.systemError};
    return {kUSBSuccess, 0};
}

USBResult CUSBMan::UnregisterEvent(std::int32_t slot, ISignal& signal)
{
    DeviceSlot* s = SlotAt(slot);
    if (!s || s->handle == kInvalidHandle)
        return {kUSBSuccess, 0};
    const PlatformStatus status = platform->UnregisterEventSignal(s->handle, signal);
    if (!status)
        return {kUSBUnregisterEventFailed, status.systemError};
    return {kUSBSuccess, 0};
}

// --- worker threads ------------------------------------------------------------------

void CUSBMan::IOCompletionThread()
{
    for (;;) {
        const Completion c = completionPort->Wait();
        if (c.kind == Completion::Kind::Woken)
            return;
        if (c.kind == Completion::Kind::Error && !c.record)
            continue;
        DispatchCompletion(c.key, c.record);
    }
}

void CUSBMan::DispatchCompletion(std::uintptr_t key, TransferRecord* record)
{
    if (key >= static_cast<std::uintptr_t>(slotCount))
        return;
    const auto slot = static_cast<std::int32_t>(key);
    DeviceSlot& s = *slots[key];
    if (record == &s.readRecord)
        CompleteRead(slot);
    else if (record == &s.writeRecord)
        CompleteWrite(slot);
    else
        WithCallback(s, [](IStreamCallback& stream) { stream.OnStreamError({kUSBNoMatchingTransfer, 0}); });
}

void CUSBMan::CompleteRead(std::int32_t slot)
{
    DeviceSlot& s = *slots[static_cast<std::size_t>(slot)];
    const TransferResult r = platform->GetTransferResult(s.handle, s.readRecord, true);
    USBResult result{kUSBUnset, 0};
    if (r.status == TransferResult::Status::Done)
        result = {kUSBSuccess, 0};
    else if (s.isOpening)
        result = {kUSBSuccess, r.systemError};
    else if (s.isSuspended)
        result = {kUSBUnset, r.systemError};
    else
        result = {kUSBReadFailed, r.systemError};
    if (r.status != TransferResult::Status::Done && IsDeviceGoneError(r.systemError) && !s.isClosing)
        s.deviceLeft = true;
    ClearPending(s, s.readPending);

    if (s.isClosing || s.isSuspended)
        return;
    if (r.bytes > 0) {
        const auto count = static_cast<std::int32_t>(std::min(r.bytes, kTransferBufferSize));
        WithCallback(s, [&](IStreamCallback& stream) { stream.OnReadData(result, s.readBuffer.get(), count); });
    }
    if (result.code == kUSBSuccess && !PostRearm(slot))
        WithCallback(s, [](IStreamCallback& stream) { stream.OnStreamError({kUSBPostFailed, ECANCELED}); });
}

void CUSBMan::CompleteWrite(std::int32_t slot)
{
    DeviceSlot& s = *slots[static_cast<std::size_t>(slot)];
    const TransferResult r = platform->GetTransferResult(s.handle, s.writeRecord, true);
    const USBResult result =
        r.status == TransferResult::Status::Done ? USBResult{kUSBSuccess, 0} : USBResult{kUSBWriteFailed, r.systemError};
    if (r.status != TransferResult::Status::Done && IsDeviceGoneError(r.systemError) && !s.isClosing)
        s.deviceLeft = true;
    WithCallback(s, [&](IStreamCallback& stream) {
        stream.OnWriteComplete(result, static_cast<std::int32_t>(r.bytes), s.writeCookie, s.writeId);
    });
    ClearPending(s, s.writePending);
}

bool CUSBMan::PostRearm(std::int32_t slot) { return dispatcher->PostRearm(slot); }

void CUSBMan::EventListenerThread()
{
    std::vector<ISignal*> handles;
    handles.push_back(stopEvent.get());
    for (auto& signal : slotEvents)
        handles.push_back(signal.get());
    for (;;) {
        const SignalWait w = platform->WaitForSignals(handles.data(), handles.size());
        if (w.status != SignalWait::Status::Signalled) {
            callback->OnGeneralError({kUSBWaitFailed, w.systemError});
            return;
        }
        if (w.index == 0)
            return;
        if (!ReadEventPackets(static_cast<std::int32_t>(w.index - 1))) {
            // More were waiting: come back to this slot after the others
            // have had their turn and a pause.
            slotEvents[w.index - 1]->Set();
            SleepMs(kEventRoundPauseMs);
        }
    }
}

bool CUSBMan::ReadEventPackets(std::int32_t slot)
{
    DeviceSlot* s = SlotAt(slot);
    if (!s)
        return true;
    for (int fetched = 0; fetched < kEventPacketsPerRound; ++fetched) {
        const DeviceHandle h = s->handle;
        if (!s->isOpen || h == kInvalidHandle)
            return true; // a late signal of a slot that has been closed
        std::uint8_t packet[kEventPacketSize];
        std::size_t returned = 0;
        const PlatformStatus status = platform->FetchEventPacket(h, packet, returned);
        if (!status) {
            WithCallback(*s, [&](IStreamCallback& stream) {
                stream.OnEventData({kUSBEventReadFailed, status.systemError}, nullptr, 0);
            });
            return true;
        }
        if (returned == 0)
            return true;
        WithCallback(*s, [&](IStreamCallback& stream) {
            stream.OnEventData({kUSBSuccess, 0}, packet, static_cast<std::int32_t>(kEventPacketSize));
        });
    }
    return false;
}

// --- user-interface thread work ------------------------------------------------------

void CUSBMan::RearmRead(std::int32_t slot)
{
    DeviceSlot* s = SlotAt(slot);
    if (!s || s->isClosing || !s->isOpen || s->handle == kInvalidHandle)
        return;
    try {
        ReadAsync(slot, s->readBuffer.get(), kTransferBufferSize);
    } catch (const XUSBException& e) {
        // A device that has just gone cannot take the next read: its removal,
        // which follows, tells of the loss. Any other failure leaves the slot
        // without a read, deaf to every reply, and is reported at once.
        if (!IsDeviceGoneError(e.GetResult().systemError))
            WithCallback(*s, [&](IStreamCallback& stream) { stream.OnStreamError(e.GetResult()); });
        else
            s->deviceLeft = true;
    }
}

void CUSBMan::MarkSuspended()
{
    for (auto& s : slots)
        if (s->isOpen && s->handle != kInvalidHandle)
            s->isSuspended = true;
}

void CUSBMan::OnPowerEvent(std::uint32_t kind)
{
    if (kind == kPowerSuspend) {
        // Marked already when the broadcast came; a slot opened since, too.
        MarkSuspended();
    } else if (kind == kPowerResumeAutomatic) {
        for (std::int32_t i = 0; i < slotCount; ++i) {
            DeviceSlot& s = *slots[static_cast<std::size_t>(i)];
            if (!s.isOpen || !s.isSuspended || s.handle == kInvalidHandle)
                continue;
            s.isSuspended = false;
            // A read that outlived the sleep is still the slot's one read;
            // its completion re-arms as usual.
            if (s.isClosing || s.readPending)
                continue;
            try {
                ReadAsync(i, s.readBuffer.get(), kTransferBufferSize);
            } catch (const XUSBException& e) {
                // As at a re-arm: a device that left while the system slept
                // is told of by its removal; any other failure leaves the
                // slot deaf and is reported at once.
                if (!IsDeviceGoneError(e.GetResult().systemError))
                    WithCallback(s, [&](IStreamCallback& stream) { stream.OnStreamError(e.GetResult()); });
                else
                    s.deviceLeft = true;
            }
        }
    }
}

} // namespace USB
} // namespace Olun
