#pragma once
// Results of the USB layer: codes, texts, the exception that carries them out
// of the device manager, and the mapping into the port's error code space.

#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>

namespace Olun {
namespace USB {

enum USBCode : std::int32_t {
    kUSBSuccess = 0,
    kUSBOpenFailed = 1,
    kUSBInUse = 2,
    kUSBReadCancelled = 3,
    kUSBWriteCancelled = 4,
    kUSBReadAlreadyPending = 5,
    kUSBEventReadCancelled = 6,
    kUSBReadFailed = 7,
    kUSBWriteFailed = 8,
    kUSBEventReadFailed = 9,
    kUSBInternalError = 10,
    kUSBNoMatchingTransfer = 11,
    kUSBUndefinedProductType = 12,
    kUSBNotSupported = 13,
    kUSBPostFailed = 14,
    kUSBWaitFailed = 15,
    kUSBDeviceListFailed = 16,
    kUSBRegisterEventFailed = 17,
    kUSBUnregisterEventFailed = 18,
    kUSBCompletionPortFailed = 19,
    kUSBUnknownError = 33,
    kUSBUnset = 34,
};

struct USBResult {
    std::int32_t code = kUSBUnset;
    std::uint32_t systemError = 0;
};

// The operating system's text for an error number (an errno value on POSIX
// platforms); empty for 0. Built anew on every call, safe on any thread.
std::string GetSystemErrorText(std::uint32_t systemError);

// The system error number that says a device has left the bus (ENODEV on
// POSIX, ERROR_DEVICE_NOT_CONNECTED on Windows), and whether an error number
// says so (on Windows drivers use a few words for it).
#ifdef _WIN32
constexpr std::uint32_t kSystemErrorDeviceGone = 1167; // ERROR_DEVICE_NOT_CONNECTED
inline bool IsDeviceGoneError(std::uint32_t systemError)
{
    return systemError == kSystemErrorDeviceGone || systemError == 433 /* ERROR_NO_SUCH_DEVICE */ ||
           systemError == 1617 /* ERROR_DEVICE_REMOVED */;
}
#else
constexpr std::uint32_t kSystemErrorDeviceGone = ENODEV;
inline bool IsDeviceGoneError(std::uint32_t systemError) { return systemError == kSystemErrorDeviceGone; }
#endif

// The layer's text for a result, with the system's text in place of "%s".
std::string GetUSBErrorText(const USBResult& result);

class XUSBException : public std::exception {
public:
    explicit XUSBException(const USBResult& result) : result(result) {}
    XUSBException(std::int32_t code, std::uint32_t systemError) : result{code, systemError} {}
    const USBResult& GetResult() const { return result; }
    std::int32_t GetCode() const { return result.code; }
    std::uint32_t GetSystemError() const { return result.systemError; }
    const char* what() const noexcept override { return "USB layer failure"; }

private:
    USBResult result;
};

// USB result codes into the port's error code space and back (port codes 1 to
// 7 stay the frame codec's own).
std::int32_t MapToPortCode(std::int32_t usbCode);
std::int32_t MapToUSBCode(std::int32_t portCode);

// Port codes of the two read failures that the update engine ignores while it
// waits for the instrument to go away.
constexpr std::int32_t kPortBulkReadFailed = kUSBReadFailed + 12;       // 19
constexpr std::int32_t kPortBulkWriteFailed = kUSBWriteFailed + 12;     // 20
constexpr std::int32_t kPortEventReadFailed = kUSBEventReadFailed + 12; // 21

} // namespace USB
} // namespace Olun
