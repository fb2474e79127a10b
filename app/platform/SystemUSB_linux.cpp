// On Linux the tool reaches instruments through libusb.

#include "app/platform/SystemUSB.h"
#include "usb/platform/libusb/LibusbPlatform.h"

namespace AppPlatform {

std::shared_ptr<Olun::USB::IPlatform> CreateSystemUSBPlatform()
{
    return std::make_shared<Olun::USB::CLibusbPlatform>();
}

} // namespace AppPlatform
