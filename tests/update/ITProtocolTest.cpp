// The image-transfer client against the emulated instrument (in its update
// image) through the loopback port.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/MsgBuffer.h"
#include "protocol/it/ITMessages.h"
#include "tests/update/Recorders.h"
#include "tests/update/Rig.h"
#include "tests/update/TestImages.h"
#include "transfer/ITProtocol.h"

namespace {

using namespace UpdateTest;
using Fault = VelmoSim::Fault;
using Action = VelmoSim::Fault::Action;
using DisplayMode = VelmoSim::DisplayMode;
namespace IT = Vexa::Protocol::IT;

// The protocol numbers select frames in the instrument's log and say which protocol a fault
// applies to. kUI is also the number of the port slot that the display client occupies.
constexpr int kIT = 2;
constexpr int kUI = 6;
// Request ids the emulator's faults match.
constexpr int kQryInfo = 0, kReqXfrBegin = 2, kReqXfrData = 4, kReqXfrEnd = 6, kReqErase = 8;
// Ids are counted separately for each protocol: 0 is the info query on kIT but the begin request
// on kUI. A fault or a search in the log therefore needs the protocol and the id together.
constexpr int kUIReqBegin = 0, kUIReqEnd = 2, kUIQryInfo = 4;

// The client's texts are compared whole, so a changed wording in the client must be repeated here.
// kFreeing is expected once the info reply has been accepted and kSending before CReqXfrBegin is
// answered; a failure case lists just the texts reached before its error.
const std::string kFreeing = "Freeing space for update...";
const std::string kSending = "Sending update...";
const std::string kTimeout = "ERROR: Timeout: No reply from synth";

std::vector<std::uint8_t> Pattern(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    // The value is taken modulo 256: 11, 48, 85, and 14 at index 7 (270 - 256). As 37 is odd, 256
    // successive bytes all differ before the pattern repeats, so a block written at a wrong offset
    // shows up unless it is off by a multiple of 256.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return bytes;
}

// A client on a loopback port whose instrument already runs its update image.
struct ClientRig {
    // A transport limit of 0 keeps the USB transport's.
    explicit ClientRig(VelmoSim::Config config, std::uint32_t txSize = 1024, bool useDisplay = true,
                       std::uint32_t transportLimit = 0)
        : port(InUpdateImage(std::move(config))), tx(txSize)
    {
        // The limit is set before the client is created, so the client never meets the port's
        // default limit in a case that asks for another one.
        if (transportLimit != 0)
            port.SetTransportFrameLimit(transportLimit);
        // The client receives the bare address of the array in tx, so tx must not be resized
        // afterwards: that could move the array. With a txSize of 0 the vector is empty and its
        // address may be null, which is one of the sizes the client has to refuse.
        client = std::make_unique<CITProtocol>(&port, &finish, &progress, tx.data(), txSize, useDisplay);
        port.Register(client.get());
    }

    // Takes the configuration by value, so a test's own copy keeps its running image. It is static
    // because the constructor calls it while the members are still being initialised.
    static VelmoSim::Config InUpdateImage(VelmoSim::Config config)
    {
        config.runningImage = VelmoSim::ImageKind::Update;
        return config;
    }

    bool Start(std::vector<std::uint8_t> bytes)
    {
        // The bytes move into the rig before the client gets their address, so the pointer stays
        // good for the whole transfer and the tests can compare the written image with the same
        // bytes. A second call would replace the bytes under a client that is still running.
        image = std::move(bytes);
        return client->BeginTransfer(image.data(), static_cast<std::uint32_t>(image.size()));
    }
    bool RunToEnd()
    {
        // Ends on the first reported result, whether it is true or false, so a caller still has to
        // check the value. It does not suit a port error, after which the client fails without
        // reporting a result; those tests wait for a state instead.
        return Settle(port, [&] { return !finish.results.empty(); });
    }
    bool RunUntilState(int state)
    {
        // A state that the client merely passes through can be missed. The failure tests therefore
        // combine this with a fault that withholds a reply, which keeps the client in the state
        // until the test acts.
        return Settle(port, [&] { return client->GetState() == state; });
    }
    VelmoSim::CInstrument& Instrument() { return port.GetInstrument(); }
    std::string ErrorText(int code) const
    {
        // Rebuilds the text the client shows for a port error, taking the description from the
        // port itself. The tables can then name an error by its code and do not depend on the
        // port's wording.
        return "CITProtocol::OnError " + std::to_string(code) + " (" + port.GetErrorText({code, 0}) + ")";
    }

    VelmoSim::CLoopbackPort port;
    CRecordingProgress progress;
    CRecordingFinish finish;
    std::vector<std::uint8_t> tx;
    std::vector<std::uint8_t> image;
    // Declared last, so it is destroyed first: the client was given pointers to the port, both
    // recorders and the transmit array, and these must outlive it.
    std::unique_ptr<CITProtocol> client;
};

std::vector<int> DisplayValues(const VelmoSim::CInstrument& instrument)
{
    // Keeps the numeric progress values and leaves out the begin, text and end entries, so a size
    // case can check the numbers without repeating the display's whole log.
    std::vector<int> out;
    for (const auto& e : instrument.GetDisplayLog())
        if (e.kind == VelmoSim::CInstrument::DisplayEvent::Kind::Progress)
            out.push_back(e.value);
    return out;
}

std::vector<std::uint32_t> BlockLengths(const VelmoSim::CInstrument& instrument)
{
    std::vector<std::uint32_t> out;
    for (const auto& f : Sent(instrument, kIT, kReqXfrData)) {
        // The length recorded for a frame has to agree with the bytes that arrived. This check
        // does not stop the helper, so the block lengths are still collected and compared after a
        // mismatch.
        EXPECT_EQ(f.length, f.bytes.size());
        // In a CReqXfrData frame the word at byte 16 holds the number of data bytes. Reading the
        // field tests what the client announced, while the comparison of the written image tests
        // the data itself.
        out.push_back(Word(f.bytes, 16));
    }
    return out;
}

std::vector<std::uint32_t> Units(std::uint32_t count)
{
    std::vector<std::uint32_t> units(count);
    // Units(3) gives 0, 1, 2. Comparing the instrument's list with it checks three things at once:
    // the number of erased units, their ascending order, and that none was erased twice.
    std::iota(units.begin(), units.end(), 0u);
    return units;
}

// --- whole transfers --------------------------------------------------------------

struct TransferCase {
    // The name becomes the last part of the test's name, so it must be unique within its table and
    // consist of letters, digits and underscores, as GoogleTest requires. The same holds for the
    // other case tables.
    const char* name;
    DisplayMode display;
    // Says what the client is told, while `display` says how the emulated instrument behaves. The
    // two are separate because a client that wants a display may meet one that refuses:
    // DisplayInfoError sets this to true and still expects an empty log.
    bool useDisplay;
    std::vector<std::string> displayLog;
};

class ClientTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(ClientTransfer, ErasesWritesAndVerifiesTheImage)
{
    const TransferCase& c = GetParam();
    VelmoSim::Config config = SmallInstrument();
    config.display = c.display;
    ClientRig rig(config, 1024, c.useDisplay);
    ASSERT_TRUE(rig.Start(MakeImage(kImageVersion, kImageBuild, kImageCode)));
    // This waits for the reported result and not for the Complete state, because with a display
    // the client is already complete while it still waits for the answer to CReqEnd.
    ASSERT_TRUE(rig.RunToEnd());

    EXPECT_EQ(rig.finish.results, std::vector<bool>{true});
    EXPECT_EQ(rig.client->GetState(), CITProtocol::Complete);
    EXPECT_TRUE(rig.client->IsSuccess());
    // The instrument: five units erased in order, the image written whole in
    // blocks of 1002 bytes, and its end sum matched.
    const VelmoSim::CInstrument& instrument = rig.Instrument();
    EXPECT_EQ(instrument.GetErasedUnits(), Units(5));
    EXPECT_EQ(instrument.GetWrittenImage(), rig.image);
    EXPECT_TRUE(instrument.LastTransferVerified());
    // The sum is computed here from the rig's own bytes, starting at 0, and compared with both
    // sides: the value the instrument received with the end request, and the client's. The
    // client's value is masked since only its low 16 bits are sent as the end sum.
    const std::uint16_t sum = Vexa::CalcSum16(rig.image.data(), rig.image.size(), 0);
    EXPECT_EQ(instrument.GetLastEndChecksum(), sum);
    EXPECT_EQ(rig.client->GetChecksum() & 0xFFFFu, sum);
    // A transmit array of 1024 bytes leaves 1002 for data, because 22 bytes of the frame are taken
    // by everything else. The 4756 bytes of the image thus make four full blocks (4008 bytes) and
    // a last one of 748.
    EXPECT_EQ(BlockLengths(instrument), (std::vector<std::uint32_t>{1002, 1002, 1002, 1002, 748}));
    const auto begins = Sent(instrument, kIT, kReqXfrBegin);
    // Fatal on purpose: the next two lines read begins[0], which does not exist if no begin
    // request was logged.
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(Word(begins[0].bytes, 20), 0x30000000u); // address: the space's start
    EXPECT_EQ(Word(begins[0].bytes, 24), kImageSize);  // length: the whole container

    // The window and the instrument's display.
    EXPECT_EQ(rig.progress.Messages(), (std::vector<std::string>{kFreeing, kSending}));
    // Erasing fills the first half of the gauge, 10 for each of five units, and sending the
    // second. The 50 appears twice, once for the last unit and once for the start of the data.
    // After one block it is 50 + 50 * 1002 / 4756 = 60.5, shown as 60; fractions are dropped.
    EXPECT_EQ(rig.progress.Gauge(), (std::vector<int>{0, 10, 20, 30, 40, 50, 50, 60, 71, 81, 92, 100}));
    EXPECT_EQ(DisplayLog(instrument), c.displayLog);
    // An empty display log alone would not prove that the client kept quiet, since the instrument
    // might have ignored requests. This checks that no frame of the display protocol was sent.
    if (!c.useDisplay) {
        EXPECT_TRUE(Sent(instrument, kUI).empty());
    }
}

// These belong to the gauge values 50, 60, 71, 81, 92 and 100 of the standard image. They agree
// with 30 + 0.7 * gauge rounded down: 60 gives 72, and 71 gives 79.7, shown as 79. The display
// thus starts the data phase at 65 although the gauge stands at 50.
const std::vector<std::string> kDataDisplay = {"65", "72", "79", "86", "94", "100"};

std::vector<std::string> Join(std::vector<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// While erasing, the display gets 0.3 times the gauge, so four units give 3, 6, 9 and 12. The
// fifth would give 15, but no such value is expected: the display goes on to the data phase at 65.
// Its texts are padded with blanks to 16 characters, and the blanks are part of the comparison.
INSTANTIATE_TEST_SUITE_P(
    Displays, ClientTransfer,
    ::testing::Values(
        TransferCase{"NoDisplay", DisplayMode::None, false, {}},
        TransferCase{"DisplayWithText",
                     DisplayMode::Normal,
                     true,
                     Join({{"begin", "text:Erasing...      ", "0", "3", "6", "9", "12", "text:Receiving...    "},
                           kDataDisplay,
                           {"end"}})},
        TransferCase{"DisplayWithoutText", DisplayMode::NoText, true,
                     Join({{"begin", "0", "3", "6", "9", "12"}, kDataDisplay, {"end"}})},
        // The display refuses its info query: no begin, no texts, no progress,
        // and the result is reported without a CReqEnd.
        TransferCase{"DisplayInfoError", DisplayMode::InfoError, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- sizes and progress values --------------------------------------------------------

struct SizeCase {
    // One row varies the image size, the erase unit and the frame limits independently. The
    // expected numbers are written out and not computed from the client's own formulas, so an
    // error in those formulas cannot hide here.
    const char* name;
    std::vector<std::uint8_t> image;
    std::uint32_t eraseUnit;
    std::uint32_t txSize;
    std::uint32_t units;                // erase requests, for units 0 to units - 1
    std::vector<std::uint32_t> blocks;  // data bytes of each CReqXfrData
    std::vector<int> gauge;             // empty: not checked
    std::vector<int> display;           // display progress values; empty: not checked
    // An int and not a 16-bit type, so that -1 lies outside the range of real sums and cannot be
    // mistaken for one.
    int endSum;                         // -1: not checked
    std::uint32_t transportLimit = 0;   // 0: the USB transport's
};

class ClientSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ClientSizes, EraseBlocksAndProgress)
{
    const SizeCase& c = GetParam();
    VelmoSim::Config config;
    config.flash.eraseUnit = c.eraseUnit;
    // Enough room for the largest number of units in the table, which is 10, so the size of the
    // flash does not decide the outcome of a case.
    config.flash.unitCount = 32;
    // The instrument accepts at least as much as the client's array holds, and never less than
    // 1024 bytes. Small arrays such as 30 or 322 bytes are therefore a limit of the client alone,
    // not of the instrument.
    config.identity.maxTransferSize = std::max<std::uint32_t>(c.txSize, 1024);
    config.display = DisplayMode::Normal;
    ClientRig rig(config, c.txSize, true, c.transportLimit);
    ASSERT_TRUE(rig.Start(c.image));
    ASSERT_TRUE(rig.RunToEnd());
    ASSERT_EQ(rig.finish.results, std::vector<bool>{true});

    const VelmoSim::CInstrument& instrument = rig.Instrument();
    EXPECT_EQ(instrument.GetErasedUnits(), Units(c.units));
    EXPECT_EQ(BlockLengths(instrument), c.blocks);
    // The smaller of the two limits counts. With an array of 70000 bytes and a transport limit of
    // 49152, a block carries 49152 - 22 = 49130 bytes; with the limit raised to 70000, the cap of
    // 65536 data bytes applies instead.
    EXPECT_EQ(rig.client->GetBlockSize(),
              CITProtocol::BlockSizeFor(std::min(c.txSize, rig.port.GetTransportFrameLimit())));
    // No frame is longer than the transport carries.
    for (const auto& f : Frames(instrument))
        EXPECT_LE(f.bytes.size(), rig.port.GetTransportFrameLimit());
    EXPECT_EQ(instrument.GetWrittenImage(), c.image);
    EXPECT_TRUE(instrument.LastTransferVerified());
    // CReqXfrEnd follows the last block's acknowledgement.
    const auto frames = Frames(instrument);
    // Only requests of the transfer protocol are collected. Replies and display messages lie
    // between them in the log and would otherwise hide that the end request directly follows the
    // last data request.
    std::vector<std::uint32_t> itRequests;
    for (const auto& f : frames)
        if (f.toInstrument && f.protocol == kIT)
            itRequests.push_back(f.msgId);
    // Guards the two reads below: back() needs one entry and the index size() - 2 needs two, or
    // the unsigned subtraction would wrap.
    ASSERT_GE(itRequests.size(), 2u);
    EXPECT_EQ(itRequests.back(), static_cast<std::uint32_t>(kReqXfrEnd));
    EXPECT_EQ(itRequests[itRequests.size() - 2], static_cast<std::uint32_t>(kReqXfrData));
    if (!c.gauge.empty()) {
        EXPECT_EQ(rig.progress.Gauge(), c.gauge);
    }
    if (!c.display.empty()) {
        EXPECT_EQ(DisplayValues(instrument), c.display);
    }
    if (c.endSum >= 0) {
        EXPECT_EQ(instrument.GetLastEndChecksum(), c.endSum);
    }
}

// Rows to compare with each other: 4096 bytes fill four units of 1024, and one byte more needs a
// fifth. An array of 322 bytes carries 300 data bytes, so 1000 bytes give 300, 300, 300 and 100.
// The smallest array, 30 bytes, carries 8, so 20 bytes give 8, 8 and 4. The sum of 'a', 'b' and
// 'c' is 97 + 98 + 99 = 294, which is 0x0126.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ClientSizes,
    ::testing::Values(
        SizeCase{"TenEraseUnits", Pattern(2560), 256, 4096, 10, {2560},
                 {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 50, 100},
                 {0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 65, 100}, -1},
        SizeCase{"ThousandBytesInBlocksOf300", Pattern(1000), 4096, 322, 1, {300, 300, 300, 100},
                 {0, 50, 50, 65, 80, 95, 100}, {0, 65, 75, 86, 96, 100}, -1},
        SizeCase{"ExactlyFourUnits", Pattern(4096), 1024, 4096, 4, {4074, 22}, {}, {}, -1},
        SizeCase{"OneByteMoreThanFourUnits", Pattern(4097), 1024, 4096, 5, {4074, 23}, {}, {}, -1},
        SizeCase{"SmallerThanOneUnit", Pattern(100), 1024, 4096, 1, {100}, {}, {}, -1},
        SizeCase{"TransmitSize1024", Pattern(2500), 1024, 1024, 3, {1002, 1002, 496}, {}, {}, -1},
        SizeCase{"LargestBlocks", Pattern(140000), 65536, 70000, 3, {65536, 65536, 8928}, {}, {}, -1, 70000},
        // The instrument takes 70000-byte frames, the USB transport 49152.
        SizeCase{"BlocksFitTheTransport", Pattern(140000), 65536, 70000, 3, {49130, 49130, 41740}, {}, {}, -1},
        SizeCase{"SmallestTransmitArray", Pattern(20), 1024, 30, 1, {8, 8, 4}, {}, {}, -1},
        SizeCase{"ChecksumOfAbc", {'a', 'b', 'c'}, 1024, 1024, 1, {3}, {}, {}, 0x0126}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientSizes, AnEmptyImageIsRefusedBeforeAnythingIsSent)
{
    ClientRig rig(SmallInstrument(), 1024, false);
    // The refusal is reported twice, by the return value here and as a false result to the finish
    // recorder below. A caller may rely on either, so both are checked.
    EXPECT_FALSE(rig.Start({}));
    Settle(rig.port, [] { return true; });
    EXPECT_EQ(rig.progress.Messages(), std::vector<std::string>{"ERROR: No image to transfer."});
    EXPECT_EQ(rig.client->GetState(), CITProtocol::Failed);
    EXPECT_EQ(rig.finish.results, std::vector<bool>{false});
    EXPECT_TRUE(Sent(rig.Instrument(), kIT).empty());
}

TEST(ClientSizes, TransmitArraysTooSmallForTheRequestsAreRefused)
{
    // 0, 18 and 22 leave no room for a single data byte. 23 and 29 would carry 1 and 7 data bytes
    // but cannot hold the 30-byte CReqXfrBegin frame, so the check must look at the largest fixed
    // request and not only at the block size.
    for (const std::uint32_t txSize : {0u, 18u, 22u, 23u, 29u}) {
        SCOPED_TRACE(txSize);
        ClientRig rig(SmallInstrument(), txSize, true);
        EXPECT_FALSE(rig.Start(Pattern(100)));
        Settle(rig.port, [] { return true; });
        EXPECT_EQ(rig.progress.Messages(),
                  std::vector<std::string>{"ERROR: Messages of " + std::to_string(txSize) +
                                           " bytes are too small for the image transfer."});
        EXPECT_EQ(rig.client->GetState(), CITProtocol::Failed);
        EXPECT_EQ(rig.finish.results, std::vector<bool>{false});
        EXPECT_FALSE(rig.client->IsRunning());
        // Nothing was encoded or sent, on either protocol.
        EXPECT_TRUE(Sent(rig.Instrument(), kIT).empty());
        EXPECT_TRUE(Sent(rig.Instrument(), kUI).empty());
        // The rig asks for a display, so a null pointer shows that the size is checked before the
        // display client is created.
        EXPECT_EQ(rig.client->GetDisplay(), nullptr);
    }
}

// --- failures -----------------------------------------------------------------------

struct FailureCase {
    const char* name;
    // A fault names the protocol, the request id, which occurrence of that request it strikes
    // (counted from 1) and what happens then. {kIT, kReqErase, 2, Nack} refuses the second erase
    // request, which is the one for unit 1, as units count from 0.
    std::vector<Fault> faults;
    DisplayMode display;
    // The client is brought into this state (held there by a fault), then
    // `trigger` runs; -1: the transfer simply runs.
    int holdState;
    // Called only when holdState is not negative. Rows with -1 leave it empty, and calling an
    // empty std::function would throw.
    std::function<void(ClientRig&)> trigger;
    std::vector<std::string> messages; // "#<code>" stands for the client's error text of that code
    // The tables write states as numbers, as the client's texts do: 1 complete, 2 failed, 3
    // setting up the display, 9 waiting for the info reply, 11 for an erase, 12 for the begin, 14
    // for a data block and 15 for the end. Renumbering the client's states breaks these rows.
    int finalState;
    // An empty list is an expectation too: the client stopped without reporting a result, which is
    // the rule after a port error.
    std::vector<bool> finish;
};

// Ends the wait for a reply at once, so a timeout test does not last as long as the real timeout.
// The assertion leaves only this helper when it fails; the calling test goes on and fails at its
// later checks.
void Expire(ClientRig& rig) { ASSERT_TRUE(ExpireReplyTimer(*rig.client)); }
void Inject(ClientRig& rig, int code) { rig.port.InjectError(code); }

// Calls the client's handler directly, without a frame passing through the port, so a reply can
// arrive in a state where the instrument would not send it. The message type follows from the
// handler: &CITProtocol::OnAckErase makes a CAckErase. A result of 0 is a positive answer,
// anything else a refusal.
template <typename Message>
void Deliver(ClientRig& rig, void (CITProtocol::*handler)(const Message&), std::uint32_t result = 0)
{
    Message message(rig.client.get());
    message.result = result;
    (rig.client.get()->*handler)(message);
}

void DeliverInfo(ClientRig& rig, std::uint32_t count, std::uint32_t eraseUnit)
{
    IT::CRpyInfo reply(rig.client.get());
    // The count is set independently of the entries, of which only the first is filled.
    // DeliverInfo(rig, 17, 1024) therefore claims more entries than the table can carry without
    // writing past it.
    reply.tables[0].count = count;
    // Start address, size and erase unit, in this order. The size of 0 means that none is
    // reported, so the client does not check the image against it.
    reply.tables[0].entries[0] = {0x30000000, 0, eraseUnit};
    rig.client->OnRpyInfo(reply);
}

// GoogleTest finds this overload through the type's namespace, so it must stay in the same one.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ClientFailure : public ::testing::TestWithParam<FailureCase> {};

// After a failed write the client waits, quietly and with nothing more sent,
// until the engine's wait for the instrument's removal ends; this is that end
// with the instrument still there.
void InstrumentStays(ClientRig& rig)
{
    const std::size_t framesBefore = Frames(rig.Instrument()).size();
    EXPECT_TRUE(rig.client->IsAwaitingRemoval());
    EXPECT_NE(rig.client->GetState(), CITProtocol::Failed);
    EXPECT_FALSE(rig.client->IsRunning());
    const std::vector<std::string> before = rig.progress.Messages();
    Settle(rig.port, [] { return true; });
    EXPECT_EQ(rig.progress.Messages(), before);
    EXPECT_EQ(Frames(rig.Instrument()).size(), framesBefore);
    rig.client->ShowWriteFailure();
}

TEST_P(ClientFailure, ShowsItsTextAndStops)
{
    const FailureCase& c = GetParam();
    VelmoSim::Config config = SmallInstrument();
    config.faults = c.faults;
    config.display = c.display;
    // The display mode also decides whether the client uses a display at all, so a row with
    // DisplayMode::None tests the transfer protocol alone.
    ClientRig rig(config, 1024, c.display != DisplayMode::None);
    ASSERT_TRUE(rig.Start(MakeImage(kImageVersion, kImageBuild, kImageCode)));
    if (c.holdState >= 0) {
        // The trigger must not run before the client waits in the intended state, or the event
        // would meet another step and produce another text. If the state is not reached, the test
        // stops here and shows where the client stands.
        ASSERT_TRUE(rig.RunUntilState(c.holdState)) << "state " << rig.client->GetState();
        c.trigger(rig);
    }
    // Waits for the state and not for a result, because the rows with kNone never get one.
    ASSERT_TRUE(Settle(rig.port, [&] { return rig.client->GetState() == c.finalState; }))
        << "state " << rig.client->GetState();

    std::vector<std::string> expected;
    for (const auto& m : c.messages)
        expected.push_back(m[0] == '#' ? rig.ErrorText(std::stoi(m.substr(1))) : m);
    // The whole list is compared, so a second error text or a repeated step text fails the test as
    // well as a missing one.
    EXPECT_EQ(rig.progress.Messages(), expected);
    EXPECT_EQ(rig.finish.results, c.finish);
    // No timer of a failed or finished step is left to report later.
    EXPECT_FALSE(rig.client->IsRunning());
}

const std::vector<bool> kFailed = {false};
const std::vector<bool> kDone = {true};
const std::vector<bool> kNone = {};

// The refusal texts count differently: flash units from 0 and blocks from 1. The second erase
// request is unit 1, while the third data request is block 3 of 5. Rows in state 9 withhold the
// real info reply and deliver a made-up one, for tables the instrument's own fault cannot produce.
INSTANTIATE_TEST_SUITE_P(
    Instrument, ClientFailure,
    ::testing::Values(
        // Negative answers from the instrument.
        // Each names the step and the instrument's result.
        FailureCase{"EmptyInfoTable", {{kIT, kQryInfo, 1, Action::Nack}}, DisplayMode::None, -1, {},
                    {"ERROR: Instrument reports no flash space for the update (0 entries)."}, 2, kFailed},
        FailureCase{"InfoTableTooLong", {{kIT, kQryInfo, 1, Action::NoReply}}, DisplayMode::None, 9,
                    [](ClientRig& rig) { DeliverInfo(rig, 17, 1024); },
                    {"ERROR: Instrument lists 17 flash spaces, more than the 16 its flash information can carry."},
                    2, kFailed},
        FailureCase{"EraseRefused", {{kIT, kReqErase, 2, Action::Nack}}, DisplayMode::None, -1, {},
                    {kFreeing, "ERROR: Erasing flash unit 1 failed. Instrument result 1."}, 2, kFailed},
        FailureCase{"XfrBeginRefused", {{kIT, kReqXfrBegin, 1, Action::Nack}}, DisplayMode::None, -1, {},
                    {kFreeing, kSending, "ERROR: Unable to initiate data transfer."}, 2, kFailed},
        FailureCase{"XfrDataRefused", {{kIT, kReqXfrData, 3, Action::Nack}}, DisplayMode::None, -1, {},
                    {kFreeing, kSending, "ERROR: Sending update data failed at block 3 of 5. Instrument result 1."}, 2,
                    kFailed},
        FailureCase{"LastXfrDataRefused", {{kIT, kReqXfrData, 5, Action::Nack}}, DisplayMode::None, -1, {},
                    {kFreeing, kSending, "ERROR: Sending update data failed at block 5 of 5. Instrument result 1."}, 2,
                    kFailed},
        FailureCase{"XfrEndRefused", {{kIT, kReqXfrEnd, 1, Action::Nack}}, DisplayMode::Normal, -1, {},
                    {kFreeing, kSending,
                     "ERROR: Finishing data transfer failed (checksum 0xD098). Instrument result 1."},
                    2, kFailed},
        // Broken replies reach the client as port errors; they reach the
        // engine too, which ends the update, so the client reports nothing.
        FailureCase{"ReplyWithBadCrc", {{kIT, kReqErase, 1, Action::CorruptCrc}}, DisplayMode::None, -1, {},
                    {kFreeing, "#2"}, 2, kNone},
        FailureCase{"ReplyWithBadLength", {{kIT, kReqXfrData, 2, Action::WrongLength}}, DisplayMode::None, -1, {},
                    {kFreeing, kSending, "#3"}, 2, kNone},
        // A flash whose erase unit is 0 bytes.
        FailureCase{"EraseUnitOfZero", {{kIT, kQryInfo, 1, Action::NoReply}}, DisplayMode::None, 9,
                    [](ClientRig& rig) { DeliverInfo(rig, 1, 0); },
                    {"ERROR: Instrument reports an erase unit of 0 bytes."}, 2, kFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// In each row a fault withholds one reply and Expire then ends the wait, so the timeout text is
// expected after the step texts reached so far. Together the rows cover the five kinds of request,
// from the info query to the end of the transfer.
INSTANTIATE_TEST_SUITE_P(
    NoReply, ClientFailure,
    ::testing::Values(
        FailureCase{"Info", {{kIT, kQryInfo, 1, Action::NoReply}}, DisplayMode::None, 9, Expire, {kTimeout}, 2,
                    kFailed},
        FailureCase{"Erase", {{kIT, kReqErase, 3, Action::NoReply}}, DisplayMode::Normal, 11, Expire,
                    {kFreeing, kTimeout}, 2, kFailed},
        FailureCase{"XfrBegin", {{kIT, kReqXfrBegin, 1, Action::NoReply}}, DisplayMode::None, 12, Expire,
                    {kFreeing, kSending, kTimeout}, 2, kFailed},
        FailureCase{"XfrData", {{kIT, kReqXfrData, 2, Action::NoReply}}, DisplayMode::None, 14, Expire,
                    {kFreeing, kSending, kTimeout}, 2, kFailed},
        FailureCase{"XfrEnd", {{kIT, kReqXfrEnd, 1, Action::NoReply}}, DisplayMode::None, 15, Expire,
                    {kFreeing, kSending, kTimeout}, 2, kFailed},
        // A reply after the timeout (an erase merely slower than the timeout)
        // finds the client failed: the timeout text stands.
        FailureCase{"LateReply", {{kIT, kReqErase, 1, Action::NoReply}}, DisplayMode::None, 11,
                    [](ClientRig& rig) {
                        // The order matters: the timer fails the client first, then a positive
                        // erase answer, a refused data answer and a second timeout arrive. None of
                        // them may add a text or a second result, so the lists stay as the first
                        // timeout left them.
                        Expire(rig);
                        Deliver(rig, &CITProtocol::OnAckErase);
                        Deliver(rig, &CITProtocol::OnAckXfrData, 1);
                        rig.client->OnTimeout();
                    },
                    {kFreeing, kTimeout}, 2, kFailed}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    PortErrors, ClientFailure,
    ::testing::Values(
        // The engine hears the same error and ends the update; the client
        // stops its timer and reports nothing.
        FailureCase{"BulkReadWhileErasing", {{kIT, kReqErase, 1, Action::NoReply}}, DisplayMode::None, 11,
                    [](ClientRig& rig) { Inject(rig, 19); }, {kFreeing, "#19"}, 2, kNone},
        FailureCase{"EventReadWhileSending", {{kIT, kReqXfrData, 1, Action::NoReply}}, DisplayMode::None, 14,
                    [](ClientRig& rig) { Inject(rig, 21); }, {kFreeing, kSending, "#21"}, 2, kNone},
        FailureCase{"WhileTheDisplaySetsUp", {}, DisplayMode::Silent, 3, [](ClientRig& rig) { Inject(rig, 19); },
                    {"#19"}, 2, kNone},
        // Only the first error of a failed step is shown.
        FailureCase{"TwoErrors", {{kIT, kReqErase, 1, Action::NoReply}}, DisplayMode::None, 11,
                    [](ClientRig& rig) {
                        Inject(rig, 19);
                        Inject(rig, 2);
                    },
                    {kFreeing, "#19"}, 2, kNone},
        // A request that cannot be sent: no reply timer runs for it. The
        // client keeps the write failure's text back while the engine waits
        // for the instrument's removal, and shows it when that wait ends
        // with the instrument still there.
        FailureCase{"RequestNotSent", {{kIT, kReqErase, 1, Action::NoReply}}, DisplayMode::None, 11,
                    [](ClientRig& rig) {
                        rig.port.FailNextSend(0);
                        Deliver(rig, &CITProtocol::OnAckErase);
                        InstrumentStays(rig);
                    },
                    {kFreeing, "#20"}, 2, kNone},
        // CReqEnd of the display cannot be sent: the transfer is reported
        // complete at once instead of after the display's timeout.
        FailureCase{"DisplayEndNotSent", {{kIT, kReqXfrEnd, 1, Action::NoReply}}, DisplayMode::Normal, 15,
                    [](ClientRig& rig) {
                        rig.port.FailNextSend(0);
                        Deliver(rig, &CITProtocol::OnAckXfrEnd);
                    },
                    {kFreeing, kSending}, 1, kDone},
        // After the positive CAckXfrEnd nothing changes any more.
        FailureCase{"AfterTheTransfer", {}, DisplayMode::None, 1, [](ClientRig& rig) { Inject(rig, 19); },
                    {kFreeing, kSending}, 1, kDone},
        // A display message that cannot be sent: the port's error stands;
        // the continuation finds the client stopped and adds nothing.
        FailureCase{"DisplayProgressNotSent", {{kIT, kReqErase, 1, Action::NoReply}}, DisplayMode::Normal, 11,
                    [](ClientRig& rig) {
                        rig.port.FailNextSend(0);
                        Deliver(rig, &CITProtocol::OnAckErase);
                        InstrumentStays(rig);
                    },
                    {kFreeing, "#20"}, 2, kNone},
        FailureCase{"DisplayTextNotSent", {{kIT, kQryInfo, 1, Action::NoReply}}, DisplayMode::Normal, 9,
                    [](ClientRig& rig) {
                        rig.port.FailNextSend(0);
                        DeliverInfo(rig, 1, 1024);
                        InstrumentStays(rig);
                    },
                    {"#20"}, 2, kNone}),
    [](const auto& info) { return std::string(info.param.name); });

// A message that does not fit the current step fails the transfer, and the number in the text is
// the state it arrived in. These rows end with a false result, in contrast to port errors.
// AfterUIProgress has a text of its own, without the state.
INSTANTIATE_TEST_SUITE_P(
    UnexpectedEvents, ClientFailure,
    ::testing::Values(
        FailureCase{"AckXfrDataWhileErasing", {{kIT, kReqErase, 1, Action::NoReply}}, DisplayMode::None, 11,
                    [](ClientRig& rig) { Deliver(rig, &CITProtocol::OnAckXfrData); },
                    {kFreeing, "Unexpected CAckXfrData message. State seems broken (11)."}, 2, kFailed},
        FailureCase{"RpyInfoWhileErasing", {{kIT, kReqErase, 1, Action::NoReply}}, DisplayMode::None, 11,
                    [](ClientRig& rig) { DeliverInfo(rig, 1, 1024); },
                    {kFreeing, "Unexpected CRpyInfo message. State seems broken (11)."}, 2, kFailed},
        FailureCase{"AckEraseWhileWaitingForInfo", {{kIT, kQryInfo, 1, Action::NoReply}}, DisplayMode::None, 9,
                    [](ClientRig& rig) { Deliver(rig, &CITProtocol::OnAckErase); },
                    {"Unexpected CAckErase message. State seems broken (9)."}, 2, kFailed},
        FailureCase{"AckXfrBeginWhileSending", {{kIT, kReqXfrData, 1, Action::NoReply}}, DisplayMode::None, 14,
                    [](ClientRig& rig) { Deliver(rig, &CITProtocol::OnAckXfrBegin); },
                    {kFreeing, kSending, "Unexpected CAckXfrBegin message. State seems broken (14)."}, 2, kFailed},
        FailureCase{"AckXfrEndWhileOpening", {{kIT, kReqXfrBegin, 1, Action::NoReply}}, DisplayMode::None, 12,
                    [](ClientRig& rig) { Deliver(rig, &CITProtocol::OnAckXfrEnd); },
                    {kFreeing, kSending, "Unexpected CAckXfrEnd message. State seems broken (12)."}, 2, kFailed},
        FailureCase{"AfterUIBeginWhileWaitingForInfo", {{kIT, kQryInfo, 1, Action::NoReply}}, DisplayMode::Normal, 9,
                    [](ClientRig& rig) { rig.client->AfterUIBegin(false); },
                    {"Unexpected AfterUIBegin. State seems broken (9)."}, 2, kFailed},
        FailureCase{"InfoReceivedWhileWaitingForInfo", {{kIT, kQryInfo, 1, Action::NoReply}}, DisplayMode::Normal, 9,
                    [](ClientRig& rig) { rig.client->OnInfoRecevied(0, 0, nullptr); },
                    {"Unexpected OnInfoRecevied. State seems broken (9)."}, 2, kFailed},
        FailureCase{"AfterUITextWhileErasing", {{kIT, kReqErase, 1, Action::NoReply}}, DisplayMode::Normal, 11,
                    [](ClientRig& rig) { rig.client->AfterUIText(); },
                    {kFreeing, "Unexpected AfterUIText. State seems broken (11)."}, 2, kFailed},
        FailureCase{"AfterUIProgressWhileErasing", {{kIT, kReqErase, 1, Action::NoReply}}, DisplayMode::Normal, 11,
                    [](ClientRig& rig) { rig.client->AfterUIProgress(); },
                    {kFreeing, "ERROR: Progress sending failed"}, 2, kFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply one byte too short for its message: the step that waits for it ends
// at once with a text naming it, instead of waiting for the reply timer, and
// nothing further is asked or erased.
INSTANTIATE_TEST_SUITE_P(
    MalformedReplies, ClientFailure,
    ::testing::Values(
        FailureCase{"Info", {{kIT, kQryInfo, 1, Action::ShortPayload}}, DisplayMode::None, -1, {},
                    {"ERROR: Instrument sent a malformed CRpyInfo message."}, 2, kFailed},
        FailureCase{"FirstErase", {{kIT, kReqErase, 1, Action::ShortPayload}}, DisplayMode::None, -1, {},
                    {kFreeing, "ERROR: Instrument sent a malformed CAckErase message."}, 2, kFailed},
        FailureCase{"LaterEraseWithTheDisplay", {{kIT, kReqErase, 3, Action::ShortPayload}}, DisplayMode::Normal, -1,
                    {}, {kFreeing, "ERROR: Instrument sent a malformed CAckErase message."}, 2, kFailed},
        FailureCase{"XfrBegin", {{kIT, kReqXfrBegin, 1, Action::ShortPayload}}, DisplayMode::None, -1, {},
                    {kFreeing, kSending, "ERROR: Unable to initiate data transfer."}, 2, kFailed},
        FailureCase{"XfrData", {{kIT, kReqXfrData, 2, Action::ShortPayload}}, DisplayMode::None, -1, {},
                    {kFreeing, kSending, "ERROR: Instrument sent a malformed CAckXfrData message."}, 2, kFailed},
        FailureCase{"XfrEnd", {{kIT, kReqXfrEnd, 1, Action::ShortPayload}}, DisplayMode::Normal, -1, {},
                    {kFreeing, kSending, "ERROR: Instrument sent a malformed CAckXfrEnd message."}, 2, kFailed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientMalformed, AShortReplyEndsTheStepBeforeAnythingMoreIsSent)
{
    VelmoSim::Config config = SmallInstrument();
    // The broken reply is the very first acknowledgement, so one further erase request would
    // already show that the client went on.
    config.faults = {{kIT, kReqErase, 1, Action::ShortPayload}};
    ClientRig rig(config, 1024, false);
    ASSERT_TRUE(rig.Start(MakeImage(kImageVersion, kImageBuild, kImageCode)));
    ASSERT_TRUE(Settle(rig.port, [&] { return rig.client->GetState() == CITProtocol::Failed; }));
    // Only unit 0 was erased, and nothing followed its broken acknowledgement.
    EXPECT_EQ(rig.Instrument().GetErasedUnits(), Units(1));
    // The erased units show what the instrument did and the log shows what the client asked for.
    // Both are checked, since a request might be sent without being carried out.
    EXPECT_EQ(Sent(rig.Instrument(), kIT, kReqErase).size(), 1u);
    EXPECT_TRUE(Sent(rig.Instrument(), kIT, kReqXfrBegin).empty());
}

// A broken reply that no step waits for is dropped: the transfer goes on and
// completes.
TEST(ClientMalformed, OneThatIsNotAwaitedIsDropped)
{
    VelmoSim::Config config = SmallInstrument();
    // Withholding the first data acknowledgement keeps the client in AwaitXfrData while the loop
    // below hands it broken messages.
    config.faults = {{kIT, kReqXfrData, 1, Action::NoReply}};
    ClientRig rig(config, 1024, false);
    ASSERT_TRUE(rig.Start(MakeImage(kImageVersion, kImageBuild, kImageCode)));
    ASSERT_TRUE(rig.RunUntilState(CITProtocol::AwaitXfrData));
    // The list holds the replies of the other steps, the reset acknowledgement and, with
    // CReqXfrData, an id that is a request and not a reply. CAckXfrData is left out on purpose: it
    // is the awaited one, and a broken one would end the transfer.
    for (const std::int32_t id : {IT::CRpyInfo::kMsgId, IT::CAckErase::kMsgId, IT::CAckXfrBegin::kMsgId,
                                  IT::CAckXfrEnd::kMsgId, IT::CAckReset::kMsgId, IT::CReqXfrData::kMsgId})
        rig.client->OnMalformed(id);
    EXPECT_EQ(rig.client->GetState(), CITProtocol::AwaitXfrData);
    EXPECT_EQ(rig.progress.Messages(), (std::vector<std::string>{kFreeing, kSending}));
    EXPECT_TRUE(rig.finish.results.empty());
    // A dropped message must not stop the wait either. If the client no longer ran here, a reply
    // that really stayed away would go unnoticed.
    EXPECT_TRUE(rig.client->IsRunning());
    // The reply the step waits for comes after all.
    Deliver(rig, &CITProtocol::OnAckXfrData);
    ASSERT_TRUE(rig.RunToEnd());
    EXPECT_EQ(rig.finish.results, kDone);
    // This also shows that the fault withheld just the answer: the instrument had stored the first
    // block, so the image is complete once the missing acknowledgement is supplied by hand.
    EXPECT_TRUE(rig.Instrument().LastTransferVerified());
}

// --- the flash space against the image ------------------------------------------------

// The info reply decides whether the image can go into the instrument at all;
// an image that cannot is refused with the reason before the first erase.
struct SpaceCase {
    const char* name;
    VelmoSim::Flash flash;
    std::uint32_t imageSize;
    // Doubles as the switch between the two halves of the test, so a row that expects a refusal
    // must give its full text.
    std::string refusal; // empty: the transfer completes
};

VelmoSim::Flash SmallFlash(std::uint32_t reportedSize = 0, std::uint16_t entries = 1,
                           std::uint32_t start = 0x30000000, std::uint32_t eraseUnit = 1024)
{
    // Starts from the small instrument, so its 16 units stay as they are. reportedSize and
    // reportedEntries change what the info reply claims, which lets a row describe a flash that
    // differs from the emulated one.
    VelmoSim::Flash flash = SmallInstrument().flash;
    flash.startAddress = start;
    flash.eraseUnit = eraseUnit;
    flash.reportedSize = reportedSize;
    flash.reportedEntries = entries;
    return flash;
}

void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }

class ClientSpace : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(ClientSpace, RefusesWhatTheSpaceCannotTakeBeforeTheFirstErase)
{
    const SpaceCase& c = GetParam();
    VelmoSim::Config config = SmallInstrument();
    config.flash = c.flash;
    ClientRig rig(config, 1024, false);
    ASSERT_TRUE(rig.Start(Pattern(c.imageSize)));
    // Either end state finishes the wait. An image that is wrongly accepted or refused then fails
    // at the checks below, which say what happened, and does not run into the time limit.
    ASSERT_TRUE(Settle(rig.port, [&] {
        return rig.client->GetState() == CITProtocol::Failed || rig.client->GetState() == CITProtocol::Complete;
    })) << "state " << rig.client->GetState();
    if (c.refusal.empty()) {
        EXPECT_EQ(rig.finish.results, kDone);
        EXPECT_EQ(rig.Instrument().GetWrittenImage(), rig.image);
        EXPECT_TRUE(rig.Instrument().LastTransferVerified());
        return;
    }
    // The refusal must be the only text. kFreeing before it would mean that the client had already
    // started on the erase step.
    EXPECT_EQ(rig.progress.Messages(), std::vector<std::string>{c.refusal});
    EXPECT_EQ(rig.client->GetState(), CITProtocol::Failed);
    EXPECT_EQ(rig.finish.results, kFailed);
    EXPECT_FALSE(rig.client->IsRunning());
    EXPECT_TRUE(Sent(rig.Instrument(), kIT, kReqErase).empty());
    EXPECT_TRUE(rig.Instrument().GetErasedUnits().empty());
}

// Flash information as instruments report it. Only the start address and the
// erase unit are defined; the second field of the entry carries whatever the
// instrument keeps there, and the transfer neither reads nor refuses it.
VelmoSim::Flash FlashOf(std::uint32_t start, std::uint32_t eraseUnit, std::uint32_t unitCount, std::uint32_t second)
{
    VelmoSim::Flash flash;
    flash.startAddress = start;
    flash.eraseUnit = eraseUnit;
    flash.unitCount = unitCount;
    flash.reportedSize = second;
    return flash;
}

INSTANTIATE_TEST_SUITE_P(
    Flash, ClientSpace,
    ::testing::Values(
        // The small flash is 16 units of 1024 bytes.
        SpaceCase{"FillsTheFlash", SmallFlash(16384), 16384, ""},
        // The second field, whatever it holds, refuses nothing.
        SpaceCase{"SecondFieldHoldsFlags", FlashOf(0x30000000, 65536, 16, 0x10000), 716292, ""},
        SpaceCase{"SecondFieldCountsUnits", FlashOf(0x30000000, 512, 4096, 4096), 716292, ""},
        SpaceCase{"SecondFieldSmallerThanTheImage", SmallFlash(2047), 15500, ""},
        SpaceCase{"SecondFieldAllOnes", SmallFlash(0xFFFFFFFF), 4756, ""},
        SpaceCase{"NoSecondField", SmallFlash(0), 4756, ""},
        SpaceCase{"SecondFieldBelowOneUnit", SmallFlash(16), 4756, ""},
        // The image is written upwards from the start address.
        SpaceCase{"EndsAtTheTopOfTheAddressSpace", SmallFlash(0, 1, 0xFFFFC000), 16384, ""},
        SpaceCase{"WrapsPastTheAddressSpace", SmallFlash(0, 1, 0xFFFFC000), 16385,
                  "ERROR: The update of 16385 bytes does not fit the address space from flash address 0xFFFFC000."},
        SpaceCase{"StartsAtTheLastAddress", SmallFlash(0, 1, 0xFFFFFFFF), 2,
                  "ERROR: The update of 2 bytes does not fit the address space from flash address 0xFFFFFFFF."},
        // Whole erase units are erased from the start upwards: the units that
        // cover the image must end within the address space as well.
        SpaceCase{"LastUnitEndsAtTheTopOfTheAddressSpace", SmallFlash(0, 1, 0xFFFFC000), 16000, ""},
        SpaceCase{"UnitLargerThanTheSpaceLeft", SmallFlash(0, 1, 0xFFFFF000, 8192), 4000,
                  "ERROR: The update needs 1 erase units of 8192 bytes from flash address 0xFFFFF000, more than the "
                  "address space holds."},
        SpaceCase{"LastUnitReachesPastTheAddressSpace", SmallFlash(0, 1, 0xFFFFB000, 3000), 20000,
                  "ERROR: The update needs 7 erase units of 3000 bytes from flash address 0xFFFFB000, more than the "
                  "address space holds."},
        // (An instrument of no units at all: no flash of that unit is modelled.)
        SpaceCase{"UnitOfAllOnes", FlashOf(0x30000000, 0xFFFFFFFF, 0, 0), 4756,
                  "ERROR: The update needs 1 erase units of 4294967295 bytes from flash address 0x30000000, more "
                  "than the address space holds."},
        // A reply carries at most 16 entries per table.
        SpaceCase{"SixteenEntries", SmallFlash(0, 16), 4756, ""},
        SpaceCase{"SeventeenEntries", SmallFlash(0, 17), 4756,
                  "ERROR: Instrument lists 17 flash spaces, more than the 16 its flash information can carry."},
        SpaceCase{"ThousandEntries", SmallFlash(0, 1000), 4756,
                  "ERROR: Instrument lists 1000 flash spaces, more than the 16 its flash information can carry."}),
    [](const auto& info) { return std::string(info.param.name); });

// A display that stops answering: the client's own timer runs while it waits
// on the display, and when it runs out the transfer goes on without the
// display (or, at the end, is reported complete). The window shows the usual
// texts; the instrument's display shows nothing more.
INSTANTIATE_TEST_SUITE_P(
    DisplayFails, ClientFailure,
    ::testing::Values(
        FailureCase{"SilentFromTheStart", {}, DisplayMode::Silent, 3, Expire, {kFreeing, kSending}, 1, kDone},
        FailureCase{"NoAnswerToBegin", {{kUI, kUIReqBegin, 1, Action::NoReply}}, DisplayMode::Normal, 3, Expire,
                    {kFreeing, kSending}, 1, kDone},
        FailureCase{"NoAnswerToEnd", {{kUI, kUIReqEnd, 1, Action::NoReply}}, DisplayMode::Normal, 1, Expire,
                    {kFreeing, kSending}, 1, kDone}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientDisplay, GoesOnWithoutADisplayThatNeverSetsUp)
{
    VelmoSim::Config config = SmallInstrument();
    config.display = DisplayMode::Silent;
    ClientRig rig(config);
    ASSERT_TRUE(rig.Start(MakeImage(kImageVersion, kImageBuild, kImageCode)));
    // Silent leaves the display's info query unanswered, so the client stays in this state until
    // its own timer ends the wait.
    ASSERT_TRUE(rig.RunUntilState(CITProtocol::DisplaySetup));
    ASSERT_NE(rig.client->GetDisplay(), nullptr);
    ASSERT_TRUE(ExpireReplyTimer(*rig.client));
    // The display client is gone from its slot, so a late answer of the
    // display cannot reach the transfer.
    EXPECT_EQ(rig.client->GetDisplay(), nullptr);
    EXPECT_TRUE(rig.port.IsRegistered(rig.client.get()));
    // An emptied slot holds the shared dummy protocol and not a null pointer, so this comparison,
    // and not a test for null, tells that the display client has been taken out.
    EXPECT_EQ(rig.port.GetSlot(kUI), &Vexa::Protocol::CProtocolDummy::Instance());
    ASSERT_TRUE(rig.RunToEnd());
    EXPECT_EQ(rig.finish.results, kDone);
    EXPECT_TRUE(rig.Instrument().LastTransferVerified());
    EXPECT_EQ(rig.Instrument().GetWrittenImage(), rig.image);
    // One display query went out and nothing after it.
    EXPECT_EQ(Sent(rig.Instrument(), kUI).size(), 1u);
    EXPECT_EQ(Sent(rig.Instrument(), kUI, kUIQryInfo).size(), 1u);
    EXPECT_TRUE(rig.Instrument().GetDisplayLog().empty());
}

TEST(ClientDisplay, ReportsTheEndOnceWhenTheDisplayAnswersLate)
{
    VelmoSim::Config config = SmallInstrument();
    config.faults = {{kUI, kUIReqEnd, 1, Action::NoReply}};
    ClientRig rig(config);
    ASSERT_TRUE(rig.Start(MakeImage(kImageVersion, kImageBuild, kImageCode)));
    ASSERT_TRUE(rig.RunUntilState(CITProtocol::Complete));
    // The state is already Complete, but the result is held back until the display has answered
    // CReqEnd or its wait has run out. Code that waits for the result must not take the state for
    // it.
    EXPECT_TRUE(rig.finish.results.empty());
    ASSERT_TRUE(ExpireReplyTimer(*rig.client));
    EXPECT_EQ(rig.finish.results, kDone);
    // An answer to CReqEnd that comes after all changes nothing.
    rig.client->AfterUIEnd(false);
    // The list still holds one entry: the late answer must not report the transfer a second time.
    EXPECT_EQ(rig.finish.results, kDone);
    EXPECT_EQ(rig.client->GetState(), CITProtocol::Complete);
}

// Once the image is acknowledged (state 1, with only the display's answer to
// CReqEnd outstanding), stray events are no failure of the update: their text
// is noted for the record, not shown, and the transfer is still reported
// complete when the display's wait ends.
TEST(ClientAcknowledged, StrayEventsAreNotedAndTheTransferStillCompletes)
{
    struct Case {
        const char* name;
        std::function<void(ClientRig&)> event;
        std::string text;
    };
    const Case cases[] = {
        {"AckXfrData", [](ClientRig& rig) { Deliver(rig, &CITProtocol::OnAckXfrData); },
         "Unexpected CAckXfrData message. State seems broken (1)."},
        {"RepeatedAckXfrEnd", [](ClientRig& rig) { Deliver(rig, &CITProtocol::OnAckXfrEnd); },
         "Unexpected CAckXfrEnd message. State seems broken (1)."},
        {"AckErase", [](ClientRig& rig) { Deliver(rig, &CITProtocol::OnAckErase, 1); },
         "Unexpected CAckErase message. State seems broken (1)."},
        {"AckXfrBegin", [](ClientRig& rig) { Deliver(rig, &CITProtocol::OnAckXfrBegin); },
         "Unexpected CAckXfrBegin message. State seems broken (1)."},
        {"RpyInfo", [](ClientRig& rig) { DeliverInfo(rig, 1, 1024); },
         "Unexpected CRpyInfo message. State seems broken (1)."},
        {"AfterUIBegin", [](ClientRig& rig) { rig.client->AfterUIBegin(false); },
         "Unexpected AfterUIBegin. State seems broken (1)."},
        {"InfoReceived", [](ClientRig& rig) { rig.client->OnInfoRecevied(0, 0, nullptr); },
         "Unexpected OnInfoRecevied. State seems broken (1)."},
        {"AfterUIText", [](ClientRig& rig) { rig.client->AfterUIText(); },
         "Unexpected AfterUIText. State seems broken (1)."},
        {"AfterUIProgress", [](ClientRig& rig) { rig.client->AfterUIProgress(); }, "ERROR: Progress sending failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelmoSim::Config config = SmallInstrument();
        config.faults = {{kUI, kUIReqEnd, 1, Action::NoReply}};
        ClientRig rig(config);
        ASSERT_TRUE(rig.Start(MakeImage(kImageVersion, kImageBuild, kImageCode)));
        ASSERT_TRUE(rig.RunUntilState(CITProtocol::Complete));
        ASSERT_TRUE(rig.finish.results.empty());
        rig.progress.Clear();
        c.event(rig);
        EXPECT_TRUE(rig.progress.Messages().empty());
        EXPECT_EQ(rig.progress.Notes(), std::vector<std::string>{c.text});
        EXPECT_EQ(rig.client->GetState(), CITProtocol::Complete);
        EXPECT_TRUE(rig.finish.results.empty());
        // The wait for the display goes on, and its end reports the transfer.
        ASSERT_TRUE(ExpireReplyTimer(*rig.client));
        EXPECT_EQ(rig.finish.results, kDone);
    }
}

} // namespace
