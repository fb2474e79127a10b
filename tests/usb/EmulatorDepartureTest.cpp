// How an instrument leaves the emulator backend's bus and comes back: the
// order of the removal's announcement and the failure of its open transfers,
// and the path it returns under. Driven on the platform itself, without the
// manager, so that what the platform gives is seen as it gives it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "sim/Requests.h"
#include "sim/Variation.h"
#include "usb/USBResult.h"
#include "usb/platform/emulator/EmulatorPlatform.h"

using namespace Olun::USB;

namespace {

// Records, at each device-change notification, whether the watched read had
// already ended.
class CDepartureSink : public INotificationSink {
public:
    explicit CDepartureSink(TransferRecord& watched) : watched(watched) {}

    void OnDeviceChange() override
    {
        std::size_t bytes = 0;
        std::uint32_t error = 0;
        const bool ended = watched.Read(false, bytes, error) == TransferRecord::State::Done;
        {
            std::lock_guard<std::mutex> guard(lock);
            readEndedAtNotice.push_back(ended);
        }
        changed.notify_all();
    }
    void OnPowerEvent(std::uint32_t) override {}

    // Waits for the `count`-th notification; the bound only keeps a broken
    // platform from hanging the test.
    bool WaitForNotices(std::size_t count)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [&] { return readEndedAtNotice.size() >= count; });
    }
    std::vector<bool> Notices()
    {
        std::lock_guard<std::mutex> guard(lock);
        return readEndedAtNotice;
    }

private:
    TransferRecord& watched;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<bool> readEndedAtNotice;
};

enum class Departure { Reboot, UnplugFault };

struct DepartureCase {
    const char* name;
    Departure departure;
    bool drawn;       // the instrument's variation is drawn; the reboot below is its draw
    bool pipesFirst;  // what the draw or the fault asks for
    bool sameAddress; // what the draw asks for
    bool expectPipesFirst;
    bool expectSamePath;
};

void PrintTo(const DepartureCase& c, std::ostream* os) { *os << c.name; }

VelmoSim::Config InstrumentFor(const DepartureCase& c)
{
    VelmoSim::Config config;
    if (c.drawn) {
        VelmoSim::Variation v = VelmoSim::Variation::Draw(5);
        v.startImage = static_cast<std::uint8_t>(VelmoSim::ImageKind::OS);
        v.reboots = {{20, c.pipesFirst, c.sameAddress}};
        v.ApplyTo(config);
    }
    config.rebootDelayMs = 20;
    if (c.departure == Departure::UnplugFault) {
        VelmoSim::Fault unplug;
        unplug.protocol = VelmoSim::Ctrl::kProtocol;
        unplug.msgId = VelmoSim::Ctrl::kQryVersion;
        unplug.action = VelmoSim::Fault::Action::Unplug;
        unplug.pipesFailFirst = c.pipesFirst;
        config.faults.push_back(unplug);
    }
    return config;
}

class EmulatorDeparture : public testing::TestWithParam<DepartureCase> {};

TEST_P(EmulatorDeparture, AnnouncesAndFailsTransfersInItsOrder)
{
    const DepartureCase& c = GetParam();
    CEmulatorPlatform platform;
    const int device = platform.AddInstrument(InstrumentFor(c));
    const std::string before = platform.GetPath(device);
    ASSERT_FALSE(before.empty());

    const OpenResult opened = platform.Open(before, OpenMode::Transfer);
    ASSERT_EQ(opened.status, OpenResult::Status::Opened);
    const DeviceHandle old = opened.handle;

    // A read waits for an answer when the instrument goes.
    std::vector<std::uint8_t> buffer(512);
    TransferRecord read;
    ASSERT_TRUE(platform.StartRead(old, buffer.data(), buffer.size(), read));
    CDepartureSink sink(read);
    platform.SetNotificationSink(&sink);

    const std::vector<std::uint8_t> frame = c.departure == Departure::Reboot
                                                ? VelmoSim::Requests::ReqReboot(4)
                                                : VelmoSim::Requests::QryVersion();
    TransferRecord write;
    ASSERT_TRUE(platform.StartWrite(old, frame.data(), frame.size(), write));

    ASSERT_TRUE(sink.WaitForNotices(1));
    EXPECT_EQ(sink.Notices().front(), c.expectPipesFirst) << "whether the read had failed when the removal was told";
    // Either way the read ends as a device that is gone.
    const TransferResult ended = platform.GetTransferResult(old, read, true);
    EXPECT_EQ(ended.status, TransferResult::Status::Failed);
    EXPECT_EQ(ended.systemError, kSystemErrorDeviceGone);

    if (c.departure == Departure::UnplugFault) {
        EXPECT_FALSE(platform.IsPresent(device));
        platform.SetNotificationSink(nullptr);
        EXPECT_TRUE(platform.Close(old));
        return;
    }

    ASSERT_TRUE(sink.WaitForNotices(2)) << "the instrument came back";
    const std::string after = platform.GetPath(device);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after == before, c.expectSamePath) << before << " then " << after;

    // The device that came back is a new one: the old handle reaches nothing,
    // holds nothing of it, and a new handle talks to it.
    std::uint8_t setup[8] = {0xC0, 8, 0, 0, 0, 0, 4, 0};
    std::uint8_t data[4] = {};
    std::size_t returned = 0;
    EXPECT_EQ(platform.ControlTransfer(old, setup, data, returned).systemError, kSystemErrorDeviceGone);
    TransferRecord stale;
    EXPECT_EQ(platform.StartRead(old, buffer.data(), buffer.size(), stale).systemError, kSystemErrorDeviceGone);

    const OpenResult reopened = platform.Open(after, OpenMode::Transfer);
    ASSERT_EQ(reopened.status, OpenResult::Status::Opened);
    EXPECT_TRUE(platform.ControlTransfer(reopened.handle, setup, data, returned));
    EXPECT_EQ(returned, 4u);
    const std::vector<std::uint8_t> query = VelmoSim::Requests::QryVersion();
    TransferRecord asked, answer;
    ASSERT_TRUE(platform.StartRead(reopened.handle, buffer.data(), buffer.size(), answer));
    ASSERT_TRUE(platform.StartWrite(reopened.handle, query.data(), query.size(), asked));
    const TransferResult answered = platform.GetTransferResult(reopened.handle, answer, true);
    EXPECT_EQ(answered.status, TransferResult::Status::Done);
    EXPECT_GT(answered.bytes, 0u);

    platform.SetNotificationSink(nullptr);
    EXPECT_TRUE(platform.Close(old));
    EXPECT_TRUE(platform.Close(reopened.handle));
}

INSTANTIATE_TEST_SUITE_P(
    Table, EmulatorDeparture,
    testing::Values(
        // A drawn reboot leaves and comes back as drawn.
        DepartureCase{"DrawnPipesFirstNewPath", Departure::Reboot, true, true, false, true, false},
        DepartureCase{"DrawnPipesFirstSamePath", Departure::Reboot, true, true, true, true, true},
        DepartureCase{"DrawnRemovalFirstNewPath", Departure::Reboot, true, false, false, false, false},
        DepartureCase{"DrawnRemovalFirstSamePath", Departure::Reboot, true, false, true, false, true},
        // An instrument as configured: its transfers fail first and it comes
        // back under a new path, as it always did.
        DepartureCase{"PlainReboot", Departure::Reboot, false, false, false, true, false},
        // An unplug fault leaves in the order it gives.
        DepartureCase{"UnplugPipesFirst", Departure::UnplugFault, false, true, false, true, false},
        DepartureCase{"UnplugRemovalFirst", Departure::UnplugFault, false, false, false, false, false}),
    [](const testing::TestParamInfo<DepartureCase>& info) { return std::string(info.param.name); });

} // namespace
