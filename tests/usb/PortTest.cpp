// The factory, device streams and the USB port on the emulator backend, with
// the manager's worker threads and the event loop: connection, sending,
// following a device, the factory's choice of slot, and devices held by
// another application.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "port/usb/PortUSB.h"
#include "protocol/ProtocolBase.h"
#include "tests/usb/TransportFixture.h"
#include "usb/Factory.h"
#include "usb/StreamDuplex.h"

using namespace Olun::USB;
using Olun::Port::CPortUSB;
using Olun::Port::CPortUSBEvent;
using Olun::Port::CPortUSBEventEx;
using TestSupport::PumpUntil;

namespace {

// What reaches the window: port events and the factory events nobody took.
class CWindow : public wxEvtHandler {
public:
    // Flat copy of one event, so checks can compare plain strings and numbers after the event
    // object itself is gone.
    struct Seen {
        wxEventType type;
        std::string text;
        // Holds -1 for the three plain port events, which are recorded without a slot, and also
        // for an enumeration error, whose event itself carries -1.
        std::int32_t slot;
    };

    CWindow()
    {
        // Every handler appends to the same list, so seen keeps the order in which the event loop
        // delivered the events. The lambdas hold this, so the window must stay where it was built.
        for (auto type : {Olun::Port::EVT_PORT_ERROR, Olun::Port::EVT_PORT_CONNECTED, Olun::Port::EVT_PORT_DISCONNECTED})
            Bind(type, [this](CPortUSBEvent& e) { seen.push_back({e.GetEventType(), e.text.utf8_string(), -1}); });
        // Access denied is bound apart from the other port events because its event class carries
        // a slot that the tests check.
        Bind(Olun::Port::EVT_PORT_ACCESS_DENIED,
             [this](CPortUSBEventEx& e) { seen.push_back({e.GetEventType(), e.text.utf8_string(), e.slot}); });
        // A factory event shows up here only if no stream or port took it. A count of zero after
        // the device was handled is therefore how the tests show that a port consumed the event.
        for (auto type : {EVT_DEVICE_ARRIVED, EVT_DEVICE_REMOVED, EVT_DEVICE_IN_USE, EVT_DEVICE_ERROR})
            Bind(type, [this](CEvent& e) { seen.push_back({e.GetEventType(), e.text.utf8_string(), e.slot}); });
    }

    // Returns copies in order of arrival, so a result kept by a test stays valid while later
    // pumping makes seen grow.
    std::vector<Seen> Of(wxEventType type) const
    {
        std::vector<Seen> found;
        for (const auto& s : seen)
            if (s.type == type)
                found.push_back(s);
        return found;
    }
    std::size_t Count(wxEventType type) const { return Of(type).size(); }

    std::vector<Seen> seen;
};

// A control-protocol endpoint that records what its port tells it.
class CEndpoint : public Vexa::Protocol::CProtocolBase {
public:
    // Construction does not register the endpoint. Register can call OnPortOpen before it returns,
    // so it has to come after the object and its log are complete.
    CEndpoint(Vexa::Port::CPortBase* port, std::int32_t protocolId = 7)
        : CProtocolBase(port, 0), protocolId(protocolId)
    {
    }
    // Leaves the port if still registered, so the port keeps no pointer to a dead endpoint. The
    // check covers endpoints a test has already unregistered. As port is dereferenced here, the
    // port must outlive the endpoint.
    ~CEndpoint() override
    {
        if (port && port->IsRegistered(this))
            port->Unregister(this);
    }

    std::int32_t GetProtocolId() const override { return protocolId; }
    // Opens, closes and errors share one log, so comparing it with a full list also proves that
    // nothing else came before, between or after them.
    void OnPortOpen() override { log.push_back("open"); }
    void OnPortClose() override { log.push_back("close"); }
    // Recorded twice: errors keeps code and detail for exact checks, while log gets only the code,
    // for example "error 19", to show its place among opens and closes.
    void OnError(const Vexa::Port::CPortError& e) override
    {
        errors.push_back(e);
        log.push_back("error " + std::to_string(e.code));
    }
    // The id is the one Send returned for that message, which lets a test match a completion to
    // its query.
    void OnSendComplete(std::int32_t id) override { sent.push_back(id); }
    void OnReceive(Vexa::CMsgBuffer&, const Vexa::Port::CMsgHeader& header) override
    {
        received.push_back(header.msgId);
    }

    // The control protocol's version query, encoded into a transmit array of
    // `arraySize` bytes (the query needs 18).
    std::int32_t SendVersionQuery(std::uint32_t arraySize = 64)
    {
        std::uint8_t frame[64];
        Vexa::CMsgBuffer buffer;
        // Init takes the size in bits. The default of 64 bytes gives 512 bits; 17 bytes gives 136,
        // one byte short of the 144 the query needs. The cap at the size of frame keeps a larger
        // arraySize from running past the array.
        buffer.Init(frame, std::min<std::uint32_t>(arraySize, sizeof frame) * 8);
        WriteHeader(buffer, 0);
        WriteTrailer(buffer);
        // Gives the id of the message, 0 or above, or -1 if the send failed at once; in that case
        // OnError has already been called.
        return Send(buffer);
    }

    std::int32_t protocolId;
    std::vector<std::string> log;
    std::vector<Vexa::Port::CPortError> errors;
    std::vector<std::int32_t> sent;
    std::vector<std::int32_t> received;
};

// Product 35 is also what Plug adds by default. Tests plug 36 or 37 when they want an instrument
// that takes up a slot but does not match.
Olun::Port::DeviceSelector Velmo4() { return {{35}, 0}; }

class PortTest : public testing::Test {
protected:
    // The fixture keeps its own reference to the emulator bus that the factory works on, so tests
    // can change devices behind the manager's back. Waiting for the first scan keeps it from being
    // mistaken for the rescan that a later Plug waits for.
    void SetUp() override
    {
        bus = std::make_shared<CEmulatorPlatform>();
        factory = std::make_unique<CFactory>(&window, 9, TransportTest::PlatformFor(bus));
        ASSERT_TRUE(TransportTest::WaitForRescan(*bus, *Manager(), 0));
    }

    // The order matters: endpoints call their port when destroyed, and ports hold a pointer to the
    // factory. Events still queued are then handled while the factory exists, and the factory goes
    // last.
    void TearDown() override
    {
        endpoints.clear();
        ports.clear();
        TestSupport::PumpPending();
        factory.reset();
    }

    CUSBMan* Manager() const { return factory->GetManager(); }

    // Adds an instrument and waits until the manager has rescanned. Returns the emulator's number
    // for the device, which is not its slot: the same device can come back in another slot after
    // Replug.
    int Plug(std::uint16_t productId = 35, bool busy = false)
    {
        VelmoSim::Config config;
        config.identity.productId = productId;
        // Read before the device is added. Read afterwards, the count could already include the
        // rescan being waited for, and the wait would be for one that never comes.
        const std::size_t listed = bus->ListCount();
        const int device = bus->AddInstrument(config);
        bus->SetBusy(device, busy);
        EXPECT_TRUE(TransportTest::WaitForRescan(*bus, *Manager(), listed));
        return device;
    }

    void Unplug(int device)
    {
        const std::size_t listed = bus->ListCount();
        bus->Unplug(device);
        EXPECT_TRUE(TransportTest::WaitForRescan(*bus, *Manager(), listed));
    }

    // Brings back the same emulated device under the same number, so its settings and open state
    // can still be checked through that number.
    void Replug(int device)
    {
        const std::size_t listed = bus->ListCount();
        bus->Replug(device);
        EXPECT_TRUE(TransportTest::WaitForRescan(*bus, *Manager(), listed));
    }

    // Builds a port that looks for product 35. With a free match already listed it is connected on
    // return; otherwise it waits, or has no stream at all if noAutoConnect is set. The reference
    // stays valid when more ports are made, because the vector holds pointers.
    CPortUSB& MakePort(bool noAutoConnect = false)
    {
        ports.push_back(std::make_unique<CPortUSB>(factory.get(), Velmo4(), &window, noAutoConnect));
        return *ports.back();
    }

    // Registers after construction, so on a connected port the log already holds "open" when this
    // returns.
    CEndpoint& MakeEndpoint(CPortUSB& port, std::int32_t protocolId = 7)
    {
        endpoints.push_back(std::make_unique<CEndpoint>(&port, protocolId));
        port.Register(endpoints.back().get());
        return *endpoints.back();
    }

    // The count is the total since the start of the test, not the number of new events. Waiting
    // for a second connection therefore needs a count of 2.
    bool WaitForWindow(wxEventType type, std::size_t count = 1)
    {
        return PumpUntil([&] { return window.Count(type) >= count; });
    }

    // Declared first and so destroyed last: the factory and the ports are given its address.
    CWindow window;
    std::shared_ptr<CEmulatorPlatform> bus;
    std::unique_ptr<CFactory> factory;
    std::vector<std::unique_ptr<CPortUSB>> ports;
    std::vector<std::unique_ptr<CEndpoint>> endpoints;
};

TEST_F(PortTest, WaitingPortConnectsWhenTheInstrumentArrives)
{
    CPortUSB& port = MakePort();
    CEndpoint& early = MakeEndpoint(port);
    // Lets anything queued be delivered first; without this the checks for silence below would
    // pass merely because no event had been handled yet.
    TestSupport::PumpPending();
    ASSERT_NE(port.GetStream(), nullptr);
    // Even with no device present the port owns a stream. It has no slot yet and is bound when a
    // match arrives.
    EXPECT_EQ(port.GetStream()->GetSlotIndex(), kNoSlot);
    EXPECT_FALSE(port.IsConnected());
    EXPECT_EQ(port.GetDeviceInfo(), nullptr);
    EXPECT_TRUE(window.seen.empty());
    EXPECT_TRUE(early.log.empty());

    Plug();
    ASSERT_TRUE(WaitForWindow(Olun::Port::EVT_PORT_CONNECTED));
    EXPECT_EQ(window.Of(Olun::Port::EVT_PORT_CONNECTED)[0].text, "Arvik Velmo 4");
    EXPECT_EQ(early.log, (std::vector<std::string>{"open"}));
    EXPECT_TRUE(port.IsConnected());
    EXPECT_EQ(port.GetMaxFrameSize(), 49152u);
    ASSERT_NE(port.GetDeviceInfo(), nullptr);
    EXPECT_EQ(port.GetDeviceInfo()->productType, 35);
    EXPECT_EQ(window.Count(EVT_DEVICE_ARRIVED), 0u); // the stream took it

    // An endpoint registered now hears of the connection inside Register.
    auto late = std::make_unique<CEndpoint>(&port, 6);
    port.Register(late.get());
    EXPECT_EQ(late->log, (std::vector<std::string>{"open"}));
    port.Unregister(late.get());
}

TEST_F(PortTest, SendCompletesAndTheReplyIsReceived)
{
    Plug();
    CPortUSB& port = MakePort();
    // No pumping is needed here: the port opens a listed device while it is being constructed.
    // Only the window's event has to come through the event loop.
    ASSERT_TRUE(port.IsConnected());
    CEndpoint& endpoint = MakeEndpoint(port);
    EXPECT_EQ(endpoint.log, (std::vector<std::string>{"open"}));
    ASSERT_TRUE(WaitForWindow(Olun::Port::EVT_PORT_CONNECTED));

    // The second round shows that the read is started again and that the write path is free for
    // another message after the first exchange.
    for (int round = 1; round <= 2; ++round) {
        const std::int32_t id = endpoint.SendVersionQuery();
        ASSERT_GE(id, 0);
        ASSERT_TRUE(PumpUntil([&] { return endpoint.received.size() == static_cast<std::size_t>(round); }));
        // Reply and send completion are awaited separately, so the test does not depend on which
        // of them is handled first.
        ASSERT_TRUE(PumpUntil([&] { return endpoint.sent.size() == static_cast<std::size_t>(round); }));
        EXPECT_EQ(endpoint.sent.back(), id);
    }
    EXPECT_TRUE(endpoint.errors.empty());
    EXPECT_EQ(window.Count(Olun::Port::EVT_PORT_ERROR), 0u);
}

TEST_F(PortTest, FrameThatOverranItsArrayIsNeverSent)
{
    const int device = Plug();
    CPortUSB& port = MakePort();
    ASSERT_TRUE(port.IsConnected());
    CEndpoint& endpoint = MakeEndpoint(port);
    // With writes held, a frame that did go out would stay pending and be counted below. Otherwise
    // it could complete unnoticed before the check.
    bus->HoldWrites(device, true);
    // One byte less than the query needs, so the trailer no longer fits. The error reaches the
    // endpoint before Send returns, hence no pumping before the checks.
    EXPECT_EQ(endpoint.SendVersionQuery(17), -1);
    ASSERT_EQ(endpoint.errors.size(), 1u);
    EXPECT_EQ(endpoint.errors[0].code, 20);
    EXPECT_EQ(endpoint.errors[0].detail, EMSGSIZE);
    EXPECT_EQ(bus->PendingWriteCount(device), 0u);
    EXPECT_TRUE(port.IsConnected());
    bus->HoldWrites(device, false);
}

// Slots in this test: the instrument starts in 0 and product 36 takes 1. After the unplug, product
// 37 fills 0, so the returning instrument gets 2 and the stream has to find it there by product,
// not by its old slot.
TEST_F(PortTest, StreamFollowsItsDeviceAwayAndBackIntoAnotherSlot)
{
    const int instrument = Plug();
    CPortUSB& port = MakePort();
    ASSERT_TRUE(WaitForWindow(Olun::Port::EVT_PORT_CONNECTED));
    CEndpoint& endpoint = MakeEndpoint(port);
    ASSERT_TRUE(port.IsConnected());
    EXPECT_EQ(port.GetStream()->GetSlotIndex(), 0);

    const int other = Plug(36); // another product: takes slot 1, never matches
    Unplug(instrument);
    ASSERT_TRUE(WaitForWindow(Olun::Port::EVT_PORT_DISCONNECTED));
    EXPECT_FALSE(port.IsConnected());
    EXPECT_EQ(port.GetDeviceInfo(), nullptr);
    EXPECT_EQ(port.GetMaxFrameSize(), 49152u); // the last instrument's value stays
    // Unlike an arrival that the stream takes, the removal is also passed on to the window, with
    // the slot the device had.
    EXPECT_EQ(window.Of(EVT_DEVICE_REMOVED).at(0).slot, 0);

    Plug(37); // takes the free slot 0
    Replug(instrument);
    // Two, because the connection at the start of the test is counted as well.
    ASSERT_TRUE(WaitForWindow(Olun::Port::EVT_PORT_CONNECTED, 2));
    EXPECT_TRUE(port.IsConnected());
    EXPECT_EQ(port.GetStream()->GetSlotIndex(), 2);
    EXPECT_EQ(endpoint.log, (std::vector<std::string>{"open", "close", "open"}));
    EXPECT_TRUE(bus->IsOpen(instrument));
    EXPECT_FALSE(bus->IsOpen(other));

    const std::int32_t id = endpoint.SendVersionQuery();
    ASSERT_GE(id, 0);
    ASSERT_TRUE(PumpUntil([&] { return !endpoint.received.empty(); }));
}

// An instrument whose first read cannot start is reported once and left
// alone: the port stays unconnected, hears of no close when the instrument
// leaves, and connects when it comes back in working order.
TEST_F(PortTest, OpenThatCannotStartReadingReportsNoClose)
{
    CPortUSB& port = MakePort();
    CEndpoint& endpoint = MakeEndpoint(port);
    // Does what Plug does by hand, because the read failure must be set before the rescan is
    // awaited. By the time Plug returned, the port could already have opened the device normally.
    const std::size_t listed = bus->ListCount();
    VelmoSim::Config config;
    config.identity.productId = 35;
    const int device = bus->AddInstrument(config);
    bus->SetReadStartFailure(device, EPIPE);
    ASSERT_TRUE(TransportTest::WaitForRescan(*bus, *Manager(), listed));
    ASSERT_TRUE(WaitForWindow(Olun::Port::EVT_PORT_ERROR));
    EXPECT_FALSE(port.IsConnected());
    EXPECT_FALSE(bus->IsOpen(device));

    Unplug(device);
    TestSupport::PumpPending();
    EXPECT_EQ(window.Count(Olun::Port::EVT_PORT_DISCONNECTED), 0u);
    EXPECT_EQ(window.Count(Olun::Port::EVT_PORT_CONNECTED), 0u);
    // The failed start is the only entry. No "close" follows the unplug, since the endpoint was
    // never told of an open.
    EXPECT_EQ(endpoint.log, (std::vector<std::string>{"error 19"}));

    // Cleared while the device is away, so the open after the replug is the first that can
    // succeed.
    bus->SetReadStartFailure(device, 0);
    Replug(device);
    ASSERT_TRUE(WaitForWindow(Olun::Port::EVT_PORT_CONNECTED));
    EXPECT_TRUE(port.IsConnected());
    EXPECT_EQ(endpoint.log, (std::vector<std::string>{"error 19", "open"}));
    EXPECT_EQ(window.Count(Olun::Port::EVT_PORT_DISCONNECTED), 0u);
}

// ---- the factory's choice ---------------------------------------------------------

struct ChoiceCase {
    const char* name;
    bool markFirst;    // slot 0 is marked as held elsewhere
    bool unplugFirst;  // the device of slot 0 has left
    std::uint8_t slot; // where the port's stream ends up
};

// googletest calls this to show a parameter, so a failure names the case instead of dumping its
// bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class FactoryChoice : public PortTest, public testing::WithParamInterface<ChoiceCase> {};

TEST_P(FactoryChoice, BindsTheFirstUsableSlot)
{
    const auto& c = GetParam();
    const int first = Plug();
    Plug();
    if (c.markFirst)
        factory->MarkInUse(0);
    if (c.unplugFirst)
        Unplug(first);
    // Made only now because the slot is chosen when the stream is created. Both instruments match,
    // so slot 0 wins unless it is marked or empty, and then slot 1 is taken.
    CPortUSB& port = MakePort();
    EXPECT_EQ(port.GetStream()->GetSlotIndex(), c.slot);
    EXPECT_TRUE(port.IsConnected());
}

INSTANTIATE_TEST_SUITE_P(Table, FactoryChoice,
                         testing::Values(ChoiceCase{"FirstFree", false, false, 0},
                                         ChoiceCase{"FirstHeldElsewhere", true, false, 1},
                                         ChoiceCase{"FirstSlotEmpty", false, true, 1}),
                         [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

TEST_F(PortTest, NoMatchGivesAWaitingStreamOrNone)
{
    Plug(36);
    // The last argument is the one that differs from the call below: false yields a stream without
    // a slot, true yields null. The caller owns the returned stream.
    std::unique_ptr<CStreamDuplex> waiting(factory->CreateStream(Velmo4(), &window, -1, false));
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(waiting->GetSlotIndex(), kNoSlot);
    EXPECT_EQ(factory->CreateStream(Velmo4(), &window, -1, true), nullptr);
    waiting.reset();
}

TEST_F(PortTest, SwitchDeviceMovesToAnotherInstrument)
{
    Plug();
    Plug();
    CPortUSB& port = MakePort();
    ASSERT_EQ(port.GetStream()->GetSlotIndex(), 0);
    EXPECT_TRUE(port.SwitchDevice());
    EXPECT_EQ(port.GetStream()->GetSlotIndex(), 1);
    EXPECT_TRUE(port.IsConnected());
    // The switch itself sets this flag on the slot it leaves, although no other program holds the
    // device here.
    EXPECT_TRUE(Manager()->GetDeviceInfo(0)->inUseElsewhere);

    CPortUSB& fixed = MakePort(true);
    EXPECT_FALSE(fixed.SwitchDevice());
}

// ---- held by another application -------------------------------------------------------

struct HeldCase {
    const char* name;
    bool noAutoConnect;
    bool heldAtArrival; // held already when the tool first looks at the device (its query is refused)
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class HeldElsewhere : public PortTest, public testing::WithParamInterface<HeldCase> {};

// A device that stays held is reported once. A port that connects by itself
// goes on trying it every 500 ms, without an error for its endpoints, and
// takes it as soon as the other program lets go; one that does not connect
// by itself reports at once and leaves it.
TEST_P(HeldElsewhere, ReportedOnceWhileHeldThenTakenWhenFree)
{
    const HeldCase& c = GetParam();
    int device = 0;
    CPortUSB* made = nullptr;
    // The two orders make different calls meet the other program. A device busy on arrival refuses
    // the manager's query; one that turns busy after it was listed refuses the port's open.
    if (c.heldAtArrival) {
        made = &MakePort(c.noAutoConnect);
        device = Plug(35, true);
    } else {
        device = Plug();
        bus->SetBusy(device, true); // taken by another program after the tool saw it
        made = &MakePort(c.noAutoConnect);
    }
    CPortUSB& port = *made;
    CEndpoint& endpoint = MakeEndpoint(port);

    ASSERT_TRUE(WaitForWindow(Olun::Port::EVT_PORT_ACCESS_DENIED));
    const auto denied = window.Of(Olun::Port::EVT_PORT_ACCESS_DENIED);
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_EQ(denied[0].text, "Access denied");
    EXPECT_EQ(denied[0].slot, 0);
    // The port took the in-use report; the window never sees it.
    EXPECT_EQ(window.Count(EVT_DEVICE_IN_USE), 0u);
    EXPECT_FALSE(port.IsConnected());
    // The flag is required only where the open was refused; when the query was refused at arrival,
    // either value is accepted.
    EXPECT_TRUE(Manager()->GetDeviceInfo(0)->inUseElsewhere || c.heldAtArrival);

    if (c.noAutoConnect) {
        EXPECT_FALSE(port.IsRetryPending());
        if (!c.heldAtArrival) {
            // The stream's own report of the failed open.
            const auto errors = window.Of(Olun::Port::EVT_PORT_ERROR);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].text, "Device already opened by another application");
            // The endpoint was registered after the port had tried to open the device, yet it
            // hears of the refusal, because this report comes through the event loop.
            ASSERT_EQ(endpoint.errors.size(), 1u);
            EXPECT_EQ(endpoint.errors[0].code, 14);
        }
        return;
    }

    // Tried again while it stays held, and said only once.
    EXPECT_TRUE(port.IsRetryPending());
    // Taken after the first report, so two more refusals can only come from retries. At 500 ms
    // each that is about a second of waiting.
    const std::size_t refused = bus->RefusedOpenCount(device);
    ASSERT_TRUE(PumpUntil([&] { return bus->RefusedOpenCount(device) >= refused + 2; }));
    EXPECT_EQ(window.Count(Olun::Port::EVT_PORT_ACCESS_DENIED), 1u);
    // A refusal that is retried is no error of the connection.
    EXPECT_TRUE(endpoint.errors.empty());
    EXPECT_EQ(window.Count(Olun::Port::EVT_PORT_ERROR), 0u);

    bus->SetBusy(device, false);
    ASSERT_TRUE(WaitForWindow(Olun::Port::EVT_PORT_CONNECTED));
    EXPECT_TRUE(port.IsConnected());
    EXPECT_EQ(port.GetDeviceInfo()->productType, 35);
    EXPECT_FALSE(port.GetDeviceInfo()->inUseElsewhere);
    EXPECT_EQ(endpoint.log, (std::vector<std::string>{"open"}));
    // Gives a leftover retry or a second report the chance to appear before both are ruled out.
    TestSupport::PumpPending();
    EXPECT_FALSE(port.IsRetryPending());
    EXPECT_EQ(window.Count(Olun::Port::EVT_PORT_ACCESS_DENIED), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, HeldElsewhere,
                         testing::Values(HeldCase{"OpenRefused", false, false},
                                         HeldCase{"QueryRefused", false, true},
                                         HeldCase{"NoAutoConnect", true, false},
                                         HeldCase{"NoAutoConnectQueryRefused", true, true}),
                         [](const testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

// Another program that opens a new device for a moment, as desktop programs
// do, is over before the port's retry: nothing is reported and the port
// connects, whether the tool's query or its open met the other program.
class ShortHold : public HeldElsewhere {};

TEST_P(ShortHold, IsNotReported)
{
    const HeldCase& c = GetParam();
    int device = 0;
    CPortUSB* made = nullptr;
    if (c.heldAtArrival) {
        made = &MakePort();
        device = Plug(35, true);
    } else {
        device = Plug();
        bus->SetBusy(device, true);
        made = &MakePort();
    }
    CPortUSB& port = *made;
    CEndpoint& endpoint = MakeEndpoint(port);
    // A pending retry means the refusal has happened and the next attempt has not. Letting go at
    // this point is what makes the hold a short one: the retry finds the device free, and access
    // is reported as denied only if it is still held then.
    ASSERT_TRUE(PumpUntil([&] { return port.IsRetryPending(); }));
    bus->SetBusy(device, false);

    ASSERT_TRUE(WaitForWindow(Olun::Port::EVT_PORT_CONNECTED));
    EXPECT_EQ(window.Count(Olun::Port::EVT_PORT_ACCESS_DENIED), 0u);
    EXPECT_TRUE(endpoint.errors.empty());
    EXPECT_EQ(endpoint.log, (std::vector<std::string>{"open"}));
}

INSTANTIATE_TEST_SUITE_P(Table, ShortHold,
                         testing::Values(HeldCase{"OpenRefused", false, false}, HeldCase{"QueryRefused", false, true}),
                         [](const testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

TEST_F(PortTest, InUseReportForAnotherSlotGoesToTheWindow)
{
    Plug();
    CPortUSB& port = MakePort();
    ASSERT_TRUE(port.IsConnected());
    Plug(35, true); // a second instrument, held elsewhere when it arrives
    ASSERT_TRUE(WaitForWindow(EVT_DEVICE_IN_USE));
    // The port is bound to slot 0, so a report for slot 1 is not its own: it passes it on and
    // starts no retry.
    EXPECT_EQ(window.Of(EVT_DEVICE_IN_USE)[0].slot, 1);
    EXPECT_EQ(window.Of(EVT_DEVICE_IN_USE)[0].text, "Device already opened by another application");
    EXPECT_FALSE(port.IsRetryPending());
    EXPECT_TRUE(port.IsConnected());
}

TEST_F(PortTest, EnumerationErrorReachesTheWindow)
{
    bus->SetListFailure(EIO);
    bus->NotifyDeviceChange();
    // The list is built once for each interface class and each attempt fails, so that many errors
    // are awaited.
    ASSERT_TRUE(WaitForWindow(EVT_DEVICE_ERROR, kInterfaceClassCount));
    const auto error = window.Of(EVT_DEVICE_ERROR)[0];
    EXPECT_EQ(error.slot, -1);
    EXPECT_EQ(error.text, "BuildDeviceList failed: " + GetSystemErrorText(TransportTest::Arriving(EIO)));
}

// ---- failures on the wire ---------------------------------------------------------------

struct NoDeviceCase {
    const char* name;
    bool noAutoConnect; // true: the port has no stream at all
};

void PrintTo(const NoDeviceCase& c, std::ostream* os) { *os << c.name; }

class SendWithoutDevice : public PortTest, public testing::WithParamInterface<NoDeviceCase> {};

TEST_P(SendWithoutDevice, FailsBeforeSendReturns)
{
    CPortUSB& port = MakePort(GetParam().noAutoConnect);
    EXPECT_EQ(port.GetStream() == nullptr, GetParam().noAutoConnect);
    // Two endpoints with different protocol ids: only the first sends, but the failure concerns
    // the whole port and both must hear of it.
    CEndpoint& endpoint = MakeEndpoint(port);
    CEndpoint& display = MakeEndpoint(port, 6);
    EXPECT_EQ(endpoint.SendVersionQuery(), -1);
    // Every endpoint has heard of it already.
    for (CEndpoint* e : {&endpoint, &display}) {
        ASSERT_EQ(e->errors.size(), 1u);
        EXPECT_EQ(e->errors[0].code, 20);
        EXPECT_EQ(e->errors[0].detail, kSystemErrorDeviceGone);
    }
    // A send that failed at once must not leave a slot marked as writing, or the next write there
    // would find it occupied.
    for (std::int32_t slot = 0; slot < Manager()->GetSlotCount(); ++slot)
        EXPECT_FALSE(Manager()->GetSlot(slot)->writePending);
    // The endpoints were told directly, inside Send; the window gets its copy through the event
    // loop and has to be waited for.
    ASSERT_TRUE(WaitForWindow(Olun::Port::EVT_PORT_ERROR));
    EXPECT_EQ(window.Of(Olun::Port::EVT_PORT_ERROR)[0].text, "Bulk pipe write failed: " + GetSystemErrorText(kSystemErrorDeviceGone));
}

INSTANTIATE_TEST_SUITE_P(Table, SendWithoutDevice,
                         testing::Values(NoDeviceCase{"WaitingStream", false}, NoDeviceCase{"NoStream", true}),
                         [](const testing::TestParamInfo<NoDeviceCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(PortTest, MalformedTransferIsRejectedAndThePortStays)
{
    const int device = Plug();
    CPortUSB& port = MakePort();
    CEndpoint& endpoint = MakeEndpoint(port);
    // The junk can only be delivered as the result of a read that is already out, so the test
    // waits for the port to start one.
    ASSERT_TRUE(PumpUntil([&] { return bus->IsReadPending(device); }));
    std::vector<std::uint8_t> junk(20, 0);
    junk[3] = 30; // claims 30 bytes, carries 20
    ASSERT_TRUE(bus->CompletePendingRead(device, 0, junk));
    ASSERT_TRUE(PumpUntil([&] { return !endpoint.errors.empty(); }));
    EXPECT_EQ(endpoint.errors[0].code, 3);
    EXPECT_EQ(endpoint.errors[0].detail, 0);
    ASSERT_TRUE(WaitForWindow(Olun::Port::EVT_PORT_ERROR));
    EXPECT_EQ(window.Of(Olun::Port::EVT_PORT_ERROR)[0].text, "Buffer size error");
    EXPECT_TRUE(port.IsConnected());
    // A read pending again shows that the bad transfer did not end the read cycle.
    ASSERT_TRUE(PumpUntil([&] { return bus->IsReadPending(device); })); // read again
}

TEST_F(PortTest, CompletionForAnUnregisteredEndpointReachesNobody)
{
    const int device = Plug();
    CPortUSB& port = MakePort();
    CEndpoint& endpoint = MakeEndpoint(port);
    // Holding the write keeps its completion back until the endpoint is unregistered, which makes
    // the order certain.
    bus->HoldWrites(device, true);
    ASSERT_GE(endpoint.SendVersionQuery(), 0);
    port.Unregister(&endpoint);
    bus->HoldWrites(device, false);
    // The reply follows the write; once the read is out again both
    // completions have been handled.
    ASSERT_TRUE(PumpUntil([&] { return !bus->IsReadPending(device); }));
    ASSERT_TRUE(PumpUntil([&] { return bus->IsReadPending(device); }));
    TestSupport::PumpPending();

    // The same object is registered again, so a late completion of the first query would show up
    // in sent. Only the second id may be there.
    port.Register(&endpoint);
    const std::int32_t second = endpoint.SendVersionQuery();
    ASSERT_TRUE(PumpUntil([&] { return !endpoint.sent.empty(); }));
    TestSupport::PumpPending();
    EXPECT_EQ(endpoint.sent, (std::vector<std::int32_t>{second}));
}

TEST_F(PortTest, ErrorTextsOfPortCodes)
{
    // Without a stream or a device, since turning a code into text needs no connection.
    CPortUSB& port = MakePort(true);
    struct Case {
        Vexa::Port::CPortError error;
        std::string text;
    };
    // Codes 20 and 29 add the system's text for the detail to their own, while the others ignore
    // it. Codes 36 and 45 share one text.
    const Case cases[] = {
        {{3, 0}, "Buffer size error"},
        {{14, 0}, "Device already opened by another application"},
        {{20, EIO}, "Bulk pipe write failed: " + GetSystemErrorText(EIO)},
        {{36, 0}, "Unknown result"},
        {{45, 0}, "Unknown result"},
        {{23, 0}, "No matching overlapped structure"},
        {{29, ENODEV}, "RegisterEvent failed: " + GetSystemErrorText(ENODEV)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(port.GetErrorText(c.error), c.text) << c.error.code;
}

} // namespace
