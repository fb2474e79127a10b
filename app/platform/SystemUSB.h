#pragma once
// The USB platform through which the shipped tool reaches instruments on this
// operating system.

#include <memory>

#include "usb/platform/Platform.h"

namespace AppPlatform {

std::shared_ptr<Olun::USB::IPlatform> CreateSystemUSBPlatform();

} // namespace AppPlatform
