// The device manager on the libusb backend, with its real worker threads and
// the event loop, against an emulated instrument on the emulated USB bus:
// arrival with the identity queries, removal, transfers through a slot, and
// that an idle open slot costs no CPU. Runs under velmo-usb-bus.

#include "tests/e2e/BusFixture.h"
#include "usb/USBMan.h"
#include "usb/platform/libusb/LibusbPlatform.h"
#include "usb/platform/libusb/UsbIdentities.h"

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

using namespace Olun::USB;
using E2E::Bus;
using E2E::Call;

namespace {

class ManagerBusTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(E2E::ResetBus(*platform).empty()) << "the instrument did not show up";
    }

    // Creates the manager and waits for its first scan to report the
    // instrument: as an arrival, or as a device another program holds.
    void StartManager(Call::Kind expected = Call::Arrival) {
        manager = std::make_unique<CUSBMan>(&log, kDefaultSlotCount, platform);
        manager->RestartScanTimer();
        ASSERT_TRUE(log.WaitFor(expected));
    }

    // Closes every slot before the manager goes.
    void TearDown() override {
        if (!manager)
            return;
        for (std::int32_t slot = 0; slot < manager->GetSlotCount(); ++slot) {
            try {
                manager->ClosePort(slot);
            } catch (const XUSBException&) {
            }
        }
        manager.reset();
    }

    std::shared_ptr<CLibusbPlatform> platform = std::make_shared<CLibusbPlatform>();
    E2E::CCallLog log;
    std::unique_ptr<CUSBMan> manager;
};

TEST_F(ManagerBusTest, IdentityQueriesFillTheDeviceRecord) {
    StartManager();
    const auto arrivals = log.Of(Call::Arrival);
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_EQ(arrivals[0].slot, 0);
    const Olun::Port::USBDeviceInfo* info = manager->GetDeviceInfo(0);
    ASSERT_NE(info, nullptr);
    const VelmoSim::Config plain;
    const VelmoSim::Identity& id = plain.identity;
    EXPECT_EQ(info->vendorId, kVendorId);
    EXPECT_EQ(info->productType, kVelmoProductId);
    EXPECT_EQ(info->manufacturer, wxString(id.manufacturer));
    EXPECT_EQ(info->productName, wxString(id.product));
    EXPECT_EQ(info->extraName, wxString(id.extraName));
    EXPECT_EQ(info->kindName, wxString(id.kindName));
    EXPECT_EQ(info->interfaceName, wxString(id.interfaceName));
    EXPECT_EQ(info->interfaceNumber, id.interfaceNumber);
    EXPECT_EQ(info->interfaceKind, id.interfaceKind);
    EXPECT_EQ(info->versionNumber, plain.osVersion);
    EXPECT_EQ(info->buildNumber, plain.osBuild);
    EXPECT_EQ(info->imageKind, static_cast<std::uint16_t>(plain.runningImage));
    EXPECT_EQ(info->maxTransferSize, id.maxTransferSize);
    EXPECT_EQ(info->deviceWord0, id.deviceWord0);
    EXPECT_EQ(info->deviceWord1, id.deviceWord1);
    EXPECT_FALSE(info->inUseElsewhere);
    EXPECT_EQ(log.Count(Call::GeneralError), 0u);
}

TEST_F(ManagerBusTest, HeldByAnotherApplicationAtArrival) {
    Bus("busy on");
    StartManager(Call::DeviceError);
    const auto errors = log.Of(Call::DeviceError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].slot, 0);
    EXPECT_EQ(errors[0].result.code, kUSBInUse);
    EXPECT_EQ(errors[0].result.systemError, static_cast<std::uint32_t>(EBUSY));
    EXPECT_EQ(log.Count(Call::Arrival), 0u);
    ASSERT_NE(manager->GetDeviceInfo(0), nullptr);
    EXPECT_EQ(manager->GetDeviceInfo(0)->productType, -1) << "no selector but a wildcard may match it";
}

// Two writes started back to back leave in order, with consecutive ids, and
// their replies come back in the same order through the re-armed read.
TEST_F(ManagerBusTest, BackToBackWritesKeepTheirOrder) {
    StartManager();
    manager->OpenPort(0, &log, true);
    const auto first = E2E::Frame(E2E::kControlProtocol, 0, E2E::kQryVersion);
    const auto second = E2E::Frame(E2E::kControlProtocol, 0, E2E::kQryProtocol);
    const std::int32_t firstId = manager->WriteAsync(0, first.data(), first.size(), nullptr);
    const std::int32_t secondId = manager->WriteAsync(0, second.data(), second.size(), nullptr);
    EXPECT_EQ(secondId, firstId + 1);

    ASSERT_TRUE(log.WaitFor(Call::WriteComplete, 2));
    ASSERT_TRUE(log.WaitFor(Call::ReadData, 2));
    const auto writes = log.Of(Call::WriteComplete);
    EXPECT_EQ(writes[0].writeId, firstId);
    EXPECT_EQ(writes[1].writeId, secondId);
    for (const auto& write : writes)
        EXPECT_EQ(write.result.code, kUSBSuccess);
    const auto reads = log.Of(Call::ReadData);
    EXPECT_EQ(E2E::Word(reads[0].bytes, 3), E2E::kRpyVersion);
    EXPECT_EQ(E2E::Word(reads[1].bytes, 3), E2E::kRpyProtocol);

    const auto frames = E2E::FramesToInstrument();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[frames.size() - 2], first);
    EXPECT_EQ(frames.back(), second);
}

// Closing a slot whose read is pending sends the version query, whose reply
// ends the read; the closing slot reports nothing.
TEST_F(ManagerBusTest, ClosingWithAPendingReadSendsTheVersionQuery) {
    StartManager();
    manager->OpenPort(0, &log, true);
    ASSERT_TRUE(manager->GetSlot(0)->readPending);
    const std::size_t framesBefore = E2E::FramesToInstrument().size();

    manager->ClosePort(0);

    EXPECT_FALSE(manager->GetSlot(0)->readPending);
    EXPECT_FALSE(manager->IsSlotOpen(0));
    const auto frames = E2E::FramesToInstrument();
    ASSERT_EQ(frames.size(), framesBefore + 1);
    EXPECT_EQ(frames.back(), E2E::Frame(E2E::kControlProtocol, 0, E2E::kQryVersion));
    TestSupport::PumpPending();
    EXPECT_EQ(log.Count(Call::ReadData), 0u);
    // The slot opens again.
    manager->OpenPort(0, &log, true);
    EXPECT_TRUE(manager->IsSlotOpen(0));
}

// Unplugging an open instrument ends its pending read, tells the stream, frees
// the slot; plugged in again it takes the lowest free slot under a new path.
TEST_F(ManagerBusTest, UnplugAndReplugAnOpenInstrument) {
    StartManager();
    manager->OpenPort(0, &log, true);
    const std::string firstPath = manager->GetSlot(0)->path;

    Bus("unplug");
    ASSERT_TRUE(log.WaitFor(Call::Removal));
    EXPECT_EQ(log.Count(Call::DeviceGone), 1u);
    EXPECT_EQ(log.Of(Call::Removal)[0].slot, 0);
    EXPECT_FALSE(manager->SlotHasPath(0));
    EXPECT_FALSE(manager->GetSlot(0)->readPending);

    Bus("plug");
    ASSERT_TRUE(log.WaitFor(Call::Arrival, 2));
    EXPECT_EQ(log.Of(Call::Arrival)[1].slot, 0);
    EXPECT_NE(manager->GetSlot(0)->path, firstPath);
}

// Without hotplug the manager says so once, and still sees the instrument
// leave and come back, by enumerating again on its own.
TEST_F(ManagerBusTest, WithoutHotplugUnplugAndReplugAreFoundByRescanning) {
    platform = std::make_shared<CLibusbPlatform>(false);
    StartManager();
    Bus("unplug");
    ASSERT_TRUE(log.WaitFor(Call::Removal));
    Bus("plug");
    ASSERT_TRUE(log.WaitFor(Call::Arrival, 2));
    const auto errors = log.Of(Call::GeneralError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].result.code, kUSBDeviceListFailed);
    EXPECT_EQ(errors[0].result.systemError, static_cast<std::uint32_t>(ENOTSUP));
}

// "Not busy-polling": with an instrument open, a read and the event pipe
// pending, the tool's process takes next to no CPU time while nothing happens.
// The window is a measurement, not a wait for something.
TEST_F(ManagerBusTest, AnIdleOpenInstrumentCostsNoCpu) {
    StartManager();
    manager->OpenPort(0, &log, true);
    TestSupport::PumpPending();
    const auto cpuSeconds = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double cpu = cpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double percent = 100.0 * cpu / wall;
    RecordProperty("idle_cpu_percent", std::to_string(percent));
    std::printf("idle CPU with an open instrument: %.3f %% (%.2f ms in %.2f s)\n", percent, cpu * 1000, wall);
    EXPECT_LT(percent, 5.0);
    EXPECT_TRUE(manager->GetSlot(0)->readPending);
}

} // namespace
