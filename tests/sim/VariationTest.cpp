// The instrument that varies: what a seed draws stays within what an
// instrument may say (and a broken draw leaves it exactly once), the same seed
// draws the same, and the model answers as its description says.

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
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

// Shared by the range, breakage and reset tests. The breakage test needs enough seeds for each of
// the five kinds to turn up, so a much lower number can fail its last check.
constexpr int kSeeds = 400;

// Sends one frame and drains the replies it queued, so the next exchange starts from an empty
// queue. An empty result means that the instrument stayed silent. Pass `delay` to learn how late
// the reply is.
std::vector<Bytes> Exchange(CInstrument& instrument, const Bytes& frame, std::chrono::microseconds* delay = nullptr)
{
    // BulkOut tells the delay as a duration and nothing here sleeps for it, so tests compare the
    // number and stay fast.
    const auto ready = instrument.BulkOut(frame.data(), frame.size());
    if (delay)
        *delay = ready;
    std::vector<Bytes> replies;
    Bytes reply;
    while (instrument.BulkIn(reply))
        replies.push_back(reply);
    return replies;
}

// Hands back only the header. CheckFrame's verdict is not passed on, so a test that cares about a
// frame's validity has to call CheckFrame itself, as the lying-reply test does.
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
    // For example, a UI frame of version 2 is dropped whatever its id, which is why the model test
    // below can use one as a stray.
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
        // The reported unit is a field apart from the real one, so that a broken draw can report
        // zero while the flash keeps its true geometry.
        EXPECT_EQ(v.reportedEraseUnit, v.eraseUnit);
        // Widened before the multiplication, because a 32-bit product would wrap: 65536 units of
        // 65536 bytes would come out as 0.
        const std::uint64_t space = std::uint64_t{v.eraseUnit} * v.unitCount;
        EXPECT_GE(space, Variation::kImageRoom);
        // The sum is the first address after the space, so exactly 2^32 is still allowed: a start
        // of 0xFFFF0000 with 0x10000 bytes ends on the last address.
        EXPECT_LE(v.flashStart + space, std::uint64_t{1} << 32) << "the space wraps past the address space";
        // The flash space takes the first entry of this table itself, which leaves room for 15
        // more. The other two tables have no such entry and may hold 16.
        EXPECT_LE(1 + v.moreEntries.size(), 16u);
        EXPECT_LE(v.secondTable.size(), 16u);
        EXPECT_LE(v.thirdTable.size(), 16u);
        // An extra protocol with one of these ids would list a protocol twice, and the
        // extra_protocols probe, which filters by id, would not see it.
        for (const auto& p : v.extraProtocols) {
            EXPECT_NE(p.id, IT::kProtocol);
            EXPECT_NE(p.id, UI::kProtocol);
            EXPECT_NE(p.id, Ctrl::kProtocol);
        }
        // A stray that the tool accepts would pass for a real answer. Protocols unknown to
        // TakenByTheTool count as taken, so a stray has to use one of the three known ones.
        for (const auto& s : v.strays)
            EXPECT_FALSE(TakenByTheTool(s.protocol, s.version, s.msgId)) << s.protocol << "/" << s.version << "/" << s.msgId;
        // Keyed by the number of the reply being held back. A second delay on the same reply makes
        // insert report false, since the sum of both could exceed the longest delay checked here.
        std::set<std::uint32_t> delayed;
        for (const auto& d : v.delays) {
            EXPECT_GT(d.ms, 0u);
            EXPECT_LE(d.ms, Variation::kLongestReplyDelayMs);
            EXPECT_TRUE(delayed.insert(d.before).second) << "two delays add up on one reply";
        }
        ASSERT_FALSE(v.reboots.empty());
        for (const auto& r : v.reboots)
            EXPECT_LE(r.delayMs, Variation::kLongestRebootMs);
        // The length of a USB string descriptor is one byte. Of at most 255 bytes two are header
        // and each UTF-16 unit takes two, so (255 - 2) / 2 = 126 characters fit.
        for (const std::string* text : {&v.manufacturer, &v.product, &v.serial, &v.kindName, &v.interfaceName})
            EXPECT_LE(text->size(), 126u) << "more than a string descriptor holds";
    }
}

TEST(SimVariation, ABrokenDrawBreaksOneValueBeyondTheBounds)
{
    std::set<Breakage> seen;
    for (std::uint64_t seed = 0; seed < kSeeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // The plain draw of the same seed is the reference: what differs from it is due to the
        // breakage.
        const Variation plain = Variation::Draw(seed);
        const Variation v = Variation::Draw(seed, true);
        seen.insert(v.breakage);
        // Computed from the real erase unit, not the reported one, so it stays comparable even
        // when the reported unit is zero.
        const std::uint64_t space = std::uint64_t{v.eraseUnit} * v.unitCount;
        switch (v.breakage) {
        case Breakage::TooManyEntries: EXPECT_GT(1 + v.moreEntries.size(), 16u); break;
        case Breakage::AddressWraps:
            // 256u << 10 is 262144, so this holds from a start of 0xFFFC0000 upwards: a 256 KiB
            // image plus one byte no longer fits below 2^32.
            EXPECT_GT(std::uint64_t{v.flashStart} + (256u << 10) + 1, std::uint64_t{1} << 32);
            EXPECT_NE(v.flashStart, plain.flashStart);
            break;
        case Breakage::MaxTransferTooSmall:
            // The smaller of the two is looked at because the breakage may sit in either image's
            // value.
            EXPECT_LT(std::min(v.maxTransferOs, v.maxTransferUpdate), Variation::kSmallestUpdateTransfer);
            break;
        case Breakage::EraseUnitZero: EXPECT_EQ(v.reportedEraseUnit, 0u); break;
        case Breakage::LyingLength: EXPECT_NE(v.lie.delta, 0); break;
        // Reached when the draw was asked to break something and did not. ADD_FAILURE lets the
        // loop go on, so other seeds are still reported.
        case Breakage::None: ADD_FAILURE() << "nothing broken"; break;
        }
        // The rest of the draw is the plain one.
        EXPECT_EQ(v.eraseUnit, plain.eraseUnit);
        // Holds for EraseUnitZero too, since that breakage touches only what is reported.
        EXPECT_EQ(space, std::uint64_t{plain.eraseUnit} * plain.unitCount);
        EXPECT_EQ(v.product, plain.product);
        EXPECT_EQ(v.strays.size(), plain.strays.size());
    }
    // Five is the number of kinds without None. A None drawn by mistake would be a sixth member
    // and fail here as well.
    EXPECT_EQ(seen.size(), 5u) << "every kind of breakage is drawn";
}

TEST(SimVariation, TheSameSeedDrawsTheSame)
{
    // Draws are compared through their descriptions, so a value counts here only if Describe shows
    // it.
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
    // Only the values overwritten below are fixed. The others, such as the flash start and the
    // further table entries, stay as drawn and are compared with `v` itself.
    Variation v = Variation::Draw(11);
    v.startImage = static_cast<std::uint8_t>(ImageKind::Update);
    v.maxTransferOs = 100;
    v.maxTransferUpdate = 4000;
    v.displayVersion = 1;
    v.extraProtocols = {{9, 3, 0}};
    // The leading 1 is the number of the answered frame that the stray goes ahead of, counted from
    // 0. The delay in the next line is counted the same way: 1500 ms before reply 2.
    v.strays = {{1, UI::kProtocol, 2, 0, {1, 2, 3}}};
    v.delays = {{2, 1500}};
    // One entry for each reboot in turn: the time in ms, whether the pipes fail first, and whether
    // the address stays the same.
    v.reboots = {{700, true, false}, {900, false, true}};
    Config config;
    v.ApplyTo(config);
    CInstrument instrument(config);

    std::uint8_t size[4] = {};
    // Control requests do not advance the count of answered frames, so the protocol list asked for
    // next is still frame 0.
    ASSERT_EQ(instrument.ControlIn(0xC0, 8, 0, 0, 4, size), 4);
    // The value arrives low byte first: 4000 is 0x0FA0, so 0xA0 and then 0x0F are expected.
    EXPECT_EQ(size[0] | size[1] << 8, 4000) << "the update image's maximum transfer";

    // Answered frame 0: the protocol list, with the extra protocol first.
    auto replies = Exchange(instrument, R::QryProtocol());
    ASSERT_EQ(replies.size(), 1u);
    CFrameReader list(replies[0].data(), replies[0].size());
    // Four entries are the tool's three protocols and the one extra, whose id 9 and version 3
    // follow directly.
    EXPECT_EQ(list.Get8(), 4u);
    EXPECT_EQ(list.Get8(), 9u);
    EXPECT_EQ(list.Get8(), 3u);

    // Answered frame 1: a stray goes ahead of the info reply.
    replies = Exchange(instrument, R::ItQryInfo());
    // Both frames come out of one exchange, the stray at index 0 and the instrument's own reply at
    // index 1.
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
    // The delay is in microseconds, so 1500 ms are 1500000. It is a lower bound, which leaves room
    // for other time the model may add.
    EXPECT_GE(delay.count(), 1500000);

    // A frame beyond the update image's maximum transfer is not taken.
    const Bytes big(4001 - 22, 0x55);
    EXPECT_TRUE(Exchange(instrument, R::ItXfrData(big.data(), static_cast<std::uint32_t>(big.size()))).empty());

    // The reply is of no interest here; the request leaves a reboot behind for TakeReboot to
    // fetch, described by the first entry of `v.reboots`.
    Exchange(instrument, R::ReqReboot(0));
    auto reboot = instrument.TakeReboot();
    ASSERT_TRUE(reboot);
    EXPECT_EQ(reboot->delayMs, 700);
    EXPECT_TRUE(reboot->pipesFailFirst);
    EXPECT_FALSE(reboot->sameAddress);
    // The other image answers only after this call. The maximum transfer read next is therefore
    // the OS's 100, which fits in the first byte.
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
    // Without strays each exchange yields exactly one frame, so index 0 is the instrument's own
    // reply.
    v.strays.clear();
    v.breakage = Breakage::LyingLength;
    // The 2 selects the second reply to this message, and -3 is what gets added to its length
    // word.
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
    // An honest length word equals the size of the whole frame, so a reply of 30 bytes would claim
    // 27 here.
    EXPECT_EQ(length, reply.size() - 3);
    const std::uint16_t crc = static_cast<std::uint16_t>(reply[reply.size() - 2] << 8 | reply.back());
    // The CRC covers everything before it, the false length word included. A receiver can
    // therefore notice the lie only by the length, not by the CRC.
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
    // Two units are enough for five bytes that begin in the first one, unless units are tiny. The
    // second condition covers a flash with a single unit.
    for (std::uint32_t unit = 0; unit < 2 && unit < v.unitCount; ++unit)
        Exchange(instrument, R::ItErase(unit));
    // Where units are large enough the transfer starts at offset 3, so that the check has to use
    // the transfer's own address and not the start of a unit. Bytes 3 to 7 then still lie in unit
    // 0.
    const std::uint32_t at = v.flashStart + (v.eraseUnit > 8 ? 3 : 0);
    Exchange(instrument, R::ItXfrBegin(at, static_cast<std::uint32_t>(data.size())));
    Exchange(instrument, R::ItXfrData(data.data(), static_cast<std::uint32_t>(data.size())));
    // The closing value matches the data: 1 + 2 + 3 + 4 + 5 = 15. Change one and the other must
    // follow, or the transfer does not verify.
    Exchange(instrument, R::ItXfrEnd(15));
    ASSERT_TRUE(instrument.LastTransferVerified());
    EXPECT_TRUE(instrument.FlashHoldsWrittenImage());
    // Unit 0 is where the transfer began, so erasing it alone must end the match.
    Exchange(instrument, R::ItErase(0));
    EXPECT_FALSE(instrument.FlashHoldsWrittenImage());
}

namespace {

// What the instrument does in one group's respect, as text: a drawn
// instrument whose group is reset must show the plain instrument's, and
// every other group as drawn. Each probe makes an instrument of its own in
// the image it names.
std::string Text(const Bytes& bytes)
{
    std::string text;
    // The comma after each number keeps different bytes apart: 1, 23 and 12, 3 would otherwise
    // both read 123. No bytes give an empty text, which is how a missing reply shows up.
    for (std::uint8_t b : bytes)
        text += std::to_string(b) + ",";
    return text;
}

// Probes run in a fixed image so that a drawn start image cannot change the answers of other
// groups. Passing nullopt keeps the drawn one, which the start_image probe needs.
CInstrument Make(const Variation& v, std::optional<ImageKind> image = ImageKind::OS)
{
    Config config;
    v.ApplyTo(config);
    // Has to come after ApplyTo, which would otherwise put the drawn start image back.
    if (image)
        config.runningImage = *image;
    return CInstrument(config);
}

// The instrument's own reply to a frame: the last it sends (strays go ahead).
Bytes ReplyTo(CInstrument& instrument, const Bytes& frame)
{
    const auto replies = Exchange(instrument, frame);
    return replies.empty() ? Bytes{} : replies.back();
}

// Turns a control request's outcome into text. A refusal reads "stall;" and an empty answer just
// ";", so the two stay distinct, and the semicolon separates answers that a probe joins together.
std::string ControlText(CInstrument& instrument, std::uint8_t type, std::uint8_t request, std::uint16_t value = 0,
                        std::uint16_t index = 0)
{
    std::uint8_t data[255] = {};
    const int n = instrument.ControlIn(type, request, value, index, sizeof data, data);
    return n < 0 ? "stall;" : Text(Bytes(data, data + n)) + ";";
}

using Probe = std::string (*)(const Variation&);

// One probe for each group, under the name that Reset takes. A probe may show only what its own
// group decides: if another group's value leaks into its text, resetting that other group makes
// the test below fail.
const std::pair<const char*, Probe> kProbes[] = {
    {"version_reply", [](const Variation& v) { auto i = Make(v); return Text(ReplyTo(i, R::QryVersion())); }},
    {"flash",
     [](const Variation& v) {
         auto i = Make(v, ImageKind::Update);
         const Bytes reply = ReplyTo(i, R::ItQryInfo());
         CFrameReader info(reply.data(), reply.size());
         // The entry count is read past and left out of the text, because it belongs to
         // info_tables.
         info.Get16();
         std::string text = std::to_string(info.Get32()) + "," + std::to_string(info.Get32()) + "," +
                            std::to_string(info.Get32());
         // How many units it has: the last one erases, the one after it not.
         const std::uint32_t units = Config{}.flash.unitCount;
         // Both units are chosen by the plain instrument's count. A drawn flash with more units
         // erases both and one with fewer erases neither, so either shows as a different text.
         return text + " " + Text(ReplyTo(i, R::ItErase(units - 1))) + " " + Text(ReplyTo(i, R::ItErase(units)));
     }},
    {"info_tables",
     [](const Variation& v) {
         auto i = Make(v, ImageKind::Update);
         const Bytes reply = ReplyTo(i, R::ItQryInfo());
         CFrameReader info(reply.data(), reply.size());
         const std::uint32_t count = info.Get16();
         std::string text = std::to_string(count) + ":";
         info.Get32(), info.Get32(), info.Get32(); // the space's own entry
         // Starts at 1 because entry 0 was just skipped as the flash group's. The Overrun check
         // ends the loop when the count promises more entries than the reply holds.
         for (std::uint32_t e = 1; e < count && !info.Overrun(); ++e)
             text += std::to_string(info.Get32()) + "," + std::to_string(info.Get32()) + "," +
                     std::to_string(info.Get32()) + " ";
         for (int table = 0; table < 2; ++table) {
             const std::uint32_t n = info.Get16();
             text += "|" + std::to_string(n) + ":";
             for (std::uint32_t e = 0; e < n && !info.Overrun(); ++e)
                 text += std::to_string(info.Get32()) + "," + std::to_string(info.Get32()) + "," +
                         std::to_string(info.Get32()) + " ";
         }
         return text;
     }},
    {"max_transfer",
     [](const Variation& v) {
         auto os = Make(v);
         auto update = Make(v, ImageKind::Update);
         return ControlText(os, 0xC0, 8) + ControlText(update, 0xC0, 8);
     }},
    {"texts",
     [](const Variation& v) {
         auto i = Make(v);
         std::string text;
         // Standard USB requests for string descriptors 1 to 4: the high byte 3 of the value is
         // the descriptor type, the low byte the index, and 0x0409 the language, US English.
         for (std::uint16_t which = 1; which <= 4; ++which)
             text += ControlText(i, 0x80, 6, static_cast<std::uint16_t>(0x0300 | which), 0x0409);
         return text + ControlText(i, 0xC1, 6);
     }},
    {"device_words",
     [](const Variation& v) {
         auto i = Make(v);
         // Request 2 is left out because the start_image probe asks for it, and request 8 because
         // max_transfer does.
         return ControlText(i, 0xC0, 0) + ControlText(i, 0xC0, 1) + ControlText(i, 0xC0, 3);
     }},
    {"boot", [](const Variation& v) { auto i = Make(v); return Text(ReplyTo(i, R::QryVersionSpec(4))); }},
    {"start_image", [](const Variation& v) { auto i = Make(v, std::nullopt); return ControlText(i, 0xC0, 2); }},
    {"speed", [](const Variation& v) { return Text(Make(v).ConfigurationDescriptor()); }},
    {"display",
     [](const Variation& v) {
         // The version it answers at, and its info reply.
         auto i = Make(v, ImageKind::Update);
         // Other versions get no reply, so trying them in turn finds the one this instrument
         // speaks. The loop stops at the first answer.
         for (std::uint32_t version = 0; version < 256; ++version) {
             const Bytes reply = ReplyTo(i, R::UiQryInfo(version));
             if (!reply.empty())
                 return std::to_string(version) + ":" + Text(reply);
         }
         return std::string("none");
     }},
    {"extra_protocols",
     [](const Variation& v) {
         // The protocols listed beyond the three the tool speaks, in order.
         auto i = Make(v, ImageKind::Update);
         const Bytes reply = ReplyTo(i, R::QryProtocol());
         CFrameReader list(reply.data(), reply.size());
         std::string text;
         // The count is read before the loop starts, and each pass then takes an id and a version.
         // For the drawn example above the text would be "9v3 ".
         for (std::uint32_t n = list.Get8(), k = 0; k < n && !list.Overrun(); ++k) {
             const std::uint32_t id = list.Get8(), version = list.Get8();
             if (id != Ctrl::kProtocol && id != IT::kProtocol && id != UI::kProtocol)
                 text += std::to_string(id) + "v" + std::to_string(version) + " ";
         }
         return text;
     }},
    {"strays",
     [](const Variation& v) {
         // Which of the first replies come with frames ahead of them.
         auto i = Make(v);
         // Each digit is the number of frames in one exchange: 1 for a bare reply, 2 with one
         // stray ahead. The position in the text is the number of the answered frame, from 0 to
         // 49.
         std::string text;
         for (int k = 0; k < 50; ++k)
             text += std::to_string(Exchange(i, R::QryVersion()).size());
         return text;
     }},
    {"delays",
     [](const Variation& v) {
         auto i = Make(v);
         std::string text;
         for (int k = 0; k < 50; ++k) {
             std::chrono::microseconds delay{};
             Exchange(i, R::QryVersion(), &delay);
             // Cut down to whole milliseconds, the unit in which delays are drawn.
             text += std::to_string(delay.count() / 1000) + ",";
         }
         return text;
     }},
    {"reboots",
     [](const Variation& v) {
         auto i = Make(v);
         std::string text;
         for (int k = 0; k < 5; ++k) {
             // Alternates between 4 and 0, starting in the OS image, so that the drawn reboots are
             // used up in order over several changes of image.
             Exchange(i, R::ReqReboot(k % 2 == 0 ? 4 : 0));
             const auto reboot = i.TakeReboot();
             if (!reboot)
                 return text + "none";
             text += std::to_string(reboot->delayMs) + (reboot->pipesFailFirst ? ",pipes" : ",removal") +
                     (reboot->sameAddress ? ",same " : ",new ");
             // Finishes this reboot before the next one is requested, as the model expects a
             // running image to receive the request.
             i.CompleteReboot();
         }
         return text;
     }},
};

} // namespace

TEST(SimVariation, AResetGroupAnswersAsThePlainInstrumentAndTheOthersAsDrawn)
{
    // Together with the successful Reset of each name below, this keeps the probe table in step
    // with the groups: a new group without a probe fails here.
    ASSERT_EQ(std::size(kProbes), Variation::GroupNames().size());
    const Variation plain; // nothing varies
    std::set<std::string> differed;
    // Seeds among which every group differs from the plain instrument (13
    // starts in its update image).
    for (std::uint64_t seed : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Variation drawn = Variation::Draw(seed);
        std::vector<std::string> asDrawn;
        for (const auto& [name, probe] : kProbes) {
            // Filled in the order of kProbes, so that the same index finds a probe's earlier
            // answer in the comparison further down.
            asDrawn.push_back(probe(drawn));
            if (asDrawn.back() != probe(plain))
                differed.insert(name);
        }
        for (const auto& [group, groupProbe] : kProbes) {
            SCOPED_TRACE(std::string("reset ") + group);
            // A fresh copy for each group, so that exactly one group is reset at a time.
            Variation reset = drawn;
            ASSERT_TRUE(reset.Reset(group));
            EXPECT_EQ(groupProbe(reset), groupProbe(plain));
            for (std::size_t other = 0; other < std::size(kProbes); ++other) {
                // One side is made a std::string because comparing two const char pointers would
                // compare addresses, not text.
                if (kProbes[other].first != std::string(group)) {
                    EXPECT_EQ(kProbes[other].second(reset), asDrawn[other]) << kProbes[other].first << " changed";
                }
            }
            // The line break right after the name shows that this group is the only one listed as
            // plain.
            EXPECT_NE(reset.Describe().find(std::string(" plain=") + group + "\n"), std::string::npos);
        }
    }
    EXPECT_EQ(differed.size(), std::size(kProbes)) << "a group that never differs from the plain instrument tests nothing";
}

// Whatever is put back, the broken value stays broken.
TEST(SimVariation, ResetKeepsTheBreakage)
{
    for (std::uint64_t seed = 0; seed < kSeeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Variation broken = Variation::Draw(seed, true);
        Variation reset = broken;
        // The resets pile up on one copy, so at the end all groups are plain and only the breakage
        // is left to tell it from the default instrument.
        for (const auto& group : Variation::GroupNames())
            ASSERT_TRUE(reset.Reset(group));
        EXPECT_EQ(reset.breakage, broken.breakage);
        EXPECT_EQ(reset.BreaksBeforeErase(), broken.BreaksBeforeErase());
        switch (broken.breakage) {
        case Breakage::TooManyEntries: EXPECT_EQ(reset.moreEntries.size(), broken.moreEntries.size()); break;
        case Breakage::AddressWraps: EXPECT_EQ(reset.flashStart, broken.flashStart); break;
        case Breakage::MaxTransferTooSmall:
            // As in the draw test, the smaller value is the broken one, whichever image it belongs
            // to.
            EXPECT_EQ(std::min(reset.maxTransferOs, reset.maxTransferUpdate),
                      std::min(broken.maxTransferOs, broken.maxTransferUpdate));
            break;
        // Putting the flash group back must not bring the plain erase unit into the report.
        case Breakage::EraseUnitZero: EXPECT_EQ(reset.reportedEraseUnit, 0u); break;
        case Breakage::LyingLength:
            EXPECT_EQ(reset.lie.protocol, broken.lie.protocol);
            EXPECT_EQ(reset.lie.msgId, broken.lie.msgId);
            EXPECT_EQ(reset.lie.delta, broken.lie.delta);
            break;
        case Breakage::None: ADD_FAILURE() << "nothing broken"; break;
        }
    }
}

TEST(SimVariation, ResetRefusesAnUnknownGroup)
{
    Variation v = Variation::Draw(4);
    const std::string before = v.Describe();
    // Names must match exactly: a different case, two real names joined by a comma, and an empty
    // name are all refused.
    for (const char* name : {"", "bogus", "Texts", "texts,boot", "breakage"})
        EXPECT_FALSE(v.Reset(name)) << name;
    // A refusal must leave the description untouched, including its list of groups that were put
    // back.
    EXPECT_EQ(v.Describe(), before);
}
