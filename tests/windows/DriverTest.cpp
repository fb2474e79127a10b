// The Windows backend's own dealings with the driver, on the driver stand-in:
// SetupAPI enumeration of the four interface classes, and the registration of
// the event that tells of waiting event packets. The manager, port and update
// tests run through the same backend as driver_transport_tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/driver/DriverStandIn.h"
#include "usb/platform/windows/WindowsPlatform.h"

using namespace Olun::USB;

namespace {

// Every present interface of each class, in the order the bus made them. The
// tenth instrument's path is a digit longer than the ninth's, so the detail
// buffer has to grow in the middle of a class.
TEST(WindowsDriver, ListsThePresentInterfacesOfEachClass)
{
    auto bus = std::make_shared<CEmulatorPlatform>();
    std::vector<std::string> expected[kInterfaceClassCount];
    std::vector<int> velmos;
    for (int i = 0; i < 11; ++i) {
        velmos.push_back(bus->AddInstrument({}, {InterfaceClass::Velmo, "velmo"}));
        expected[static_cast<std::size_t>(InterfaceClass::Velmo)].push_back(bus->GetPath(velmos.back()));
    }
    for (InterfaceClass cls : {InterfaceClass::GenericControl, InterfaceClass::GenericTrace, InterfaceClass::Tramo}) {
        const int device = bus->AddInstrument({}, {cls, "other"});
        expected[static_cast<std::size_t>(cls)].push_back(bus->GetPath(device));
    }
    CWindowsPlatform platform(std::make_shared<CDriverStandIn>(bus));

    for (InterfaceClass cls : kInterfaceClasses) {
        std::vector<std::string> paths;
        EXPECT_TRUE(platform.ListDevices(cls, paths)) << static_cast<int>(cls);
        EXPECT_EQ(paths, expected[static_cast<std::size_t>(cls)]) << static_cast<int>(cls);
    }

    // A device that has left is no longer listed.
    bus->Unplug(velmos[3]);
    auto& velmoPaths = expected[static_cast<std::size_t>(InterfaceClass::Velmo)];
    velmoPaths.erase(velmoPaths.begin() + 3);
    std::vector<std::string> paths;
    EXPECT_TRUE(platform.ListDevices(InterfaceClass::Velmo, paths));
    EXPECT_EQ(paths, velmoPaths);
}

// The event handle goes to the driver at the driver's width (8 bytes from a
// 64-bit process), and the driver's signal reaches the waiter.
TEST(WindowsDriver, EventRegistrationReachesTheDriver)
{
    auto bus = std::make_shared<CEmulatorPlatform>();
    const int device = bus->AddInstrument({}, {InterfaceClass::Tramo, "tramo"});
    auto driver = std::make_shared<CDriverStandIn>(bus);
    CWindowsPlatform platform(driver);

    const OpenResult opened = platform.Open(bus->GetPath(device), OpenMode::Transfer);
    ASSERT_EQ(opened.status, OpenResult::Status::Opened);
    const auto signal = platform.CreateSignal(false);
    ASSERT_TRUE(platform.RegisterEventSignal(opened.handle, *signal));
    EXPECT_EQ(driver->EventRegistrationSizes(), std::vector<DWORD>{sizeof(void*) == 8 ? 8u : 4u});

    const std::uint8_t packet[kEventPacketSize] = {0x5A, 1, 2, 3};
    bus->QueueEventPacket(device, packet);
    ISignal* const signals[] = {signal.get()};
    const SignalWait waited = platform.WaitForSignals(signals, 1);
    EXPECT_EQ(waited.status, SignalWait::Status::Signalled);
    std::uint8_t fetched[kEventPacketSize] = {};
    std::size_t returned = 0;
    ASSERT_TRUE(platform.FetchEventPacket(opened.handle, fetched, returned));
    EXPECT_EQ(returned, kEventPacketSize);
    EXPECT_EQ(fetched[0], 0x5A);
    ASSERT_TRUE(platform.FetchEventPacket(opened.handle, fetched, returned));
    EXPECT_EQ(returned, 0u);

    EXPECT_TRUE(platform.UnregisterEventSignal(opened.handle, *signal));
    EXPECT_TRUE(platform.Close(opened.handle));
}

} // namespace
