// The whole update of the stored OS image through the real path (update
// engine, USB port, device manager, libusb backend) against an emulated
// instrument on the emulated USB bus, with its reboots as real removals and
// arrivals. Runs under velmo-usb-bus.

#include "resources/Resources.h"
#include "tests/e2e/BusFixture.h"
#include "tests/e2e/HeadlessUpdate.h"
#include "usb/platform/libusb/LibusbPlatform.h"

#include <fstream>
#include <iterator>
#include <memory>

using E2E::Bus;
using E2E::BusState;

namespace {

constexpr int kUpdateTimeoutMs = 60000;

std::vector<std::uint8_t> WrittenImage() {
    char path[] = "/tmp/velmo-e2e-written-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return {};
    close(fd);
    Bus(std::string("written ") + path);
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path);
    return bytes;
}

class UpdateBusTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Resources::FindOSImage(image)) << "the tool was built without its OS image";
        ASSERT_FALSE(E2E::ResetBus(*platform).empty()) << "the instrument did not show up";
        tool = std::make_unique<E2E::CHeadlessUpdate>(platform);
        ASSERT_TRUE(tool->Engine().ValidateImage(image.data, image.size)) << Shown(); // as the window does at start
        ASSERT_TRUE(WaitUntilReady()) << Shown();
    }
    std::string Shown() const {
        std::string text = "the tool showed:";
        for (const auto& line : tool->Lines())
            text += "\n  " + line;
        return text;
    }
    void TearDown() override { tool.reset(); }

    // The engine has read the instrument's versions and offers the update
    // (again, after it had been offered `before` times).
    bool WaitUntilReady(int before = 0) {
        return TestSupport::PumpUntil(
            [&] { return tool->timesEnabled > before && tool->updateEnabled && !tool->Engine().IsBusy(); },
            kUpdateTimeoutMs);
    }
    bool WaitUntilDone(int updates) {
        return TestSupport::PumpUntil(
            [&] { return tool->updatesDone >= updates || tool->Engine().GetState() == CUpdateEngine::Error; },
            kUpdateTimeoutMs);
    }
    void ExpectTheInstrumentHoldsTheImage() {
        EXPECT_EQ(BusState("image"), "os");
        EXPECT_EQ(BusState("os_version"), "122");
        EXPECT_EQ(BusState("os_build"), "214");
        EXPECT_EQ(BusState("verified"), "1");
        const auto written = WrittenImage();
        EXPECT_EQ(written.size(), image.size);
        EXPECT_TRUE(written == std::vector<std::uint8_t>(image.data, image.data + image.size))
            << "the flash does not hold the stored image";
    }

    std::shared_ptr<Olun::USB::CLibusbPlatform> platform = std::make_shared<Olun::USB::CLibusbPlatform>();
    std::unique_ptr<E2E::CHeadlessUpdate> tool;
    Resources::ByteRange image;
};

TEST_F(UpdateBusTest, AWholeUpdate) {
    const int rebootsBefore = std::stoi(BusState("reboots"));
    ASSERT_TRUE(tool->Engine().StartUpdate(image.data, image.size));
    ASSERT_TRUE(WaitUntilDone(1)) << tool->LastLine();
    EXPECT_EQ(tool->LastLine(), "Update completed successfully.");
    EXPECT_EQ(tool->lastProgress, 100);
    // Into the update image and back into the new OS.
    EXPECT_EQ(std::stoi(BusState("reboots")), rebootsBefore + 2);
    ExpectTheInstrumentHoldsTheImage();
}

// The instrument leaves the bus in the middle of the transfer: the tool says
// it lost contact. The user plugs the instrument in again (it is still in its
// update image) and Update finishes the job.
TEST_F(UpdateBusTest, UnplugDuringTheTransferThenUpdateAgain) {
    Bus("fault 2:4:3:unplug"); // the third data block
    ASSERT_TRUE(tool->Engine().StartUpdate(image.data, image.size));
    // The port has lost the instrument's record by then, so the text names no
    // device.
    ASSERT_TRUE(TestSupport::PumpUntil([&] { return tool->HasShown("ERROR: Lost contact with instrument"); },
                                       kUpdateTimeoutMs))
        << Shown();
    EXPECT_EQ(BusState("plugged"), "0");
    EXPECT_EQ(tool->updatesDone, 0);

    const int offered = tool->timesEnabled;
    Bus("plug");
    ASSERT_TRUE(TestSupport::PumpUntil([&] { return tool->Port().IsConnected(); }, kUpdateTimeoutMs)) << Shown();
    ASSERT_TRUE(WaitUntilReady(offered)) << Shown();
    EXPECT_EQ(BusState("image"), "update");
    ASSERT_TRUE(tool->Engine().StartUpdate(image.data, image.size));
    ASSERT_TRUE(WaitUntilDone(1)) << Shown();
    EXPECT_EQ(tool->LastLine(), "Update completed successfully.") << Shown();
    ExpectTheInstrumentHoldsTheImage();
}

// An instrument the tool cannot use is reported, not passed over in silence:
// one held by another application as the port's access-denied report (the
// window's message box), one whose device node the user may not open as the
// open failure with the system's reason (the window's status line). Once the
// cause is gone, the instrument is taken as usual.
TEST_F(UpdateBusTest, AnInstrumentThatCannotBeOpenedIsReported) {
    const struct {
        const char* name;
        const char* on;
        const char* off;
        const char* text; // shown on the status line; none: the access-denied report
    } cases[] = {
        {"held by another application", "busy on", "busy off", nullptr},
        {"refused by permissions", "deny on", "deny off", "Unable to open device: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bus("unplug");
        ASSERT_TRUE(TestSupport::PumpUntil([&] { return !tool->Port().IsConnected(); }, kUpdateTimeoutMs));
        tool->ClearLines();
        Bus(c.on);
        Bus("plug");
        if (c.text) {
            ASSERT_TRUE(TestSupport::PumpUntil([&] { return tool->HasShown(c.text); }, kUpdateTimeoutMs)) << Shown();
        } else {
            const int before = tool->accessDenied;
            ASSERT_TRUE(TestSupport::PumpUntil([&] { return tool->accessDenied > before; }, kUpdateTimeoutMs))
                << Shown();
        }
        EXPECT_FALSE(tool->Port().IsConnected());

        Bus(c.off);
        Bus("unplug");
        const int offered = tool->timesEnabled;
        Bus("plug");
        ASSERT_TRUE(WaitUntilReady(offered)) << Shown();
    }
}

} // namespace
