// The update engine against the emulated instrument through the loopback
// port: the connection, the whole procedure, every failure and the recovery.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/MsgBuffer.h"
#include "protocol/ctrl/CtrlMessages.h"
#include "protocol/it/ITMessages.h"
#include "sim/Frame.h"
#include "tests/update/Recorders.h"
#include "tests/update/Rig.h"
#include "tests/update/TestImages.h"
#include "transfer/ITProtocol.h"
#include "update/UpdateEngine.h"
#include "usb/USBResult.h"

namespace {

using namespace UpdateTest;
using Fault = VelmoSim::Fault;
using Action = VelmoSim::Fault::Action;
using DisplayMode = VelmoSim::DisplayMode;
using ImageKind = VelmoSim::ImageKind;
namespace Ctrl = Vexa::Protocol::Ctrl;

constexpr int kCtrl = 7, kIT = 2, kUI = 6;
constexpr int kQryVersion = 0, kQryProtocol = 2, kReqReboot = 4, kQryVersionSpec = 6;
constexpr int kQryInfo = 0, kReqXfrBegin = 2, kReqXfrData = 4, kReqXfrEnd = 6, kReqErase = 8;
constexpr int kUIQryInfo = 4;

const std::string kRebooting = "Rebooting to update mode...";
const std::string kFreeing = "Freeing space for update...";
const std::string kSending = "Sending update...";
const std::string kRestarting = "Restarting...";
const std::string kWaiting = "Waiting for reboot to complete...";
const std::string kCompleted = "Update completed successfully.";
const std::string kTimeout = "ERROR: Timeout: No reply from synth";
const std::string kLostContact = "ERROR: Lost contact with instrument";
const std::string kPleaseConnect = "Please connect your Arvik Velmo 4 to the USB port.";

// An engine on a loopback port with an instrument that is not yet plugged in.
struct EngineRig {
    explicit EngineRig(VelmoSim::Config config = SmallInstrument(), bool validImage = true)
        : port(std::move(config), false), image(MakeImage(kImageVersion, kImageBuild, kImageCode))
    {
        engine = std::make_unique<CUpdateEngine>(&progress, &port, &done);
        if (validImage) {
            EXPECT_TRUE(engine->ValidateImage(image.data(), Size()));
        } else {
            std::vector<std::uint8_t> broken = image;
            broken.back() ^= 0x01;
            EXPECT_FALSE(engine->ValidateImage(broken.data(), static_cast<std::uint32_t>(broken.size())));
        }
    }

    std::uint32_t Size() const { return static_cast<std::uint32_t>(image.size()); }
    // Plugs the instrument in and lets the engine read its versions.
    bool Connect()
    {
        port.Plug();
        return Settle(port, [&] { return !engine->IsBusy(); });
    }
    bool Start()
    {
        progress.Clear();
        return engine->StartUpdate(image.data(), Size());
    }
    bool RunToEnd()
    {
        return Settle(port, [&] { return !engine->IsBusy(); });
    }
    bool RunUntilState(int state)
    {
        return Settle(port, [&] { return engine->GetState() == state; });
    }
    VelmoSim::CInstrument& Instrument() { return port.GetInstrument(); }
    std::string CtrlError(int code) const
    {
        return "CtrlProtocol::OnError " + std::to_string(code) + " (" + port.GetErrorText({code, 0}) + ")";
    }
    std::string ITError(int code) const
    {
        return "CITProtocol::OnError " + std::to_string(code) + " (" + port.GetErrorText({code, 0}) + ")";
    }
    // An expected text: "#n" stands for the engine's error text of port code
    // n, "$n" for the client's.
    std::string Expand(const std::string& text) const
    {
        if (!text.empty() && text[0] == '#')
            return CtrlError(std::stoi(text.substr(1)));
        if (!text.empty() && text[0] == '$')
            return ITError(std::stoi(text.substr(1)));
        return text;
    }

    VelmoSim::CLoopbackPort port;
    CRecordingProgress progress;
    CRecordingDone done;
    std::vector<std::uint8_t> image;
    std::unique_ptr<CUpdateEngine> engine;
};

std::vector<std::uint32_t> Units(std::uint32_t count)
{
    std::vector<std::uint32_t> units(count);
    std::iota(units.begin(), units.end(), 0u);
    return units;
}

// The image kind byte of every control request of this id sent so far.
std::vector<int> KindsSent(const VelmoSim::CInstrument& instrument, int msgId)
{
    std::vector<int> kinds;
    for (const auto& f : Sent(instrument, kCtrl, msgId))
        kinds.push_back(f.bytes.size() > 16 ? f.bytes[16] : -1);
    return kinds;
}

template <typename Message>
Message MakeMessage(EngineRig& rig)
{
    return Message(rig.engine.get());
}

// --- the image check ----------------------------------------------------------------

TEST(EngineImage, ShowsTheVersionOrTheReasonOfTheCheck)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> image;
        bool ok;
        std::vector<ProgressEvent::Kind> kinds;
        std::vector<std::string> texts;
    };
    std::vector<std::uint8_t> badSum = MakeImage(122, 214, 100);
    badSum[32 + 724 + 5] ^= 0x40;
    const Case cases[] = {
        {"Even", MakeImage(122, 214, 100), true, {ProgressEvent::Kind::Version}, {"v1.22"}},
        {"Odd", MakeImage(305, 12, 100), true, {ProgressEvent::Kind::Version}, {"v3.05, build 12"}},
        {"BadSection",
         badSum,
         false,
         {ProgressEvent::Kind::Status, ProgressEvent::Kind::Message},
         {"ERROR: OS BinFile seems broken. Checksum does not match.",
          "ERROR: OS BinFile seems broken. Checksum does not match."}},
        {"EmptyTable",
         std::vector<std::uint8_t>(64, 0),
         false,
         {ProgressEvent::Kind::Status, ProgressEvent::Kind::Message},
         {"ERROR: Resource CAB-file does not validate.", "ERROR: Resource CAB-file does note validate."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelmoSim::CLoopbackPort port(SmallInstrument(), false);
        CRecordingProgress progress;
        CUpdateEngine engine(&progress, &port);
        EXPECT_EQ(engine.ValidateImage(c.image.data(), static_cast<std::uint32_t>(c.image.size())), c.ok);
        EXPECT_EQ(engine.HasCheckedImage(), c.ok);
        ASSERT_EQ(progress.events.size(), c.kinds.size());
        for (std::size_t i = 0; i < c.kinds.size(); ++i) {
            EXPECT_EQ(progress.events[i].kind, c.kinds[i]);
            EXPECT_EQ(progress.events[i].text, c.texts[i]);
        }
    }
}

// --- connecting ----------------------------------------------------------------------

struct ConnectCase {
    const char* name;
    std::uint16_t osVersion, osBuild;
    std::vector<Fault> faults;
    std::vector<std::string> statuses;
    std::uint16_t bootVersion, bootBuild; // as the engine keeps them
};

class EngineConnect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(EngineConnect, ReadsBothVersionsAndEnablesTheButton)
{
    const ConnectCase& c = GetParam();
    VelmoSim::Config config = SmallInstrument();
    config.osVersion = c.osVersion;
    config.osBuild = c.osBuild;
    config.faults = c.faults;
    EngineRig rig(config);
    rig.progress.Clear();
    ASSERT_TRUE(rig.Connect());

    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Idle);
    EXPECT_EQ(rig.progress.Statuses(), c.statuses);
    EXPECT_TRUE(rig.progress.Messages().empty());
    EXPECT_EQ(rig.progress.ButtonStates(), std::vector<bool>{true});
    EXPECT_EQ(rig.engine->GetOSVersion(), c.osVersion);
    EXPECT_EQ(rig.engine->GetOSBuild(), c.osBuild);
    EXPECT_EQ(rig.engine->GetBootVersion(), c.bootVersion);
    EXPECT_EQ(rig.engine->GetBootBuild(), c.bootBuild);
    // The OS is asked for first, then the update image.
    EXPECT_EQ(KindsSent(rig.Instrument(), kQryVersionSpec), (std::vector<int>{0, 4}));
    EXPECT_TRUE(Sent(rig.Instrument(), kCtrl, kQryVersion).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Versions, EngineConnect,
    ::testing::Values(
        ConnectCase{"OddVersion", 121, 200, {}, {"Your current OS is v1.21, build 200."}, 105, 17},
        ConnectCase{"Version305", 305, 12, {}, {"Your current OS is v3.05, build 12."}, 105, 17},
        ConnectCase{"Version122", 122, 214, {}, {"Your current OS is v1.22."}, 105, 17},
        // No OS known: the button is enabled without a version text.
        ConnectCase{"NoOSVersion", 0xFFFF, 0xFFFF, {}, {"Connected, but unable to get OS version and build."}, 105,
                    17},
        // A number the instrument reports as 65535 is unknown: it is not
        // printed, even when the other is known.
        ConnectCase{"OSBuildUnknown", 121, 0xFFFF, {}, {}, 105, 17},
        ConnectCase{"EvenOSVersionBuildUnknown", 122, 0xFFFF, {}, {}, 105, 17},
        // No boot version: the boot numbers keep their values.
        ConnectCase{"NoBootVersion",
                    121,
                    200,
                    {{kCtrl, kQryVersionSpec, 2, Action::Nack}},
                    {"Connected, but unable to get boot version and build.", "Your current OS is v1.21, build 200."},
                    0,
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineConnect, IsBusyWhileTheVersionsAreRead)
{
    struct Case {
        int occurrence;
        int state;
    };
    for (const Case c : {Case{1, CUpdateEngine::AwaitOSVersion}, Case{2, CUpdateEngine::AwaitBootVersion}}) {
        SCOPED_TRACE(c.state);
        VelmoSim::Config config = SmallInstrument();
        config.faults = {{kCtrl, kQryVersionSpec, c.occurrence, Action::NoReply}};
        EngineRig rig(config);
        EXPECT_FALSE(rig.engine->IsBusy());
        rig.port.Plug();
        ASSERT_TRUE(rig.RunUntilState(c.state));
        EXPECT_TRUE(rig.engine->IsBusy());
        EXPECT_TRUE(rig.engine->IsRunning());
        EXPECT_EQ(rig.engine->GetInterval(), 20000);
    }
}

TEST(EngineConnect, AnUncheckedImageNeverEnablesTheButtonAndIsNeverSent)
{
    EngineRig rig(SmallInstrument(), false);
    rig.progress.Clear();
    ASSERT_TRUE(rig.Connect());
    // The versions are read, but the image's error text stays on the status
    // line and the button stays disabled.
    EXPECT_EQ(rig.engine->GetOSVersion(), 121);
    EXPECT_TRUE(rig.progress.events.empty());
    EXPECT_FALSE(rig.engine->StartUpdate(rig.image.data(), rig.Size()));
    EXPECT_EQ(rig.progress.Messages(), std::vector<std::string>{"ERROR: No valid OS image. Update is not possible."});
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Idle);
    Settle(rig.port, [] { return true; });
    EXPECT_TRUE(Sent(rig.Instrument(), kCtrl, kQryVersion).empty());
}

TEST(EngineConnect, RefusesAnInstrumentWhoseMessagesAreTooSmall)
{
    VelmoSim::Config config = SmallInstrument();
    config.identity.maxTransferSize = 18;
    EngineRig rig(config);
    rig.progress.Clear();
    ASSERT_TRUE(rig.Connect());
    EXPECT_EQ(rig.progress.Messages(),
              std::vector<std::string>{"ERROR: Arvik Velmo 4 accepts messages of at most 18 bytes, too small for an update."});
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Error);
    EXPECT_TRUE(rig.progress.ButtonStates().empty());
    EXPECT_TRUE(Frames(rig.Instrument()).empty());
    EXPECT_FALSE(rig.engine->IsRunning());
    // Unplugging leaves the stop silently.
    rig.port.Unplug();
    ASSERT_TRUE(rig.RunToEnd());
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Idle);
}

// --- the whole procedure -----------------------------------------------------------

struct ProcedureCase {
    const char* name;
    ImageKind running;
    DisplayMode display;
    bool usesDisplay;
    std::vector<std::string> displayLog;
};

class EngineUpdate : public ::testing::TestWithParam<ProcedureCase> {};

TEST_P(EngineUpdate, UpdatesAndVerifiesTheInstrument)
{
    const ProcedureCase& c = GetParam();
    VelmoSim::Config config = SmallInstrument();
    config.runningImage = c.running;
    config.display = c.display;
    EngineRig rig(config);
    ASSERT_TRUE(rig.Connect());
    ASSERT_TRUE(rig.Start());
    EXPECT_TRUE(rig.engine->IsBusy());
    ASSERT_TRUE(rig.RunToEnd());

    // The engine and the window.
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Idle);
    EXPECT_EQ(rig.done.calls, 1);
    EXPECT_EQ(rig.engine->UsesDisplay(), c.usesDisplay);
    std::vector<std::string> texts = {kFreeing, kSending, kRestarting, kWaiting, kCompleted};
    if (c.running == ImageKind::OS)
        texts.insert(texts.begin(), kRebooting);
    EXPECT_EQ(rig.progress.StatusLine(), texts);
    EXPECT_EQ(rig.progress.Gauge(), (std::vector<int>{0, 10, 20, 30, 40, 50, 50, 60, 71, 81, 92, 100}));
    EXPECT_TRUE(rig.progress.ButtonStates().empty());

    // The instrument: into the update image only when needed, erased,
    // written, verified, restarted into the new OS.
    VelmoSim::CInstrument& instrument = rig.Instrument();
    EXPECT_EQ(KindsSent(instrument, kReqReboot),
              (c.running == ImageKind::OS ? std::vector<int>{4, 0} : std::vector<int>{0}));
    EXPECT_EQ(instrument.GetErasedUnits(), Units(5));
    EXPECT_EQ(instrument.GetWrittenImage(), rig.image);
    EXPECT_TRUE(instrument.LastTransferVerified());
    EXPECT_EQ(instrument.GetLastEndChecksum(), Vexa::CalcSum16(rig.image.data(), rig.image.size(), 0));
    EXPECT_EQ(instrument.GetRunningImage(), ImageKind::OS);
    EXPECT_EQ(instrument.GetReportedVersion(), kImageVersion);
    EXPECT_EQ(instrument.GetReportedBuild(), kImageBuild);
    EXPECT_EQ(DisplayLog(instrument), c.displayLog);
    if (!c.usesDisplay) {
        EXPECT_TRUE(Sent(instrument, kUI).empty());
    }

    // Unplugged afterwards: the button goes off and the user is asked to
    // connect an instrument.
    rig.progress.Clear();
    rig.port.Unplug();
    ASSERT_TRUE(rig.RunToEnd());
    EXPECT_EQ(rig.progress.StatusLine(), std::vector<std::string>{kPleaseConnect});
    EXPECT_EQ(rig.progress.ButtonStates(), std::vector<bool>{false});
}

const std::vector<std::string> kFullDisplay = {
    "begin", "text:Erasing...      ", "0", "3", "6", "9", "12", "text:Receiving...    ",
    "65",    "72",                    "79", "86", "94", "100", "end"};

INSTANTIATE_TEST_SUITE_P(
    Procedures, EngineUpdate,
    ::testing::Values(ProcedureCase{"FromOSWithDisplay", ImageKind::OS, DisplayMode::Normal, true, kFullDisplay},
                      ProcedureCase{"FromOSWithoutDisplay", ImageKind::OS, DisplayMode::None, false, {}},
                      ProcedureCase{"InUpdateImageWithDisplay", ImageKind::Update, DisplayMode::Normal, true,
                                    kFullDisplay},
                      ProcedureCase{"InUpdateImageWithoutDisplay", ImageKind::Update, DisplayMode::None, false, {}},
                      ProcedureCase{"DisplayInfoError", ImageKind::OS, DisplayMode::InfoError, true, {}},
                      ProcedureCase{"DisplayVersion2", ImageKind::OS, DisplayMode::Version2, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- failures ----------------------------------------------------------------------

struct EngineFailureCase {
    const char* name;
    std::function<void(VelmoSim::Config&)> setup;
    bool update;   // StartUpdate after connecting; otherwise the connection itself is looked at
    int holdState; // brought into this state (held by a fault), then `trigger`; -1: run to the end
    std::function<void(EngineRig&)> trigger;
    // Status line texts from the start of the step; "#n" stands for the
    // engine's error text of port code n, "$n" for the client's.
    std::vector<std::string> texts;
    int finalState;
};

std::function<void(VelmoSim::Config&)> WithFaults(std::vector<Fault> faults, ImageKind running = ImageKind::OS,
                                                  DisplayMode display = DisplayMode::None)
{
    return [=](VelmoSim::Config& config) {
        config.faults = faults;
        config.runningImage = running;
        config.display = display;
    };
}

void ExpireEngine(EngineRig& rig) { ASSERT_TRUE(ExpireReplyTimer(*rig.engine)); }

std::function<void(EngineRig&)> Inject(int code)
{
    return [code](EngineRig& rig) { rig.port.InjectError(code); };
}

void RpyVersion(EngineRig& rig, std::uint32_t imageKind)
{
    auto reply = MakeMessage<Ctrl::CRpyVersion>(rig);
    reply.imageKind = imageKind;
    rig.engine->OnRpyVersion(reply);
}

void RpyProtocol(EngineRig& rig)
{
    auto reply = MakeMessage<Ctrl::CRpyProtocol>(rig);
    reply.supported[2] = true;
    reply.version[2] = 1;
    rig.engine->OnRpyProtocol(reply);
}

// A control frame from the instrument with this payload, received by the port
// as it receives every frame (length and CRC made to fit).
std::function<void(EngineRig&)> ReceiveCtrl(std::uint32_t msgId, std::vector<std::uint8_t> payload)
{
    return [msgId, payload](EngineRig& rig) {
        VelmoSim::CFrameWriter writer(kCtrl, 0, msgId);
        writer.PutBytes(payload.data(), payload.size());
        std::vector<std::uint8_t> frame = writer.Finish();
        Vexa::CMsgBuffer buffer;
        buffer.Init(frame.data(), static_cast<std::uint32_t>(frame.size() * 8));
        ASSERT_EQ(rig.port.Receive(buffer), 0);
    };
}

constexpr std::uint32_t kRpyVersion = 1, kRpyProtocol = 3, kRpyVersionSpec = 7;
// Well-formed replies: the update image running, protocols 2 and 7 offered.
const std::vector<std::uint8_t> kRpyVersionPayload = {1, 0, 0, 35, 4, 0, 0, 122, 0, 214, 0, 0, 0, 0};
const std::vector<std::uint8_t> kRpyProtocolPayload = {2, 2, 1, 7, 0};

class EngineFailure : public ::testing::TestWithParam<EngineFailureCase> {};

TEST_P(EngineFailure, ShowsItsTextAndEndsInItsState)
{
    const EngineFailureCase& c = GetParam();
    VelmoSim::Config config = SmallInstrument();
    if (c.setup)
        c.setup(config);
    EngineRig rig(config);
    rig.progress.Clear();
    if (c.update) {
        ASSERT_TRUE(rig.Connect());
        ASSERT_TRUE(rig.Start());
    } else {
        rig.port.Plug();
    }
    if (c.holdState >= 0) {
        ASSERT_TRUE(rig.RunUntilState(c.holdState)) << "state " << rig.engine->GetState();
        c.trigger(rig);
    }
    ASSERT_TRUE(Settle(rig.port, [&] { return rig.engine->GetState() == c.finalState; }))
        << "state " << rig.engine->GetState();

    std::vector<std::string> expected;
    for (const auto& t : c.texts)
        expected.push_back(rig.Expand(t));
    std::vector<std::string> line = rig.progress.StatusLine();
    if (!c.update) {
        // The version texts of a connection that went through are not part
        // of what is looked at here.
        line.erase(std::remove_if(line.begin(), line.end(),
                                  [](const std::string& s) { return s.rfind("Your current OS is", 0) == 0; }),
                   line.end());
    }
    EXPECT_EQ(line, expected);
    EXPECT_EQ(rig.done.calls, !expected.empty() && expected.back() == kCompleted ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    NoReply, EngineFailure,
    ::testing::Values(
        EngineFailureCase{"OSVersion", WithFaults({{kCtrl, kQryVersionSpec, 1, Action::NoReply}}), false, 6,
                          ExpireEngine, {kTimeout}, 1},
        EngineFailureCase{"BootVersion", WithFaults({{kCtrl, kQryVersionSpec, 2, Action::NoReply}}), false, 5,
                          ExpireEngine, {kTimeout}, 1},
        EngineFailureCase{"Mode", WithFaults({{kCtrl, kQryVersion, 1, Action::NoReply}}), true, 7, ExpireEngine,
                          {kTimeout}, 1},
        EngineFailureCase{"ModeAfterReboot", WithFaults({{kCtrl, kQryVersion, 2, Action::NoReply}}), true, 7,
                          ExpireEngine, {kRebooting, kTimeout}, 1},
        EngineFailureCase{"Protocols", WithFaults({{kCtrl, kQryProtocol, 1, Action::NoReply}}), true, 10,
                          ExpireEngine, {kRebooting, kTimeout}, 1},
        // An erase slower than the reply timeout: its late acknowledgement
        // leaves the timeout text standing.
        EngineFailureCase{"SlowErase", WithFaults({{kIT, kReqErase, 1, Action::NoReply}}, ImageKind::Update), true,
                          12,
                          [](EngineRig& rig) {
                              CITProtocol* transfer = rig.engine->GetTransfer();
                              ASSERT_TRUE(ExpireReplyTimer(*transfer));
                              Vexa::Protocol::IT::CAckErase ack(transfer);
                              transfer->OnAckErase(ack);
                          },
                          {kFreeing, kTimeout}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    LostContact, EngineFailure,
    ::testing::Values(
        EngineFailureCase{"ReadingVersions", WithFaults({{kCtrl, kQryVersionSpec, 1, Action::Unplug}}), false, -1, {},
                          {kLostContact}, 1},
        EngineFailureCase{"AskingForTheMode", WithFaults({{kCtrl, kQryVersion, 1, Action::Unplug}}), true, -1, {},
                          {kLostContact}, 1},
        EngineFailureCase{"AskingForProtocols", WithFaults({{kCtrl, kQryProtocol, 1, Action::Unplug}}), true, -1,
                          {}, {kRebooting, kLostContact}, 1},
        EngineFailureCase{"SettingUpTheDisplay",
                          WithFaults({{kUI, kUIQryInfo, 1, Action::Unplug}}, ImageKind::OS, DisplayMode::Normal), true,
                          -1, {}, {kRebooting, kLostContact}, 1},
        EngineFailureCase{"AskingWhereTheImageGoes", WithFaults({{kIT, kQryInfo, 1, Action::Unplug}}), true, -1, {},
                          {kRebooting, kLostContact}, 1},
        EngineFailureCase{"Erasing", WithFaults({{kIT, kReqErase, 3, Action::Unplug}}), true, -1, {},
                          {kRebooting, kFreeing, kLostContact}, 1},
        EngineFailureCase{"Sending", WithFaults({{kIT, kReqXfrData, 2, Action::Unplug}}), true, -1, {},
                          {kRebooting, kFreeing, kSending, kLostContact}, 1},
        // A write finds the device gone before its removal is known: the
        // removal ends the update.
        EngineFailureCase{"WriteFindsTheInstrumentGone", WithFaults({{kIT, kReqXfrData, 2, Action::NoReply}}), true,
                          12,
                          [](EngineRig& rig) {
                              rig.engine->OnError({20, Olun::USB::kSystemErrorDeviceGone});
                              ASSERT_EQ(rig.engine->GetState(), CUpdateEngine::Transferring);
                              rig.port.Unplug();
                          },
                          {kRebooting, kFreeing, kSending, kLostContact}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Instrument, EngineFailure,
    ::testing::Values(
        EngineFailureCase{"StillNotInUpdateMode",
                          [](VelmoSim::Config& config) { config.staysInOsAfterReboot = true; }, true, -1, {},
                          {kRebooting, "ERROR: Synth is still not in update mode after reboot."}, 1},
        EngineFailureCase{"NoImageTransferProtocol",
                          [](VelmoSim::Config& config) {
                              config.offersImageTransfer = false;
                              config.runningImage = ImageKind::Update;
                          },
                          true, -1, {}, {"ERROR: Instrument does not support IT-protocol."}, 1},
        EngineFailureCase{"OtherVersionAfterTheUpdate",
                          [](VelmoSim::Config& config) { config.wrongVersionAfterUpdate = true; }, true, -1, {},
                          {kRebooting, kFreeing, kSending, kRestarting, kWaiting,
                           "ERROR: Update seems to have failed. Arvik Velmo 4 has version 122, build 215"},
                          1},
        // A failed transfer ends the update with the client's text.
        EngineFailureCase{"TransferRefused", WithFaults({{kIT, kReqXfrBegin, 1, Action::Nack}}), true, -1, {},
                          {kRebooting, kFreeing, kSending, "ERROR: Unable to initiate data transfer."}, 1},
        EngineFailureCase{"EraseRefused", WithFaults({{kIT, kReqErase, 2, Action::Nack}}), true, -1, {},
                          {kRebooting, kFreeing, "ERROR: Erasing flash unit 1 failed. Instrument result 1."}, 1},
        EngineFailureCase{"CorruptReply", WithFaults({{kCtrl, kQryVersion, 1, Action::CorruptCrc}}), true, -1, {},
                          {"#2"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    PortErrors, EngineFailure,
    ::testing::Values(
        EngineFailureCase{"BulkReadIgnoredWhileIdle", {}, false, 0, Inject(19), {}, 0},
        EngineFailureCase{"EventReadIgnoredWhileIdle", {}, false, 0, Inject(21), {}, 0},
        EngineFailureCase{"CrcErrorWhileIdle", {}, false, 0, Inject(2), {"#2"}, 1},
        EngineFailureCase{"BulkReadIgnoredWhenStopped", {}, false, 0,
                          [](EngineRig& rig) {
                              rig.engine->OnError({2, 0}); // stops the engine
                              rig.port.InjectError(19);
                          },
                          {"#2"}, 1},
        EngineFailureCase{"BulkReadWhileReadingVersions", WithFaults({{kCtrl, kQryVersionSpec, 1, Action::NoReply}}),
                          false, 6, Inject(19), {"#19"}, 1},
        EngineFailureCase{"EventReadWhileAskingForTheMode", WithFaults({{kCtrl, kQryVersion, 1, Action::NoReply}}),
                          true, 7, Inject(21), {"#21"}, 1},
        EngineFailureCase{"BulkReadWhileAskingForProtocols",
                          WithFaults({{kCtrl, kQryProtocol, 1, Action::NoReply}}, ImageKind::Update), true, 10,
                          Inject(19), {"#19"}, 1},
        // A read failure in the transfer ends with the engine's text, after
        // the client's.
        EngineFailureCase{"BulkReadWhileTransferring",
                          WithFaults({{kIT, kReqErase, 1, Action::NoReply}}, ImageKind::Update), true, 12, Inject(19),
                          {kFreeing, "$19", "#19"}, 1},
        EngineFailureCase{"EventReadWhileSending",
                          WithFaults({{kIT, kReqXfrData, 2, Action::NoReply}}, ImageKind::Update), true, 12, Inject(21),
                          {kFreeing, kSending, "$21", "#21"}, 1},
        EngineFailureCase{"CrcErrorWhileTransferring",
                          WithFaults({{kIT, kReqXfrData, 2, Action::CorruptCrc}}, ImageKind::Update), true, -1, {},
                          {kFreeing, kSending, "$2", "#2"}, 1},
        // After a failure its text stands against later errors.
        EngineFailureCase{"ErrorsAfterAFailure", WithFaults({{kCtrl, kQryVersion, 1, Action::NoReply}}), true, 7,
                          [](EngineRig& rig) {
                              rig.engine->OnError({2, 0});
                              rig.engine->OnError({3, 0});
                              rig.engine->OnError({20, 0});
                          },
                          {"#2"}, 1},
        // Right after a reboot request the two read failures are the device
        // going away: the update goes on.
        EngineFailureCase{"ReadFailuresIgnoredAfterTheRebootRequest",
                          WithFaults({{kCtrl, kQryVersion, 1, Action::NoReply}}), true, 7,
                          [](EngineRig& rig) {
                              RpyVersion(rig, 0);
                              ASSERT_EQ(rig.engine->GetState(), CUpdateEngine::RebootRequested);
                              rig.engine->OnError({19, 0});
                              rig.engine->OnError({21, 0});
                              ASSERT_EQ(rig.engine->GetState(), CUpdateEngine::RebootRequested);
                          },
                          {kRebooting, kFreeing, kSending, kRestarting, kWaiting, kCompleted}, 0},
        EngineFailureCase{"CrcErrorAfterTheRebootRequest", WithFaults({{kCtrl, kQryVersion, 1, Action::NoReply}}),
                          true, 7,
                          [](EngineRig& rig) {
                              RpyVersion(rig, 0);
                              rig.engine->OnError({2, 0});
                              ASSERT_EQ(rig.engine->GetState(), CUpdateEngine::Error);
                          },
                          // The instrument goes away and comes back: the
                          // engine leaves its stop silently and reads the
                          // versions again.
                          {"#2", "Your current OS is v1.21, build 200."}, 0},
        EngineFailureCase{"ReadFailuresIgnoredAfterTheRestartRequest",
                          WithFaults({{kIT, kQryInfo, 1, Action::NoReply}}, ImageKind::Update), true, 12,
                          [](EngineRig& rig) {
                              // The engine is told the transfer is done
                              // although nothing was sent: the instrument
                              // comes back with its old OS.
                              rig.engine->ITProtocolFinished(true);
                              ASSERT_EQ(rig.engine->GetState(), CUpdateEngine::RestartRequested);
                              rig.engine->OnError({19, 0});
                              rig.engine->OnError({21, 0});
                              ASSERT_EQ(rig.engine->GetState(), CUpdateEngine::RestartRequested);
                          },
                          {kRestarting, kWaiting, "ERROR: Update seems to have failed. Arvik Velmo 4 has version 121, build 200"},
                          1}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    UnexpectedEvents, EngineFailure,
    ::testing::Values(
        // While idle nothing is asked: a reply is a leftover and is dropped.
        EngineFailureCase{"RpyVersionWhileIdle", {}, false, 0, [](EngineRig& rig) { RpyVersion(rig, 4); }, {}, 0},
        EngineFailureCase{"RpyVersionWhileAskingForProtocols",
                          WithFaults({{kCtrl, kQryProtocol, 1, Action::NoReply}}, ImageKind::Update), true, 10,
                          [](EngineRig& rig) { RpyVersion(rig, 4); },
                          {"Unexpected CRpyVersion message. State seems broken (10)."}, 1},
        EngineFailureCase{"RpyProtocolWhileIdle", {}, false, 0, RpyProtocol, {}, 0},
        EngineFailureCase{"RpyProtocolWhileAskingForTheMode", WithFaults({{kCtrl, kQryVersion, 1, Action::NoReply}}),
                          true, 7, RpyProtocol, {"Unexpected CRpyProtocol message. State seems broken (7)."}, 1},
        EngineFailureCase{"TransferEndWhileIdle", {}, false, 0,
                          [](EngineRig& rig) { rig.engine->ITProtocolFinished(true); },
                          {"Unexpected ITProtocolFinished. State seems broken (0)."}, 1},
        EngineFailureCase{"OpenWhileAskingForTheMode", WithFaults({{kCtrl, kQryVersion, 1, Action::NoReply}}), true,
                          7, [](EngineRig& rig) { rig.engine->OnConnected(121, 200); },
                          {"ERROR: Unexpected connection of Arvik Velmo 4. State seems broken (7)."}, 1},
        // Late answers of a step that failed leave its text standing.
        EngineFailureCase{"ReplyAfterTheTimeout", WithFaults({{kCtrl, kQryVersion, 1, Action::NoReply}}), true, 7,
                          [](EngineRig& rig) {
                              ExpireEngine(rig);
                              RpyVersion(rig, 4);
                              RpyProtocol(rig);
                              rig.engine->ITProtocolFinished(false);
                          },
                          {kTimeout}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply too short for its message: the step that waits for it ends at once
// with a text that names it; a short reply nothing waits for is dropped.
INSTANTIATE_TEST_SUITE_P(
    Malformed, EngineFailure,
    ::testing::Values(
        EngineFailureCase{"ShortOSVersion", WithFaults({{kCtrl, kQryVersionSpec, 1, Action::NoReply}}), false, 6,
                          ReceiveCtrl(kRpyVersionSpec, {0, 0}),
                          {"ERROR: Malformed CRpyVersionSpec message from synth (too short)."}, 1},
        EngineFailureCase{"ShortBootVersion", WithFaults({{kCtrl, kQryVersionSpec, 2, Action::NoReply}}), false, 5,
                          ReceiveCtrl(kRpyVersionSpec, {0, 0, 105, 0}),
                          {"ERROR: Malformed CRpyVersionSpec message from synth (too short)."}, 1},
        EngineFailureCase{"ShortMode", WithFaults({{kCtrl, kQryVersion, 1, Action::NoReply}}), true, 7,
                          ReceiveCtrl(kRpyVersion, std::vector<std::uint8_t>(kRpyVersionPayload.begin(),
                                                                             kRpyVersionPayload.end() - 1)),
                          {"ERROR: Malformed CRpyVersion message from synth (too short)."}, 1},
        // The count promises three protocols; two follow.
        EngineFailureCase{"ShortProtocols",
                          WithFaults({{kCtrl, kQryProtocol, 1, Action::NoReply}}, ImageKind::Update), true, 10,
                          ReceiveCtrl(kRpyProtocol, {3, 2, 1, 7, 0}),
                          {"ERROR: Malformed CRpyProtocol message from synth (too short)."}, 1},
        EngineFailureCase{"ShortReplyNotAwaited", WithFaults({{kCtrl, kQryVersion, 1, Action::NoReply}}), true, 7,
                          ReceiveCtrl(kRpyProtocol, {3}), {}, 7},
        EngineFailureCase{"ShortReplyWhileIdle", {}, false, 0, ReceiveCtrl(kRpyVersion, {}), {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A version-spec reply that answers no version query of the engine is
// ignored, and so is the timer of what the engine waits for then: it keeps
// running with its interval, the awaited reply still moves the engine on, and
// without it the step still times out.
TEST(EngineStrayReply, VersionSpecOutsideItsQueriesLeavesTheTimerRunning)
{
    const struct {
        const char* name;
        Fault hold;
        int state;
        std::uint32_t awaited;
        std::vector<std::uint8_t> payload;
    } cases[] = {
        {"AwaitMode", {kCtrl, kQryVersion, 1, Action::NoReply}, CUpdateEngine::AwaitMode, kRpyVersion,
         kRpyVersionPayload},
        {"AwaitProtocols", {kCtrl, kQryProtocol, 1, Action::NoReply}, CUpdateEngine::AwaitProtocols, kRpyProtocol,
         kRpyProtocolPayload},
    };
    for (const bool replyComes : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (replyComes ? ", the reply comes" : ", no reply"));
            VelmoSim::Config config = SmallInstrument();
            config.runningImage = ImageKind::Update;
            config.display = DisplayMode::None;
            config.faults = {c.hold};
            EngineRig rig(config);
            ASSERT_TRUE(rig.Connect());
            ASSERT_TRUE(rig.Start());
            ASSERT_TRUE(rig.RunUntilState(c.state));
            ReceiveCtrl(kRpyVersionSpec, {0, 0, 121, 0, 200})(rig);
            EXPECT_EQ(rig.engine->GetState(), c.state);
            EXPECT_TRUE(rig.progress.Messages().empty());
            EXPECT_TRUE(rig.progress.Notes().empty());
            ASSERT_TRUE(rig.engine->IsRunning());
            EXPECT_EQ(rig.engine->GetInterval(), 20000);
            if (replyComes) {
                ReceiveCtrl(c.awaited, c.payload)(rig);
                ASSERT_TRUE(rig.RunToEnd());
                EXPECT_EQ(rig.progress.LastLine(), kCompleted);
                EXPECT_EQ(rig.done.calls, 1);
            } else {
                ASSERT_TRUE(ExpireReplyTimer(*rig.engine));
                EXPECT_EQ(rig.progress.Messages(), std::vector<std::string>{kTimeout});
                EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Error);
            }
        }
    }
}

// --- a reply left over from before the connection ------------------------------------

// A tool that was interrupted while the instrument still owed an answer left
// the answer to its closing version query behind, and the next connection
// reads it first. While idle or reading the versions of the connection the
// engine has asked for no such reply: it is dropped, the versions are read and
// the next update completes.
TEST(EngineLeftoverReply, IsDroppedAndTheNextUpdateWorks)
{
    struct Case {
        const char* name;
        int heldQuery; // the version query (1 OS, 2 boot) held unanswered when it comes; 0: idle
        std::uint32_t msgId;
        std::vector<std::uint8_t> payload;
    };
    const Case cases[] = {
        {"RpyVersionWhileIdle", 0, kRpyVersion, kRpyVersionPayload},
        {"RpyProtocolWhileIdle", 0, kRpyProtocol, kRpyProtocolPayload},
        {"RpyVersionWhileReadingTheOSVersion", 1, kRpyVersion, kRpyVersionPayload},
        {"RpyProtocolWhileReadingTheBootVersion", 2, kRpyProtocol, kRpyProtocolPayload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelmoSim::Config config = SmallInstrument();
        if (c.heldQuery)
            config.faults = {{kCtrl, kQryVersionSpec, c.heldQuery, Action::NoReply}};
        EngineRig rig(config);
        rig.progress.Clear();
        const int state = c.heldQuery == 1   ? CUpdateEngine::AwaitOSVersion
                          : c.heldQuery == 2 ? CUpdateEngine::AwaitBootVersion
                                             : CUpdateEngine::Idle;
        rig.port.Plug();
        ASSERT_TRUE(rig.RunUntilState(state));
        ReceiveCtrl(c.msgId, c.payload)(rig);
        EXPECT_TRUE(rig.progress.Messages().empty());
        EXPECT_EQ(rig.engine->GetState(), state);
        if (c.heldQuery) {
            // The query it came during is still awaited.
            EXPECT_TRUE(rig.engine->IsRunning());
            EXPECT_EQ(rig.engine->GetInterval(), 20000);
            ReceiveCtrl(kRpyVersionSpec, c.heldQuery == 1 ? std::vector<std::uint8_t>{0, 0, 121, 0, 200}
                                                          : std::vector<std::uint8_t>{0, 0, 105, 0, 17})(rig);
            ASSERT_TRUE(rig.RunToEnd());
        }
        EXPECT_EQ(rig.progress.ButtonStates(), std::vector<bool>{true});
        EXPECT_EQ(rig.progress.LastLine(), "Your current OS is v1.21, build 200.");

        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(rig.RunToEnd());
        EXPECT_EQ(rig.progress.LastLine(), kCompleted);
        EXPECT_EQ(rig.done.calls, 1);
    }
}

// --- a transfer that fails -------------------------------------------------------------

// A bulk write fails. Whether the instrument is leaving the bus cannot be told
// from the error number (a driver fails a transfer to a departing device with
// one of several numbers, and uses the device-gone number for other failures
// too), so the engine waits a bounded time for the removal: the removal (a
// lost contact, or the reboot that was asked for) or the end of that wait (the
// failure's own text) decides. It is never left busy without a timer.
TEST(EngineTransferFailure, TheRemovalOrTheEndOfTheWaitDecides)
{
    struct Case {
        const char* name;
        ImageKind running;
        std::vector<Fault> hold;                // holds the procedure before the failing write
        std::function<void(EngineRig&)> reach;  // after connecting: up to the write
        std::function<void(EngineRig&)> write;  // has the engine or the client write
        std::uint32_t systemError;
        bool leaves; // the instrument's removal follows
        // From the failing write on: "$" the client's text of the failure,
        // "#" the engine's.
        std::vector<std::string> texts;
        int finalState;
        int timerAfter; // the engine's timer interval afterwards; 0: not running
    };
    const auto nothing = [](EngineRig&) {};
    const auto start = [](EngineRig& rig) { ASSERT_TRUE(rig.Start()); };
    const auto startAndAwaitMode = [](EngineRig& rig) {
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(rig.RunUntilState(CUpdateEngine::AwaitMode));
    };
    const auto startAndAwaitData = [](EngineRig& rig) {
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(Settle(rig.port, [&] {
            return rig.engine->GetTransfer() && rig.engine->GetTransfer()->GetState() == CITProtocol::AwaitXfrData;
        }));
    };
    // The first block is acknowledged: the client sends the second.
    const auto ackData = [](EngineRig& rig) {
        Vexa::Protocol::IT::CAckXfrData ack(rig.engine->GetTransfer());
        rig.engine->GetTransfer()->OnAckXfrData(ack);
    };
    // The instrument runs its OS: the engine asks it to reboot.
    const auto inOS = [](EngineRig& rig) { RpyVersion(rig, 0); };
    const std::vector<Fault> noHold;
    const std::vector<Fault> holdMode = {{kCtrl, kQryVersion, 1, Action::NoReply}};
    const std::vector<Fault> holdData = {{kIT, kReqXfrData, 1, Action::NoReply}};
    const Case cases[] = {
        {"QueryInstrumentStays", ImageKind::OS, noHold, nothing, start, ENODEV, false, {"#"}, CUpdateEngine::Error, 0},
        {"QueryInstrumentLeaves", ImageKind::OS, noHold, nothing, start, ENODEV, true, {kLostContact},
         CUpdateEngine::Error, 0},
        {"DataInstrumentStays", ImageKind::Update, holdData, startAndAwaitData, ackData, ENODEV, false, {"$", "#"},
         CUpdateEngine::Error, 0},
        {"DataOtherFailureInstrumentStays", ImageKind::Update, holdData, startAndAwaitData, ackData, EIO, false,
         {"$", "#"}, CUpdateEngine::Error, 0},
        // The client keeps its text back while the removal is awaited: no
        // raw write error stands on the window before the lost contact.
        {"DataInstrumentLeaves", ImageKind::Update, holdData, startAndAwaitData, ackData, ENODEV, true,
         {kLostContact}, CUpdateEngine::Error, 0},
        {"DataOtherFailureInstrumentLeaves", ImageKind::Update, holdData, startAndAwaitData, ackData, EIO, true,
         {kLostContact}, CUpdateEngine::Error, 0},
        {"RebootRequestInstrumentStays", ImageKind::OS, holdMode, startAndAwaitMode, inOS, ENODEV, false, {"#"},
         CUpdateEngine::Error, 0},
        // The instrument went all the same: the reboot is followed as usual.
        {"RebootRequestInstrumentLeaves", ImageKind::OS, holdMode, startAndAwaitMode, inOS, EIO, true, {kRebooting},
         CUpdateEngine::AwaitUpdateMode, 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelmoSim::Config config = SmallInstrument();
        config.runningImage = c.running;
        config.display = DisplayMode::None;
        config.faults = c.hold;
        EngineRig rig(config);
        ASSERT_TRUE(rig.Connect());
        c.reach(rig);
        rig.progress.Clear();
        rig.port.FailNextSend(c.systemError);
        c.write(rig);

        // Waiting for the removal, with the wait's timer running.
        ASSERT_TRUE(rig.engine->IsAwaitingRemoval());
        EXPECT_TRUE(rig.engine->IsBusy());
        ASSERT_TRUE(rig.engine->IsRunning());
        EXPECT_EQ(rig.engine->GetInterval(), CUpdateEngine::kRemovalWaitMs);
        if (c.leaves) {
            rig.port.Unplug();
            Settle(rig.port, [] { return true; });
        } else {
            rig.engine->Stop();
            rig.engine->OnTimeout();
        }

        const std::string failure = " " + std::to_string(Olun::USB::kPortBulkWriteFailed) + " (" +
                                    rig.port.GetErrorText({Olun::USB::kPortBulkWriteFailed,
                                                           static_cast<std::int32_t>(c.systemError)}) +
                                    ")";
        std::vector<std::string> expected;
        for (const auto& t : c.texts)
            expected.push_back(t == "#" ? "CtrlProtocol::OnError" + failure
                               : t == "$" ? "CITProtocol::OnError" + failure
                                          : t);
        EXPECT_EQ(rig.progress.StatusLine(), expected);
        EXPECT_EQ(rig.engine->GetState(), c.finalState);
        EXPECT_FALSE(rig.engine->IsAwaitingRemoval());
        EXPECT_EQ(rig.engine->IsRunning(), c.timerAfter != 0);
        if (c.timerAfter) {
            EXPECT_EQ(rig.engine->GetInterval(), c.timerAfter);
        }
        if (CITProtocol* transfer = rig.engine->GetTransfer()) {
            EXPECT_FALSE(transfer->IsRunning());
        }
        EXPECT_EQ(rig.done.calls, 0);
    }
}

// A display message has no reply, so the next write follows it at once; when
// the instrument left on the display message, that write fails before its
// removal is known. The client then keeps its text back and sends nothing
// more, like the engine: the removal shows the lost contact alone, and only
// an instrument that stays gets the write failure's texts.
TEST(EngineTransferFailure, AWriteAfterADisplayMessageWaitsForTheRemoval)
{
    // The image takes 5 erase units and 5 blocks; the request held is
    // acknowledged by hand, and the display message that follows it fails.
    const struct {
        const char* name;
        bool displayHasText;
        int clientState; // where the client is when the display message goes out
        int held;        // which request of that step is held
        bool leaves;
    } cases[] = {
        {"EraseProgressInstrumentLeaves", false, CITProtocol::AwaitErase, 1, true},
        {"EraseProgressInstrumentStays", false, CITProtocol::AwaitErase, 1, false},
        {"ReceiveTextInstrumentLeaves", true, CITProtocol::AwaitErase, 5, true},
        {"ReceiveTextInstrumentStays", true, CITProtocol::AwaitErase, 5, false},
        {"DataProgressInstrumentLeaves", false, CITProtocol::AwaitXfrData, 1, true},
        {"DataProgressInstrumentStays", false, CITProtocol::AwaitXfrData, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelmoSim::Config config = SmallInstrument();
        config.runningImage = ImageKind::Update;
        config.display = c.displayHasText ? DisplayMode::Normal : DisplayMode::NoText;
        // Hold the client at its step; the acknowledgement comes by hand.
        config.faults = {
            {kIT, c.clientState == CITProtocol::AwaitErase ? kReqErase : kReqXfrData, c.held, Action::NoReply}};
        EngineRig rig(config);
        ASSERT_TRUE(rig.Connect());
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(Settle(rig.port, [&] {
            const CITProtocol* transfer = rig.engine->GetTransfer();
            return transfer && transfer->GetState() == c.clientState &&
                   Sent(rig.Instrument(), kIT, c.clientState == CITProtocol::AwaitErase ? kReqErase : kReqXfrData)
                           .size() == static_cast<std::size_t>(c.held);
        }));
        CITProtocol& client = *rig.engine->GetTransfer();
        rig.progress.Clear();
        const std::size_t framesBefore = Frames(rig.Instrument()).size();
        // The display message after this acknowledgement is the failing write.
        rig.port.FailNextSend(ENODEV);
        if (c.clientState == CITProtocol::AwaitErase) {
            Vexa::Protocol::IT::CAckErase ack(&client);
            client.OnAckErase(ack);
        } else {
            Vexa::Protocol::IT::CAckXfrData ack(&client);
            client.OnAckXfrData(ack);
        }
        EXPECT_TRUE(rig.progress.Messages().empty());
        EXPECT_TRUE(client.IsAwaitingRemoval());
        EXPECT_NE(client.GetState(), CITProtocol::Failed);
        EXPECT_FALSE(client.IsRunning());
        ASSERT_TRUE(rig.engine->IsAwaitingRemoval());
        EXPECT_TRUE(rig.engine->IsBusy());
        Settle(rig.port, [] { return true; });
        // Nothing more went out after the failed write.
        EXPECT_EQ(Frames(rig.Instrument()).size(), framesBefore);
        if (c.leaves) {
            rig.port.Unplug();
            Settle(rig.port, [] { return true; });
        } else {
            rig.engine->Stop();
            rig.engine->OnTimeout();
        }
        const std::string failure =
            " " + std::to_string(Olun::USB::kPortBulkWriteFailed) + " (" +
            rig.port.GetErrorText({Olun::USB::kPortBulkWriteFailed, static_cast<std::int32_t>(ENODEV)}) + ")";
        std::vector<std::string> expected;
        if (c.leaves) {
            expected.push_back(kLostContact);
        } else {
            expected.push_back("CITProtocol::OnError" + failure);
            expected.push_back("CtrlProtocol::OnError" + failure);
        }
        EXPECT_EQ(rig.progress.StatusLine(), expected);
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Error);
        EXPECT_FALSE(rig.engine->IsRunning());
        EXPECT_EQ(rig.done.calls, 0);
    }
}

// --- starting ------------------------------------------------------------------------

TEST(EngineStart, RefusalsLeaveTheStateAndSendNothing)
{
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        bool plug;
        int state; // the state to refuse in
        std::vector<std::uint8_t> data; // empty: the rig's image
        std::vector<ProgressEvent::Kind> kinds;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"WhileReadingVersions",
         {{kCtrl, kQryVersionSpec, 1, Action::NoReply}},
         true,
         CUpdateEngine::AwaitOSVersion,
         {},
         {ProgressEvent::Kind::Message},
         {"Cannot process files if not idle."}},
        {"WithoutInstrument",
         {},
         false,
         CUpdateEngine::Idle,
         {},
         {ProgressEvent::Kind::Message},
         {"ERROR: No Arvik Velmo 4 connected."}},
        {"InvalidEntryTable",
         {},
         true,
         CUpdateEngine::Idle,
         std::vector<std::uint8_t>(64, 0),
         {ProgressEvent::Kind::Status, ProgressEvent::Kind::Message},
         {"ERROR: CAB-file header is invalid.", "ERROR: CAB-file header is invalid."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelmoSim::Config config = SmallInstrument();
        config.faults = c.faults;
        EngineRig rig(config);
        if (c.plug)
            rig.port.Plug();
        ASSERT_TRUE(rig.RunUntilState(c.state));
        const std::size_t framesBefore = Frames(rig.Instrument()).size();
        rig.progress.Clear();
        const std::vector<std::uint8_t>& data = c.data.empty() ? rig.image : c.data;
        EXPECT_FALSE(rig.engine->StartUpdate(data.data(), static_cast<std::uint32_t>(data.size())));
        EXPECT_EQ(rig.engine->GetState(), c.state);
        ASSERT_EQ(rig.progress.events.size(), c.kinds.size());
        for (std::size_t i = 0; i < c.kinds.size(); ++i) {
            EXPECT_EQ(rig.progress.events[i].kind, c.kinds[i]);
            EXPECT_EQ(rig.progress.events[i].text, c.texts[i]);
        }
        Settle(rig.port, [] { return true; });
        EXPECT_EQ(Frames(rig.Instrument()).size(), framesBefore);
    }
}

// --- disconnections -------------------------------------------------------------------

TEST(EngineDisconnect, TextsDependOnStateAndDeviceInformation)
{
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        bool update;
        int state;
        bool realUnplug; // through the port (no device information left), or the notification alone
        std::vector<std::string> texts;
        std::vector<bool> buttons;
        int finalState;
    };
    const Case cases[] = {
        {"IdleUnplugged", {}, false, CUpdateEngine::Idle, true, {kPleaseConnect}, {false}, CUpdateEngine::Idle},
        {"IdleWithDeviceInformation", {}, false, CUpdateEngine::Idle, false, {"Arvik Velmo 4 disconnected."}, {false},
         CUpdateEngine::Idle},
        {"BusyWithDeviceInformation",
         {{kCtrl, kQryVersion, 1, Action::NoReply}},
         true,
         CUpdateEngine::AwaitMode,
         false,
         {"ERROR: Lost contact with Arvik Velmo 4."},
         {},
         CUpdateEngine::Error},
        {"BusyUnplugged",
         {{kCtrl, kQryVersion, 1, Action::NoReply}},
         true,
         CUpdateEngine::AwaitMode,
         true,
         {kLostContact},
         {},
         CUpdateEngine::Error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelmoSim::Config config = SmallInstrument();
        config.faults = c.faults;
        EngineRig rig(config);
        ASSERT_TRUE(rig.Connect());
        if (c.update) {
            ASSERT_TRUE(rig.Start());
        }
        ASSERT_TRUE(rig.RunUntilState(c.state));
        rig.progress.Clear();
        if (c.realUnplug) {
            rig.port.Unplug();
            Settle(rig.port, [] { return true; });
        } else {
            rig.engine->OnDisconnected();
        }
        EXPECT_EQ(rig.progress.StatusLine(), c.texts);
        EXPECT_EQ(rig.progress.ButtonStates(), c.buttons);
        EXPECT_EQ(rig.engine->GetState(), c.finalState);
    }
}

// No reply timer outlives the step it belongs to: a stop, a lost contact or a
// port error ends it, so no timeout text replaces the real cause later and no
// stale expiry turns the engine's readiness into a stop.
TEST(EngineTimers, NoTimerOutlivesItsStep)
{
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        ImageKind running;
        int holdState;
        std::function<void(EngineRig&)> trigger;
        std::string text;
    };
    const Case cases[] = {
        {"QueryCutShortByAnUnplug", {{kCtrl, kQryVersion, 1, Action::NoReply}}, ImageKind::OS,
         CUpdateEngine::AwaitMode, [](EngineRig& rig) { rig.port.Unplug(); }, kLostContact},
        {"QueryEndedByAPortError", {{kCtrl, kQryProtocol, 1, Action::NoReply}}, ImageKind::Update,
         CUpdateEngine::AwaitProtocols, [](EngineRig& rig) { rig.port.InjectError(2); }, "#2"},
        {"TransferStoppedByAStrayReply", {{kIT, kReqErase, 2, Action::NoReply}}, ImageKind::Update,
         CUpdateEngine::Transferring,
         [](EngineRig& rig) {
             ASSERT_TRUE(Settle(rig.port, [&] { return rig.engine->GetTransfer()->GetState() == CITProtocol::AwaitErase; }));
             RpyVersion(rig, 4);
         },
         "Unexpected CRpyVersion message. State seems broken (12)."},
        {"TransferCutShortByAnUnplug", {{kIT, kReqErase, 2, Action::NoReply}}, ImageKind::Update,
         CUpdateEngine::Transferring, [](EngineRig& rig) { rig.port.Unplug(); }, kLostContact},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelmoSim::Config config = SmallInstrument();
        config.faults = c.faults;
        config.runningImage = c.running;
        config.display = DisplayMode::None;
        EngineRig rig(config);
        ASSERT_TRUE(rig.Connect());
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(rig.RunUntilState(c.holdState));
        c.trigger(rig);
        ASSERT_TRUE(rig.RunToEnd());
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Error);
        const std::string text = rig.Expand(c.text);
        EXPECT_EQ(rig.progress.LastLine(), text);
        EXPECT_FALSE(rig.engine->IsRunning());
        if (CITProtocol* transfer = rig.engine->GetTransfer()) {
            EXPECT_FALSE(transfer->IsRunning());
        }

        // Unplugged (if not yet): an expiry now would be stale and changes
        // nothing; plugged in again, the versions are read and the button
        // comes back.
        if (rig.port.IsConnected()) {
            rig.port.Unplug();
            ASSERT_TRUE(rig.RunToEnd());
        }
        const int stopped = rig.engine->GetState();
        rig.progress.Clear();
        rig.engine->OnTimeout();
        EXPECT_EQ(rig.engine->GetState(), stopped);
        EXPECT_TRUE(rig.progress.events.empty());
        ASSERT_TRUE(rig.Connect());
        EXPECT_EQ(rig.progress.ButtonStates(), std::vector<bool>{true});
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Idle);
    }
}

// The instrument takes longer than the reboot allowance to come back: the
// timeout is shown, but the instrument is still read and verified when it
// returns, in both waits.
TEST(EngineReboot, ASlowRebootIsShownAndStillFollowed)
{
    struct Case {
        const char* name;
        int waitState;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"IntoTheUpdateImage", CUpdateEngine::AwaitUpdateMode,
         {kRebooting, kTimeout, kFreeing, kSending, kRestarting, kWaiting, kCompleted}},
        {"IntoTheNewOS", CUpdateEngine::AwaitRestart,
         {kRebooting, kFreeing, kSending, kRestarting, kWaiting, kTimeout, kCompleted}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelmoSim::Config config = SmallInstrument();
        config.display = DisplayMode::None;
        // Long enough for the expiry below to come first.
        config.rebootDelayMs = 400;
        EngineRig rig(config);
        ASSERT_TRUE(rig.Connect());
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(TestSupport::PumpUntil([&] { return rig.engine->GetState() == c.waitState; }));
        ASSERT_TRUE(rig.engine->IsRunning());
        // A minute for each reboot: a restart unpacks the new OS.
        EXPECT_EQ(rig.engine->GetInterval(), 60000);
        rig.engine->Stop();
        rig.engine->OnTimeout();
        EXPECT_EQ(rig.progress.LastLine(), kTimeout);
        EXPECT_EQ(rig.engine->GetState(), c.waitState);
        EXPECT_TRUE(rig.engine->IsBusy());

        ASSERT_TRUE(rig.RunToEnd());
        EXPECT_EQ(rig.progress.StatusLine(), c.texts);
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Idle);
        EXPECT_EQ(rig.done.calls, 1);
        EXPECT_EQ(rig.Instrument().GetReportedVersion(), kImageVersion);
    }
}

// Cut off just after the restart request, the instrument comes back in its
// update image, reporting that image's numbers: the update is not shown as
// one that wrote the wrong OS, but as a restart that did not reach the new OS;
// a second update then completes.
TEST(EngineReboot, BackInTheUpdateImageAfterTheRestartIsSaidSo)
{
    VelmoSim::Config config = SmallInstrument();
    config.display = DisplayMode::None;
    config.faults = {{kCtrl, kReqReboot, 2, Action::Unplug}};
    EngineRig rig(config);
    ASSERT_TRUE(rig.Connect());
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.RunUntilState(CUpdateEngine::AwaitRestart));
    ASSERT_TRUE(rig.Instrument().LastTransferVerified());
    rig.port.Plug();
    ASSERT_TRUE(rig.RunToEnd());
    ASSERT_NE(rig.port.GetDeviceInfo(), nullptr);
    ASSERT_EQ(rig.port.GetDeviceInfo()->imageKind, 4);
    EXPECT_EQ(rig.progress.StatusLine(),
              (std::vector<std::string>{kRebooting, kFreeing, kSending, kRestarting, kWaiting,
                                        "ERROR: Arvik Velmo 4 is still in its update image after the restart; its new "
                                        "OS has not started."}));
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Error);
    EXPECT_EQ(rig.done.calls, 0);

    // Reconnected, it is updated again from its update image.
    rig.port.Unplug();
    ASSERT_TRUE(rig.RunToEnd());
    ASSERT_TRUE(rig.Connect());
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.RunToEnd());
    EXPECT_EQ(rig.progress.LastLine(), kCompleted);
    EXPECT_EQ(rig.done.calls, 1);
    EXPECT_EQ(rig.Instrument().GetReportedVersion(), kImageVersion);
}

TEST(EngineReboot, AnInstrumentThatNeverComesBackTimesOut)
{
    // The reboot request takes the instrument off the bus for good.
    VelmoSim::Config config = SmallInstrument();
    config.faults = {{kCtrl, kReqReboot, 1, Action::Unplug}};
    EngineRig rig(config);
    ASSERT_TRUE(rig.Connect());
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.RunUntilState(CUpdateEngine::AwaitUpdateMode));
    ASSERT_TRUE(rig.engine->IsRunning());
    EXPECT_EQ(rig.engine->GetInterval(), 60000);
    rig.engine->Stop();
    rig.engine->OnTimeout();
    EXPECT_EQ(rig.progress.StatusLine(), (std::vector<std::string>{"Rebooting to update mode...", kTimeout}));
    // Still waiting for it: plugged in again, it is asked which image it runs
    // (its OS, as the reboot never happened).
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::AwaitUpdateMode);
    rig.port.Plug();
    ASSERT_TRUE(rig.RunToEnd());
    EXPECT_EQ(rig.progress.LastLine(), "ERROR: Synth is still not in update mode after reboot.");
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Error);
    EXPECT_FALSE(rig.engine->IsRunning());
}

TEST(EngineReboot, AVerifiedUpdateLeavesNoTimerRunning)
{
    EngineRig rig;
    ASSERT_TRUE(rig.Connect());
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.RunToEnd());
    ASSERT_EQ(rig.progress.StatusLine().back(), kCompleted);
    EXPECT_FALSE(rig.engine->IsRunning());
}

// --- recovery ----------------------------------------------------------------------

// A refusal by the instrument ends the update with a text that names the step
// and the instrument's result; unplugging and plugging in again allows a new
// update that completes.
TEST(EngineRecovery, UnpluggingAfterAFailureAllowsANewUpdate)
{
    struct Case {
        const char* name;
        Fault fault;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"NoFlashSpace", {kIT, kQryInfo, 1, Action::Nack},
         {kRebooting, "ERROR: Instrument reports no flash space for the update (0 entries)."}},
        {"EraseRefused", {kIT, kReqErase, 3, Action::Nack},
         {kRebooting, kFreeing, "ERROR: Erasing flash unit 2 failed. Instrument result 1."}},
        {"DataRefused", {kIT, kReqXfrData, 2, Action::Nack},
         {kRebooting, kFreeing, kSending, "ERROR: Sending update data failed at block 2 of 5. Instrument result 1."}},
        {"EndRefused", {kIT, kReqXfrEnd, 1, Action::Nack},
         {kRebooting, kFreeing, kSending,
          "ERROR: Finishing data transfer failed (checksum 0xD098). Instrument result 1."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelmoSim::Config config = SmallInstrument();
        config.faults = {c.fault};
        EngineRig rig(config);
        ASSERT_TRUE(rig.Connect());
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(rig.RunToEnd());
        EXPECT_EQ(rig.progress.StatusLine(), c.texts);
        ASSERT_EQ(rig.engine->GetState(), CUpdateEngine::Error);
        EXPECT_FALSE(rig.engine->IsBusy());
        EXPECT_EQ(rig.done.calls, 0);
        // The failed client stays until the next connection, silent.
        ASSERT_NE(rig.engine->GetTransfer(), nullptr);
        EXPECT_EQ(rig.engine->GetTransfer()->GetState(), CITProtocol::Failed);
        EXPECT_FALSE(rig.engine->GetTransfer()->IsRunning());

        // Unplugging leaves the stop silently, without touching the button.
        rig.progress.Clear();
        rig.port.Unplug();
        ASSERT_TRUE(rig.RunToEnd());
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Idle);
        EXPECT_TRUE(rig.progress.events.empty());

        // Plugged in again (still in its update image after the broken
        // transfer): versions read, the button enabled, the old client gone.
        ASSERT_TRUE(rig.Connect());
        EXPECT_EQ(rig.progress.ButtonStates(), std::vector<bool>{true});
        EXPECT_EQ(rig.engine->GetTransfer(), nullptr);
        EXPECT_EQ(rig.port.GetSlot(kIT), &Vexa::Protocol::CProtocolDummy::Instance());
        EXPECT_EQ(rig.Instrument().GetRunningImage(), ImageKind::Update);

        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(rig.RunToEnd());
        EXPECT_EQ(rig.progress.StatusLine(),
                  (std::vector<std::string>{kFreeing, kSending, kRestarting, kWaiting, kCompleted}));
        EXPECT_EQ(rig.done.calls, 1);
        EXPECT_EQ(rig.Instrument().GetWrittenImage(), rig.image);
        EXPECT_EQ(rig.Instrument().GetReportedVersion(), kImageVersion);
    }
}

TEST(EngineRecovery, PluggingInAgainAfterALostContactIsEnough)
{
    // The instrument leaves the bus in the middle of the transfer.
    VelmoSim::Config config = SmallInstrument();
    config.faults = {{kIT, kReqXfrData, 2, Action::Unplug}};
    EngineRig rig(config);
    ASSERT_TRUE(rig.Connect());
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.RunToEnd());
    EXPECT_EQ(rig.progress.StatusLine().back(), kLostContact);
    EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Error);
    // The cut-short transfer is gone, so no late timeout of it reports over
    // what follows.
    EXPECT_EQ(rig.engine->GetTransfer(), nullptr);
    EXPECT_EQ(rig.port.GetSlot(kIT), &Vexa::Protocol::CProtocolDummy::Instance());

    // One plug-in (the instrument still in its update image) is enough.
    rig.progress.Clear();
    ASSERT_TRUE(rig.Connect());
    EXPECT_EQ(rig.progress.ButtonStates(), std::vector<bool>{true});
    EXPECT_EQ(rig.Instrument().GetRunningImage(), ImageKind::Update);
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.RunToEnd());
    EXPECT_EQ(rig.progress.StatusLine().back(), kCompleted);
    EXPECT_EQ(rig.Instrument().GetWrittenImage(), rig.image);
}

// --- after the image is in -----------------------------------------------------------

// Once the transfer has been acknowledged, stray events are no failure of the
// update: their text is noted for the record, not shown, and the instrument is
// still restarted and verified. A broken frame then can only be the display's
// answer to its closing request: the update goes on without the display at
// once.
TEST(EngineAcknowledged, StrayEventsAreNotedAndDoNotStopTheRestart)
{
    struct Case {
        const char* name;
        std::function<void(EngineRig&)> event;
        std::string text;
        bool displayWaitEnds = false;
    };
    const Case cases[] = {
        {"RepeatedAckXfrEnd",
         [](EngineRig& rig) {
             Vexa::Protocol::IT::CAckXfrEnd ack(rig.engine->GetTransfer());
             rig.engine->GetTransfer()->OnAckXfrEnd(ack);
         },
         "Unexpected CAckXfrEnd message. State seems broken (1)."},
        {"StrayAckXfrData",
         [](EngineRig& rig) {
             Vexa::Protocol::IT::CAckXfrData ack(rig.engine->GetTransfer());
             rig.engine->GetTransfer()->OnAckXfrData(ack);
         },
         "Unexpected CAckXfrData message. State seems broken (1)."},
        {"CorruptFrame", [](EngineRig& rig) { rig.port.InjectError(2); }, "#2", true},
        {"FrameOfTheWrongLength", [](EngineRig& rig) { rig.port.InjectError(3); }, "#3", true},
        {"StrayRpyProtocol", RpyProtocol, "Unexpected CRpyProtocol message. State seems broken (12)."},
        {"StrayRpyVersion", [](EngineRig& rig) { RpyVersion(rig, 4); },
         "Unexpected CRpyVersion message. State seems broken (12)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelmoSim::Config config = SmallInstrument();
        config.runningImage = ImageKind::Update;
        config.display = DisplayMode::Normal;
        config.faults = {{kUI, 2 /* CReqEnd */, 1, Action::NoReply}};
        EngineRig rig(config);
        ASSERT_TRUE(rig.Connect());
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(Settle(rig.port, [&] {
            return rig.engine->GetTransfer() && rig.engine->GetTransfer()->GetState() == CITProtocol::Complete;
        }));
        ASSERT_EQ(rig.engine->GetState(), CUpdateEngine::Transferring);
        rig.progress.Clear();
        c.event(rig);
        const std::string text = rig.Expand(c.text);
        // Without the display's wait the restart follows by itself, long
        // before that wait could run out.
        if (!c.displayWaitEnds) {
            ASSERT_TRUE(Settle(rig.port, [] { return true; }));
            EXPECT_TRUE(rig.progress.Messages().empty());
            EXPECT_EQ(rig.progress.Notes(), std::vector<std::string>{text});
            EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Transferring);
            // The display never says goodbye: the client's wait ends and the
            // engine restarts the instrument.
            ASSERT_TRUE(ExpireReplyTimer(*rig.engine->GetTransfer()));
        }
        ASSERT_TRUE(rig.RunToEnd());
        EXPECT_EQ(rig.progress.StatusLine(), (std::vector<std::string>{kRestarting, kWaiting, kCompleted}));
        EXPECT_EQ(rig.progress.Notes(), std::vector<std::string>{text});
        EXPECT_EQ(rig.done.calls, 1);
    }
}

// A reply that answers nothing asked while the instrument restarts into its
// new OS is noted, not shown, and the update is still verified.
TEST(EngineAcknowledged, StrayReplyDuringTheRestartIsNoted)
{
    const struct {
        const char* name;
        int state;
        const char* text;
    } cases[] = {
        {"AwaitRestart", CUpdateEngine::AwaitRestart, "Unexpected CRpyVersion message. State seems broken (16)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelmoSim::Config config = SmallInstrument();
        config.display = DisplayMode::None;
        config.rebootDelayMs = 400;
        EngineRig rig(config);
        ASSERT_TRUE(rig.Connect());
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(TestSupport::PumpUntil([&] { return rig.engine->GetState() == c.state; }));
        RpyVersion(rig, 0);
        EXPECT_EQ(rig.engine->GetState(), c.state);
        ASSERT_TRUE(rig.RunToEnd());
        EXPECT_EQ(rig.progress.StatusLine(),
                  (std::vector<std::string>{kRebooting, kFreeing, kSending, kRestarting, kWaiting, kCompleted}));
        EXPECT_EQ(rig.progress.Notes(), std::vector<std::string>{c.text});
        EXPECT_EQ(rig.done.calls, 1);
    }
}

// --- what the instrument's frames allow ------------------------------------------------

// Frames too small for the image transfer are refused as soon as the size is
// known: nothing is asked, rebooted or erased.
TEST(EngineFrameSize, TooSmallForTheTransferIsRefusedBeforeAnythingChanges)
{
    for (const std::uint32_t size : {19u, 23u, 29u}) {
        SCOPED_TRACE(size);
        VelmoSim::Config config = SmallInstrument();
        config.identity.maxTransferSize = size;
        EngineRig rig(config);
        rig.progress.Clear();
        ASSERT_TRUE(rig.Connect());
        const std::string text = "ERROR: Arvik Velmo 4 accepts messages of at most " + std::to_string(size) +
                                 " bytes, too small for an update.";
        // The versions are read, but the button stays disabled with the
        // reason on the status line.
        EXPECT_EQ(rig.engine->GetOSVersion(), 121);
        EXPECT_TRUE(rig.progress.ButtonStates().empty());
        EXPECT_EQ(rig.progress.LastLine(), text);
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Idle);

        rig.progress.Clear();
        EXPECT_FALSE(rig.engine->StartUpdate(rig.image.data(), rig.Size()));
        EXPECT_EQ(rig.progress.Messages(), std::vector<std::string>{text});
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Idle);
        Settle(rig.port, [] { return true; });
        EXPECT_TRUE(Sent(rig.Instrument(), kCtrl, kQryVersion).empty());
        EXPECT_TRUE(Sent(rig.Instrument(), kCtrl, kReqReboot).empty());
        EXPECT_EQ(rig.Instrument().GetRunningImage(), ImageKind::OS);
    }
}

// 30 bytes is the smallest frame that carries every request of the transfer
// (a CReqXfrBegin frame); with it the whole update goes through in blocks of
// 8 bytes.
TEST(EngineFrameSize, ThirtyBytesCarryTheWholeUpdate)
{
    VelmoSim::Config config = SmallInstrument();
    config.display = DisplayMode::None;
    config.identity.maxTransferSize = 30;
    EngineRig rig(config);
    ASSERT_TRUE(rig.Connect());
    EXPECT_EQ(rig.progress.ButtonStates(), std::vector<bool>{true});
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.RunToEnd());
    EXPECT_EQ(rig.progress.LastLine(), kCompleted);
    EXPECT_EQ(rig.done.calls, 1);
    EXPECT_EQ(rig.Instrument().GetWrittenImage(), rig.image);
    const auto blocks = Sent(rig.Instrument(), kIT, kReqXfrData);
    EXPECT_EQ(blocks.size(), (rig.image.size() + 7) / 8);
    for (const auto& frame : Frames(rig.Instrument())) {
        if (frame.toInstrument) {
            EXPECT_LE(frame.bytes.size(), 30u);
        }
    }
}

// The update image reports frames too small for the transfer although the OS
// did not: refused as soon as it is back, before anything is asked of it (a
// query larger than its frames would go unanswered until the reply timer ran
// out) and before the first erase.
TEST(EngineFrameSize, UpdateImageTooSmallIsRefusedBeforeTheFirstErase)
{
    for (const std::uint32_t size : {29u, 17u, 0u}) {
        SCOPED_TRACE(size);
        VelmoSim::Config config = SmallInstrument();
        // Long enough to change the instrument while it is away.
        config.rebootDelayMs = 400;
        EngineRig rig(config);
        ASSERT_TRUE(rig.Connect());
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(
            TestSupport::PumpUntil([&] { return rig.engine->GetState() == CUpdateEngine::AwaitUpdateMode; }));
        rig.Instrument().MutableConfig().identity.maxTransferSize = size;
        ASSERT_TRUE(rig.RunToEnd());
        EXPECT_EQ(rig.progress.StatusLine(),
                  (std::vector<std::string>{kRebooting, "ERROR: Arvik Velmo 4 accepts messages of at most " +
                                                            std::to_string(size) + " bytes, too small for an update."}));
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Error);
        EXPECT_TRUE(Sent(rig.Instrument(), kIT).empty());
        EXPECT_TRUE(rig.Instrument().GetErasedUnits().empty());
    }
}

// An instrument that takes frames longer than the USB transport carries: the
// blocks follow the transport, and the update completes.
TEST(EngineFrameSize, BlocksFollowTheTransportAsWellAsTheInstrument)
{
    VelmoSim::Config config = SmallInstrument();
    config.identity.maxTransferSize = 65558;
    config.flash.eraseUnit = 65536;
    EngineRig rig(config);
    rig.image = MakeImage(kImageVersion, kImageBuild, 120000);
    ASSERT_TRUE(rig.engine->ValidateImage(rig.image.data(), rig.Size()));
    ASSERT_TRUE(rig.Connect());
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.RunToEnd());
    EXPECT_EQ(rig.progress.LastLine(), kCompleted);
    EXPECT_EQ(rig.engine->GetTransmitSize(), 49152u);
    EXPECT_EQ(rig.Instrument().GetWrittenImage(), rig.image);
    for (const auto& f : Frames(rig.Instrument()))
        EXPECT_LE(f.bytes.size(), 49152u);
}

// The update image may report another frame size than the OS did: no frame
// exceeds either report.
TEST(EngineFrameSize, FramesNeverExceedWhatEitherImageReported)
{
    struct Case {
        const char* name;
        std::uint32_t os, update, frames;
    };
    const Case cases[] = {
        {"UpdateImageLarger", 1024, 4096, 1024},
        {"UpdateImageSmaller", 4096, 1024, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelmoSim::Config config = SmallInstrument();
        config.identity.maxTransferSize = c.os;
        // Long enough to change the instrument while it is away.
        config.rebootDelayMs = 400;
        EngineRig rig(config);
        ASSERT_TRUE(rig.Connect());
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(TestSupport::PumpUntil([&] { return rig.engine->GetState() == CUpdateEngine::AwaitUpdateMode; }));
        rig.Instrument().MutableConfig().identity.maxTransferSize = c.update;
        ASSERT_TRUE(rig.RunToEnd());
        EXPECT_EQ(rig.progress.LastLine(), kCompleted);
        EXPECT_EQ(rig.engine->GetTransmitSize(), c.frames);
        EXPECT_EQ(rig.Instrument().GetWrittenImage(), rig.image);
        std::size_t largest = 0;
        for (const auto& f : Frames(rig.Instrument()))
            if (f.toInstrument)
                largest = std::max(largest, f.bytes.size());
        EXPECT_LE(largest, c.frames);
    }
}

// --- verifying the new OS -------------------------------------------------------------

// A number the device manager could not read stands as 0xFFFF. It never
// verifies: not even an image that carries that number passes, and an open
// without device information has no numbers at all.
// An instrument reports 65535 for a version or build it does not know, and
// the engine never takes that report as the new OS: an image numbered so is
// refused at the start-up check, so nothing is ever sent for it.
TEST(EngineImage, NumbersThatCanNeverBeVerifiedAreRefusedAtTheCheck)
{
    const struct {
        const char* name;
        std::uint16_t version, build;
    } cases[] = {
        {"VersionAndBuild", 65535, 65535},
        {"BuildAlone", 122, 65535},
        {"VersionAlone", 65535, 214},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig rig(SmallInstrument(), true);
        rig.progress.Clear();
        rig.image = MakeImage(c.version, c.build, kImageCode);
        EXPECT_FALSE(rig.engine->ValidateImage(rig.image.data(), rig.Size()));
        const std::string text = "ERROR: OS image has version " + std::to_string(c.version) + ", build " +
                                 std::to_string(c.build) +
                                 ". 65535 stands for an unknown version or build, so the update could never be "
                                 "verified.";
        EXPECT_EQ(rig.progress.Statuses(), std::vector<std::string>{text});
        EXPECT_EQ(rig.progress.Messages(), std::vector<std::string>{text});
        EXPECT_FALSE(rig.engine->HasCheckedImage());
        ASSERT_TRUE(rig.Connect());
        EXPECT_NE(rig.progress.Button(), 1) << "the Update button was enabled";
        EXPECT_FALSE(rig.Start());
        EXPECT_EQ(rig.progress.Messages(), std::vector<std::string>{"ERROR: No valid OS image. Update is not possible."});
        EXPECT_TRUE(Sent(rig.Instrument(), 2).empty());
        EXPECT_EQ(rig.Instrument().GetRebootCount(), 0);
    }
}

TEST(EngineVerify, ANumberThatWasNotReadNeverMatches)
{
    struct Case {
        const char* name;
        std::uint16_t version, build; // the image's
        bool openWithoutInformation;
    };
    // (An image numbered 65535 never gets this far: see
    // EngineImage.NumbersThatCanNeverBeVerifiedAreRefusedAtTheCheck.)
    const Case cases[] = {
        {"OpenWithoutDeviceInformation", kImageVersion, kImageBuild, true},
    };
    const std::string text = "ERROR: Update could not be verified. Arvik Velmo 4 did not report its OS version and build.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelmoSim::Config config = SmallInstrument();
        config.display = DisplayMode::None;
        if (c.openWithoutInformation)
            config.rebootDelayMs = 400; // the open below comes first
        EngineRig rig(config);
        rig.image = MakeImage(c.version, c.build, kImageCode);
        ASSERT_TRUE(rig.engine->ValidateImage(rig.image.data(), rig.Size()));
        ASSERT_TRUE(rig.Connect());
        ASSERT_TRUE(rig.Start());
        if (c.openWithoutInformation) {
            ASSERT_TRUE(TestSupport::PumpUntil([&] { return rig.engine->GetState() == CUpdateEngine::AwaitRestart; }));
            ASSERT_EQ(rig.port.GetDeviceInfo(), nullptr);
            rig.engine->OnPortOpen();
        }
        ASSERT_TRUE(rig.RunToEnd());
        EXPECT_EQ(rig.progress.StatusLine(), (std::vector<std::string>{kRebooting, kFreeing, kSending, kRestarting,
                                                                       kWaiting, text}));
        EXPECT_EQ(rig.engine->GetState(), CUpdateEngine::Error);
        EXPECT_EQ(rig.done.calls, 0);
        EXPECT_FALSE(rig.engine->IsRunning());
    }
}

// --- the frame trace of one update ----------------------------------------------------

std::vector<std::uint8_t> ParseHex(std::istringstream& in)
{
    std::vector<std::uint8_t> bytes;
    std::string hex;
    while (in >> hex)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16)));
    return bytes;
}

TEST(EngineTrace, EveryFrameOfAnUpdateHasItsLengthAndCrc)
{
    VelmoSim::Config config = SmallInstrument();
    config.display = DisplayMode::Normal;
    EngineRig rig(config);
    ASSERT_TRUE(rig.Connect());
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.RunToEnd());
    ASSERT_EQ(rig.done.calls, 1);

    const std::string path = std::string(VELMO_TEST_OUTPUT_DIR) + "/update-trace.txt";
    ASSERT_TRUE(rig.Instrument().WriteTrace(path));
    std::ifstream file(path);
    ASSERT_TRUE(file);
    std::size_t frames = 0, toInstrument = 0, fromInstrument = 0;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty())
            continue;
        SCOPED_TRACE(line.substr(0, 80));
        std::istringstream in(line);
        double seconds = 0;
        std::string direction;
        std::size_t length = 0;
        ASSERT_TRUE(in >> seconds >> direction >> length);
        ASSERT_TRUE(direction == "->" || direction == "<-");
        (direction == "->" ? toInstrument : fromInstrument) += 1;
        const std::vector<std::uint8_t> bytes = ParseHex(in);
        ASSERT_EQ(bytes.size(), length);
        ASSERT_GE(bytes.size(), 18u);
        EXPECT_EQ(Word(bytes, 0), bytes.size());
        const std::uint16_t crc = static_cast<std::uint16_t>(bytes[length - 2] << 8 | bytes[length - 1]);
        EXPECT_EQ(crc, Vexa::CalcCrc16(bytes.data(), length - 2, 0xFFFF));
        ++frames;
    }
    EXPECT_EQ(frames, rig.Instrument().GetTrace().size());
    EXPECT_GT(toInstrument, 0u);
    EXPECT_GT(fromInstrument, 0u);
}

// --- the stored image ---------------------------------------------------------------

TEST(EngineStoredImage, UpdatesAnInstrumentWithTheImageTheToolCarries)
{
    const std::vector<std::uint8_t> stored = LoadStoredImage();
    if (stored.empty())
        GTEST_SKIP() << "the stored image has not been built";
    VelmoSim::Config config; // 64 KiB erase units, 48 KiB messages
    config.rebootDelayMs = 2;
    config.display = DisplayMode::Normal;
    VelmoSim::CLoopbackPort port(config, false);
    CRecordingProgress progress;
    CRecordingDone done;
    CUpdateEngine engine(&progress, &port, &done);
    const auto size = static_cast<std::uint32_t>(stored.size());
    ASSERT_TRUE(engine.ValidateImage(stored.data(), size));
    EXPECT_EQ(progress.Texts(ProgressEvent::Kind::Version), std::vector<std::string>{"v1.22"});

    port.Plug();
    ASSERT_TRUE(Settle(port, [&] { return !engine.IsBusy(); }));
    ASSERT_TRUE(engine.StartUpdate(stored.data(), size));
    ASSERT_TRUE(Settle(port, [&] { return !engine.IsBusy(); }));
    EXPECT_EQ(progress.LastLine(), kCompleted);
    EXPECT_EQ(done.calls, 1);
    const VelmoSim::CInstrument& instrument = port.GetInstrument();
    EXPECT_EQ(instrument.GetErasedUnits(), Units(11));
    EXPECT_EQ(instrument.GetWrittenImage(), stored);
    EXPECT_EQ(instrument.GetReportedVersion(), 122);
    EXPECT_EQ(instrument.GetReportedBuild(), 214);
}

} // namespace
