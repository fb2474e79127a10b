#pragma once
// Which USB devices belong to which of the driver's interface classes, for
// backends that find devices by their USB identity rather than through the
// driver's registered classes.

#include "usb/platform/Platform.h"

#include <cstddef>
#include <cstdint>

namespace Olun {
namespace USB {

// The maker's USB vendor id is not known; this placeholder stands for it. The
// udev rule shipped beside this file (70-velmo.rules) and the emulated USB bus
// (velmo-usb-bus) use the same value; change all three together.
constexpr std::uint16_t kVendorId = 0xF055;

// The instrument's product id: its product type as the tool selects it.
constexpr std::uint16_t kVelmoProductId = 35;

struct UsbIdentity {
    InterfaceClass interfaceClass;
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::uint8_t interfaceNumber; // the interface that carries the driver's pipes
};

// Devices of the other classes have no known identities yet; they are never
// listed.
constexpr UsbIdentity kUsbIdentities[] = {
    {InterfaceClass::Velmo, kVendorId, kVelmoProductId, 0},
};
constexpr std::size_t kUsbIdentityCount = sizeof(kUsbIdentities) / sizeof(kUsbIdentities[0]);

// The identity that a device of this vendor and product has in `cls`, or none.
inline const UsbIdentity* FindUsbIdentity(InterfaceClass cls, std::uint16_t vendorId, std::uint16_t productId) {
    for (const auto& identity : kUsbIdentities) {
        if (identity.interfaceClass == cls && identity.vendorId == vendorId && identity.productId == productId)
            return &identity;
    }
    return nullptr;
}

// Whether a device of this vendor and product belongs to any class.
inline bool IsKnownUsbDevice(std::uint16_t vendorId, std::uint16_t productId) {
    for (const auto& identity : kUsbIdentities) {
        if (identity.vendorId == vendorId && identity.productId == productId)
            return true;
    }
    return false;
}

} // namespace USB
} // namespace Olun
