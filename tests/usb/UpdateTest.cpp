// A whole update through the real transport: the update engine on the USB
// port, the factory and the device manager with its threads, and the emulator
// backend, where every reboot of the instrument is a removal and an arrival.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "port/usb/PortUSB.h"
#include "tests/support/EventPump.h"
#include "tests/update/TestImages.h"
#include "tests/usb/TransportFixture.h"
#include "update/UpdateEngine.h"
#include "usb/Factory.h"

using namespace Olun::USB;
using TestSupport::PumpUntil;

namespace {

class CProgressLog : public IProgress, public IUpdateDone {
public:
    void SetProgress(int percent) override { progress.push_back(percent); }
    void ShowMessage(const wxString& text) override { messages.push_back(text.utf8_string()); }
    void ShowStatus(const wxString& text) override { statuses.push_back(text.utf8_string()); }
    void ShowVersion(const wxString& text) override { versions.push_back(text.utf8_string()); }
    void EnableUpdate(bool enable) override { updateEnabled = enable; }
    void OnUpdateDone() override { done = true; }

    bool HasMessageStartingWith(const std::string& prefix) const
    {
        for (const auto& m : messages)
            if (m.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    std::vector<int> progress;
    std::vector<std::string> messages, statuses, versions;
    bool updateEnabled = false;
    bool done = false;
};

struct UpdateCase {
    const char* name;
    VelmoSim::ImageKind startsIn;
    int reboots; // reboots the instrument makes during the update
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class WholeUpdate : public testing::TestWithParam<UpdateCase> {};

TEST_P(WholeUpdate, OverTheUSBTransport)
{
    const auto& c = GetParam();
    auto bus = std::make_shared<CEmulatorPlatform>();
    VelmoSim::Config config;
    config.runningImage = c.startsIn;
    config.rebootDelayMs = 50;
    const int instrument = bus->AddInstrument(config);

    wxEvtHandler window;
    CProgressLog log;
    auto factory = std::make_unique<CFactory>(&window, 1, bus);
    auto port = std::make_unique<Olun::Port::CPortUSB>(factory.get(), Olun::Port::DeviceSelector{{35}, 0}, &window,
                                                         false);
    auto engine = std::make_unique<CUpdateEngine>(&log, port.get(), &log);

    const std::vector<std::uint8_t> image = UpdateTest::MakeImage(125, 3, 200000);
    ASSERT_TRUE(engine->ValidateImage(image.data(), static_cast<std::uint32_t>(image.size())));
    ASSERT_TRUE(PumpUntil([&] { return log.updateEnabled; }, 10000));

    ASSERT_TRUE(engine->StartUpdate(image.data(), static_cast<std::uint32_t>(image.size())));
    ASSERT_TRUE(PumpUntil([&] { return log.done || engine->GetState() == CUpdateEngine::Error; }, 60000));

    EXPECT_TRUE(log.done);
    EXPECT_TRUE(log.HasMessageStartingWith("Update completed successfully.")) << testing::PrintToString(log.messages);
    EXPECT_FALSE(log.HasMessageStartingWith("ERROR: "));
    ASSERT_FALSE(log.progress.empty());
    EXPECT_EQ(log.progress.back(), 100);
    bus->WithInstrument(instrument, [&](VelmoSim::CInstrument& device) {
        EXPECT_TRUE(device.LastTransferVerified());
        EXPECT_EQ(device.GetOSVersion(), 125);
        EXPECT_EQ(device.GetOSBuild(), 3);
        EXPECT_EQ(device.GetRunningImage(), VelmoSim::ImageKind::OS);
        EXPECT_EQ(device.GetRebootCount(), c.reboots);
        return 0;
    });
    EXPECT_TRUE(port->IsConnected());

    engine.reset();
    port.reset();
    TestSupport::PumpPending();
    factory.reset();
}

INSTANTIATE_TEST_SUITE_P(Table, WholeUpdate,
                         testing::Values(UpdateCase{"FromTheOS", VelmoSim::ImageKind::OS, 2},
                                         UpdateCase{"FromTheUpdateImage", VelmoSim::ImageKind::Update, 1}),
                         [](const testing::TestParamInfo<UpdateCase>& info) { return std::string(info.param.name); });

} // namespace
