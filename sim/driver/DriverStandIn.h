#pragma once
// A stand-in for the maker's USB kernel driver, for testing the Windows
// backend under Wine. It serves the instruments of an emulated bus
// (CEmulatorPlatform) through the Win32 calls that reach the driver:
//
// - SetupAPI lists the present interfaces of each of the driver's four
//   classes, with SetupAPI's own rules for the detail buffer (its size field,
//   ERROR_INSUFFICIENT_BUFFER with the size needed, ERROR_NO_MORE_ITEMS);
// - CreateFileA opens an interface path exclusively (ERROR_ACCESS_DENIED
//   while it is open or another application holds it) and hands out a real
//   event handle as the device handle;
// - DeviceIoControl answers the driver's control codes with a buffered
//   driver's checks of the buffer sizes;
// - ReadFile and WriteFile on a handle opened for overlapped I/O are always
//   pending at first; each completes into its OVERLAPPED (status and byte
//   count, as the I/O manager writes them), sets its event, and queues a
//   packet with its status on the completion port the handle is bound to, so
//   GetOverlappedResult, GetQueuedCompletionStatus and the port stay the
//   system's own;
// - CancelIo and CloseHandle end the pending transfers with
//   ERROR_OPERATION_ABORTED, and a device leaving the bus ends them with
//   ERROR_DEVICE_NOT_CONNECTED;
// - arrivals and removals are posted to the process's top-level windows as
//   WM_DEVICECHANGE (DBT_DEVNODES_CHANGED), and the bus's power events sent as
//   WM_POWERBROADCAST before the bus goes on (the bus is the process's own, so
//   other processes' windows hear nothing of it).
//
// Interface paths are the bus's own device paths. Any thread may call.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "usb/platform/emulator/EmulatorPlatform.h"
#include "usb/platform/windows/DriverCalls.h"

namespace Olun {
namespace USB {

class CDriverStandIn : public IDriverCalls, private INotificationSink {
public:
    explicit CDriverStandIn(std::shared_ptr<CEmulatorPlatform> bus);
    ~CDriverStandIn() override;

    CDriverStandIn(const CDriverStandIn&) = delete;
    CDriverStandIn& operator=(const CDriverStandIn&) = delete;

    // The Windows error number the driver reports for one of the bus's error
    // numbers (POSIX ones become their Windows counterparts; others, such as
    // the Windows numbers tests inject, stay as they are).
    static DWORD ToSystemError(std::uint32_t busError);

    // Input sizes of the event registrations so far, in order.
    std::vector<DWORD> EventRegistrationSizes() const;

    HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent, DWORD flags) override;
    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, const GUID* classGuid,
                                     DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData) override;
    BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                          PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfo) override;
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override;
    HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                       DWORD flags, HANDLE templateFile) override;
    BOOL CloseHandle(HANDLE handle) override;
    BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                         LPDWORD returned, LPOVERLAPPED overlapped) override;
    BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) override;
    BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) override;
    BOOL CancelIo(HANDLE file) override;
    HANDLE CreateIoCompletionPort(HANDLE file, HANDLE port, ULONG_PTR key, DWORD concurrentThreads) override;

private:
    class CEventSignal;
    struct DeviceSet {
        GUID classGuid;
        std::vector<std::string> paths;
    };
    struct File {
        std::uintptr_t id = 0;
        DeviceHandle device = kInvalidHandle;
        bool overlapped = false;
        bool bound = false; // to the stand-in's completion queue
        HANDLE port = nullptr;
        ULONG_PTR key = 0;
        std::vector<std::unique_ptr<CEventSignal>> events;
    };
    // A transfer between its start and its completion.
    struct Transfer {
        OVERLAPPED* overlapped = nullptr;
        HANDLE port = nullptr;
        ULONG_PTR key = 0;
        DeviceHandle device = kInvalidHandle;
        TransferRecord record;
    };

    // INotificationSink: the bus's broadcasts, passed on as the system's.
    void OnDeviceChange() override;
    void OnPowerEvent(std::uint32_t kind) override;

    static void Broadcast(UINT message, WPARAM wParam, bool send);
    File* FileOf(HANDLE handle);
    DWORD BindToQueue(File& file);
    BOOL StartTransfer(HANDLE file, void* buffer, const void* data, DWORD size, LPOVERLAPPED overlapped);
    BOOL Control(File& file, DWORD code, const std::uint8_t* in, DWORD inSize, std::uint8_t* out, DWORD outSize,
                 DWORD& returned);
    void CompletionThread();

    std::shared_ptr<CEmulatorPlatform> bus;
    std::unique_ptr<ICompletionQueue> queue;

    mutable std::mutex lock;
    std::map<HDEVINFO, std::unique_ptr<DeviceSet>> sets;
    std::map<HANDLE, File> files;
    std::map<TransferRecord*, std::unique_ptr<Transfer>> transfers;
    std::uintptr_t nextFileId = 1;
    std::vector<DWORD> eventRegistrationSizes;

    std::thread completions;
};

} // namespace USB
} // namespace Olun
