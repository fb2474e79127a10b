// A whole update through the real transport: the update engine on the USB
// port, the factory and the device manager with its threads, and the emulator
// backend, where every reboot of the instrument is a removal and an arrival.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "port/usb/PortUSB.h"
#include "tests/support/EventPump.h"
#include "tests/update/TestImages.h"
#include "tests/usb/TransportFixture.h"
#include "sim/Frame.h"
#include "sim/Variation.h"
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

// The engine on the USB port of a factory on the transport, with one
// emulated instrument and an image to install.
struct UpdateRig {
    explicit UpdateRig(const VelmoSim::Config& config)
        : bus(std::make_shared<CEmulatorPlatform>()), instrument(bus->AddInstrument(config)),
          factory(std::make_unique<CFactory>(&window, 1, TransportTest::PlatformFor(bus))),
          port(std::make_unique<Olun::Port::CPortUSB>(factory.get(), Olun::Port::DeviceSelector{{35}, 0}, &window,
                                                        false)),
          engine(std::make_unique<CUpdateEngine>(&log, port.get(), &log)),
          image(UpdateTest::MakeImage(125, 3, 200000))
    {
    }

    ~UpdateRig()
    {
        engine.reset();
        port.reset();
        TestSupport::PumpPending();
        factory.reset();
    }

    // Starts the update once the instrument is ready for it and waits until
    // it has succeeded or failed.
    void Run()
    {
        ASSERT_TRUE(engine->ValidateImage(image.data(), static_cast<std::uint32_t>(image.size())));
        ASSERT_TRUE(PumpUntil([&] { return log.updateEnabled; }, 10000));
        ASSERT_TRUE(engine->StartUpdate(image.data(), static_cast<std::uint32_t>(image.size())));
        ASSERT_TRUE(PumpUntil([&] { return log.done || engine->GetState() == CUpdateEngine::Error; }, 60000));
    }

    std::shared_ptr<CEmulatorPlatform> bus;
    int instrument;
    wxEvtHandler window;
    CProgressLog log;
    std::unique_ptr<CFactory> factory;
    std::unique_ptr<Olun::Port::CPortUSB> port;
    std::unique_ptr<CUpdateEngine> engine;
    std::vector<std::uint8_t> image;
};

// How the instrument leaves the bus at each reboot and where it comes back.
enum class Rejoin {
    AsConfigured,         // not drawn: transfers fail first, a new path
    PipesFirstNewPath,    // drawn: transfers fail first, a new path
    PipesFirstSamePath,   // drawn: transfers fail first, the path it had
    RemovalFirstNewPath,  // drawn: the removal is told first, a new path
    RemovalFirstSamePath, // drawn: the removal is told first, the path it had
};
bool PipesFirst(Rejoin r) { return r == Rejoin::PipesFirstNewPath || r == Rejoin::PipesFirstSamePath; }
bool SamePath(Rejoin r) { return r == Rejoin::PipesFirstSamePath || r == Rejoin::RemovalFirstSamePath; }

struct UpdateCase {
    const char* name;
    VelmoSim::ImageKind startsIn;
    int reboots; // reboots the instrument makes during the update
    Rejoin rejoin = Rejoin::AsConfigured;
    std::uint32_t rebootMs = 50;
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class WholeUpdate : public testing::TestWithParam<UpdateCase> {};

TEST_P(WholeUpdate, OverTheUSBTransport)
{
    const auto& c = GetParam();
    VelmoSim::Config config;
    if (c.rejoin != Rejoin::AsConfigured) {
        // A drawn instrument, with the answers it may choose drawn and every
        // reboot leaving and returning as the case says.
        VelmoSim::Variation v = VelmoSim::Variation::Draw(21);
        v.delays.clear();
        v.maxTransferOs = v.maxTransferUpdate = VelmoSim::Variation::kLargestTransfer;
        v.reboots = {{c.rebootMs, PipesFirst(c.rejoin), SamePath(c.rejoin)}};
        v.ApplyTo(config);
    }
    config.runningImage = c.startsIn;
    config.rebootDelayMs = c.rebootMs;
    UpdateRig rig(config);
    const std::string firstPath = rig.bus->GetPath(rig.instrument);
    rig.Run();
    const CProgressLog& log = rig.log;

    EXPECT_TRUE(log.done);
    EXPECT_TRUE(log.HasMessageStartingWith("Update completed successfully.")) << testing::PrintToString(log.messages);
    EXPECT_FALSE(log.HasMessageStartingWith("ERROR: "));
    ASSERT_FALSE(log.progress.empty());
    EXPECT_EQ(log.progress.back(), 100);
    rig.bus->WithInstrument(rig.instrument, [&](VelmoSim::CInstrument& device) {
        EXPECT_TRUE(device.LastTransferVerified());
        EXPECT_EQ(device.GetOSVersion(), 125);
        EXPECT_EQ(device.GetOSBuild(), 3);
        EXPECT_EQ(device.GetRunningImage(), VelmoSim::ImageKind::OS);
        EXPECT_EQ(device.GetRebootCount(), c.reboots);
        return 0;
    });
    EXPECT_TRUE(rig.port->IsConnected());
    EXPECT_EQ(rig.bus->GetPath(rig.instrument) == firstPath, SamePath(c.rejoin)) << firstPath;
}

// The instrument unplugged in the middle of the image data: its transfers
// fail before the system announces the removal, and the update ends as a lost
// contact, never as a success.
TEST(UpdateOverTheTransport, UnplugDuringTheTransferIsALostContact)
{
    VelmoSim::Config config;
    config.runningImage = VelmoSim::ImageKind::Update;
    VelmoSim::Fault unplug;
    unplug.protocol = VelmoSim::IT::kProtocol;
    unplug.msgId = VelmoSim::IT::kReqXfrData;
    unplug.occurrence = 2;
    unplug.action = VelmoSim::Fault::Action::Unplug;
    unplug.pipesFailFirst = true;
    config.faults.push_back(unplug);
    UpdateRig rig(config);
    rig.Run();

    EXPECT_FALSE(rig.log.done);
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Error);
    ASSERT_FALSE(rig.log.messages.empty());
    EXPECT_EQ(rig.log.messages.back(), "ERROR: Lost contact with instrument") << testing::PrintToString(rig.log.messages);
    EXPECT_FALSE(rig.log.HasMessageStartingWith("Update completed successfully."));
    EXPECT_FALSE(rig.port->IsConnected());
}

// ---- an open that fails ------------------------------------------------------------

struct FailedOpenCase {
    const char* name;
    bool portAfterFirstScan; // the port meets the device when it is made, not when it arrives
};

void PrintTo(const FailedOpenCase& c, std::ostream* os) { *os << c.name; }

class FailedOpen : public testing::TestWithParam<FailedOpenCase> {};

// The open for transfers fails (the instrument left between its query and
// its open): the engine shows the error, and the instrument that arrives
// next is a new connection, whose versions are read as at start-up.
TEST_P(FailedOpen, TheNextArrivalIsANewConnection)
{
    auto bus = std::make_shared<CEmulatorPlatform>();
    const int device = bus->AddInstrument(VelmoSim::Config());
    bus->SetTransferOpenFailure(device, ENODEV);
    wxEvtHandler window;
    CProgressLog log;
    auto factory = std::make_unique<CFactory>(&window, 1, TransportTest::PlatformFor(bus));
    if (GetParam().portAfterFirstScan) {
        ASSERT_TRUE(TransportTest::WaitForRescan(*bus, *factory->GetManager(), 0));
    }
    auto port = std::make_unique<Olun::Port::CPortUSB>(factory.get(), Olun::Port::DeviceSelector{{35}, 0}, &window,
                                                       false);
    auto engine = std::make_unique<CUpdateEngine>(&log, port.get(), &log);
    const std::vector<std::uint8_t> image = UpdateTest::MakeImage(125, 3, 1000);
    ASSERT_TRUE(engine->ValidateImage(image.data(), static_cast<std::uint32_t>(image.size())));

    ASSERT_TRUE(PumpUntil([&] { return log.HasMessageStartingWith("CtrlProtocol::OnError 13 ("); }))
        << testing::PrintToString(log.messages);
    EXPECT_TRUE(log.statuses.empty());

    std::size_t listed = bus->ListCount();
    bus->Unplug(device);
    ASSERT_TRUE(TransportTest::WaitForRescan(*bus, *factory->GetManager(), listed));
    bus->SetTransferOpenFailure(device, 0);
    listed = bus->ListCount();
    bus->Replug(device);
    ASSERT_TRUE(TransportTest::WaitForRescan(*bus, *factory->GetManager(), listed));

    EXPECT_TRUE(PumpUntil([&] { return log.updateEnabled; })) << testing::PrintToString(log.messages);
    EXPECT_EQ(log.statuses, (std::vector<std::string>{"Your current OS is v1.21, build 200."}));
    EXPECT_TRUE(port->IsConnected());
    EXPECT_NE(engine->GetState(), CUpdateEngine::Error);

    engine.reset();
    port.reset();
    TestSupport::PumpPending();
    factory.reset();
}

INSTANTIATE_TEST_SUITE_P(Table, FailedOpen,
                         testing::Values(FailedOpenCase{"WhenItArrives", false}, FailedOpenCase{"WhenThePortIsMade", true}),
                         [](const testing::TestParamInfo<FailedOpenCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Table, WholeUpdate,
                         testing::Values(UpdateCase{"FromTheOS", VelmoSim::ImageKind::OS, 2},
                                         UpdateCase{"FromTheUpdateImage", VelmoSim::ImageKind::Update, 1},
                                         UpdateCase{"DrawnPipesFirstNewPath", VelmoSim::ImageKind::OS, 2,
                                                    Rejoin::PipesFirstNewPath},
                                         UpdateCase{"DrawnPipesFirstSamePath", VelmoSim::ImageKind::OS, 2,
                                                    Rejoin::PipesFirstSamePath},
                                         UpdateCase{"DrawnRemovalFirstNewPath", VelmoSim::ImageKind::OS, 2,
                                                    Rejoin::RemovalFirstNewPath},
                                         UpdateCase{"DrawnRemovalFirstSamePath", VelmoSim::ImageKind::OS, 2,
                                                    Rejoin::RemovalFirstSamePath},
                                         // The shortest reboot a draw gives: back under its path before
                                         // the transfers of the device it was have ended.
                                         UpdateCase{"DrawnRemovalFirstSamePathQuickly", VelmoSim::ImageKind::OS, 2,
                                                    Rejoin::RemovalFirstSamePath, 20}),
                         [](const testing::TestParamInfo<UpdateCase>& info) { return std::string(info.param.name); });

} // namespace
