#pragma once
// The Win32 calls through which the Windows backend reaches the maker's USB
// driver: SetupAPI enumeration of its device interfaces, opening a device,
// its control codes, bulk transfers on the device handle, cancelling them and
// binding the handle to a completion port. SystemDriverCalls passes them to
// Windows; the tests put a stand-in for the driver behind the same table.
// Everything else the backend uses (the completion port's queue,
// GetOverlappedResult, events and waits, the hidden window) is always the
// system's own.

#include <memory>

#include <windows.h>
#include <setupapi.h>

#include "usb/platform/Platform.h"

namespace Olun {
namespace USB {

class IDriverCalls {
public:
    virtual ~IDriverCalls() = default;

    virtual HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent, DWORD flags) = 0;
    virtual BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, const GUID* classGuid,
                                             DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData) = 0;
    virtual BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                                  PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                                  PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfo) = 0;
    virtual BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) = 0;

    virtual HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE templateFile) = 0;
    virtual BOOL CloseHandle(HANDLE handle) = 0;
    virtual BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                 LPDWORD returned, LPOVERLAPPED overlapped) = 0;
    virtual BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) = 0;
    virtual BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) = 0;
    virtual BOOL CancelIo(HANDLE file) = 0;
    // Cancels the file's transfers whichever thread started them (all of them
    // without an OVERLAPPED). A table without a thread-bound CancelIo of its
    // own cancels as CancelIo does.
    virtual BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped)
    {
        (void)overlapped;
        return CancelIo(file);
    }
    // Creates a port (file INVALID_HANDLE_VALUE) or binds a file to one.
    virtual HANDLE CreateIoCompletionPort(HANDLE file, HANDLE port, ULONG_PTR key, DWORD concurrentThreads) = 0;
};

// The GUIDs of the driver's device interface classes, in the order of
// kInterfaceClasses.
extern const GUID kDriverInterfaceClasses[kInterfaceClassCount];

// The calls as Windows makes them.
std::shared_ptr<IDriverCalls> SystemDriverCalls();

// The driver's control codes (buffered, answered synchronously).
enum DriverControlCode : DWORD {
    kIoctlRegisterEvent = 0x222000,   // in: the event handle; the driver sets it while event packets wait
    kIoctlUnregisterEvent = 0x222004, // in: the same handle
    kIoctlEventPacket = 0x22200C,     // out: 16 bytes, one event packet (0 bytes: none waiting)
    kIoctlDriverName = 0x222080,      // out: up to 255 bytes, not terminated
    kIoctlStringIndex = 0x2220C0,     // + 4 * StringKind; out: 1 byte
    kIoctlInterfaceNumber = 0x2220D0, // out: 2 bytes
    kIoctlControlTransfer = 0x222100, // in: 8-byte setup packet; out: the data stage
};

} // namespace USB
} // namespace Olun
