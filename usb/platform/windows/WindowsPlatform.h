#pragma once
// The Windows backend of the USB platform seam: the maker's kernel driver,
// reached through SetupAPI enumeration of its four device interface classes,
// CreateFileA on an interface path, the driver's control codes, and
// overlapped ReadFile/WriteFile whose completions arrive on an I/O completion
// port. Signals are Windows events, and device arrivals, removals, suspend and
// resume arrive as WM_DEVICECHANGE and WM_POWERBROADCAST at a hidden top-level
// window, "USBEventWindow".
//
// The hidden window is made when the first notification sink is installed,
// and belongs to that thread: its message loop delivers the broadcasts. The
// device manager installs its sink on the user-interface thread, and the
// platform is destroyed there.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "usb/platform/Platform.h"
#include "usb/platform/windows/DriverCalls.h"

namespace Olun {
namespace USB {

class CWindowsPlatform : public IPlatform {
public:
    explicit CWindowsPlatform(std::shared_ptr<IDriverCalls> calls = SystemDriverCalls());
    ~CWindowsPlatform() override;

    CWindowsPlatform(const CWindowsPlatform&) = delete;
    CWindowsPlatform& operator=(const CWindowsPlatform&) = delete;

    // Whether the driver takes the event handle of kIoctlRegisterEvent as 8
    // bytes (a 64-bit process, or a 32-bit one under WOW64) rather than 4.
    static bool EventHandleIs64Bit();

    PlatformStatus ListDevices(InterfaceClass cls, std::vector<std::string>& paths) override;
    void SetNotificationSink(INotificationSink* sink) override;
    PlatformStatus WatchesDevices() override;
    // A USB device with the instrument's vendor and product ids
    // (UsbInstrumentPresent) while no interface of its classes is present.
    bool InstrumentWithoutDriver() override { return UsbInstrumentPresent(); }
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

    // Whether a USB device with the instrument's vendor and product ids is
    // present, whatever driver it has: SetupAPI's USB device interface class
    // and the devices' hardware ids. With no interface of the driver's four
    // classes present, such a device is an instrument whose driver is not
    // installed. `hardwareId` (when given) receives the id that matched.
    static bool UsbInstrumentPresent(std::string* hardwareId = nullptr);

    // A transfer's OVERLAPPED, which leads back to its transfer record.
    struct Overlapped;
    // The record of a control call.
    struct ControlCall;
    static TransferRecord* RecordOf(OVERLAPPED* overlapped);

private:
    void CreateEventWindow();
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    struct TransferState;
    TransferState& StateOf(TransferRecord& record);
    OVERLAPPED& PrepareTransfer(TransferState& state, DeviceHandle handle);
    PlatformStatus TransferStarted(DeviceHandle handle, TransferState& state, BOOL started);
    DWORD DepartedAs(DeviceHandle handle, DWORD error);
    void LeaveOutstandingTransfers(HANDLE file);
    PlatformStatus SendEventHandle(DeviceHandle handle, DWORD code, ISignal& signal);
    PlatformStatus Control(DeviceHandle handle, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                           DWORD& returned);

    std::shared_ptr<IDriverCalls> calls;
    HWND window = nullptr;
    DWORD windowError = 0; // why the window could not be made

    std::mutex sinkLock;
    INotificationSink* sink = nullptr;

    // Control calls that the driver had not completed when they gave up.
    std::mutex abandonedLock;
    std::vector<std::unique_ptr<ControlCall>> abandonedCalls;

    std::mutex transferLock;
    std::vector<std::unique_ptr<TransferState>> transferStates;

    // Handles open for transfers, with their paths, for telling a device
    // that came back under the same path from the one the handle reaches.
    struct OpenTransferHandle {
        std::string path;
        bool departed = false; // its device was found gone while its path was listed
    };
    std::mutex openLock;
    std::map<HANDLE, OpenTransferHandle> openTransferHandles;
    bool PathHeldByDepartedHandle(const std::string& path);
    // Whether a transfer started on the handle has not completed yet.
    bool HasTransferOutstanding(HANDLE file);
    // Whether an interface of the driver's classes has this path now.
    bool IsListed(const std::string& path);
};

} // namespace USB
} // namespace Olun
