#pragma once
// The libusb-1.0 backend of the USB platform seam: what users run on Linux and
// macOS.
//
// - Interface classes are a table of USB identities (UsbIdentities.h); a path
//   names one device on the bus and the interface that carries its pipes.
// - Opening claims that interface, for queries as well as for transfers, so
//   that an instrument that another program holds is found as early as the
//   identity query. A busy claim and a refused open (permissions) both answer
//   AccessDenied, with the system's error number (EBUSY, EACCES).
// - The driver's control codes are served from the cached descriptors (string
//   indices, interface number) and by control transfers on the default pipe.
// - Bulk reads and writes are asynchronous libusb transfers on the interface's
//   bulk endpoints; one event thread of this backend handles libusb's events
//   (completions, hotplug) and blocks in the system while nothing happens.
// - Event packets come from the interface's interrupt IN endpoint, which is
//   read continuously while the device is open for transfers.
// - Device arrival and removal are libusb hotplug events for known devices;
//   without hotplug, WatchesDevices says why.
//   libusb has no power broadcasts: the system's sleep and wake-up (logind on
//   Linux, CSleepWatch) are sent as suspend and resume.
//
// System error numbers are errno values.

#include "usb/platform/Platform.h"

#include <memory>

namespace Olun {
namespace USB {

class CLibusbPlatform : public IPlatform {
public:
    // `useHotplug` false leaves device changes unannounced, as on a system
    // without libusb hotplug: the device manager then rescans on its own.
    explicit CLibusbPlatform(bool useHotplug = true);
    ~CLibusbPlatform() override;
    CLibusbPlatform(const CLibusbPlatform&) = delete;
    CLibusbPlatform& operator=(const CLibusbPlatform&) = delete;

    // The driver name this backend reports: not the maker's plain driver, so
    // the identity queries run.
    static constexpr const char* kDriverName = "libusb-1.0";

    // Whether libusb started; when it did not, every call fails with this
    // error number.
    bool IsReady() const;
    std::uint32_t GetInitError() const;

    PlatformStatus ListDevices(InterfaceClass cls, std::vector<std::string>& paths) override;
    void SetNotificationSink(INotificationSink* sink) override;
    PlatformStatus WatchesDevices() override;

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
    // The port path from the root hub ("1-4.2") and the speed libusb reports.
    DeviceLocation LocateDevice(const std::string& path) override;

    // Transfers of closed handles that libusb has not given back yet (a close
    // gave up waiting for them).
    std::size_t AbandonedTransferCount() const;

    // A libusb error code (LIBUSB_ERROR_*) as an errno value.
    static std::uint32_t ToSystemError(int libusbError);

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace USB
} // namespace Olun
