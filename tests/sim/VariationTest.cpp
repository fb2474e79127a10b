// The instrument that varies: what a seed draws stays within what an
// instrument may say (and a broken draw leaves it exactly once), the same seed
// draws the same, and the model answers as its description says.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sim/Frame.h"
#include "sim/Instrument.h"
#include "sim/Requests.h"
#include "sim/Variation.h"

using namespace VelmoSim;
namespace R = VelmoSim::Requests;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr int kSeeds = 400;

std::vector<Bytes> Exchange(CInstrument& instrument, const Bytes& frame, std::chrono::microseconds* delay = nullptr)
{
    const auto ready = instrument.BulkOut(frame.data(), frame.size());
    if (delay)
        *delay = ready;
    std::vector<Bytes> replies;
    Bytes reply;
    while (instrument.BulkIn(reply))
        replies.push_back(reply);
    return replies;
}

FrameHeader HeaderOf(const Bytes& frame)
{
    FrameHeader h;
    CheckFrame(frame.data(), frame.size(), &h);
    return h;
}

// Whether the tool's side takes a frame of this protocol, version and id as
// one of its messages (everything else it drops).
bool TakenByTheTool(std::uint32_t protocol, std::uint32_t version, std::uint32_t msgId)
{
    switch (protocol) {
    case Ctrl::kProtocol: return version == 0 && msgId <= 9;
    case IT::kProtocol: return version <= 2 && msgId <= 19;
    case UI::kProtocol: return version == 1 && msgId <= 7;
    default: return true; // a frame for another slot is no stray of these protocols
    }
}

} // namespace

TEST(SimVariation, DrawsStayWithinWhatAnInstrumentMaySay)
{
    for (std::uint64_t seed = 0; seed < kSeeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Variation v = Variation::Draw(seed);
        ASSERT_TRUE(v.drawn);
        EXPECT_EQ(v.breakage, Breakage::None);
        for (std::uint32_t size : {v.maxTransferOs, v.maxTransferUpdate}) {
            EXPECT_GE(size, Variation::kSmallestUpdateTransfer);
            EXPECT_LE(size, Variation::kLargestTransfer);
        }
        EXPECT_GT(v.eraseUnit, 0u);
        EXPECT_EQ(v.reportedEraseUnit, v.eraseUnit);
        const std::uint64_t space = std::uint64_t{v.eraseUnit} * v.unitCount;
        EXPECT_GE(space, Variation::kImageRoom);
        EXPECT_LE(v.flashStart + space, std::uint64_t{1} << 32) << "the space wraps past the address space";
        EXPECT_LE(1 + v.moreEntries.size(), 16u);
        EXPECT_LE(v.secondTable.size(), 16u);
        EXPECT_LE(v.thirdTable.size(), 16u);
        for (const auto& p : v.extraProtocols) {
            EXPECT_NE(p.id, IT::kProtocol);
            EXPECT_NE(p.id, UI::kProtocol);
            EXPECT_NE(p.id, Ctrl::kProtocol);
        }
        for (const auto& s : v.strays)
            EXPECT_FALSE(TakenByTheTool(s.protocol, s.version, s.msgId)) << s.protocol << "/" << s.version << "/" << s.msgId;
        std::set<std::uint32_t> delayed;
        for (const auto& d : v.delays) {
            EXPECT_GT(d.ms, 0u);
            EXPECT_LE(d.ms, Variation::kLongestReplyDelayMs);
            EXPECT_TRUE(delayed.insert(d.before).second) << "two delays add up on one reply";
        }
        ASSERT_FALSE(v.reboots.empty());
        for (const auto& r : v.reboots)
            EXPECT_LE(r.delayMs, Variation::kLongestRebootMs);
        for (const std::string* text : {&v.manufacturer, &v.product, &v.serial, &v.kindName, &v.interfaceName})
            EXPECT_LE(text->size(), 126u) << "more than a string descriptor holds";
    }
}

TEST(SimVariation, ABrokenDrawBreaksOneValueBeyondTheBounds)
{
    std::set<Breakage> seen;
    for (std::uint64_t seed = 0; seed < kSeeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Variation plain = Variation::Draw(seed);
        const Variation v = Variation::Draw(seed, true);
        seen.insert(v.breakage);
        const std::uint64_t space = std::uint64_t{v.eraseUnit} * v.unitCount;
        switch (v.breakage) {
        case Breakage::TooManyEntries: EXPECT_GT(1 + v.moreEntries.size(), 16u); break;
        case Breakage::AddressWraps:
            EXPECT_GT(std::uint64_t{v.flashStart} + (256u << 10) + 1, std::uint64_t{1} << 32);
            EXPECT_NE(v.flashStart, plain.flashStart);
            break;
        case Breakage::MaxTransferTooSmall:
            EXPECT_LT(std::min(v.maxTransferOs, v.maxTransferUpdate), Variation::kSmallestUpdateTransfer);
            break;
        case Breakage::EraseUnitZero: EXPECT_EQ(v.reportedEraseUnit, 0u); break;
        case Breakage::LyingLength: EXPECT_NE(v.lie.delta, 0); break;
        case Breakage::None: ADD_FAILURE() << "nothing broken"; break;
        }
        // The rest of the draw is the plain one.
        EXPECT_EQ(v.eraseUnit, plain.eraseUnit);
        EXPECT_EQ(space, std::uint64_t{plain.eraseUnit} * plain.unitCount);
        EXPECT_EQ(v.product, plain.product);
        EXPECT_EQ(v.strays.size(), plain.strays.size());
    }
    EXPECT_EQ(seen.size(), 5u) << "every kind of breakage is drawn";
}

TEST(SimVariation, TheSameSeedDrawsTheSame)
{
    EXPECT_EQ(Variation::Draw(7).Describe(), Variation::Draw(7).Describe());
    EXPECT_EQ(Variation::Draw(7, true).Describe(), Variation::Draw(7, true).Describe());
    EXPECT_NE(Variation::Draw(7).Describe(), Variation::Draw(8).Describe());
    EXPECT_NE(Variation::Draw(7).Describe().find("seed=7 break=none"), std::string::npos);
}

// The model answers from its description: the info reply, each image's
// maximum transfer, the protocol list, strays ahead of replies, reply delays
// and each reboot's time and manner.
TEST(SimVariation, TheModelAnswersAsDrawn)
{
    Variation v = Variation::Draw(11);
    v.startImage = static_cast<std::uint8_t>(ImageKind::Update);
    v.maxTransferOs = 100;
    v.maxTransferUpdate = 4000;
    v.displayVersion = 1;
    v.extraProtocols = {{9, 3, 0}};
    v.strays = {{1, UI::kProtocol, 2, 0, {1, 2, 3}}};
    v.delays = {{2, 1500}};
    v.reboots = {{700, true, false}, {900, false, true}};
    Config config;
    v.ApplyTo(config);
    CInstrument instrument(config);

    std::uint8_t size[4] = {};
    ASSERT_EQ(instrument.ControlIn(0xC0, 8, 0, 0, 4, size), 4);
    EXPECT_EQ(size[0] | size[1] << 8, 4000) << "the update image's maximum transfer";

    // Answered frame 0: the protocol list, with the extra protocol first.
    auto replies = Exchange(instrument, R::QryProtocol());
    ASSERT_EQ(replies.size(), 1u);
    CFrameReader list(replies[0].data(), replies[0].size());
    EXPECT_EQ(list.Get8(), 4u);
    EXPECT_EQ(list.Get8(), 9u);
    EXPECT_EQ(list.Get8(), 3u);

    // Answered frame 1: a stray goes ahead of the info reply.
    replies = Exchange(instrument, R::ItQryInfo());
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(HeaderOf(replies[0]).protocolId, UI::kProtocol);
    EXPECT_EQ(HeaderOf(replies[0]).protocolVersion, 2u);
    CFrameReader info(replies[1].data(), replies[1].size());
    EXPECT_EQ(info.Get16(), 1 + v.moreEntries.size());
    EXPECT_EQ(info.Get32(), v.flashStart);
    EXPECT_EQ(info.Get32(), v.second);
    EXPECT_EQ(info.Get32(), v.eraseUnit);

    // Answered frame 2: its reply is late.
    std::chrono::microseconds delay{};
    replies = Exchange(instrument, R::ItErase(0), &delay);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_GE(delay.count(), 1500000);

    // A frame beyond the update image's maximum transfer is not taken.
    const Bytes big(4001 - 22, 0x55);
    EXPECT_TRUE(Exchange(instrument, R::ItXfrData(big.data(), static_cast<std::uint32_t>(big.size()))).empty());

    Exchange(instrument, R::ReqReboot(0));
    auto reboot = instrument.TakeReboot();
    ASSERT_TRUE(reboot);
    EXPECT_EQ(reboot->delayMs, 700);
    EXPECT_TRUE(reboot->pipesFailFirst);
    EXPECT_FALSE(reboot->sameAddress);
    instrument.CompleteReboot();
    ASSERT_EQ(instrument.ControlIn(0xC0, 8, 0, 0, 4, size), 4);
    EXPECT_EQ(size[0], 100) << "the OS's maximum transfer";
    Exchange(instrument, R::ReqReboot(4));
    reboot = instrument.TakeReboot();
    ASSERT_TRUE(reboot);
    EXPECT_EQ(reboot->delayMs, 900);
    EXPECT_TRUE(reboot->sameAddress);
}

// A lying reply: its length word is off, its CRC matches its bytes.
TEST(SimVariation, ALyingReplyKeepsItsCrc)
{
    Variation v = Variation::Draw(3);
    v.startImage = static_cast<std::uint8_t>(ImageKind::OS);
    v.strays.clear();
    v.breakage = Breakage::LyingLength;
    v.lie = {Ctrl::kProtocol, Ctrl::kQryVersion, 2, -3};
    Config config;
    v.ApplyTo(config);
    CInstrument instrument(config);
    auto first = Exchange(instrument, R::QryVersion());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(CheckFrame(first[0].data(), first[0].size()), FrameFault::None) << "only the second one lies";
    auto second = Exchange(instrument, R::QryVersion());
    ASSERT_EQ(second.size(), 1u);
    const Bytes& reply = second[0];
    const std::uint32_t length = static_cast<std::uint32_t>(reply[0] << 24 | reply[1] << 16 | reply[2] << 8 | reply[3]);
    EXPECT_EQ(length, reply.size() - 3);
    const std::uint16_t crc = static_cast<std::uint16_t>(reply[reply.size() - 2] << 8 | reply.back());
    EXPECT_EQ(crc, Vexa::CalcCrc16(reply.data(), reply.size() - 2, 0xFFFF));
}

// What the campaign checks after an update: the bytes of the last transfer
// stand in the flash where it began, until that flash is erased again.
TEST(SimVariation, TheFlashHoldsTheLastTransferUntilItIsErased)
{
    Variation v = Variation::Draw(5);
    v.startImage = static_cast<std::uint8_t>(ImageKind::Update);
    v.strays.clear();
    v.delays.clear();
    Config config;
    v.ApplyTo(config);
    CInstrument instrument(config);
    const Bytes data = {1, 2, 3, 4, 5};
    for (std::uint32_t unit = 0; unit < 2 && unit < v.unitCount; ++unit)
        Exchange(instrument, R::ItErase(unit));
    const std::uint32_t at = v.flashStart + (v.eraseUnit > 8 ? 3 : 0);
    Exchange(instrument, R::ItXfrBegin(at, static_cast<std::uint32_t>(data.size())));
    Exchange(instrument, R::ItXfrData(data.data(), static_cast<std::uint32_t>(data.size())));
    Exchange(instrument, R::ItXfrEnd(15));
    ASSERT_TRUE(instrument.LastTransferVerified());
    EXPECT_TRUE(instrument.FlashHoldsWrittenImage());
    Exchange(instrument, R::ItErase(0));
    EXPECT_FALSE(instrument.FlashHoldsWrittenImage());
}
