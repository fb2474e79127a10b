// On Windows the tool reaches instruments through the maker's kernel driver.

#include "app/platform/SystemUSB.h"
#include "usb/platform/windows/WindowsPlatform.h"

namespace AppPlatform {

std::shared_ptr<Olun::USB::IPlatform> CreateSystemUSBPlatform()
{
    return std::make_shared<Olun::USB::CWindowsPlatform>();
}

} // namespace AppPlatform
