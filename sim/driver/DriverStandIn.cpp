/*
 * Answers the SetupAPI and Win32 calls of a USB driver's client by turning them into calls on the
 * emulated bus. A client lists device sets to get a path, opens it with CreateFileA and then uses
 * the handle, which is the key to a File entry. Control codes are answered within the call; bulk
 * transfers are started here and finished by a thread that waits on the bus's completion queue.
 * One mutex guards the sets, files and transfers. That thread needs it as well, so transfers are
 * started and cancelled, and a client's handle is closed on the bus, with the mutex released.
 */
#include "sim/driver/DriverStandIn.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <dbt.h>

#include "usb/USBResult.h"

namespace Olun {
namespace USB {

namespace {

// The I/O manager's status words in an OVERLAPPED: pending, and a Windows
// error number carried as an NTSTATUS of the Win32 facility, which
// GetOverlappedResult turns back into that number.
constexpr ULONG_PTR kStatusPending = 0x103;
// Only the low 16 bits of the error fit: ERROR_GEN_FAILURE (31) becomes 0xC007001F, and 0 stays 0
// for success.
ULONG_PTR StatusOf(DWORD error)
{
    return error == 0 ? 0 : 0xC0070000u | (error & 0xFFFFu);
}

// Queues a transfer's completion packet as the I/O manager does, with the
// transfer's status, so that GetQueuedCompletionStatus fails for a failed
// transfer (PostQueuedCompletionStatus can queue successes only).
void QueueCompletion(HANDLE port, ULONG_PTR key, OVERLAPPED* overlapped, ULONG_PTR status, std::size_t bytes)
{
    using SetIoCompletionCall = LONG(NTAPI*)(HANDLE, ULONG_PTR, PVOID, LONG, ULONG_PTR);
    // Looked up on the first call and kept; initialisation of a local static is thread-safe.
    static const SetIoCompletionCall setIoCompletion = [] {
        const HMODULE ntdll = ::GetModuleHandleA("ntdll");
        const FARPROC found = ntdll ? ::GetProcAddress(ntdll, "NtSetIoCompletion") : nullptr;
        return reinterpret_cast<SetIoCompletionCall>(reinterpret_cast<void*>(found));
    }();
    // Without that entry point the packet is still queued, so a waiter wakes up, but it looks like
    // a success; the error is then found only in the OVERLAPPED.
    if (setIoCompletion)
        setIoCompletion(port, key, overlapped, static_cast<LONG>(status), bytes);
    else
        ::PostQueuedCompletionStatus(port, static_cast<DWORD>(bytes), key, overlapped);
}

BOOL Fail(DWORD error)
{
    ::SetLastError(error);
    // Returning FALSE lets callers set the error and leave in one statement.
    return FALSE;
}

// A 64-bit driver takes the event handle as 8 bytes, a 32-bit one as 4.
DWORD DriverHandleSize()
{
    BOOL wow64 = FALSE;
    // A 64-bit process needs no query. A 32-bit one asks whether it runs under WOW64, where the
    // driver is a 64-bit one; if the query fails, 4 is assumed.
    return sizeof(void*) == 8 || (::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64) ? 8 : 4;
}

} // namespace

// The driver's view of an event handle registered for event packets.
class CDriverStandIn::CEventSignal : public ISignal {
public:
    // Borrows the handle: the client still owns the event, and this object does not close it.
    explicit CEventSignal(HANDLE event) : event(event) {}
    void Set() override { ::SetEvent(event); }
    void Reset() override { ::ResetEvent(event); }
    HANDLE Event() const { return event; }

private:
    HANDLE event;
};

CDriverStandIn::CDriverStandIn(std::shared_ptr<CEmulatorPlatform> bus) : bus(std::move(bus))
{
    PlatformStatus status;
    // The member has to be named through this: the parameter of the same name hides it and has
    // already been moved from.
    queue = this->bus->CreateCompletionQueue(status);
    this->bus->SetNotificationSink(this);
    // Started last, because the thread waits on the queue at once.
    completions = std::thread([this] { CompletionThread(); });
}

// Takes the sink off the bus first, so that no notification reaches a half-destroyed object. The
// thread must be woken and joined before the members it uses go away; after that the handles the
// client left open are closed.
CDriverStandIn::~CDriverStandIn()
{
    bus->SetNotificationSink(nullptr);
    queue->Wake();
    completions.join();
    std::lock_guard<std::mutex> guard(lock);
    for (auto& entry : files) {
        bus->Close(entry.second.device);
        ::CloseHandle(entry.first);
    }
}

// The bus reports errno values, the client expects Windows error numbers. A value without a case
// is passed on unchanged.
DWORD CDriverStandIn::ToSystemError(std::uint32_t busError)
{
    switch (busError) {
    case EBADF: return ERROR_INVALID_HANDLE;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case EPIPE: return ERROR_GEN_FAILURE; // a stalled request
    case EBUSY: return ERROR_BUSY;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EIO: return ERROR_IO_DEVICE;
    default: return busError;
    }
}

std::vector<DWORD> CDriverStandIn::EventRegistrationSizes() const
{
    // Returns a copy made under the lock, as Control appends to the list under the same lock.
    std::lock_guard<std::mutex> guard(lock);
    return eventRegistrationSizes;
}

// --- notifications ------------------------------------------------------------------

// The stand-in's bus belongs to this process, so its broadcasts go to this
// process's top-level windows alone: test programs that run side by side in
// one Wine session must not hear each other's instruments come and go, or
// each other's suspends.
void CDriverStandIn::Broadcast(UINT message, WPARAM wParam, bool send)
{
    // May live on this stack frame, since EnumWindows makes all its callbacks before it returns.
    struct Target {
        UINT message;
        WPARAM wParam;
        bool send;
    } target{message, wParam, send};
    ::EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            DWORD process = 0;
            ::GetWindowThreadProcessId(window, &process);
            // TRUE goes on to the next window; FALSE would end the enumeration at the first
            // foreign one.
            if (process != ::GetCurrentProcessId())
                return TRUE;
            const auto& t = *reinterpret_cast<const Target*>(param);
            if (t.send) {
                // Waits at most 5000 ms per window, so one that hangs cannot hold up the sender
                // for good.
                DWORD_PTR result = 0;
                ::SendMessageTimeoutA(window, t.message, t.wParam, 0, SMTO_NORMAL, 5000, &result);
            } else {
                ::PostMessageA(window, t.message, t.wParam, 0);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&target));
}

void CDriverStandIn::OnDeviceChange()
{
    // Posted: the bus may announce a change from a thread that the
    // user-interface thread is waiting for.
    Broadcast(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, false);
}

void CDriverStandIn::OnPowerEvent(std::uint32_t kind)
{
    // Sent, as the system sends it: every window has seen the suspend before
    // the devices go to sleep.
    Broadcast(WM_POWERBROADCAST, kind, true);
}

// --- SetupAPI --------------------------------------------------------------------------

HDEVINFO CDriverStandIn::SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND, DWORD flags)
{
    // Only a lookup by interface class is answered; a missing class, an enumerator or other flags
    // are refused.
    if (!classGuid || enumerator || (flags & DIGCF_DEVICEINTERFACE) == 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_unique<DeviceSet>();
    set->classGuid = *classGuid;
    // A class that matches none of the known ones is no error: it gives an empty set, whose
    // enumeration ends at index 0.
    for (std::size_t i = 0; i < kInterfaceClassCount; ++i) {
        if (!IsEqualGUID(*classGuid, kDriverInterfaceClasses[i]))
            continue;
        // The driver's devices are all present ones: it forgets a device that
        // has left.
        const PlatformStatus status = bus->ListDevices(kInterfaceClasses[i], set->paths);
        if (!status) {
            ::SetLastError(ToSystemError(status.systemError));
            return INVALID_HANDLE_VALUE;
        }
    }
    // The set belongs to this call until it is entered in the map, so the bus can be asked without
    // the lock.
    std::lock_guard<std::mutex> guard(lock);
    // The set's own address serves as the handle, unique for as long as the set exists. It is
    // taken before the pointer is moved into the map.
    const auto handle = static_cast<HDEVINFO>(set.get());
    sets.emplace(handle, std::move(set));
    return handle;
}

BOOL CDriverStandIn::SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID* classGuid,
                                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = sets.find(set);
    if (it == sets.end())
        return Fail(ERROR_INVALID_HANDLE);
    // As in Windows, the caller must have filled in cbSize; a wrong size is refused before
    // anything is written.
    if (!interfaceData || interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || !classGuid)
        return Fail(ERROR_INVALID_USER_BUFFER);
    const DeviceSet& s = *it->second;
    // Running past the last path is how the client's loop learns that it is done. A class other
    // than the set's ends it at once.
    if (!IsEqualGUID(*classGuid, s.classGuid) || memberIndex >= s.paths.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    interfaceData->InterfaceClassGuid = s.classGuid;
    interfaceData->Flags = SPINT_ACTIVE;
    // Carries the position over to SetupDiGetDeviceInterfaceDetailA. It is stored plus one so that
    // 0 can mean "not filled in": index 2 is stored as 3 and read back as paths[2].
    interfaceData->Reserved = memberIndex + 1;
    return TRUE;
}

// Serves the usual two calls: the first, without a buffer and with size 0, yields the required
// size along with ERROR_INSUFFICIENT_BUFFER; the second, with a buffer of that size, yields the
// path.
BOOL CDriverStandIn::SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                                      PDWORD requiredSize, PSP_DEVINFO_DATA)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = sets.find(set);
    if (it == sets.end())
        return Fail(ERROR_INVALID_HANDLE);
    const DeviceSet& s = *it->second;
    if (!interfaceData || interfaceData->Reserved == 0 || interfaceData->Reserved > s.paths.size())
        return Fail(ERROR_INVALID_PARAMETER);
    const std::string& path = s.paths[interfaceData->Reserved - 1];
    // Counted from the offset of DevicePath, not from the structure's size, which already includes
    // one character and perhaps padding. With the offset 4, a path of 20 characters needs 4 + 20 +
    // 1 = 25 bytes.
    const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    // Written before the buffer is judged, so that the caller gets the size even when the call
    // fails below.
    if (requiredSize)
        *requiredSize = needed;
    if (detail && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (!detail && detailSize != 0)
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (!detail || detailSize < needed)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL CDriverStandIn::SetupDiDestroyDeviceInfoList(HDEVINFO set)
{
    std::lock_guard<std::mutex> guard(lock);
    // Erasing the entry frees the set too; a second call with the same handle finds nothing and
    // fails.
    if (sets.erase(set) == 0)
        return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

// --- opening and closing ---------------------------------------------------------------

HANDLE CDriverStandIn::CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                                   DWORD disposition, DWORD flags, HANDLE)
{
    if (!path || disposition != OPEN_EXISTING) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The driver's devices are exclusive: a second opener, with or without
    // sharing, is refused while the first keeps its handle.
    (void)shareMode;
    // Write access decides the mode: a handle opened without GENERIC_WRITE is a query handle on
    // the bus.
    const OpenMode mode = (access & GENERIC_WRITE) ? OpenMode::Transfer : OpenMode::Query;
    const OpenResult opened = bus->Open(path, mode);
    switch (opened.status) {
    case OpenResult::Status::Opened: break;
    case OpenResult::Status::AccessDenied:
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    case OpenResult::Status::Failed:
        ::SetLastError(ToSystemError(opened.systemError));
        return INVALID_HANDLE_VALUE;
    }
    // A real kernel object, so that the handle is unique and waitable.
    const HANDLE handle = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!handle) {
        // Saved before the device is closed, since that may change the thread's last error.
        const DWORD error = ::GetLastError();
        bus->Close(opened.handle);
        ::SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // Locked only now: until the entry exists, no other call can find the new handle.
    std::lock_guard<std::mutex> guard(lock);
    File& file = files[handle];
    // Ids are handed out in rising order and identify the file when it is bound to the queue.
    file.id = nextFileId++;
    file.device = opened.handle;
    // Remembered because bulk transfers and ports are refused on handles opened without this flag.
    file.overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    return handle;
}

// The caller must hold the lock, and may use the pointer only while it does: closing the handle on
// another thread erases the entry.
CDriverStandIn::File* CDriverStandIn::FileOf(HANDLE handle)
{
    auto it = files.find(handle);
    return it == files.end() ? nullptr : &it->second;
}

BOOL CDriverStandIn::CloseHandle(HANDLE handle)
{
    DeviceHandle device = kInvalidHandle;
    // Taken out of the entry so that the signal objects outlive the bus's Close below; the bus was
    // given references to them.
    std::vector<std::unique_ptr<CEventSignal>> events;
    {
        std::lock_guard<std::mutex> guard(lock);
        File* file = FileOf(handle);
        if (!file)
            return ::CloseHandle(handle); // not the driver's: a port, an event
        device = file->device;
        events = std::move(file->events);
        // Once the entry is gone, other calls with this handle fail with ERROR_INVALID_HANDLE. The
        // lock is then released, because the completion thread needs it to finish the transfers
        // that the close ends.
        files.erase(handle);
    }
    // Pending transfers end as cancelled and still reach their port.
    bus->Close(device);
    return ::CloseHandle(handle);
}

// --- control codes ---------------------------------------------------------------------

BOOL CDriverStandIn::DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                     LPDWORD returned, LPOVERLAPPED overlapped)
{
    // Every control code is answered at once; without an OVERLAPPED the
    // caller must take the byte count.
    if (!overlapped && !returned)
        return Fail(ERROR_INVALID_PARAMETER);
    // A unique_lock, so that it can be released before the caller's memory is written.
    std::unique_lock<std::mutex> guard(lock);
    File* file = FileOf(device);
    if (!file)
        return Fail(ERROR_INVALID_HANDLE);
    DWORD count = 0;
    // A missing buffer is passed on with size 0, so the size checks in Control also catch null
    // pointers.
    const BOOL ok = Control(*file, code, static_cast<const std::uint8_t*>(in), in ? inSize : 0,
                            static_cast<std::uint8_t*>(out), out ? outSize : 0, count);
    // Kept in a variable because unlocking may disturb the last error; the final Fail sets it
    // again.
    const DWORD error = ok ? 0 : ::GetLastError();
    guard.unlock();
    if (returned)
        *returned = count;
    if (overlapped) {
        overlapped->InternalHigh = count;
        overlapped->Internal = StatusOf(error);
    }
    return ok ? TRUE : Fail(error);
}

// Called under the lock.
BOOL CDriverStandIn::Control(File& file, DWORD code, const std::uint8_t* in, DWORD inSize, std::uint8_t* out,
                             DWORD outSize, DWORD& returned)
{
    const auto busFailure = [](const PlatformStatus& status) { return Fail(ToSystemError(status.systemError)); };
    // Set first, so every failure below reports 0 bytes; the cases change it only once they have
    // succeeded.
    returned = 0;
    switch (code) {
    case kIoctlRegisterEvent:
    case kIoctlUnregisterEvent: {
        // Noted before the check, so sizes that are refused appear in the list as well.
        eventRegistrationSizes.push_back(inSize);
        if (!in || inSize != DriverHandleSize())
            return Fail(ERROR_INVALID_PARAMETER);
        // Zeroed first: on a little-endian machine a 4-byte handle fills the low half and the
        // upper half stays 0.
        std::uint64_t value = 0;
        std::memcpy(&value, in, inSize);
        const auto event = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
        auto known = std::find_if(file.events.begin(), file.events.end(),
                                  [event](const auto& e) { return e->Event() == event; });
        if (code == kIoctlRegisterEvent) {
            // Registering the same event again reuses its signal object. The objects are held by
            // pointer, so they stay where they are when the vector grows, and the bus's references
            // remain valid.
            if (known == file.events.end())
                known = file.events.insert(file.events.end(), std::make_unique<CEventSignal>(event));
            const PlatformStatus status = bus->RegisterEventSignal(file.device, **known);
            return status ? TRUE : busFailure(status);
        }
        // An event that was not registered on this handle cannot be unregistered. A known one
        // keeps its entry afterwards, ready to be registered again.
        if (known == file.events.end())
            return Fail(ERROR_INVALID_PARAMETER);
        const PlatformStatus status = bus->UnregisterEventSignal(file.device, **known);
        return status ? TRUE : busFailure(status);
    }
    case kIoctlEventPacket: {
        if (outSize < kEventPacketSize)
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        std::size_t count = 0;
        const PlatformStatus status = bus->FetchEventPacket(file.device, out, count);
        if (!status)
            return busFailure(status);
        returned = static_cast<DWORD>(count);
        return TRUE;
    }
    case kIoctlDriverName: {
        std::string name;
        const PlatformStatus status = bus->GetDriverName(file.device, name);
        if (!status)
            return busFailure(status);
        // A name longer than the buffer is cut without an error, and no terminator is added:
        // "driver" in 4 bytes gives "driv" and a count of 4.
        returned = static_cast<DWORD>(std::min<std::size_t>(name.size(), outSize));
        if (returned > 0)
            std::memcpy(out, name.data(), returned);
        return TRUE;
    }
    case kIoctlStringIndex:
    case kIoctlStringIndex + 4:
    case kIoctlStringIndex + 8:
    case kIoctlStringIndex + 12: {
        if (outSize < 1)
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        std::uint8_t index = 0;
        // The four codes lie 4 apart, because the function number in a Windows control code starts
        // at bit 2. The distance divided by 4 is the string kind: code + 8 gives 2.
        const PlatformStatus status =
            bus->GetStringIndex(file.device, static_cast<StringKind>((code - kIoctlStringIndex) / 4), index);
        if (!status)
            return busFailure(status);
        out[0] = index;
        returned = 1;
        return TRUE;
    }
    case kIoctlInterfaceNumber: {
        if (outSize < 2)
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        std::uint16_t number = 0;
        const PlatformStatus status = bus->GetInterfaceNumber(file.device, number);
        if (!status)
            return busFailure(status);
        // Low byte first, whatever the machine's byte order: 0x0102 is stored as 02 01.
        out[0] = static_cast<std::uint8_t>(number);
        out[1] = static_cast<std::uint8_t>(number >> 8);
        returned = 2;
        return TRUE;
    }
    case kIoctlControlTransfer: {
        if (!in || inSize != kSetupPacketSize)
            return Fail(ERROR_INVALID_PARAMETER);
        // The last two bytes of a USB setup packet hold the data length, low byte first: 12 01 in
        // hex is 0x0112, or 274.
        const DWORD length = static_cast<DWORD>(in[6] | (in[7] << 8));
        // The bus is not told how large the buffer is, so the announced length has to be checked
        // against it here.
        if (outSize < length || (length > 0 && !out))
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        std::size_t count = 0;
        const PlatformStatus status = bus->ControlTransfer(file.device, in, out, count);
        if (!status)
            return busFailure(status);
        // The count is kept within the length the setup packet asked for, which the buffer is
        // known to hold.
        returned = static_cast<DWORD>(std::min<std::size_t>(count, length));
        return TRUE;
    }
    default:
        return Fail(ERROR_INVALID_FUNCTION);
    }
}

// --- bulk transfers ------------------------------------------------------------------

BOOL CDriverStandIn::ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD, LPOVERLAPPED overlapped)
{
    // The byte count parameter is left alone; the count reaches the caller through the OVERLAPPED
    // when the transfer ends.
    return StartTransfer(file, buffer, nullptr, size, overlapped);
}

BOOL CDriverStandIn::WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD, LPOVERLAPPED overlapped)
{
    return StartTransfer(file, nullptr, buffer, size, overlapped);
}

// Starts a read or a write, depending on which pointer is set. It returns FALSE in every case, as
// overlapped I/O may: ERROR_IO_PENDING means that the transfer is under way, any other error that
// it did not start.
BOOL CDriverStandIn::StartTransfer(HANDLE handle, void* readBuffer, const void* writeData, DWORD size,
                                   LPOVERLAPPED overlapped)
{
    Transfer* transfer = nullptr;
    DeviceHandle device = kInvalidHandle;
    {
        std::lock_guard<std::mutex> guard(lock);
        File* file = FileOf(handle);
        if (!file)
            return Fail(ERROR_INVALID_HANDLE);
        // Bulk data moves only on handles opened for overlapped I/O.
        if (!file->overlapped || !overlapped)
            return Fail(ERROR_INVALID_PARAMETER);
        // A handle without a port is bound too, since the completion thread also fills in the
        // OVERLAPPED and sets its event.
        if (const DWORD error = BindToQueue(*file))
            return Fail(error);
        auto entry = std::make_unique<Transfer>();
        // Stays valid when the owner moves into the map, as only the smart pointer moves, not the
        // object.
        transfer = entry.get();
        transfer->overlapped = overlapped;
        // Port and key are copied, so the completion needs no File entry and still works once the
        // handle is closed.
        transfer->port = file->port;
        transfer->key = file->key;
        transfer->device = file->device;
        overlapped->InternalHigh = 0;
        // Must be set before the start: the completion thread may finish the transfer at once, and
        // its final status would then be overwritten by "pending".
        overlapped->Internal = kStatusPending;
        // Entered before the start as well, because the completion thread finds the transfer by
        // its record's address and ignores records it does not know.
        transfers.emplace(&transfer->record, std::move(entry));
        device = file->device;
    }
    const PlatformStatus status =
        readBuffer ? bus->StartRead(device, static_cast<std::uint8_t*>(readBuffer), size, transfer->record)
                   : bus->StartWrite(device, static_cast<const std::uint8_t*>(writeData), size, transfer->record);
    if (!status) {
        std::lock_guard<std::mutex> guard(lock);
        // The transfer did not start, so its entry is taken back here and the error goes both into
        // the OVERLAPPED and to the caller.
        transfers.erase(&transfer->record);
        overlapped->Internal = StatusOf(ToSystemError(status.systemError));
        return Fail(ToSystemError(status.systemError));
    }
    // The transfer must not be touched any more at this point: the completion thread may already
    // have finished and freed it.
    return Fail(ERROR_IO_PENDING);
}

// Called under the lock. The bus reports the handle's transfers to the
// stand-in's queue from then on; 0 or the error that prevented it.
DWORD CDriverStandIn::BindToQueue(File& file)
{
    // Binding is done once per handle, by whichever comes first, a transfer or the association
    // with a port. After a failure the flag stays false, so the next call tries again.
    if (file.bound)
        return 0;
    const PlatformStatus status = queue->Bind(file.device, file.id);
    if (!status)
        return ToSystemError(status.systemError);
    file.bound = true;
    return 0;
}

// Finishes the started transfers one at a time until the destructor wakes the queue.
void CDriverStandIn::CompletionThread()
{
    for (;;) {
        const Completion completion = queue->Wait();
        if (completion.kind == Completion::Kind::Woken)
            return;
        if (completion.kind != Completion::Kind::Transfer)
            continue;
        std::unique_ptr<Transfer> transfer;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto it = transfers.find(completion.record);
            if (it == transfers.end())
                continue;
            // Moving the entry out makes this thread its sole owner, so the rest runs without the
            // lock and the transfer is freed at the end of the round.
            transfer = std::move(it->second);
            transfers.erase(it);
        }
        const TransferResult result = bus->GetTransferResult(transfer->device, transfer->record, true);
        const DWORD error = result.status == TransferResult::Status::Done ? 0 : ToSystemError(result.systemError);
        OVERLAPPED* overlapped = transfer->overlapped;
        // The count first, then the status that says it is final.
        overlapped->InternalHigh = result.bytes;
        // Keeps the count from becoming visible after the status: a client that polls the status
        // and then reads the count with matching ordering sees the final count.
        std::atomic_thread_fence(std::memory_order_release);
        overlapped->Internal = StatusOf(error);
        // An event whose low bit is set asks for no packet on the port.
        const auto event = reinterpret_cast<std::uintptr_t>(overlapped->hEvent);
        // The marker bit is not part of the handle and is cleared first: 0x1F5 sets the event
        // 0x1F4.
        if (event)
            ::SetEvent(reinterpret_cast<HANDLE>(event & ~std::uintptr_t{1}));
        // Both conditions count: a handle that had no port when the transfer started gets no
        // packet, nor does a marked event.
        if (transfer->port && (event & 1) == 0)
            QueueCompletion(transfer->port, transfer->key, overlapped, StatusOf(error), result.bytes);
    }
}

// Asks the bus to cancel and completes nothing itself; the entries stay in the map until the
// completion thread collects them. The caller must therefore keep its buffers and OVERLAPPED
// structures until each transfer has been reported.
BOOL CDriverStandIn::CancelIo(HANDLE handle)
{
    DeviceHandle device = kInvalidHandle;
    {
        std::lock_guard<std::mutex> guard(lock);
        File* file = FileOf(handle);
        if (!file)
            return Fail(ERROR_INVALID_HANDLE);
        device = file->device;
    }
    const PlatformStatus status = bus->CancelTransfers(device);
    return status ? TRUE : Fail(ToSystemError(status.systemError));
}

HANDLE CDriverStandIn::CreateIoCompletionPort(HANDLE handle, HANDLE port, ULONG_PTR key, DWORD concurrentThreads)
{
    std::lock_guard<std::mutex> guard(lock);
    File* file = FileOf(handle);
    // Handles that are not the driver's go to the system, including INVALID_HANDLE_VALUE, with
    // which a client creates a new port.
    if (!file)
        return ::CreateIoCompletionPort(handle, port, key, concurrentThreads);
    // A device handle can join an existing port, and only once; creating a port in the same call
    // is not offered.
    if (!file->overlapped || !port || file->port) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (const DWORD error = BindToQueue(*file)) {
        ::SetLastError(error);
        return nullptr;
    }
    // Affects transfers started from now on; earlier ones copied an empty port and send no packet.
    file->port = port;
    file->key = key;
    return port;
}

} // namespace USB
} // namespace Olun
