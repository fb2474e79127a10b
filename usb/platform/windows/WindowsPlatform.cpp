#include "usb/platform/windows/WindowsPlatform.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "usb/USBResult.h"
#include "usb/platform/libusb/UsbIdentities.h"

namespace Olun {
namespace USB {

// A transfer record's OVERLAPPED, with the way back to the record.
struct CWindowsPlatform::Overlapped {
    OVERLAPPED overlapped; // first: the completion port hands back its address
    TransferRecord* record;
};

// What the platform keeps for one transfer record, made on its first transfer
// and kept for the platform's life (the record's backendData points to it),
// so no transfer allocates. Writes go out of the record's own copy of the
// frame: a synchronous write that gave up waiting leaves its transfer running
// after the caller's buffer has gone. Reads come into the record's own
// buffer and are copied to the caller's when their outcome is asked for: a
// read that its driver completes after Close gave up waiting for it brings
// its bytes into a state that no record uses any more (see Close).
struct CWindowsPlatform::TransferState {
    Overlapped overlapped;
    std::vector<std::uint8_t> writeCopy;
    std::vector<std::uint8_t> readCopy;
    std::uint8_t* readTarget = nullptr; // the caller's buffer of the read last started
    HANDLE handle = nullptr;            // of the transfer last started on the record
};

// One control call's OVERLAPPED, event and output buffer, reused by the
// calls of one thread. The driver writes the result into them when it
// completes the request, so they stay alive as long as it may do so: a call
// that the driver does not complete even after it was cancelled leaves its
// record to the platform, and the thread makes a new one.
struct CWindowsPlatform::ControlCall {
    HANDLE event = nullptr; // manual reset
    OVERLAPPED overlapped{};
    std::vector<std::uint8_t> output;

    ControlCall() = default;
    ControlCall(const ControlCall&) = delete;
    ControlCall& operator=(const ControlCall&) = delete;
    ~ControlCall()
    {
        if (event)
            ::CloseHandle(event);
    }
};

namespace {

// Guards the way back from an OVERLAPPED to its record, which Close cuts for
// a transfer that outlives it.
std::mutex recordLinks;

// Each thread's control call record; its event is closed when the thread ends.
thread_local std::unique_ptr<CWindowsPlatform::ControlCall> threadControlCall;

static_assert(std::is_standard_layout<CWindowsPlatform::Overlapped>::value,
              "the OVERLAPPED must sit at the start of its record");

constexpr char kWindowClass[] = "USBEventWindow";
// How long Close waits for a driver to complete the transfers it cancelled,
// and a control call for a control code it cancelled.
constexpr DWORD kCloseWaitMs = 2000;
// How long a control call waits for the driver before it cancels the request:
// longer than a driver's own time-out of a control transfer on the default
// pipe (5 s is usual).
constexpr DWORD kControlWaitMs = 6000;

// The status words of an OVERLAPPED. The system's ReadFile and WriteFile set
// Internal to STATUS_PENDING before the driver sees the request, and the I/O
// manager writes the final status there only for a request that completes
// with success or a warning, or that the driver pended: a request that the
// driver fails at once leaves STATUS_PENDING, and no completion follows.
constexpr ULONG_PTR kStatusPending = 0x103;

bool IsErrorStatus(ULONG_PTR status)
{
    return (static_cast<std::uint32_t>(status) >> 30) == 3;
}

// A Windows error number as the NTSTATUS of the Win32 facility, which
// GetOverlappedResult turns back into that number.
ULONG_PTR StatusOfError(DWORD error)
{
    return 0xC0070000u | (error & 0xFFFFu);
}

// The errors with which drivers and the I/O manager fail requests of a
// device that has left: the device-gone words, and those of a framework
// driver (STATUS_CANCELLED, STATUS_INVALID_DEVICE_STATE) and of a device
// object on its way out (STATUS_DELETE_PENDING, access denied once it is
// gone). Only the first kind says so by itself.
bool MayMeanDeparted(DWORD error)
{
    return IsDeviceGoneError(error) || error == ERROR_BAD_COMMAND || error == ERROR_ACCESS_DENIED ||
           error == ERROR_OPERATION_ABORTED;
}


HANDLE ToHandle(DeviceHandle handle)
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle));
}

PlatformStatus LastError()
{
    return PlatformStatus::Fail(::GetLastError());
}

class CSystemDriverCalls : public IDriverCalls {
public:
    HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent, DWORD flags) override
    {
        return ::SetupDiGetClassDevsA(classGuid, enumerator, parent, flags);
    }
    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, const GUID* classGuid,
                                     DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData) override
    {
        return ::SetupDiEnumDeviceInterfaces(set, deviceInfo, classGuid, memberIndex, interfaceData);
    }
    BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                          PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfo) override
    {
        return ::SetupDiGetDeviceInterfaceDetailA(set, interfaceData, detail, detailSize, requiredSize, deviceInfo);
    }
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override { return ::SetupDiDestroyDeviceInfoList(set); }
    HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                       DWORD flags, HANDLE templateFile) override
    {
        return ::CreateFileA(path, access, shareMode, security, disposition, flags, templateFile);
    }
    BOOL CloseHandle(HANDLE handle) override { return ::CloseHandle(handle); }
    BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                         LPDWORD returned, LPOVERLAPPED overlapped) override
    {
        return ::DeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
    }
    BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) override
    {
        return ::ReadFile(file, buffer, size, read, overlapped);
    }
    BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) override
    {
        return ::WriteFile(file, buffer, size, written, overlapped);
    }
    BOOL CancelIo(HANDLE file) override { return ::CancelIo(file); }
    BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) override { return ::CancelIoEx(file, overlapped); }
    HANDLE CreateIoCompletionPort(HANDLE file, HANDLE port, ULONG_PTR key, DWORD concurrentThreads) override
    {
        return ::CreateIoCompletionPort(file, port, key, concurrentThreads);
    }
};

// A Windows event object.
class CEventSignal : public ISignal {
public:
    explicit CEventSignal(bool manualReset) : event(::CreateEventA(nullptr, manualReset, FALSE, nullptr)) {}
    ~CEventSignal() override
    {
        if (event)
            ::CloseHandle(event);
    }
    CEventSignal(const CEventSignal&) = delete;
    CEventSignal& operator=(const CEventSignal&) = delete;

    void Set() override { ::SetEvent(event); }
    void Reset() override { ::ResetEvent(event); }
    HANDLE Event() const { return event; }

private:
    HANDLE event;
};

// The I/O completion port of every slot. Transfer completions carry the
// OVERLAPPED of a transfer record; a packet without one is a wake.
class CCompletionPort : public ICompletionQueue {
public:
    CCompletionPort(std::shared_ptr<IDriverCalls> calls, HANDLE port) : calls(std::move(calls)), port(port) {}
    ~CCompletionPort() override { calls->CloseHandle(port); }
    CCompletionPort(const CCompletionPort&) = delete;
    CCompletionPort& operator=(const CCompletionPort&) = delete;

    PlatformStatus Bind(DeviceHandle handle, std::uintptr_t key) override
    {
        if (!calls->CreateIoCompletionPort(ToHandle(handle), port, key, 0))
            return LastError();
        return PlatformStatus::Ok();
    }

    Completion Wait() override
    {
        Completion completion;
        if (woken) {
            completion.kind = Completion::Kind::Woken;
            return completion;
        }
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL ok = ::GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE);
        const DWORD error = ok ? 0 : ::GetLastError();
        if (overlapped) {
            // A transfer finished, successfully or not: its record says how.
            // One that Close left behind belongs to no record any more.
            completion.record = CWindowsPlatform::RecordOf(overlapped);
            if (!completion.record)
                return Wait();
            completion.kind = Completion::Kind::Transfer;
            completion.key = key;
        } else if (ok || woken) {
            completion.kind = Completion::Kind::Woken;
        } else {
            completion.kind = Completion::Kind::Error;
            completion.systemError = error;
        }
        return completion;
    }

    void Wake() override
    {
        woken = true;
        ::PostQueuedCompletionStatus(port, 0, 0, nullptr);
    }

private:
    std::shared_ptr<IDriverCalls> calls;
    HANDLE port;
    std::atomic<bool> woken{false};
};

} // namespace

const GUID kDriverInterfaceClasses[kInterfaceClassCount] = {
    {0xCB3ED981, 0x6125, 0x4047, {0xBC, 0x2A, 0x29, 0x2E, 0x37, 0x0C, 0xC8, 0x9A}},
    {0x5A4DCD0E, 0xA5FA, 0x4778, {0xBF, 0x05, 0xA0, 0x25, 0x74, 0xBF, 0x73, 0x41}},
    {0x6CDCE742, 0x8951, 0x4892, {0x82, 0x34, 0x6E, 0xF1, 0x6A, 0x70, 0xDD, 0x04}},
    {0x00873FDF, 0x61A8, 0x11D1, {0xAA, 0x5E, 0x00, 0xC0, 0x4F, 0xB1, 0x72, 0x8B}},
};

std::shared_ptr<IDriverCalls> SystemDriverCalls()
{
    return std::make_shared<CSystemDriverCalls>();
}

CWindowsPlatform::CWindowsPlatform(std::shared_ptr<IDriverCalls> calls) : calls(std::move(calls)) {}

CWindowsPlatform::~CWindowsPlatform()
{
    if (window) {
        ::SetWindowLongPtrA(window, GWLP_USERDATA, 0);
        ::DestroyWindow(window);
    }
    // A control call that its driver never completed may still be written
    // into: its record is left behind rather than freed.
    std::lock_guard<std::mutex> guard(abandonedLock);
    for (auto& call : abandonedCalls) {
        if (!HasOverlappedIoCompleted(&call->overlapped))
            call.release();
    }
}

void CWindowsPlatform::CreateEventWindow()
{
    const HINSTANCE instance = ::GetModuleHandleA(nullptr);
    WNDCLASSA windowClass{};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kWindowClass;
    ::RegisterClassA(&windowClass); // fails harmlessly when a platform made before registered it
    // A top-level window, never shown: the system broadcasts device changes and
    // power events to every top-level window.
    window = ::CreateWindowExA(0, kWindowClass, "NULL", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 200, 150,
                               nullptr, nullptr, instance, nullptr);
    if (window)
        ::SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    else
        windowError = ::GetLastError();
}

LRESULT CALLBACK CWindowsPlatform::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<CWindowsPlatform*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
    switch (message) {
    case WM_DEVICECHANGE:
        if (self) {
            std::lock_guard<std::mutex> guard(self->sinkLock);
            if (self->sink)
                self->sink->OnDeviceChange();
        }
        return TRUE;
    case WM_POWERBROADCAST:
        if (self) {
            std::lock_guard<std::mutex> guard(self->sinkLock);
            if (self->sink)
                self->sink->OnPowerEvent(static_cast<std::uint32_t>(wParam));
        }
        return TRUE;
    default:
        return ::DefWindowProcA(window, message, wParam, lParam);
    }
}

bool CWindowsPlatform::EventHandleIs64Bit()
{
    if (sizeof(void*) == 8)
        return true;
    // A 32-bit process on 64-bit Windows talks to a 64-bit driver. Windows
    // versions without IsWow64Process are 32-bit throughout.
    using IsWow64ProcessCall = BOOL(WINAPI*)(HANDLE, PBOOL);
    const HMODULE kernel = ::GetModuleHandleA("kernel32");
    const FARPROC found = kernel ? ::GetProcAddress(kernel, "IsWow64Process") : nullptr;
    if (!found)
        return false;
    const auto isWow64Process = reinterpret_cast<IsWow64ProcessCall>(reinterpret_cast<void*>(found));
    BOOL wow64 = FALSE;
    return isWow64Process(::GetCurrentProcess(), &wow64) && wow64;
}

TransferRecord* CWindowsPlatform::RecordOf(OVERLAPPED* overlapped)
{
    std::lock_guard<std::mutex> guard(recordLinks);
    return reinterpret_cast<Overlapped*>(overlapped)->record;
}

// The first transfer of a record is started on the user-interface thread
// before any other thread asks for its outcome; the lock only guards the list.
CWindowsPlatform::TransferState& CWindowsPlatform::StateOf(TransferRecord& record)
{
    if (!record.backendData) {
        auto state = std::make_unique<TransferState>();
        std::memset(&state->overlapped.overlapped, 0, sizeof state->overlapped.overlapped);
        state->overlapped.record = &record;
        record.backendData = state.get();
        std::lock_guard<std::mutex> guard(transferLock);
        transferStates.push_back(std::move(state));
    }
    return *static_cast<TransferState*>(record.backendData);
}

bool CWindowsPlatform::HasTransferOutstanding(HANDLE file)
{
    std::lock_guard<std::mutex> guard(transferLock);
    return std::any_of(transferStates.begin(), transferStates.end(), [file](const auto& state) {
        return state->handle == file && !HasOverlappedIoCompleted(&state->overlapped.overlapped);
    });
}

// --- enumeration and notifications ---------------------------------------------

bool CWindowsPlatform::IsListed(const std::string& path)
{
    for (InterfaceClass cls : kInterfaceClasses) {
        std::vector<std::string> paths;
        ListDevices(cls, paths);
        for (const auto& listed : paths) {
            // Interface paths are names of the object manager: their case
            // does not count.
            if (_stricmp(listed.c_str(), path.c_str()) == 0)
                return true;
        }
    }
    return false;
}

PlatformStatus CWindowsPlatform::ListDevices(InterfaceClass cls, std::vector<std::string>& paths)
{
    paths.clear();
    const GUID* classGuid = &kDriverInterfaceClasses[static_cast<std::size_t>(cls)];
    const HDEVINFO set =
        calls->SetupDiGetClassDevsA(classGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return LastError();

    // One detail buffer for every member, replaced by a larger one whenever
    // SetupAPI asks for more.
    std::vector<std::uint8_t> detailBuffer;
    DWORD firstError = 0;
    for (DWORD member = 0;; ++member) {
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof interfaceData;
        if (!calls->SetupDiEnumDeviceInterfaces(set, nullptr, classGuid, member, &interfaceData))
            break;
        DWORD error = 0;
        bool listed = false;
        for (;;) {
            auto* detail = detailBuffer.empty()
                               ? nullptr
                               : reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(detailBuffer.data());
            DWORD required = 0;
            if (calls->SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail,
                                                        static_cast<DWORD>(detailBuffer.size()), &required,
                                                        nullptr)) {
                listed = true;
                break;
            }
            error = ::GetLastError();
            // Ask again only with a buffer that is really larger, so a
            // SetupAPI that keeps asking for the same size cannot loop.
            if (error != ERROR_INSUFFICIENT_BUFFER || required <= detailBuffer.size())
                break;
            detailBuffer.assign(required, 0);
            reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(detailBuffer.data())->cbSize =
                sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        }
        if (!listed) {
            if (firstError == 0)
                firstError = error != 0 ? error : ERROR_INVALID_DATA;
            continue;
        }
        // The path ends at its terminator or at the end of the buffer.
        const std::size_t offset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
        const char* path = reinterpret_cast<const char*>(detailBuffer.data() + offset);
        const std::size_t room = detailBuffer.size() > offset ? detailBuffer.size() - offset : 0;
        const std::size_t length = strnlen(path, room);
        if (length > 0 && !PathHeldByDepartedHandle(std::string(path, length)))
            paths.emplace_back(path, length);
    }
    calls->SetupDiDestroyDeviceInfoList(set);
    if (firstError != 0)
        return PlatformStatus::Fail(firstError);
    return PlatformStatus::Ok();
}

// A device unplugged and plugged in again faster than the rescan comes back
// under the same interface path, while a handle opened before still reaches
// the departed device object, whose requests fail. Such a path is left out
// of the listing until that handle is closed, so the manager sees the device
// leave and releases the slot; a device change is announced once, so that a
// later listing finds the device that arrived.
//
// Whether the handle still reaches a device is asked with the driver-name
// code, and only of a handle without a transfer outstanding: a driver ends
// the transfers of a device that leaves, so a transfer still outstanding
// means the device is there (and the read of an open slot is outstanding
// nearly always). A driver may refuse control codes on a handle that is busy
// with a transfer, and a refusal here would release an instrument in the
// middle of an update at any unrelated device change. After a leave the slot
// has no read outstanding: a failed read is not started again.
bool CWindowsPlatform::PathHeldByDepartedHandle(const std::string& path)
{
    HANDLE held = nullptr;
    bool announced = false;
    {
        std::lock_guard<std::mutex> guard(openLock);
        for (auto& entry : openTransferHandles) {
            if (entry.second.path == path) {
                held = entry.first;
                announced = entry.second.departed;
                break;
            }
        }
    }
    if (!held)
        return false;
    if (!announced) {
        if (HasTransferOutstanding(held))
            return false;
        char name[kDriverNameMax];
        DWORD returned = 0;
        if (Control(static_cast<DeviceHandle>(reinterpret_cast<std::intptr_t>(held)), kIoctlDriverName, nullptr, 0,
                    name, sizeof name, returned))
            return false; // the handle still reaches a device
        {
            std::lock_guard<std::mutex> guard(openLock);
            auto it = openTransferHandles.find(held);
            if (it != openTransferHandles.end())
                it->second.departed = true;
        }
        std::lock_guard<std::mutex> guard(sinkLock);
        if (sink)
            sink->OnDeviceChange();
    }
    return true;
}

namespace {

// GUID_DEVINTERFACE_USB_DEVICE: the interface the USB hub driver registers
// for every USB device, with or without a driver of its own.
const GUID kUsbDeviceInterfaceClass = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// The vendor and product of a hardware id "USB\VID_vvvv&PID_pppp...".
bool ParseUsbHardwareId(const char* id, std::uint16_t& vendor, std::uint16_t& product)
{
    // Case does not matter in device ids.
    if (_strnicmp(id, "USB\\VID_", 8) != 0 || std::strlen(id) < 21 || _strnicmp(id + 12, "&PID_", 5) != 0)
        return false;
    char* end = nullptr;
    const std::string vid(id + 8, 4), pid(id + 17, 4);
    const unsigned long v = std::strtoul(vid.c_str(), &end, 16);
    if (*end)
        return false;
    const unsigned long p = std::strtoul(pid.c_str(), &end, 16);
    if (*end)
        return false;
    vendor = static_cast<std::uint16_t>(v);
    product = static_cast<std::uint16_t>(p);
    return true;
}

} // namespace

bool CWindowsPlatform::UsbInstrumentPresent(std::string* hardwareId)
{
    const HDEVINFO set =
        ::SetupDiGetClassDevsA(&kUsbDeviceInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return false;
    bool found = false;
    // The present interfaces, and the device of each.
    for (DWORD index = 0; !found; ++index) {
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof interfaceData;
        if (!::SetupDiEnumDeviceInterfaces(set, nullptr, &kUsbDeviceInterfaceClass, index, &interfaceData))
            break;
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        DWORD required = 0;
        if (!::SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, nullptr, 0, &required, &device) &&
            ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            continue;
        // REG_MULTI_SZ: ids one after another, an empty one at the end.
        char ids[1024] = {};
        if (!::SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr,
                                                 reinterpret_cast<BYTE*>(ids), sizeof ids - 2, nullptr))
            continue;
        for (const char* id = ids; *id && !found; id += std::strlen(id) + 1) {
            std::uint16_t vendor = 0, product = 0;
            if (ParseUsbHardwareId(id, vendor, product) && IsKnownUsbDevice(vendor, product)) {
                found = true;
                if (hardwareId)
                    *hardwareId = id;
            }
        }
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return found;
}

void CWindowsPlatform::SetNotificationSink(INotificationSink* newSink)
{
    // The window belongs to the thread that makes it, and that thread's
    // message loop delivers the broadcasts: the manager installs its sink on
    // the user-interface thread.
    if (newSink && !window && windowError == 0)
        CreateEventWindow();
    std::lock_guard<std::mutex> guard(sinkLock);
    sink = newSink;
}

PlatformStatus CWindowsPlatform::WatchesDevices()
{
    if (!window)
        return PlatformStatus::Fail(windowError != 0 ? windowError : ERROR_INVALID_WINDOW_HANDLE);
    return PlatformStatus::Ok();
}

// --- opening -------------------------------------------------------------------------

OpenResult CWindowsPlatform::Open(const std::string& path, OpenMode mode)
{
    const bool transfer = mode == OpenMode::Transfer;
    // Overlapped for the queries as well: a control code on a handle opened
    // without it is answered only when the driver completes it, and the
    // queries run on the user-interface thread (see Control).
    const HANDLE handle = calls->CreateFileA(path.c_str(), transfer ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, 0,
                                             nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    OpenResult result;
    if (handle == INVALID_HANDLE_VALUE) {
        result.systemError = ::GetLastError();
        // Access denied means another application holds the device only
        // while its interface is still listed: the I/O manager refuses opens
        // of a departed device's path the same way, and its removal is
        // announced after that.
        result.status = result.systemError == ERROR_ACCESS_DENIED && IsListed(path) ? OpenResult::Status::AccessDenied
                                                                                     : OpenResult::Status::Failed;
        return result;
    }
    result.status = OpenResult::Status::Opened;
    result.handle = static_cast<DeviceHandle>(reinterpret_cast<std::intptr_t>(handle));
    if (transfer) {
        std::lock_guard<std::mutex> guard(openLock);
        openTransferHandles[handle] = OpenTransferHandle{path, false};
    }
    return result;
}

// Closing a handle does not end its transfers: a driver may complete a read
// after the close, into an OVERLAPPED and a buffer that the slot's next open
// already uses again. The handle's transfers are cancelled, and the close
// waits (bounded) until the driver has completed each of them; their
// completions still reach the completion port.
PlatformStatus CWindowsPlatform::Close(DeviceHandle handle)
{
    const HANDLE file = ToHandle(handle);
    std::vector<OVERLAPPED*> pending;
    {
        std::lock_guard<std::mutex> guard(transferLock);
        for (const auto& state : transferStates) {
            OVERLAPPED& overlapped = state->overlapped.overlapped;
            if (state->handle == file && !HasOverlappedIoCompleted(&overlapped))
                pending.push_back(&overlapped);
        }
    }
    if (!pending.empty()) {
        calls->CancelIoEx(file, nullptr); // a failure leaves the wait below to its bound
        const DWORD start = ::GetTickCount();
        for (OVERLAPPED* overlapped : pending) {
            while (!HasOverlappedIoCompleted(overlapped) && ::GetTickCount() - start < kCloseWaitMs)
                ::Sleep(1);
        }
        LeaveOutstandingTransfers(file);
    }
    {
        std::lock_guard<std::mutex> guard(openLock);
        openTransferHandles.erase(file);
    }
    if (!calls->CloseHandle(file))
        return LastError();
    return PlatformStatus::Ok();
}

// A driver may still hold a cancelled transfer when Close stops waiting, and
// complete it later, with data. Such a transfer keeps its state (its
// OVERLAPPED and its read buffer) to itself: the record gets a new one for
// its next transfer, and the late completion, which no record owns, is
// dropped by the completion port.
void CWindowsPlatform::LeaveOutstandingTransfers(HANDLE file)
{
    std::lock_guard<std::mutex> guard(transferLock);
    const std::size_t count = transferStates.size();
    for (std::size_t i = 0; i < count; ++i) {
        TransferState& left = *transferStates[i];
        if (left.handle != file || HasOverlappedIoCompleted(&left.overlapped.overlapped))
            continue;
        TransferRecord* record = nullptr;
        {
            std::lock_guard<std::mutex> links(recordLinks);
            record = left.overlapped.record;
            left.overlapped.record = nullptr;
        }
        if (!record)
            continue;
        auto fresh = std::make_unique<TransferState>();
        std::memset(&fresh->overlapped.overlapped, 0, sizeof fresh->overlapped.overlapped);
        fresh->overlapped.record = record;
        record->backendData = fresh.get();
        transferStates.push_back(std::move(fresh));
    }
}

// --- the driver's control codes ------------------------------------------------------

PlatformStatus CWindowsPlatform::Control(DeviceHandle handle, DWORD code, const void* in, DWORD inSize, void* out,
                                         DWORD outSize, DWORD& returned)
{
    returned = 0;
    // Made on a thread's first call, and made again after a failure, so
    // that one failed creation does not fail every later call.
    if (!threadControlCall)
        threadControlCall = std::make_unique<ControlCall>();
    ControlCall& call = *threadControlCall;
    if (!call.event && !(call.event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr)))
        return LastError();
    if (call.output.size() < outSize)
        call.output.resize(outSize);

    // Handles are opened for overlapped I/O, and a control code on such a
    // handle needs an OVERLAPPED: a driver that pends the request
    // would otherwise write its result after the call has returned. The low
    // bit of the event keeps the completion off the completion port. The
    // output goes into the call's own buffer, which outlives a call that
    // gives up waiting.
    std::memset(&call.overlapped, 0, sizeof call.overlapped);
    call.overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(call.event) | 1);
    ::ResetEvent(call.event);
    const HANDLE file = ToHandle(handle);
    std::uint8_t* const output = outSize ? call.output.data() : nullptr;
    DWORD count = 0;
    if (!calls->DeviceIoControl(file, code, const_cast<void*>(in), inSize, output, outSize, &count,
                                &call.overlapped)) {
        if (::GetLastError() != ERROR_IO_PENDING)
            return LastError();
        // Control codes are answered on the user-interface and event-listener
        // threads: a driver that never completes one must not hang them. The
        // request is cancelled, as Close cancels transfers, and given the same
        // time to end.
        if (::WaitForSingleObject(call.event, kControlWaitMs) != WAIT_OBJECT_0) {
            calls->CancelIoEx(file, &call.overlapped);
            if (::WaitForSingleObject(call.event, kCloseWaitMs) != WAIT_OBJECT_0) {
                std::lock_guard<std::mutex> guard(abandonedLock);
                abandonedCalls.push_back(std::move(threadControlCall));
            }
            return PlatformStatus::Fail(ERROR_TIMEOUT);
        }
        if (!::GetOverlappedResult(file, &call.overlapped, &count, FALSE))
            return LastError();
    }
    returned = std::min(count, outSize);
    if (returned)
        std::memcpy(out, call.output.data(), returned);
    return PlatformStatus::Ok();
}

PlatformStatus CWindowsPlatform::GetDriverName(DeviceHandle handle, std::string& name)
{
    char buffer[kDriverNameMax];
    DWORD returned = 0;
    const PlatformStatus status = Control(handle, kIoctlDriverName, nullptr, 0, buffer, sizeof buffer, returned);
    if (status)
        name.assign(buffer, returned);
    return status;
}

PlatformStatus CWindowsPlatform::GetStringIndex(DeviceHandle handle, StringKind kind, std::uint8_t& index)
{
    const DWORD code = kIoctlStringIndex + 4 * static_cast<DWORD>(kind);
    std::uint8_t reply = 0;
    DWORD returned = 0;
    const PlatformStatus status = Control(handle, code, nullptr, 0, &reply, sizeof reply, returned);
    if (!status)
        return status;
    if (returned < sizeof reply)
        return PlatformStatus::Fail(ERROR_INVALID_DATA);
    index = reply;
    return status;
}

PlatformStatus CWindowsPlatform::GetInterfaceNumber(DeviceHandle handle, std::uint16_t& number)
{
    std::uint8_t reply[2] = {};
    DWORD returned = 0;
    const PlatformStatus status = Control(handle, kIoctlInterfaceNumber, nullptr, 0, reply, sizeof reply, returned);
    if (!status)
        return status;
    if (returned < sizeof reply)
        return PlatformStatus::Fail(ERROR_INVALID_DATA);
    number = static_cast<std::uint16_t>(reply[0] | (reply[1] << 8));
    return status;
}

PlatformStatus CWindowsPlatform::FetchEventPacket(DeviceHandle handle, std::uint8_t* packet, std::size_t& returned)
{
    DWORD count = 0;
    const PlatformStatus status =
        Control(handle, kIoctlEventPacket, nullptr, 0, packet, static_cast<DWORD>(kEventPacketSize), count);
    returned = status ? count : 0;
    return status;
}

PlatformStatus CWindowsPlatform::RegisterEventSignal(DeviceHandle handle, ISignal& signal)
{
    return SendEventHandle(handle, kIoctlRegisterEvent, signal);
}

PlatformStatus CWindowsPlatform::UnregisterEventSignal(DeviceHandle handle, ISignal& signal)
{
    return SendEventHandle(handle, kIoctlUnregisterEvent, signal);
}

PlatformStatus CWindowsPlatform::SendEventHandle(DeviceHandle handle, DWORD code, ISignal& signal)
{
    auto* event = dynamic_cast<CEventSignal*>(&signal);
    if (!event)
        return PlatformStatus::Fail(ERROR_INVALID_HANDLE);
    DWORD returned = 0;
    // The driver takes the handle at its own width: zero-extended to 8 bytes
    // for a 64-bit driver.
    const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(event->Event()));
    if (EventHandleIs64Bit())
        return Control(handle, code, &value, sizeof value, nullptr, 0, returned);
    const auto narrow = static_cast<std::uint32_t>(value);
    return Control(handle, code, &narrow, sizeof narrow, nullptr, 0, returned);
}

PlatformStatus CWindowsPlatform::ControlTransfer(DeviceHandle handle, const std::uint8_t* setup, std::uint8_t* data,
                                                 std::size_t& returned)
{
    const DWORD length = static_cast<DWORD>(setup[6] | (setup[7] << 8));
    DWORD count = 0;
    const PlatformStatus status =
        Control(handle, kIoctlControlTransfer, setup, static_cast<DWORD>(kSetupPacketSize), data, length, count);
    returned = status ? count : 0;
    return status;
}

// --- bulk transfers --------------------------------------------------------------------

PlatformStatus CWindowsPlatform::StartRead(DeviceHandle handle, std::uint8_t* buffer, std::size_t size,
                                           TransferRecord& record)
{
    TransferState& state = StateOf(record);
    if (state.readCopy.size() < size)
        state.readCopy.resize(size); // once: every read of a slot has the same size
    OVERLAPPED& overlapped = PrepareTransfer(state, handle);
    state.readTarget = buffer;
    const BOOL started =
        calls->ReadFile(ToHandle(handle), state.readCopy.data(), static_cast<DWORD>(size), nullptr, &overlapped);
    return TransferStarted(handle, state, started);
}

PlatformStatus CWindowsPlatform::StartWrite(DeviceHandle handle, const std::uint8_t* data, std::size_t length,
                                            TransferRecord& record)
{
    TransferState& state = StateOf(record);
    state.writeCopy.assign(data, data + length); // keeps its capacity: no allocation after the largest frame
    OVERLAPPED& overlapped = PrepareTransfer(state, handle);
    const BOOL started = calls->WriteFile(ToHandle(handle), state.writeCopy.data(), static_cast<DWORD>(length),
                                          nullptr, &overlapped);
    return TransferStarted(handle, state, started);
}

OVERLAPPED& CWindowsPlatform::PrepareTransfer(TransferState& state, DeviceHandle handle)
{
    OVERLAPPED& overlapped = state.overlapped.overlapped;
    std::memset(&overlapped, 0, sizeof overlapped);
    overlapped.Internal = kStatusPending; // as the system's calls do, whatever stands behind them
    state.handle = ToHandle(handle);
    state.readTarget = nullptr;
    return overlapped;
}

// Whether a transfer is under way, so that its completion will reach the
// completion port. A driver may complete the request in its dispatch routine:
// with success the call returns TRUE; with a warning (STATUS_BUFFER_OVERFLOW:
// ERROR_MORE_DATA, the bytes that fit) it returns FALSE, yet the transfer has
// finished and its completion is queued like any other. Only a request
// failed at once has no completion: its record is marked finished here, so
// that Close does not wait for it.
PlatformStatus CWindowsPlatform::TransferStarted(DeviceHandle handle, TransferState& state, BOOL started)
{
    if (started)
        return PlatformStatus::Ok();
    const DWORD error = ::GetLastError();
    OVERLAPPED& overlapped = state.overlapped.overlapped;
    if (error == ERROR_IO_PENDING || (overlapped.Internal != kStatusPending && !IsErrorStatus(overlapped.Internal)))
        return PlatformStatus::Ok();
    overlapped.Internal = StatusOfError(error);
    overlapped.InternalHigh = 0;
    state.handle = nullptr;
    return PlatformStatus::Fail(DepartedAs(handle, error));
}

// A transfer that fails at once with an error that may mean the device has
// left: when the handle no longer reaches a device, the error is the device's
// leaving (ERROR_DEVICE_NOT_CONNECTED), which the device's removal will tell
// of; a device that still answers keeps the error it gave.
DWORD CWindowsPlatform::DepartedAs(DeviceHandle handle, DWORD error)
{
    if (!MayMeanDeparted(error) || IsDeviceGoneError(error))
        return error;
    std::string path;
    {
        std::lock_guard<std::mutex> guard(openLock);
        const auto it = openTransferHandles.find(ToHandle(handle));
        if (it == openTransferHandles.end())
            return error;
        path = it->second.path;
    }
    char name[kDriverNameMax];
    DWORD returned = 0;
    const PlatformStatus probe = Control(handle, kIoctlDriverName, nullptr, 0, name, sizeof name, returned);
    if (probe)
        return error; // the device is there: the failure is its own
    if (MayMeanDeparted(probe.systemError) || !IsListed(path))
        return kSystemErrorDeviceGone;
    return error;
}

TransferResult CWindowsPlatform::GetTransferResult(DeviceHandle handle, TransferRecord& record, bool wait)
{
    DWORD bytes = 0;
    TransferResult result;
    TransferState& state = StateOf(record);
    const BOOL done = ::GetOverlappedResult(ToHandle(handle), &state.overlapped.overlapped, &bytes, wait);
    const DWORD error = done ? 0 : ::GetLastError();
    // The bytes of a read, finished or failed, go to the caller's buffer.
    if (state.readTarget && bytes > 0 && error != ERROR_IO_INCOMPLETE)
        std::memcpy(state.readTarget, state.readCopy.data(), std::min<std::size_t>(bytes, state.readCopy.size()));
    if (done) {
        result.status = TransferResult::Status::Done;
        result.bytes = bytes;
        return result;
    }
    if (error == ERROR_MORE_DATA) {
        // The driver had more than the buffer holds (STATUS_BUFFER_OVERFLOW):
        // a warning, not a failure. The read completed once, with the bytes
        // that fit.
        result.status = TransferResult::Status::Done;
        result.bytes = bytes;
        return result;
    }
    result.status = error == ERROR_IO_INCOMPLETE ? TransferResult::Status::Incomplete : TransferResult::Status::Failed;
    result.bytes = bytes;
    result.systemError = error;
    return result;
}

// CancelIo ends the transfers that the calling thread started; the manager
// starts and cancels every transfer on the user-interface thread.
PlatformStatus CWindowsPlatform::CancelTransfers(DeviceHandle handle)
{
    if (!calls->CancelIo(ToHandle(handle)))
        return LastError();
    return PlatformStatus::Ok();
}

// --- completion port and signals ---------------------------------------------------

std::unique_ptr<ICompletionQueue> CWindowsPlatform::CreateCompletionQueue(PlatformStatus& status)
{
    const HANDLE port = calls->CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (!port) {
        status = LastError();
        return nullptr;
    }
    status = PlatformStatus::Ok();
    return std::make_unique<CCompletionPort>(calls, port);
}

std::unique_ptr<ISignal> CWindowsPlatform::CreateSignal(bool manualReset)
{
    return std::make_unique<CEventSignal>(manualReset);
}

SignalWait CWindowsPlatform::WaitForSignals(ISignal* const* signals, std::size_t count)
{
    SignalWait result;
    HANDLE events[MAXIMUM_WAIT_OBJECTS];
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
        result.systemError = ERROR_INVALID_PARAMETER;
        return result;
    }
    for (std::size_t i = 0; i < count; ++i) {
        auto* event = dynamic_cast<CEventSignal*>(signals[i]);
        if (!event) {
            result.systemError = ERROR_INVALID_HANDLE;
            return result;
        }
        events[i] = event->Event();
    }
    const DWORD waited = ::WaitForMultipleObjects(static_cast<DWORD>(count), events, FALSE, INFINITE);
    if (waited < WAIT_OBJECT_0 + count) {
        result.status = SignalWait::Status::Signalled;
        result.index = waited - WAIT_OBJECT_0;
        return result;
    }
    result.systemError = waited == WAIT_FAILED ? ::GetLastError() : ERROR_INVALID_HANDLE;
    return result;
}

std::string CWindowsPlatform::GetErrorText(std::uint32_t systemError)
{
    return GetSystemErrorText(systemError);
}

} // namespace USB
} // namespace Olun
