/*
 * Decides whether a device suits a selector: its product type and its interface kind must both be
 * accepted.
 */
#include "port/PortInterface.h"

#include <algorithm>

namespace Olun {
namespace Port {

bool Matches(const DeviceSelector& selector, const USBDeviceInfo& info)
{
    const auto& types = selector.productTypes;
    // An empty list accepts no device; kAny anywhere in it accepts every type.
    const bool typeOk = std::find(types.begin(), types.end(), DeviceSelector::kAny) != types.end() ||
                        std::find(types.begin(), types.end(), info.productType) != types.end();
    const bool kindOk = selector.interfaceKind == DeviceSelector::kAny || selector.interfaceKind == info.interfaceKind;
    return typeOk && kindOk;
}

} // namespace Port
} // namespace Olun
