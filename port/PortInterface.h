#pragma once
// What the protocol clients and the main window rely on in a USB port: the
// device selector, the device-information record, and the client operations.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <wx/string.h>

#include "port/PortUSBBase.h"

namespace Olun {
namespace Port {

// Which devices a port accepts; -2 accepts any value.
struct DeviceSelector {
    static constexpr std::int32_t kAny = -2;

    std::vector<std::int32_t> productTypes;
    std::int32_t interfaceKind = kAny;
};

// One instrument on the USB bus, as the device manager describes it.
struct USBDeviceInfo {
    explicit USBDeviceInfo(std::uint8_t slot = 0) : slotIndex(slot) {}

    std::int32_t interfaceKind = -1;
    std::uint16_t interfaceNumber = 0;
    std::uint16_t deviceWord0 = 0;
    std::uint16_t deviceWord1 = 0;
    std::uint16_t imageKind = 0;
    std::uint16_t buildType = 0;
    wxString interfaceName;
    std::uint16_t vendorId = 0;
    std::int32_t productType = -1;
    std::uint16_t versionNumber = 0;
    std::uint16_t buildNumber = 0;
    std::uint32_t maxTransferSize = 0;
    bool hasEventPipe = false;
    wxString kindName;
    wxString manufacturer;
    wxString productName;
    wxString extraName;
    std::uint8_t slotIndex;
    bool inUseElsewhere = false;
    // Where it sits on the bus and its link speed (see
    // Olun::USB::DeviceLocation); empty when the platform does not say.
    std::string busPath;
    std::string speed;
};

bool Matches(const DeviceSelector& selector, const USBDeviceInfo& info);

// A further condition a port may set on the devices it takes, beyond its
// selector (one instrument of several, by where it sits or what it is
// called); empty: none.
using DeviceFilter = std::function<bool(const USBDeviceInfo&)>;

// The face of a USB port towards its clients. The update engine and the
// image-transfer client use nothing else, so they run unchanged on the real
// port and on the emulator's loopback port.
//
// Contracts: Register also calls the endpoint's OnPortOpen when the port is
// connected; GetDeviceInfo is nullptr while no instrument is bound;
// GetMaxFrameSize keeps the last instrument's value; GetTransportFrameLimit is
// the largest frame the transport itself carries in one transfer, whatever the
// instrument reports (a client plans no frame above either); Send returns a write id or
// -1, and a send that cannot start reaches every endpoint's OnError before it
// returns; open, close, received frames and errors are delivered from the
// event loop, never from inside Send.
class CPortUSBInterface : public Vexa::Port::CPortUSBBase {
public:
    virtual bool IsConnected() const = 0;
    virtual const USBDeviceInfo* GetDeviceInfo() const = 0;
    virtual std::uint32_t GetTransportFrameLimit() const = 0;
};

} // namespace Port
} // namespace Olun
