/*
 * Turns the USB layer's numeric results into readable text and translates its codes to and from
 * the port's numbering. A result's text starts as a fixed template chosen by code, and the
 * system's wording for the error number is then spliced in where the template has a placeholder.
 * The two mappings are plain range arithmetic and do not fully invert each other. Nothing here
 * keeps state between calls.
 */
#include "usb/USBResult.h"

#include <cstring>

#include "i18n/Mark.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace Olun {
namespace USB {
namespace {

// strerror_r comes in two flavours; both are handled without a buffer shared
// between threads.
[[maybe_unused]] const char* PickText(int result, const char* buffer) { return result == 0 ? buffer : ""; }
// Overload resolution on strerror_r's return type picks the variant. This one must use the
// returned pointer, because that flavour may return a fixed string and leave the buffer untouched.
[[maybe_unused]] const char* PickText(const char* result, const char*) { return result; }

// Codes 20 to 32 have no text of their own and, like kUSBUnset (34), get the default.
const char* TemplateOf(std::int32_t code)
{
    switch (code) {
    case 0: return N_("Success");
    case 1: return N_("Unable to open device: %s");
    case 2: return N_("Device already opened by another application");
    case 3: return N_("Bulk pipe read cancelled");
    case 4: return N_("Bulk pipe write cancelled");
    case 5: return N_("Unable to start an async bulk read: A read already sent out");
    case 6: return N_("Interrupt pipe read cancelled");
    case 7: return N_("Bulk pipe read failed: %s");
    case 8: return N_("Bulk pipe write failed: %s");
    case 9: return N_("Interrupt pipe read failed: %s");
    case 10: return N_("Unknown internal error");
    case 11: return N_("No matching overlapped structure");
    case 12: return N_("Undefined product type");
    case 13: return N_("Device not supported");
    case 14: return N_("PostMessage failed: %s");
    case 15: return N_("WaitForMultiple failed: %s");
    case 16: return N_("BuildDeviceList failed: %s");
    case 17: return N_("RegisterEvent failed: %s");
    case 18: return N_("UnregisterEvent failed: %s");
    case 19: return N_("Unable to create IOCompletionPort: %s");
    case 33: return N_("Unknown error");
    default: return N_("Unknown result");
    }
}

} // namespace

#ifdef _WIN32
static_assert(kSystemErrorDeviceGone == ERROR_DEVICE_NOT_CONNECTED, "the header spells the number out");

// The system's message table in the user's default language, no inserts; the
// line break that ends every such message is dropped, as the text goes into
// one line.
std::string GetSystemErrorText(std::uint32_t systemError)
{
    if (systemError == 0)
        return {};
    char buffer[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, systemError,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, sizeof buffer, nullptr);
    // A failed lookup returns 0 characters, so the loop is skipped and the result is empty.
    while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r'))
        --n;
    return std::string(buffer, n);
}
#else
std::string GetSystemErrorText(std::uint32_t systemError)
{
    if (systemError == 0)
        return {};
    char buffer[256] = {};
    return PickText(strerror_r(static_cast<int>(systemError), buffer, sizeof buffer), buffer);
}
#endif

std::string GetUSBErrorText(const USBResult& result)
{
    std::string text = TemplateOf(result.code);
    const auto at = text.find("%s");
    // Templates without a placeholder, such as code 2, drop the system error. With system error 0
    // the placeholder is replaced by nothing, leaving "Bulk pipe read failed: " for code 7.
    if (at != std::string::npos)
        text.replace(at, 2, GetSystemErrorText(result.systemError));
    return text;
}

std::int32_t MapToPortCode(std::int32_t usbCode)
{
    if (usbCode == 0)
        return 0;
    // Shifts past port codes 1 to 12, so 7 becomes 19.
    if (usbCode >= 1 && usbCode <= 23)
        return usbCode + 12;
    // Both share port code 36, so 25 comes back from MapToUSBCode as 24.
    if (usbCode == 24 || usbCode == 25)
        return 36;
    if (usbCode >= 26 && usbCode <= 32)
        return usbCode + 12;
    // Takes in 33, 34, negatives and anything larger.
    return 45;
}

std::int32_t MapToUSBCode(std::int32_t portCode)
{
    if (portCode == 0)
        return 0;
    // These have no USB counterpart; returning kUSBUnset keeps them distinct from success.
    if (portCode >= 1 && portCode <= 12)
        return kUSBUnset;
    if (portCode >= 13 && portCode <= 35)
        return portCode - 12;
    // MapToPortCode never yields 37, yet it is accepted here as 24.
    if (portCode == 36 || portCode == 37)
        return 24;
    if (portCode >= 38 && portCode <= 44)
        return portCode - 12;
    // Port code 45 lands here, so 33 goes out as 45 and returns as 34.
    return kUSBUnset;
}

} // namespace USB
} // namespace Olun
