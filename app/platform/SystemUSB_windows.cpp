// On Windows the tool reaches instruments through the maker's kernel driver.
// This build does not speak to that driver yet: its platform finds no driver
// interface and says so once, through the manager's device-list error (with
// the system's own text for ERROR_NOT_SUPPORTED), instead of waiting for an
// instrument that it could never see.

#include "app/platform/SystemUSB.h"
#include "usb/USBResult.h"

#include <windows.h>

namespace AppPlatform {

namespace {

using namespace Olun::USB;

class CNoDriverPlatform : public IPlatform {
public:
    PlatformStatus ListDevices(InterfaceClass cls, std::vector<std::string>&) override
    {
        // One report for the whole list, not one per interface class.
        if (cls != InterfaceClass{})
            return PlatformStatus::Ok();
        return PlatformStatus::Fail(ERROR_NOT_SUPPORTED);
    }
    void SetNotificationSink(INotificationSink*) override {}
    // Nothing will ever arrive: no rescans.
    PlatformStatus WatchesDevices() override { return PlatformStatus::Ok(); }
    OpenResult Open(const std::string&, OpenMode) override
    {
        OpenResult result;
        result.systemError = ERROR_NOT_SUPPORTED;
        return result;
    }
    PlatformStatus Close(DeviceHandle) override { return Unsupported(); }
    PlatformStatus GetDriverName(DeviceHandle, std::string&) override { return Unsupported(); }
    PlatformStatus GetStringIndex(DeviceHandle, StringKind, std::uint8_t&) override { return Unsupported(); }
    PlatformStatus GetInterfaceNumber(DeviceHandle, std::uint16_t&) override { return Unsupported(); }
    PlatformStatus FetchEventPacket(DeviceHandle, std::uint8_t*, std::size_t&) override { return Unsupported(); }
    PlatformStatus RegisterEventSignal(DeviceHandle, ISignal&) override { return Unsupported(); }
    PlatformStatus UnregisterEventSignal(DeviceHandle, ISignal&) override { return Unsupported(); }
    PlatformStatus ControlTransfer(DeviceHandle, const std::uint8_t*, std::uint8_t*, std::size_t&) override
    {
        return Unsupported();
    }
    PlatformStatus StartRead(DeviceHandle, std::uint8_t*, std::size_t, TransferRecord&) override
    {
        return Unsupported();
    }
    PlatformStatus StartWrite(DeviceHandle, const std::uint8_t*, std::size_t, TransferRecord&) override
    {
        return Unsupported();
    }
    TransferResult GetTransferResult(DeviceHandle, TransferRecord&, bool) override
    {
        TransferResult result;
        result.systemError = ERROR_NOT_SUPPORTED;
        return result;
    }
    PlatformStatus CancelTransfers(DeviceHandle) override { return Unsupported(); }
    std::unique_ptr<ICompletionQueue> CreateCompletionQueue(PlatformStatus& status) override
    {
        status = PlatformStatus::Ok();
        return std::make_unique<CPortableCompletionQueue>();
    }
    std::unique_ptr<ISignal> CreateSignal(bool manualReset) override { return CreatePortableSignal(manualReset); }
    SignalWait WaitForSignals(ISignal* const* signals, std::size_t count) override
    {
        return WaitForPortableSignals(signals, count);
    }
    std::string GetErrorText(std::uint32_t systemError) override { return GetSystemErrorText(systemError); }

private:
    static PlatformStatus Unsupported() { return PlatformStatus::Fail(ERROR_NOT_SUPPORTED); }
};

} // namespace

std::shared_ptr<Olun::USB::IPlatform> CreateSystemUSBPlatform()
{
    return std::make_shared<CNoDriverPlatform>();
}

} // namespace AppPlatform
