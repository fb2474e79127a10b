// The loopback port's contracts towards protocol clients: opening on Register,
// deferred delivery, send failures, write completions, reboots and unplugs.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "protocol/ProtocolBase.h"
#include "sim/Frame.h"
#include "sim/LoopbackPort.h"
#include "sim/Requests.h"
#include "tests/support/EventPump.h"
#include "usb/USBResult.h"

using namespace VelmoSim;
namespace R = VelmoSim::Requests;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Set while a test is inside the port's Send, so endpoints can tell whether a
// notification came from within it.
bool gInsideSend = false;

// An endpoint that records every notification as a short text.
class CRecorder : public Vexa::Protocol::CProtocolBase {
public:
    // The id given here is what GetProtocolId reports, and Register returns that same number. The
    // tests use 7 and 2, which are also the protocol ids of the requests they send.
    CRecorder(Vexa::Port::CPortBase* port, std::int32_t id) : CProtocolBase(port, 0), id(id) {}

    void OnSendComplete(std::int32_t writeId) override { Note("sent " + std::to_string(writeId)); }
    void OnReceive(Vexa::CMsgBuffer&, const Vexa::Port::CMsgHeader& header) override
    {
        // Only the header is recorded, never the payload. A reply with protocol id 7 and message
        // id 1 becomes "reply 7/1".
        Note("reply " + std::to_string(header.protocolId) + "/" + std::to_string(header.msgId));
    }
    void OnPortOpen() override { Note("open"); }
    void OnPortClose() override { Note("close"); }
    void OnError(const Vexa::Port::CPortError& error) override
    {
        // Code first, then detail, so code 20 with detail 5 reads "error 20/5".
        Note("error " + std::to_string(error.code) + "/" + std::to_string(error.detail));
    }
    std::int32_t GetProtocolId() const override { return id; }

    // With `overran`, the frame's last byte did not fit the array it was
    // encoded into.
    std::int32_t SendFrame(Bytes frame, bool overran = false)
    {
        // Rebuilds the state an encoder leaves behind: a buffer over the frame's bytes whose last
        // write ended at the frame's end. The frame must hold at least one byte, since both size -
        // 1 and back() depend on it.
        Vexa::CMsgBuffer buffer;
        const auto size = static_cast<std::uint32_t>(frame.size());
        // Sizes and positions are in bits. For a 20-byte frame the capacity is 160 bits, or 152
        // with overran, while the write below starts at bit 152 in both cases. It therefore fits
        // exactly in the first case and runs past the end in the second.
        buffer.Init(frame.data(), (overran ? size - 1 : size) * 8);
        buffer.SetPos((size - 1) * 8);
        // Puts the last byte back with the value it already has. The write matters for moving the
        // position to the end of the frame, or for overrunning the shortened buffer.
        buffer.Write8(frame.back());
        // The flag is shared by all recorders rather than kept in this one, so that an endpoint
        // other than the sender also notices when it is notified during this Send.
        gInsideSend = true;
        const std::int32_t id = Send(buffer);
        gInsideSend = false;
        return id;
    }

    std::vector<std::string> events;
    std::vector<std::string> insideSend; // notifications that came from within Send

private:
    // Everything goes into events, and what arrives during a Send goes into insideSend as well.
    // The tests clear only events, so a check on insideSend covers the recorder's whole life up to
    // that point.
    void Note(const std::string& what)
    {
        events.push_back(what);
        if (gInsideSend)
            insideSend.push_back(what);
    }
    std::int32_t id;
};

// Settings shared by the tests: a short reboot delay and a small flash of 4 units of 1024 bytes,
// 4096 in all. Tests that depend on other timing or on faults change the result before or after
// building the port.
Config Instrument(ImageKind image = ImageKind::OS)
{
    Config c;
    c.runningImage = image;
    c.rebootDelayMs = 5;
    c.flash.eraseUnit = 1024;
    c.flash.unitCount = 4;
    return c;
}

// Compares whole texts, so "error 20/5" is not found by looking for "error 20".
bool Contains(const std::vector<std::string>& events, const std::string& what)
{
    return std::find(events.begin(), events.end(), what) != events.end();
}

} // namespace

TEST(SimLoopback, RegisterOpensAnEndpointOnlyWhileConnected)
{
    for (bool plugged : {true, false}) {
        CLoopbackPort port(Instrument(), plugged);
        CRecorder control(&port, 7);
        EXPECT_EQ(port.Register(&control), 7);
        EXPECT_EQ(port.IsConnected(), plugged);
        // No events are pumped before this check, so on a connected port the open must arrive
        // during Register itself.
        EXPECT_EQ(control.events, plugged ? std::vector<std::string>{"open"} : std::vector<std::string>{});
        EXPECT_EQ(port.GetDeviceInfo() != nullptr, plugged);
        // Zero holds only for a port that has never been connected. Once an instrument has been
        // seen, the size outlasts its absence, as the reboot and unplug tests check.
        EXPECT_EQ(port.GetMaxFrameSize(), plugged ? 49152u : 0u);

        if (!plugged) {
            port.Plug();
            EXPECT_TRUE(control.events.empty()) << "the open comes from the event loop";
            // Plug alone does not change the connected state; that too waits for the event loop.
            EXPECT_FALSE(port.IsConnected());
            ASSERT_TRUE(TestSupport::PumpUntil([&] { return !control.events.empty(); }));
            EXPECT_EQ(control.events, std::vector<std::string>{"open"});
            EXPECT_TRUE(port.IsConnected());
        }
        // The recorder is declared after the port and so is destroyed before it. Since a port
        // closes its registered endpoints when it is destroyed, the recorder has to be taken off
        // first.
        port.Unregister(&control);
    }
}

TEST(SimLoopback, DeviceInfoDescribesTheInstrumentAsItRunsNow)
{
    // Each image carries its own version and build, so the running image decides which pair the
    // device info shows: 121 and 200 for OS, 105 and 17 for Update.
    struct Case {
        ImageKind image;
        std::uint16_t version, build;
    } cases[] = {{ImageKind::OS, 121, 200}, {ImageKind::Update, 105, 17}};
    for (const auto& c : cases) {
        Config config = Instrument(c.image);
        config.identity.maxTransferSize = 4096;
        CLoopbackPort port(config);
        const auto* info = port.GetDeviceInfo();
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->productType, 35);
        EXPECT_EQ(info->interfaceKind, 0);
        EXPECT_EQ(info->imageKind, static_cast<std::uint16_t>(c.image));
        EXPECT_EQ(info->versionNumber, c.version);
        EXPECT_EQ(info->buildNumber, c.build);
        EXPECT_EQ(info->productName, "Arvik Velmo 4");
        EXPECT_EQ(info->maxTransferSize, 4096u);
        // The frame limit follows the configured transfer size; with the setting left alone it is
        // 49152.
        EXPECT_EQ(port.GetMaxFrameSize(), 4096u);
        EXPECT_TRUE(Olun::Port::Matches({{35}, 0}, *info));
    }
}

TEST(SimLoopback, SendReturnsConsecutiveIdsAndDeliversOnlyFromTheEventLoop)
{
    CLoopbackPort port(Instrument());
    CRecorder control(&port, 7);
    port.Register(&control);
    control.events.clear();

    EXPECT_EQ(control.SendFrame(R::QryVersion()), 0);
    EXPECT_EQ(control.SendFrame(R::QryProtocol()), 1);
    EXPECT_TRUE(control.events.empty()) << "nothing inside Send";
    ASSERT_TRUE(TestSupport::PumpUntil([&] { return port.IsIdle(); }));
    // Each completion comes before the reply to the same frame, and the first exchange is finished
    // before the second begins.
    EXPECT_EQ(control.events, (std::vector<std::string>{"sent 0", "reply 7/1", "sent 1", "reply 7/3"}));

    // An endpoint that sends from its handler gets its reply later, not nested.
    EXPECT_EQ(control.SendFrame(R::QryVersion()), 2);
    // Covers all three sends, because insideSend is never cleared. The third send's deliveries are
    // not pumped and are still queued when the test ends.
    EXPECT_TRUE(control.insideSend.empty());
    port.Unregister(&control);
}

TEST(SimLoopback, SendThatCannotStartReachesEveryEndpointBeforeReturning)
{
    // Every case fails with code 20 and differs only in the detail, which tells why the write
    // could not start.
    struct Case {
        const char* what;
        bool plugged;
        bool failNext;
        bool overran;
        std::string error;
    } cases[] = {
        {"not connected", false, false, false, "error 20/" + std::to_string(Olun::USB::kSystemErrorDeviceGone)},
        {"write refused", true, true, false, "error 20/5"},
        {"frame overran its array", true, false, true, "error 20/" + std::to_string(EMSGSIZE)},
    };
    for (const auto& c : cases) {
        CLoopbackPort port(Instrument(), c.plugged);
        CRecorder control(&port, 7), transfer(&port, 2);
        port.Register(&control);
        port.Register(&transfer);
        control.events.clear();
        transfer.events.clear();
        if (c.failNext)
            port.FailNextSend();

        EXPECT_EQ(control.SendFrame(R::QryVersion(), c.overran), -1) << c.what;
        EXPECT_EQ(control.insideSend, std::vector<std::string>{c.error}) << c.what;
        EXPECT_EQ(transfer.insideSend, std::vector<std::string>{c.error}) << c.what;
        // Gives a wrongly queued completion, reply or second error the chance to show up before
        // events is compared.
        TestSupport::PumpPending();
        EXPECT_EQ(control.events, std::vector<std::string>{c.error}) << c.what << ": nothing more follows";
        // A failed send uses up no id, which is why the next successful one below still gets 0.
        EXPECT_EQ(port.GetNextWriteId(), 0) << c.what;

        if (c.plugged) {
            EXPECT_EQ(control.SendFrame(R::QryVersion()), 0) << c.what << ": only that send fails";
        }
        port.Unregister(&control);
        port.Unregister(&transfer);
    }
}

TEST(SimLoopback, ErrorTextsComeFromTheUsbLayer)
{
    CLoopbackPort port(Instrument());
    // A detail of 0 adds nothing after the colon, and code 3 has a fixed text without one. The
    // system part of the first text is fetched from the USB layer, so the test does not depend on
    // its wording.
    struct Case {
        Vexa::Port::CPortError error;
        std::string text;
    } cases[] = {
        {{20, 5}, "Bulk pipe write failed: " + Olun::USB::GetSystemErrorText(5)},
        {{19, 0}, "Bulk pipe read failed: "},
        {{21, 0}, "Interrupt pipe read failed: "},
        {{3, 0}, "Buffer size error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(port.GetErrorText(c.error), c.text);
}

TEST(SimLoopback, SendCompletionGoesOnlyToARegisteredSender)
{
    CLoopbackPort port(Instrument());
    CRecorder control(&port, 7), other(&port, 2);
    port.Register(&control);
    port.Register(&other);
    ASSERT_EQ(control.SendFrame(R::QryVersion()), 0);
    // Unregistering comes after the send but before any pumping, so both the completion and the
    // reply are still on their way when their receiver disappears.
    port.Unregister(&control);
    control.events.clear();
    other.events.clear();
    // The port must become idle even though nobody takes the deliveries.
    ASSERT_TRUE(TestSupport::PumpUntil([&] { return port.IsIdle(); }));
    EXPECT_TRUE(control.events.empty());
    EXPECT_TRUE(other.events.empty()) << "the completion is the sender's alone; the reply finds slot 7 empty";
    port.Unregister(&other);
}

TEST(SimLoopback, RejectedFramesAndInjectedErrorsReachEveryEndpoint)
{
    struct Case {
        const char* what;
        Fault::Action action; // on the version query, or none
        bool inject;
        std::string expected;
    } cases[] = {
        {"CRC", Fault::Action::CorruptCrc, false, "error 2/0"},
        {"length", Fault::Action::WrongLength, false, "error 3/0"},
        {"bulk read failure", Fault::Action::NoReply, true, "error 19/5"},
    };
    for (const auto& c : cases) {
        Config config = Instrument();
        // The fault applies to the version query on protocol 7, the one request this test sends.
        // NoReply keeps the instrument silent, so the injected error is all that follows the
        // completion.
        config.faults = {{7, Ctrl::kQryVersion, 1, c.action}};
        CLoopbackPort port(config);
        CRecorder control(&port, 7), transfer(&port, 2);
        port.Register(&control);
        port.Register(&transfer);
        control.events.clear();
        transfer.events.clear();

        control.SendFrame(R::QryVersion());
        if (c.inject) {
            port.InjectError(Olun::USB::kPortBulkReadFailed, 5);
            EXPECT_FALSE(Contains(control.events, c.expected)) << c.what << ": delivered later";
        }
        ASSERT_TRUE(TestSupport::PumpUntil([&] { return port.IsIdle(); })) << c.what;
        // The send itself succeeded, so its completion still goes to the sender alone, while the
        // error that replaces the reply goes to both endpoints. The port stays open.
        EXPECT_EQ(control.events, (std::vector<std::string>{"sent 0", c.expected})) << c.what;
        EXPECT_EQ(transfer.events, std::vector<std::string>{c.expected}) << c.what;
        EXPECT_TRUE(port.IsConnected()) << c.what;
        port.Unregister(&control);
        port.Unregister(&transfer);
    }
}

TEST(SimLoopback, RebootClosesAtOnceAndReopensInTheNewImage)
{
    // The value in into is the image number sent in the request and later expected in the device
    // info. 4 leads to version 105, the Update image, and 0 to version 121, the OS image.
    struct Case {
        ImageKind from;
        std::uint8_t into;
        std::uint16_t versionAfter;
    } cases[] = {{ImageKind::OS, 4, 105}, {ImageKind::Update, 0, 121}};
    for (const auto& c : cases) {
        CLoopbackPort port(Instrument(c.from));
        // Long enough that the instrument is still away when the close has
        // been seen, however slowly the test runs beside others.
        port.SetRebootDelayMs(250);
        CRecorder control(&port, 7);
        port.Register(&control);
        control.events.clear();

        // The reboot request counts as sent and gets id 0, yet the port is already disconnected
        // when Send returns. Only the notifications wait for the event loop.
        EXPECT_EQ(control.SendFrame(R::ReqReboot(c.into)), 0);
        EXPECT_FALSE(port.IsConnected());
        EXPECT_EQ(port.GetDeviceInfo(), nullptr);
        EXPECT_EQ(port.GetMaxFrameSize(), 49152u) << "kept while the instrument is away";
        // Must be checked before the failing send further down, which does report its error from
        // within Send.
        EXPECT_TRUE(control.insideSend.empty());

        ASSERT_TRUE(TestSupport::PumpUntil([&] { return Contains(control.events, "close"); }));
        EXPECT_EQ(port.GetDeviceInfo(), nullptr) << "gone by the time of the close";
        EXPECT_EQ(control.SendFrame(R::QryVersion()), -1) << "nothing to send to while away";

        ASSERT_TRUE(TestSupport::PumpUntil([&] { return Contains(control.events, "open"); }));
        // The reboot request gets a completion but no reply. The error between close and open
        // comes from the version query sent while the instrument was away.
        EXPECT_EQ(control.events,
                  (std::vector<std::string>{"sent 0", "close",
                                            "error 20/" + std::to_string(Olun::USB::kSystemErrorDeviceGone), "open"}));
        ASSERT_NE(port.GetDeviceInfo(), nullptr);
        EXPECT_EQ(port.GetDeviceInfo()->imageKind, c.into);
        EXPECT_EQ(port.GetDeviceInfo()->versionNumber, c.versionAfter);
        EXPECT_EQ(port.GetInstrument().GetRebootCount(), 1);
        port.Unregister(&control);
    }
}

TEST(SimLoopback, UnplugClosesUntilPluggedInAgain)
{
    struct Case {
        const char* what;
        bool byFault; // the instrument leaves on a request instead of by hand
    } cases[] = {{"by hand", false}, {"at a chosen step", true}};
    for (const auto& c : cases) {
        Config config = Instrument();
        if (c.byFault)
            config.faults = {{7, Ctrl::kQryProtocol, 1, Fault::Action::Unplug}};
        CLoopbackPort port(config);
        CRecorder control(&port, 7);
        port.Register(&control);
        control.events.clear();

        control.SendFrame(R::QryVersion()); // its reply is lost with the unplug
        if (c.byFault)
            control.SendFrame(R::QryProtocol());
        else
            port.Unplug();
        // With the fault, the instrument is gone as soon as the protocol query is sent, just as
        // after Unplug and before any event is pumped.
        EXPECT_FALSE(port.IsConnected()) << c.what;
        // Waiting for idle gives the checks for absent events their meaning, since a late reply or
        // open would have been delivered by then.
        ASSERT_TRUE(TestSupport::PumpUntil([&] { return port.IsIdle(); })) << c.what;
        EXPECT_FALSE(Contains(control.events, "reply 7/1")) << c.what;
        EXPECT_TRUE(Contains(control.events, "close")) << c.what;
        EXPECT_FALSE(Contains(control.events, "open")) << c.what;
        EXPECT_EQ(port.GetMaxFrameSize(), 49152u) << c.what;

        port.Plug();
        ASSERT_TRUE(TestSupport::PumpUntil([&] { return Contains(control.events, "open"); })) << c.what;
        // Without this, the wait for "open" and the later wait for "reply 7/1" could be satisfied
        // by older entries.
        control.events.clear();
        // The cases have made a different number of sends by now, one by hand and two with the
        // fault, so only success is required and not a particular id.
        EXPECT_GE(control.SendFrame(R::QryVersion()), 0) << c.what;
        ASSERT_TRUE(TestSupport::PumpUntil([&] { return Contains(control.events, "reply 7/1"); })) << c.what;
        port.Unregister(&control);
    }
}

TEST(SimLoopback, UnplugDuringARebootKeepsThePortClosed)
{
    CLoopbackPort port(Instrument());
    port.SetRebootDelayMs(2);
    CRecorder control(&port, 7);
    port.Register(&control);
    control.events.clear();
    control.SendFrame(R::ReqReboot(4));
    // The instrument is unplugged while it is already away for the reboot. The expected events
    // hold a single close for both causes, and no open once the reboot delay has passed.
    port.Unplug();
    ASSERT_TRUE(TestSupport::PumpUntil([&] { return port.IsIdle(); }));
    EXPECT_EQ(control.events, (std::vector<std::string>{"sent 0", "close"}));
    port.Plug();
    ASSERT_TRUE(TestSupport::PumpUntil([&] { return port.IsConnected(); }));
    EXPECT_EQ(port.GetDeviceInfo()->imageKind, 4) << "the reboot was completed while away";
    port.Unregister(&control);
}

TEST(SimLoopback, RepliesWaitForTheModelledTime)
{
    Config config = Instrument(ImageKind::Update);
    // Long enough that the pumping below finishes well before the erase reply is due.
    config.slowEraseMs = 1000;
    CLoopbackPort port(config);
    CRecorder transfer(&port, 2);
    port.Register(&transfer);
    transfer.events.clear();
    transfer.SendFrame(R::ItErase(0));
    transfer.SendFrame(R::ItQryInfo());
    TestSupport::PumpPending();
    // Completions do not wait for the modelled time; only the replies do.
    EXPECT_EQ(transfer.events, (std::vector<std::string>{"sent 0", "sent 1"})) << "no reply is ready yet";
    ASSERT_TRUE(TestSupport::PumpUntil([&] { return port.IsIdle(); }));
    // The info query has no delay of its own here, but its reply 2/1 is held back behind the erase
    // reply 2/9.
    EXPECT_EQ(transfer.events, (std::vector<std::string>{"sent 0", "sent 1", "reply 2/9", "reply 2/1"}))
        << "replies keep their order";
    port.Unregister(&transfer);
}

TEST(SimLoopback, DeliveriesStillQueuedDieWithThePort)
{
    // Held by pointer so that the port can be destroyed while the recorder lives on to show what
    // still reaches it.
    auto port = std::make_unique<CLoopbackPort>(Instrument());
    CRecorder control(port.get(), 7);
    port->Register(&control);
    control.SendFrame(R::QryVersion());
    port->InjectError(19, 0);
    // Drops the open from Register. The completion, the reply and the injected error are all still
    // queued at this point.
    control.events.clear();
    port.reset();
    // The close is delivered during destruction, without the event loop, and none of the queued
    // deliveries comes with it.
    EXPECT_EQ(control.events, std::vector<std::string>{"close"});
    // Runs the event loop after the port is gone; anything it had left there must neither run nor
    // reach the recorder.
    TestSupport::PumpPending();
    EXPECT_EQ(control.events, std::vector<std::string>{"close"});
}
