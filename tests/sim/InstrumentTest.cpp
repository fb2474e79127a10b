// The instrument emulator through raw frames: identity, the control,
// image-transfer and display protocols, flash rules, reboots, faults, trace.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sim/FaultText.h"
#include "sim/Frame.h"
#include "sim/Instrument.h"
#include "sim/Requests.h"
#include "sim/ScriptedUpdate.h"
#include "sim/Trace.h"

using namespace VelmoSim;
namespace R = VelmoSim::Requests;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Blanks between groups are skipped, so "0000 63B1" gives the four bytes 00 00 63 B1. Digits are
// taken two at a time, so every group needs an even number of them. A single character left at the
// end is dropped without notice, and a pair that does not start with a number makes std::stoi
// throw, which fails the test.
Bytes Hex(const std::string& text)
{
    Bytes out;
    std::size_t i = 0;
    while (i + 1 < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Hands one frame to the instrument and collects every reply.
std::vector<Bytes> Exchange(CInstrument& instrument, const Bytes& frame)
{
    // The delay that BulkOut returns is ignored here, so replies are fetched at once whatever the
    // timing model says. The loop empties the queue until BulkIn returns false. That keeps a reply
    // from one request from being taken for the answer to the next.
    instrument.BulkOut(frame.data(), frame.size());
    std::vector<Bytes> replies;
    Bytes reply;
    while (instrument.BulkIn(reply))
        replies.push_back(reply);
    return replies;
}

// The single reply to a request, checked as a frame; empty when there is none.
Bytes Ask(CInstrument& instrument, const Bytes& frame)
{
    // Checks in here are EXPECT and not ASSERT, because ASSERT returns without a value and works
    // only in void functions. After a failed check the first reply is still handed back. Tests
    // that expect two replies or a damaged one call Exchange instead.
    auto replies = Exchange(instrument, frame);
    if (replies.empty())
        return {};
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_EQ(CheckFrame(replies[0].data(), replies[0].size()), FrameFault::None);
    return replies[0];
}

// The verdict of CheckFrame is dropped on purpose: the wrong-length test reads the length word of
// a frame that fails the check, so the header has to be filled in for such a frame too.
FrameHeader HeaderOf(const Bytes& frame)
{
    FrameHeader h;
    CheckFrame(frame.data(), frame.size(), &h);
    return h;
}

// Result of an image-transfer acknowledgement, or -1 without one.
int AckResult(CInstrument& instrument, const Bytes& request, std::uint32_t expectedId)
{
    // The result is the first 16-bit word of the payload: 0 for done, 1 for refused in the tests
    // below. No reply gives -1, which differs from both, so silence cannot pass for a refusal. The
    // id, version and message checks catch an acknowledgement that belongs to another request.
    const Bytes reply = Ask(instrument, request);
    if (reply.empty())
        return -1;
    EXPECT_EQ(HeaderOf(reply).protocolId, IT::kProtocol);
    EXPECT_EQ(HeaderOf(reply).protocolVersion, IT::kVersion);
    EXPECT_EQ(HeaderOf(reply).msgId, expectedId);
    CFrameReader in(reply.data(), reply.size());
    return in.Get16();
}

// A flash of 8 units of 1024 bytes, 8192 bytes from 0x30000000, small enough to compare byte by
// byte. Unit numbers 0 to 7 and the addresses in the transfer tests are derived from these values,
// so changing one means changing those tests as well.
Config InUpdateImage()
{
    Config c;
    c.runningImage = ImageKind::Update;
    c.flash.eraseUnit = 1024;
    c.flash.unitCount = 8;
    c.flash.startAddress = 0x30000000;
    return c;
}

// The path depends only on the name and the seed of the run. Two calls with the same name in one
// run therefore give the same file, so tests need names of their own and have to remove what they
// write.
std::string TempPath(const std::string& name)
{
    return testing::TempDir() + "/" + name + "-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
}

} // namespace

// --- frames ------------------------------------------------------------------

TEST(SimFrame, BuildsTheKnownFramesOfEachProtocol)
{
    // Each frame is four 32-bit words with the high byte first, then the payload and a 16-bit CRC.
    // Without payload that is 16 + 2 = 18 bytes, hence the length word 0x12; one payload byte
    // makes it 0x13. The length word counts the whole frame, itself and the CRC included. Progress
    // 65 with second argument 1 is sent as the two halves 0001 and 0041.
    struct Case {
        const char* what;
        Bytes frame;
        const char* expected;
    } cases[] = {
        {"version query", R::QryVersion(), "00000012 00000007 00000000 00000000 47D3"},
        {"protocol query", R::QryProtocol(), "00000012 00000007 00000000 00000002 6791"},
        {"reboot into update", R::ReqReboot(4), "00000013 00000007 00000000 00000004 04 1C02"},
        {"reboot drops the top bit", R::ReqReboot(0x84), "00000013 00000007 00000000 00000004 04 1C02"},
        {"version spec of the OS", R::QryVersionSpec(0), "00000013 00000007 00000000 00000006 00 3AE4"},
        {"flash info", R::ItQryInfo(), "00000012 00000002 00000001 00000000 9A4E"},
        {"data ack", CFrameWriter(2, 1, 5).Put16(0).Finish(), "00000014 00000002 00000001 00000005 0000 63B1"},
        {"display info", R::UiQryInfo(), "00000012 00000006 00000001 00000004 4625"},
        {"display progress", R::UiProgress(65, 1), "00000016 00000006 00000001 00000007 00010041 E6BC"},
    };
    // The bytes are compared with fixed text first, because CheckFrame alone would also accept a
    // frame whose builder and checker share the same mistake.
    for (const auto& c : cases) {
        EXPECT_EQ(c.frame, Hex(c.expected)) << c.what;
        EXPECT_EQ(CheckFrame(c.frame.data(), c.frame.size()), FrameFault::None) << c.what;
    }
}

// The rows also pin the order of the checks. The four-byte frame has a length word of 4 that
// matches its size, yet it must report TooShort, so the minimum size is tested first. A frame that
// lost its last byte no longer ends in its own CRC but must report LengthMismatch, so the length
// is tested before the CRC.
TEST(SimFrame, CheckFindsEachKindOfDamage)
{
    // An erase request carries a 32-bit unit and two 16-bit words, 8 payload bytes, which makes 16
    // + 8 + 2 = 26. Byte 20, flipped below, therefore lies inside the payload and leaves the
    // length word intact.
    const Bytes good = R::ItErase(3);
    ASSERT_EQ(good.size(), 26u);
    struct Case {
        const char* what;
        Bytes frame;
        FrameFault expected;
    } cases[] = {
        {"intact", good, FrameFault::None},
        {"one byte short", Bytes(good.begin(), good.end() - 1), FrameFault::LengthMismatch},
        {"one byte long", [&] { Bytes b = good; b.push_back(0); return b; }(), FrameFault::LengthMismatch},
        {"payload bit flipped", [&] { Bytes b = good; b[20] ^= 0x10; return b; }(), FrameFault::BadCrc},
        {"shorter than a header", Bytes{0, 0, 0, 4}, FrameFault::TooShort},
        {"empty", Bytes{}, FrameFault::TooShort},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckFrame(c.frame.data(), c.frame.size()), c.expected) << c.what;
}

// Reading exactly up to the end of the payload is no overrun; the flag is raised by the read that
// goes beyond it. That read yields 0 and not the CRC value 0x3AE4, so a caller that forgets to
// test Overrun gets a harmless number and not checksum bytes.
TEST(SimFrame, ReaderNeverReadsIntoTheCrc)
{
    const Bytes frame = R::QryVersionSpec(0); // one payload byte
    CFrameReader in(frame.data(), frame.size());
    EXPECT_EQ(in.Get8(), 0);
    EXPECT_FALSE(in.Overrun());
    EXPECT_EQ(in.Get16(), 0); // would be the CRC
    EXPECT_TRUE(in.Overrun());
}

// --- USB identity ---------------------------------------------------------------

TEST(SimIdentity, AnswersEveryControlRequestOfTheCapabilityQuery)
{
    // The values differ in both bytes or from their neighbours, so swapped bytes or mixed-up
    // fields show. 0x0001C000 must come back as 00 C0 01 00: control replies put the low byte
    // first, unlike the bulk frames, which put the high byte first.
    Config config;
    config.osVersion = 121;
    config.osBuild = 200;
    config.identity.vendorId = 0x1234;
    config.identity.interfaceNumber = 2;
    config.identity.maxTransferSize = 0x0001C000;
    CInstrument instrument(config);

    // Builds a USB string descriptor: total length, type 3, then two bytes per character. A text
    // of 13 characters gives 2 + 2 * 13 = 28. Putting a zero after each character is right for
    // ASCII text only.
    auto utf16 = [](const std::string& text) {
        Bytes d = {static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
        for (char ch : text) {
            d.push_back(static_cast<std::uint8_t>(ch));
            d.push_back(0);
        }
        return d;
    };
    // The type selects who is asked: 0x80 is a standard device request, 0xC0 a vendor request to
    // the device and 0xC1 one to an interface, whose number is then in index. The same request
    // number can be valid for one and refused for another, as request 9 shows. A count of -1 means
    // the request is stalled, which differs from a reply of no bytes.
    struct Case {
        const char* what;
        std::uint8_t type, request;
        std::uint16_t value, index, length;
        int expectedCount;
        Bytes expected; // the first expectedCount bytes, or empty to skip
    } cases[] = {
        {"device descriptor ids", 0x80, 6, 0x0100, 0, 18, 18, {}},
        {"language list", 0x80, 6, 0x0300, 0, 255, 4, {4, 3, 0x09, 0x04}},
        {"product string length", 0x80, 6, 0x0302, 0x0409, 2, 2, {28, 3}},
        {"product string", 0x80, 6, 0x0302, 0x0409, 255, 28, utf16("Arvik Velmo 4")},
        {"manufacturer string", 0x80, 6, 0x0301, 0x0409, 255, 32, utf16("Skarvo Audio AB")},
        {"interface string", 0x80, 6, 0x0304, 0x0409, 255, 16, utf16("Control")},
        {"unknown string", 0x80, 6, 0x0309, 0x0409, 255, -1, {}},
        {"device word 0", 0xC0, 0, 0, 0, 2, 2, {0x01, 0x00}},
        {"device word 1", 0xC0, 1, 0, 0, 2, 2, {0x02, 0x00}},
        {"image kind", 0xC0, 2, 0, 0, 2, 2, {0, 0}},
        {"build type", 0xC0, 3, 0, 0, 2, 2, {0, 0}},
        {"version", 0xC0, 4, 0, 0, 2, 2, {121, 0}},
        {"build", 0xC0, 5, 0, 0, 2, 2, {200, 0}},
        {"max transfer, 4 bytes", 0xC0, 8, 0, 0, 4, 4, {0x00, 0xC0, 0x01, 0x00}},
        {"interface name", 0xC1, 6, 0, 2, 255, 13, Bytes{'V', 'e', 'l', 'm', 'o', ' ', 'C', 'o', 'n', 't', 'r', 'o', 'l'}},
        {"interface kind", 0xC1, 9, 0, 2, 2, 2, {0, 0}},
        {"interface request on another interface", 0xC1, 9, 0, 0, 2, -1, {}},
        {"unknown vendor request", 0xC0, 7, 0, 0, 2, -1, {}},
        {"interface request as a device request", 0xC0, 9, 0, 0, 2, -1, {}},
        {"short read truncates", 0xC0, 8, 0, 0, 1, 1, {0x00}},
    };
    // The buffer is fresh for every row, so bytes left by an earlier reply cannot make a later one
    // match. It holds 256 bytes, one more than the longest length asked for.
    for (const auto& c : cases) {
        std::uint8_t out[256] = {};
        const int n = instrument.ControlIn(c.type, c.request, c.value, c.index, c.length, out);
        EXPECT_EQ(n, c.expectedCount) << c.what;
        // The count has already been checked, so a row may leave its bytes out. The device
        // descriptor row does that, and its fields are looked at after the loop.
        if (n > 0 && !c.expected.empty()) {
            EXPECT_EQ(Bytes(out, out + n), c.expected) << c.what;
        }
    }

    // Bytes 8 and 9 of a device descriptor are the vendor id and bytes 10 and 11 the product id,
    // low byte first. The product id is not set above, so 35 is the default of the configuration.
    // The last check makes sure that both ways to get the descriptor agree.
    std::uint8_t d[18] = {};
    ASSERT_EQ(instrument.ControlIn(0x80, 6, 0x0100, 0, 18, d), 18);
    EXPECT_EQ(d[8] | d[9] << 8, 0x1234);
    EXPECT_EQ(d[10] | d[11] << 8, 35);
    EXPECT_EQ(Bytes(d, d + 18), instrument.DeviceDescriptor());
}

// The descriptor is one block: 9 bytes for the configuration, 9 for the interface and 7 for each
// of three endpoints, 39 in all. Its own total length field has to say the same, since a host uses
// that field to decide how much to read.
TEST(SimIdentity, ConfigurationHasOneInterfaceWithBulkAndEventPipes)
{
    CInstrument instrument;
    const Bytes c = instrument.ConfigurationDescriptor();
    ASSERT_EQ(c.size(), 9u + 9u + 3 * 7u);
    EXPECT_EQ(c[2] | c[3] << 8, static_cast<int>(c.size()));
    EXPECT_EQ(c[4], 1);  // interfaces
    EXPECT_EQ(c[9 + 4], 3); // endpoints
    // Bit 7 of the address marks a pipe towards the host, so 0x01 goes out and 0x81 and 0x82 come
    // in. Attribute 2 is bulk and 3 is interrupt. The order matters, because the loop compares by
    // position.
    struct Ep {
        std::uint8_t address, attributes;
        int packet;
    } expected[] = {{0x01, 2, 512}, {0x81, 2, 512}, {0x82, 3, 16}};
    // The endpoint descriptors start after the first 18 bytes, so endpoint 2 begins at 18 + 14 =
    // 32. The second byte of each is the descriptor type, 5 for an endpoint.
    for (int i = 0; i < 3; ++i) {
        const std::size_t at = 18 + 7 * i;
        EXPECT_EQ(c[at + 1], 5);
        EXPECT_EQ(c[at + 2], expected[i].address);
        EXPECT_EQ(c[at + 3], expected[i].attributes);
        EXPECT_EQ(c[at + 4] | c[at + 5] << 8, expected[i].packet);
    }
}

// In the update image the version word is the boot version and not the OS version, so a host must
// read the image kind before it can interpret the number. Unplugging makes the same request fail
// with -1, and plugging in again is not a reboot: the image stays the same.
TEST(SimIdentity, ReportsTheRunningImageAndStallsWhileAway)
{
    CInstrument instrument(InUpdateImage());
    std::uint8_t w[2];
    ASSERT_EQ(instrument.ControlIn(0xC0, 2, 0, 0, 2, w), 2);
    EXPECT_EQ(w[0], 4);
    ASSERT_EQ(instrument.ControlIn(0xC0, 4, 0, 0, 2, w), 2);
    EXPECT_EQ(w[0] | w[1] << 8, instrument.GetConfig().bootVersion);

    instrument.Unplug();
    EXPECT_FALSE(instrument.IsPresent());
    EXPECT_EQ(instrument.ControlIn(0xC0, 2, 0, 0, 2, w), -1);
    instrument.Plug();
    EXPECT_EQ(instrument.ControlIn(0xC0, 2, 0, 0, 2, w), 2);
    EXPECT_EQ(w[0], 4) << "a plugged-in instrument runs the image it ran before";
}

// --- control protocol --------------------------------------------------------------

TEST(SimControl, VersionReplyCarriesTheRunningImage)
{
    // The image kind is the fifth payload byte, after the 16 header bytes and four others. Running
    // both images through one check shows that the byte follows the running image and is not a
    // constant.
    for (ImageKind image : {ImageKind::OS, ImageKind::Update}) {
        Config config;
        config.runningImage = image;
        CInstrument instrument(config);
        const Bytes reply = Ask(instrument, R::QryVersion());
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(HeaderOf(reply).msgId, Ctrl::kRpyVersion);
        EXPECT_EQ(HeaderOf(reply).protocolVersion, Ctrl::kVersion);
        EXPECT_EQ(reply.size(), kSmallestFrame + Ctrl::kVersionPayloadBytes);
        EXPECT_EQ(reply[16 + 4], static_cast<std::uint8_t>(image));
    }
}

// The first row leaves transfer and display switched on in the configuration, yet the OS lists
// control alone, so the image decides before the settings do. A silent display is listed like a
// working one. A host therefore learns of the silence only when its display requests stay
// unanswered.
TEST(SimControl, ProtocolListFollowsImageAndConfiguration)
{
    struct Case {
        const char* what;
        ImageKind image;
        bool transfer;
        DisplayMode display;
        Bytes payload; // count, then id and version pairs
    } cases[] = {
        {"OS: control only", ImageKind::OS, true, DisplayMode::Normal, {1, 7, 0}},
        {"update image, all", ImageKind::Update, true, DisplayMode::Normal, {3, 2, 1, 6, 1, 7, 0}},
        {"display version 2", ImageKind::Update, true, DisplayMode::Version2, {3, 2, 1, 6, 2, 7, 0}},
        {"no display", ImageKind::Update, true, DisplayMode::None, {2, 2, 1, 7, 0}},
        {"no image transfer", ImageKind::Update, false, DisplayMode::Normal, {2, 6, 1, 7, 0}},
        {"silent display is still offered", ImageKind::Update, true, DisplayMode::Silent, {3, 2, 1, 6, 1, 7, 0}},
    };
    for (const auto& c : cases) {
        Config config;
        config.runningImage = c.image;
        config.offersImageTransfer = c.transfer;
        config.display = c.display;
        CInstrument instrument(config);
        const Bytes reply = Ask(instrument, R::QryProtocol());
        ASSERT_FALSE(reply.empty()) << c.what;
        EXPECT_EQ(HeaderOf(reply).msgId, Ctrl::kRpyProtocol) << c.what;
        // The payload lies between the 16 header bytes and the 2 CRC bytes. Other tests cut it out
        // in the same way.
        EXPECT_EQ(Bytes(reply.begin() + 16, reply.end() - 2), c.payload) << c.what;
    }
}

// Version and build are 16 bits each, high byte first, so 121 is sent as 0, 121. Status 3 stands
// for no known version, and then version and build are both 0xFFFF, even if a build is configured.
// What is known of the OS does not affect the answer for the update image. The numbers 200, 105
// and 17 come from the defaults of Config.
TEST(SimControl, VersionSpecAnswersPerImage)
{
    struct Case {
        const char* what;
        std::uint16_t osVersion;
        std::uint8_t asked;
        Bytes payload; // status, version, build
    } cases[] = {
        {"OS known", 121, 0, {0, 0, 121, 0, 200}},
        {"OS unknown", 0xFFFF, 0, {3, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"update image", 121, 4, {0, 0, 105, 0, 17}},
        {"update image, OS unknown", 0xFFFF, 4, {0, 0, 105, 0, 17}},
        {"test image", 121, 1, {3, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        Config config;
        config.osVersion = c.osVersion;
        CInstrument instrument(config);
        const Bytes reply = Ask(instrument, R::QryVersionSpec(c.asked));
        ASSERT_FALSE(reply.empty()) << c.what;
        EXPECT_EQ(HeaderOf(reply).msgId, Ctrl::kRpyVersionSpec) << c.what;
        EXPECT_EQ(Bytes(reply.begin() + 16, reply.end() - 2), c.payload) << c.what;
    }
}

// A reboot takes three steps. The request is accepted without a reply and takes the instrument off
// the bus, TakeReboot hands the pending reboot to the caller once, and CompleteReboot brings the
// instrument back. Nothing returns by itself: without the last call it stays absent.
TEST(SimControl, RebootLeavesTheBusAndReturnsInTheImageItShould)
{
    struct Case {
        const char* what;
        ImageKind running;
        std::uint8_t requested;
        bool staysInOs;
        bool reboots;
        // The setting that keeps it in its OS counts only when the OS is running; the update image
        // is left all the same. A request for an image that does not exist is ignored altogether:
        // no reboot, no reply and no absence, which to a host looks like a reboot that has not
        // started yet.
        ImageKind after;
    } cases[] = {
        {"OS into update", ImageKind::OS, 4, false, true, ImageKind::Update},
        {"update into OS", ImageKind::Update, 0, false, true, ImageKind::OS},
        {"update into update", ImageKind::Update, 4, false, true, ImageKind::Update},
        {"OS that stays in its OS", ImageKind::OS, 4, true, true, ImageKind::OS},
        {"update image is left even when the OS sticks", ImageKind::Update, 0, true, true, ImageKind::OS},
        {"no test image to go to", ImageKind::OS, 1, false, false, ImageKind::OS},
    };
    for (const auto& c : cases) {
        Config config;
        config.runningImage = c.running;
        config.staysInOsAfterReboot = c.staysInOs;
        config.rebootDelayMs = 7;
        CInstrument instrument(config);
        EXPECT_TRUE(Exchange(instrument, R::ReqReboot(c.requested)).empty()) << c.what;
        const auto reboot = instrument.TakeReboot();
        // ASSERT is needed here, because the lines below dereference the optional when a reboot is
        // expected.
        ASSERT_EQ(reboot.has_value(), c.reboots) << c.what;
        EXPECT_FALSE(instrument.TakeReboot()) << c.what << ": taken once";
        if (c.reboots) {
            EXPECT_FALSE(instrument.IsPresent()) << c.what;
            EXPECT_EQ(reboot->image, c.after) << c.what;
            EXPECT_EQ(reboot->delayMs, 7) << c.what;
            EXPECT_TRUE(Exchange(instrument, R::QryVersion()).empty()) << c.what << ": away while rebooting";
            instrument.CompleteReboot();
        }
        EXPECT_TRUE(instrument.IsPresent()) << c.what;
        EXPECT_EQ(instrument.GetRunningImage(), c.after) << c.what;
        EXPECT_EQ(instrument.GetRebootCount(), c.reboots ? 1 : 0) << c.what;
    }
}

// A frame that is not understood gets silence and not an error reply, so a host can notice it only
// by a timeout. Some rows are faultless frames in the wrong place: the image-transfer query is
// good in the update image but not in the OS. The version spec without its byte has a correct
// length and CRC and fails only when its payload is read.
TEST(SimControl, FramesItDoesNotSpeakGoUnanswered)
{
    struct Case {
        const char* what;
        ImageKind image;
        Bytes frame;
    } cases[] = {
        {"control at version 1", ImageKind::OS, CFrameWriter(7, 1, Ctrl::kQryVersion).Finish()},
        {"unknown control message", ImageKind::OS, CFrameWriter(7, 0, 10).Finish()},
        {"serial number", ImageKind::OS, CFrameWriter(7, 0, Ctrl::kReqSetSerial).Put32(5).Finish()},
        {"image transfer in the OS", ImageKind::OS, R::ItQryInfo()},
        {"display in the OS", ImageKind::OS, R::UiQryInfo()},
        {"image transfer at version 3", ImageKind::Update, R::ItQryInfo(3)},
        {"display at version 2", ImageKind::Update, R::UiQryInfo(2)},
        {"unknown protocol", ImageKind::Update, CFrameWriter(3, 0, 0).Finish()},
        {"bad CRC", ImageKind::OS, [] { Bytes b = R::QryVersion(); b.back() ^= 1; return b; }()},
        {"version spec without its byte", ImageKind::OS, CFrameWriter(7, 0, Ctrl::kQryVersionSpec).Finish()},
    };
    for (const auto& c : cases) {
        Config config;
        config.runningImage = c.image;
        CInstrument instrument(config);
        EXPECT_TRUE(Exchange(instrument, c.frame).empty()) << c.what;
        EXPECT_FALSE(instrument.HasBulkIn()) << c.what;
        // The trace holds exactly one entry, the incoming frame. Recording happens even for a
        // frame with a bad CRC, so a trace shows what was sent and not just what was accepted.
        EXPECT_EQ(instrument.GetTrace().size(), 1u) << c.what << ": traced all the same";
    }
}

// --- image transfer ------------------------------------------------------------------

TEST(SimTransfer, InfoDescribesTheFlash)
{
    // Queries at versions 0, 1 and 2 are all accepted and get the same reply, which is at version
    // 1 each time. A host must not expect its own version back. Version 3 is refused in the
    // control tests above.
    for (std::uint32_t version : {0u, 1u, 2u}) {
        CInstrument instrument(InUpdateImage());
        const Bytes reply = Ask(instrument, R::ItQryInfo(version));
        ASSERT_FALSE(reply.empty()) << version;
        EXPECT_EQ(HeaderOf(reply).msgId, IT::kRpyInfo);
        EXPECT_EQ(HeaderOf(reply).protocolVersion, IT::kVersion) << "replies are at version 1";
        // The payload starts with 0001, one space, followed by its start address and a second
        // word. 0x400 is the erase unit of 1024 bytes. The trailing two words are zero.
        EXPECT_EQ(Bytes(reply.begin() + 16, reply.end() - 2),
                  Hex("0001 30000000 00000000 00000400 0000 0000"));
    }
}

// Unit numbers count from 0, so with 8 units the last one is 7. The row with 0xFFFFFFFF guards
// against a bound check that adds one first: in 32 bits the sum would wrap to 0 and pass. A good
// unit is refused as well when the memory or region word is not 0.
TEST(SimTransfer, EraseTakesOnlyUnitsOfTheFlash)
{
    struct Case {
        const char* what;
        std::uint32_t unit;
        std::uint16_t memory;
        std::uint16_t region;
        int result;
    } cases[] = {
        {"first unit", 0, 0, 0, 0},
        {"last unit", 7, 0, 0, 0},
        {"past the end", 8, 0, 0, 1},
        {"far past the end", 0xFFFFFFFF, 0, 0, 1},
        {"RAM", 0, 1, 0, 1},
        {"another region", 0, 0, 1, 1},
    };
    for (const auto& c : cases) {
        CInstrument instrument(InUpdateImage());
        EXPECT_EQ(AckResult(instrument, R::ItErase(c.unit, c.memory, c.region), IT::kAckErase), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(instrument.GetErasedUnits(), std::vector<std::uint32_t>{c.unit}) << c.what;
            // Flash starts as 0x00 and an erase sets it to 0xFF, so the scan shows both that the
            // whole unit was erased and that its neighbours were left alone. For unit 7 these are
            // the bytes 7168 to 8191. ASSERT stops at the first wrong byte instead of reporting
            // thousands.
            const auto& flash = instrument.GetFlash();
            for (std::size_t i = 0; i < flash.size(); ++i)
                ASSERT_EQ(flash[i], i / 1024 == c.unit ? 0xFF : 0x00) << c.what << " at " << i;
        } else {
            EXPECT_TRUE(instrument.GetErasedUnits().empty()) << c.what;
        }
    }
}

// A begin checks the range and the memory but not whether the units are erased, since none is
// erased here. A transfer of no bytes may start exactly at the end of the flash. In the wrapping
// row the end is 0x3000000A + 0xFFFFFFF0, which in 32 bits becomes 0x2FFFFFFA, below the end of
// the flash, so a plain 32-bit sum would let it through.
TEST(SimTransfer, BeginMustFitTheFlash)
{
    constexpr std::uint32_t start = 0x30000000, size = 8 * 1024;
    struct Case {
        const char* what;
        std::uint32_t address, length;
        std::uint16_t memory;
        int result;
    } cases[] = {
        {"whole flash", start, size, 0, 0},
        {"empty at the end", start + size, 0, 0, 0},
        {"one byte too many", start, size + 1, 0, 1},
        {"before the start", start - 1, 10, 0, 1},
        {"wraps around 4 GiB", start + 10, 0xFFFFFFF0u, 0, 1},
        {"RAM", start, 10, 1, 1},
    };
    for (const auto& c : cases) {
        CInstrument instrument(InUpdateImage());
        EXPECT_EQ(AckResult(instrument, R::ItXfrBegin(c.address, c.length, c.memory), IT::kAckXfrBegin), c.result)
            << c.what;
    }
}

// A block is taken as a whole or not at all. One of 300 bytes at offset 900 ends at 1200, so it
// touches units 0 and 1 and is refused if only unit 0 is erased, although its first 124 bytes
// would fit. With 500 bytes announced the first block of 300 passes and the second would reach
// 600, so it is refused.
TEST(SimTransfer, DataGoesOnlyIntoErasedBytesOfAnOpenTransfer)
{
    const Bytes block(300, 0x5A);
    constexpr std::uint32_t start = 0x30000000;
    struct Case {
        const char* what;
        std::vector<std::uint32_t> erase;
        bool begin;
        std::uint32_t address, length; // of the begin
        std::vector<std::uint32_t> blocks;
        int lastResult;
    } cases[] = {
        {"into an erased unit", {0}, true, start, 600, {300, 300}, 0},
        {"across two erased units", {0, 1}, true, start + 900, 300, {300}, 0},
        {"into a unit never erased", {0}, true, start + 1024, 300, {300}, 1},
        {"running into a unit never erased", {0}, true, start + 900, 300, {300}, 1},
        {"more than announced", {0}, true, start, 500, {300, 300}, 1},
        {"without a begin", {0}, false, 0, 0, {300}, 1},
    };
    for (const auto& c : cases) {
        CInstrument instrument(InUpdateImage());
        for (auto unit : c.erase)
            ASSERT_EQ(AckResult(instrument, R::ItErase(unit), IT::kAckErase), 0) << c.what;
        if (c.begin) {
            ASSERT_EQ(AckResult(instrument, R::ItXfrBegin(c.address, c.length), IT::kAckXfrBegin), 0) << c.what;
        }
        // Only the answer to the last block is kept for the comparison. Starting from -1 makes
        // sure that a table row without blocks could not pass as accepted.
        int result = -1;
        for (auto n : c.blocks)
            result = AckResult(instrument, R::ItXfrData(block.data(), n), IT::kAckXfrData);
        EXPECT_EQ(result, c.lastResult) << c.what;
        // In the refused rows the last block is the bad one, so exactly the blocks before it must
        // remain: 300 bytes for the row with two blocks and 0 for those with one.
        if (c.lastResult != 0) {
            EXPECT_EQ(instrument.GetWrittenImage().size(), (c.blocks.size() - 1) * 300)
                << c.what << ": refused block not kept";
        }
    }
}

// The end request is sent with 6, the sum of the bytes 1, 2 and 3, and closes the first transfer
// properly. A second begin over the same address is still accepted; the refusal comes with the
// data, even though the bytes are the same as those already there. After a new erase the same two
// requests succeed.
TEST(SimTransfer, WrittenBytesCannotBeOverwrittenWithoutAnErase)
{
    CInstrument instrument(InUpdateImage());
    const Bytes data = {1, 2, 3};
    ASSERT_EQ(AckResult(instrument, R::ItErase(0), IT::kAckErase), 0);
    ASSERT_EQ(AckResult(instrument, R::ItXfrBegin(0x30000000, 3), IT::kAckXfrBegin), 0);
    ASSERT_EQ(AckResult(instrument, R::ItXfrData(data.data(), 3), IT::kAckXfrData), 0);
    ASSERT_EQ(AckResult(instrument, R::ItXfrEnd(6), IT::kAckXfrEnd), 0);
    ASSERT_EQ(AckResult(instrument, R::ItXfrBegin(0x30000000, 3), IT::kAckXfrBegin), 0);
    EXPECT_EQ(AckResult(instrument, R::ItXfrData(data.data(), 3), IT::kAckXfrData), 1);
    ASSERT_EQ(AckResult(instrument, R::ItErase(0), IT::kAckErase), 0);
    ASSERT_EQ(AckResult(instrument, R::ItXfrBegin(0x30000000, 3), IT::kAckXfrBegin), 0);
    EXPECT_EQ(AckResult(instrument, R::ItXfrData(data.data(), 3), IT::kAckXfrData), 0);
}

// The request says 50 bytes but carries 2. Its length word and CRC are correct and 50 would fit
// the announced 100, so nothing but the size of the frame itself gives it away. The instrument
// treats it as malformed and stays silent, unlike a block it refuses, which gets result 1.
TEST(SimTransfer, DataBlockRunningPastItsFrameIsNoRequest)
{
    CInstrument instrument(InUpdateImage());
    ASSERT_EQ(AckResult(instrument, R::ItErase(0), IT::kAckErase), 0);
    ASSERT_EQ(AckResult(instrument, R::ItXfrBegin(0x30000000, 100), IT::kAckXfrBegin), 0);
    const Bytes lying = CFrameWriter(2, 1, IT::kReqXfrData).Put32(50).Put8(1).Put8(2).Finish();
    EXPECT_TRUE(Exchange(instrument, lying).empty());
    EXPECT_TRUE(instrument.GetWrittenImage().empty());
}

// The end request succeeds only if the sum matches and all announced bytes have arrived. The row
// with a byte missing sends the correct sum of its 3031 bytes and is still refused. A refused end
// leaves the reported version at 121 build 200, although the flash already holds the new bytes.
TEST(SimTransfer, EndVerifiesTheSumAndTakesTheVersionOfTheImage)
{
    const Bytes image = MakeContainer(122, 214, 3000, 7); // 3032 bytes: three erase units
    const std::uint16_t sum = Vexa::CalcSum16(image.data(), image.size(), 0);
    struct Case {
        const char* what;
        std::size_t sent;         // bytes sent of the image
        std::uint16_t checksum;   // in the end request
        bool wrongVersion;
        int result;
        std::uint16_t osVersion, osBuild;
    } cases[] = {
        {"verified", image.size(), sum, false, 0, 122, 214},
        {"verified, reporting a wrong build", image.size(), sum, true, 0, 122, 215},
        {"wrong sum", image.size(), static_cast<std::uint16_t>(sum + 1), false, 1, 121, 200},
        {"bytes missing", image.size() - 1, Vexa::CalcSum16(image.data(), image.size() - 1, 0), false, 1, 121, 200},
    };
    for (const auto& c : cases) {
        Config config = InUpdateImage();
        config.wrongVersionAfterUpdate = c.wrongVersion;
        CInstrument instrument(config);
        for (std::uint32_t unit = 0; unit < 3; ++unit)
            ASSERT_EQ(AckResult(instrument, R::ItErase(unit), IT::kAckErase), 0);
        ASSERT_EQ(AckResult(instrument, R::ItXfrBegin(0x30000000, static_cast<std::uint32_t>(image.size())),
                            IT::kAckXfrBegin),
                  0);
        // The image goes out in blocks of at most 1000 bytes. The full 3032 bytes make three such
        // blocks and one of 32, so the short last block is covered too.
        for (std::size_t at = 0; at < c.sent; at += 1000) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(1000, c.sent - at));
            ASSERT_EQ(AckResult(instrument, R::ItXfrData(image.data() + at, n), IT::kAckXfrData), 0) << c.what;
        }
        EXPECT_EQ(AckResult(instrument, R::ItXfrEnd(c.checksum), IT::kAckXfrEnd), c.result) << c.what;
        EXPECT_EQ(instrument.LastTransferVerified(), c.result == 0) << c.what;
        EXPECT_EQ(instrument.GetLastEndChecksum(), c.checksum) << c.what;
        EXPECT_EQ(instrument.GetOSVersion(), c.osVersion) << c.what;
        EXPECT_EQ(instrument.GetOSBuild(), c.osBuild) << c.what;
        // The flash and the record of written bytes are compared in the failing rows as well: a
        // refused end undoes nothing that was written.
        EXPECT_EQ(Bytes(instrument.GetFlash().begin(), instrument.GetFlash().begin() + c.sent),
                  Bytes(image.begin(), image.begin() + c.sent))
            << c.what;
        EXPECT_EQ(instrument.GetWrittenImage(), Bytes(image.begin(), image.begin() + c.sent)) << c.what;
        // The transfer is closed by the first end request whether it succeeded or not. A host that
        // got a wrong sum cannot simply send another end; it has to begin again.
        EXPECT_EQ(AckResult(instrument, R::ItXfrEnd(c.checksum), IT::kAckXfrEnd), 1) << c.what << ": transfer closed";
    }
}

// Verifying covers the sum and the length, not the content, so these images get result 0. The
// version is then looked up through a table at the start of the image. When that leads nowhere,
// such as an offset of 0x100 in an image of 16 bytes, the OS counts as unknown: version 0xFFFF and
// status 3, not the old version.
TEST(SimTransfer, VerifiedImageWithoutReadableHeaderLeavesTheOsUnknown)
{
    struct Case {
        const char* what;
        Bytes image;
    } cases[] = {
        {"too short for a table", Bytes{1, 2, 3, 4}},
        {"entry 0 unused", Hex("FFFFFFFF 00000010 00000000 00000000")},
        {"entry 0 outside the image", Hex("00000100 00000010 00000000 00000000")},
    };
    for (const auto& c : cases) {
        CInstrument instrument(InUpdateImage());
        const auto size = static_cast<std::uint32_t>(c.image.size());
        ASSERT_EQ(AckResult(instrument, R::ItErase(0), IT::kAckErase), 0);
        ASSERT_EQ(AckResult(instrument, R::ItXfrBegin(0x30000000, size), IT::kAckXfrBegin), 0);
        ASSERT_EQ(AckResult(instrument, R::ItXfrData(c.image.data(), size), IT::kAckXfrData), 0);
        EXPECT_EQ(AckResult(instrument, R::ItXfrEnd(Vexa::CalcSum16(c.image.data(), size, 0)), IT::kAckXfrEnd), 0)
            << c.what;
        EXPECT_EQ(instrument.GetOSVersion(), 0xFFFF) << c.what;
        const Bytes spec = Ask(instrument, R::QryVersionSpec(0));
        ASSERT_FALSE(spec.empty());
        EXPECT_EQ(spec[16], 3) << c.what << ": no OS version known";
    }
}

// From the OS the update takes two reboots, into the update image and back; from the update image
// it takes one. A missing display, one without text or one that reports an error does not stop the
// update. The flash here is the default one, not the small one of InUpdateImage, so the four
// erased units depend on the defaults of Config.
TEST(SimTransfer, ScriptedUpdateRunsToTheNewVersion)
{
    struct Case {
        const char* what;
        ImageKind start;
        DisplayMode display;
        std::uint32_t maxTransfer;
    } cases[] = {
        {"from the OS, with the display", ImageKind::OS, DisplayMode::Normal, 49152},
        {"from the update image, no display", ImageKind::Update, DisplayMode::None, 49152},
        {"small frames", ImageKind::OS, DisplayMode::NoText, 1024},
        {"display with an info error", ImageKind::OS, DisplayMode::InfoError, 49152},
    };
    const Bytes image = MakeContainer(130, 5, 200000, 3);
    for (const auto& c : cases) {
        Config config;
        config.runningImage = c.start;
        config.display = c.display;
        config.identity.maxTransferSize = c.maxTransfer;
        CInstrument instrument(config);
        const ScriptResult result = RunScriptedUpdate(instrument, image);
        // ASSERT prints the reason the script gave and ends the test, as the checks below mean
        // nothing after an update that stopped halfway.
        ASSERT_TRUE(result.ok) << c.what << ": " << result.failure;
        EXPECT_EQ(instrument.GetRunningImage(), ImageKind::OS) << c.what;
        EXPECT_EQ(instrument.GetReportedVersion(), 130) << c.what;
        EXPECT_EQ(instrument.GetReportedBuild(), 5) << c.what;
        EXPECT_EQ(instrument.GetWrittenImage(), image) << c.what;
        EXPECT_EQ(instrument.GetErasedUnits(), (std::vector<std::uint32_t>{0, 1, 2, 3})) << c.what;
        EXPECT_EQ(instrument.GetRebootCount(), c.start == ImageKind::OS ? 2 : 1) << c.what;
    }
}

// Each row starts in the OS, the default image, which the first one needs because an instrument
// sticks only there. The texts are compared exactly, so rewording a message means changing it here
// too. With the wrong-version setting the instrument reports one build more than the image has, 6
// for 5, and the failure shows only after the last reboot.
TEST(SimTransfer, ScriptedUpdateStopsWhereTheInstrumentRefuses)
{
    struct Case {
        const char* what;
        Config config;
        const char* failure;
    } cases[] = {
        {"stays in its OS", [] { Config c; c.staysInOsAfterReboot = true; return c; }(),
         "not in the update image after the reboot"},
        {"no image transfer", [] { Config c; c.offersImageTransfer = false; return c; }(), "no image-transfer protocol"},
        {"wrong version afterwards", [] { Config c; c.wrongVersionAfterUpdate = true; return c; }(),
         "the instrument reports version 130 build 6, the image has 130 build 5"},
    };
    const Bytes image = MakeContainer(130, 5, 5000, 3);
    for (auto& c : cases) {
        CInstrument instrument(c.config);
        const ScriptResult result = RunScriptedUpdate(instrument, image);
        EXPECT_FALSE(result.ok) << c.what;
        EXPECT_EQ(result.failure, c.failure) << c.what;
    }
}

// --- display ---------------------------------------------------------------------

TEST(SimDisplay, InfoReplyPerMode)
{
    // The reply holds a 32-bit result, a count and three bytes per element. Without the text
    // element the count drops to 1 and the entry beginning with 00 is gone. An error is result 1
    // with count 0, which is still a reply, while a silent display gives none.
    struct Case {
        const char* what;
        DisplayMode mode;
        Bytes payload; // empty: no reply
    } cases[] = {
        {"normal", DisplayMode::Normal, Hex("00000000 02 000200 010200")},
        {"no text element", DisplayMode::NoText, Hex("00000000 01 010200")},
        {"info error", DisplayMode::InfoError, Hex("00000001 00")},
        {"silent", DisplayMode::Silent, {}},
    };
    for (const auto& c : cases) {
        Config config = InUpdateImage();
        config.display = c.mode;
        CInstrument instrument(config);
        const Bytes reply = Ask(instrument, R::UiQryInfo());
        if (c.payload.empty()) {
            EXPECT_TRUE(reply.empty()) << c.what;
            continue;
        }
        ASSERT_FALSE(reply.empty()) << c.what;
        EXPECT_EQ(HeaderOf(reply).protocolId, UI::kProtocol);
        EXPECT_EQ(HeaderOf(reply).protocolVersion, UI::kVersion);
        EXPECT_EQ(HeaderOf(reply).msgId, UI::kRpyInfo);
        EXPECT_EQ(Bytes(reply.begin() + 16, reply.end() - 2), c.payload) << c.what;
    }
}

// Text and progress get no reply in either mode, so a host that waited after each would hang until
// its timeout. A silent display drops the replies to begin and end as well but still records all
// six events, so a test can see what was shown. The text of 33 characters is recorded whole,
// without being cut.
TEST(SimDisplay, RecordsEverythingInOrderAndAnswersOnlyBeginAndEnd)
{
    for (DisplayMode mode : {DisplayMode::Normal, DisplayMode::Silent}) {
        Config config = InUpdateImage();
        config.display = mode;
        CInstrument instrument(config);
        const bool answers = mode != DisplayMode::Silent;
        const Bytes begin = Ask(instrument, R::UiBegin());
        EXPECT_TRUE(Exchange(instrument, R::UiText("Erasing...      ")).empty());
        EXPECT_TRUE(Exchange(instrument, R::UiProgress(0)).empty());
        EXPECT_TRUE(Exchange(instrument, R::UiProgress(65, 1)).empty());
        EXPECT_TRUE(Exchange(instrument, R::UiText(std::string(33, 'x'))).empty());
        const Bytes end = Ask(instrument, R::UiEnd());
        ASSERT_EQ(begin.empty(), !answers);
        ASSERT_EQ(end.empty(), !answers);
        if (answers) {
            // Display acknowledgements carry a 32-bit result, unlike the 16-bit one of the image
            // transfer, so AckResult cannot be used for them.
            EXPECT_EQ(begin, CFrameWriter(6, 1, UI::kAckBegin).Put32(0).Finish());
            EXPECT_EQ(end, CFrameWriter(6, 1, UI::kAckEnd).Put32(0).Finish());
        }
        using K = CInstrument::DisplayEvent::Kind;
        const auto& log = instrument.GetDisplayLog();
        ASSERT_EQ(log.size(), 6u);
        EXPECT_EQ(log[0].kind, K::Begin);
        EXPECT_EQ(log[1].kind, K::Text);
        EXPECT_EQ(log[1].text, "Erasing...      ");
        EXPECT_EQ(log[2].kind, K::Progress);
        EXPECT_EQ(log[2].value, 0);
        EXPECT_EQ(log[3].value, 65);
        EXPECT_EQ(log[4].text, std::string(33, 'x'));
        EXPECT_EQ(log[5].kind, K::End);
    }
}

// --- faults ------------------------------------------------------------------------

TEST(SimFaults, EachActionChangesTheMatchingReplyOnly)
{
    using A = Fault::Action;
    // A fault names protocol, message, occurrence and action; -1 matches any message and
    // occurrence 0 every match. The actions fall into two groups. Losing or damaging the reply
    // happens after the erase was done, so the host cannot tell from the bad reply that the unit
    // is erased. A negative ack or an unplug takes the place of the work, and nothing is erased.
    struct Case {
        const char* what;
        Fault fault;
        Bytes request;
        // What comes back: no reply, or a reply with this frame fault and this
        // result word (-1: not looked at).
        bool replies;
        FrameFault frame;
        int result;
        bool erased; // whether unit 0 ended up erased
    } cases[] = {
        {"no reply", {2, IT::kReqErase, 1, A::NoReply}, R::ItErase(0), false, FrameFault::None, -1, true},
        {"corrupt CRC", {2, IT::kReqErase, 1, A::CorruptCrc}, R::ItErase(0), true, FrameFault::BadCrc, -1, true},
        {"wrong length", {2, IT::kReqErase, 1, A::WrongLength}, R::ItErase(0), true, FrameFault::LengthMismatch, -1, true},
        {"negative ack", {2, IT::kReqErase, 1, A::Nack}, R::ItErase(0), true, FrameFault::None, 1, false},
        {"unplug", {2, IT::kReqErase, 1, A::Unplug}, R::ItErase(0), false, FrameFault::None, -1, false},
        {"any message of the protocol", {2, -1, 1, A::Nack}, R::ItErase(0), true, FrameFault::None, 1, false},
        {"another message", {2, IT::kReqXfrBegin, 1, A::Nack}, R::ItErase(0), true, FrameFault::None, 0, true},
        {"another protocol", {7, -1, 0, A::NoReply}, R::ItErase(0), true, FrameFault::None, 0, true},
    };
    for (const auto& c : cases) {
        Config config = InUpdateImage();
        config.faults = {c.fault};
        CInstrument instrument(config);
        const auto replies = Exchange(instrument, c.request);
        ASSERT_EQ(!replies.empty(), c.replies) << c.what;
        if (c.replies) {
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(CheckFrame(replies[0].data(), replies[0].size()), c.frame) << c.what;
            // The result word is read only from replies whose frame is expected to be intact; for
            // a damaged one the row says -1.
            if (c.result >= 0) {
                CFrameReader in(replies[0].data(), replies[0].size());
                EXPECT_EQ(in.Get16(), c.result) << c.what;
            }
        }
        EXPECT_EQ(instrument.GetErasedUnits().size(), c.erased ? 1u : 0u) << c.what;
        // TakeUnplug must be true for the unplug row alone. A reply that is merely missing leaves
        // the instrument on the bus.
        EXPECT_EQ(instrument.TakeUnplug(), c.fault.action == A::Unplug && !c.replies && !c.erased) << c.what;
    }
}

// A substituted flash info reply names another space; the flash the
// instrument has, and what it erases, stay its own.
TEST(SimFaults, ReplyInfoNamesAnotherSpaceAndTwiceRepeatsEveryReply)
{
    Config config = InUpdateImage();
    // The fault is limited to the first match, so the same query can be sent again below to see
    // the real values. The substitute addresses lie far from the configured start, so the two
    // replies cannot be confused.
    Fault info{2, IT::kQryInfo, 1, Fault::Action::ReplyInfo};
    info.info = {0xFFF00000, 0x10000, 0x200000};
    config.faults = {info, {2, IT::kReqErase, 1, Fault::Action::Twice}};
    CInstrument instrument(config);
    auto replies = Exchange(instrument, R::ItQryInfo());
    ASSERT_EQ(replies.size(), 1u);
    // Every field is read in the order it is sent, 18 bytes in all. The final Overrun check proves
    // that the substituted reply is as long as a real one and not cut short.
    CFrameReader in(replies[0].data(), replies[0].size());
    EXPECT_EQ(in.Get16(), 1u);
    EXPECT_EQ(in.Get32(), 0xFFF00000u);
    EXPECT_EQ(in.Get32(), 0x10000u);
    EXPECT_EQ(in.Get32(), 0x200000u);
    EXPECT_EQ(in.Get16(), 0u);
    EXPECT_EQ(in.Get16(), 0u);
    EXPECT_FALSE(in.Overrun());
    // The second query gets the instrument's own space.
    replies = Exchange(instrument, R::ItQryInfo());
    ASSERT_EQ(replies.size(), 1u);
    CFrameReader own(replies[0].data(), replies[0].size());
    own.Get16();
    EXPECT_EQ(own.Get32(), config.flash.startAddress);
    own.Get32();
    EXPECT_EQ(own.Get32(), config.flash.eraseUnit);
    // Twice: one erase, two identical acknowledgements.
    replies = Exchange(instrument, R::ItErase(0));
    // Exchange is used and not Ask, which would report the second reply as a failure. The single
    // entry in the erased units shows that the reply is repeated and not the work.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], replies[1]);
    EXPECT_EQ(CheckFrame(replies[1].data(), replies[1].size()), FrameFault::None);
    EXPECT_EQ(instrument.GetErasedUnits().size(), 1u);
}

TEST(SimFaults, FaultTextNamesEachAction)
{
    using A = Fault::Action;
    // The text is protocol, message, occurrence and action, separated by colons. The info action
    // takes exactly three numbers, in decimal or with 0x, each of which must fit 32 bits:
    // 0xFFFFFFFF is taken and 0x100000000 is not. A minus sign is refused and not wrapped to a
    // large number.
    const struct {
        const char* text;
        bool ok;
        A action;
        Fault::InfoEntry info;
    } cases[] = {
        {"2:8:1:nack", true, A::Nack, {}},
        {"6:2:1:twice", true, A::Twice, {}},
        {"2:0:1:info=0x30000000,0x10000,65536", true, A::ReplyInfo, {0x30000000, 0x10000, 65536}},
        {"2:0:0:info=0,0,0xFFFFFFFF", true, A::ReplyInfo, {0, 0, 0xFFFFFFFF}},
        {"2:0:1:info=0x100000000,0,1", false, A::NoReply, {}},
        {"2:0:1:info=1,2", false, A::NoReply, {}},
        {"2:0:1:info=1,2,3,4", false, A::NoReply, {}},
        {"2:0:1:info=-1,0,1", false, A::NoReply, {}},
        {"2:0:1:info=x,0,1", false, A::NoReply, {}},
        {"2:0:1:info=", false, A::NoReply, {}},
        {"2:0:1:thrice", false, A::NoReply, {}},
    };
    for (const auto& c : cases) {
        Fault fault;
        ASSERT_EQ(ParseFault(c.text, fault), c.ok) << c.text;
        // After a refused text the fault is not looked at, so the action given in those rows is
        // only a filler.
        if (!c.ok)
            continue;
        EXPECT_EQ(fault.action, c.action) << c.text;
        EXPECT_EQ(fault.info.start, c.info.start) << c.text;
        EXPECT_EQ(fault.info.second, c.info.second) << c.text;
        EXPECT_EQ(fault.info.eraseUnit, c.info.eraseUnit) << c.text;
    }
}

// The acknowledgement has 16 + 2 + 2 = 20 bytes, and its length word says 21. The CRC is computed
// after that change, over everything but its own two bytes and starting from 0xFFFF. A receiver
// that checks only the CRC would accept the frame; the length check has to find it.
TEST(SimFaults, WrongLengthIsOneMoreThanTheBytesWithAMatchingCrc)
{
    Config config = InUpdateImage();
    config.faults = {{2, IT::kReqErase, 1, Fault::Action::WrongLength}};
    CInstrument instrument(config);
    const auto replies = Exchange(instrument, R::ItErase(0));
    ASSERT_EQ(replies.size(), 1u);
    const Bytes& r = replies[0];
    EXPECT_EQ(HeaderOf(r).length, r.size() + 1);
    EXPECT_EQ(((r[r.size() - 2] << 8) | r.back()), Vexa::CalcCrc16(r.data(), r.size() - 2, 0xFFFF));
}

// Occurrences count from 1, and only requests that match the fault are counted. With 2 the erase
// of unit 0 is answered, that of unit 1 is not, and unit 2 is answered again, because a numbered
// fault fires once. An occurrence beyond the number of requests has no effect.
TEST(SimFaults, OccurrenceSelectsWhichMatchFires)
{
    struct Case {
        const char* what;
        int occurrence;
        std::vector<bool> answered; // for three erase requests in a row
    } cases[] = {
        {"first", 1, {false, true, true}},
        {"second", 2, {true, false, true}},
        {"every", 0, {false, false, false}},
        {"never reached", 4, {true, true, true}},
    };
    for (const auto& c : cases) {
        Config config = InUpdateImage();
        config.faults = {{2, IT::kReqErase, c.occurrence, Fault::Action::NoReply}};
        CInstrument instrument(config);
        std::vector<bool> answered;
        for (std::uint32_t unit = 0; unit < 3; ++unit) {
            // Exchange also drains the reply to this query, so it cannot be counted as an answer
            // to the erase that follows.
            Exchange(instrument, R::ItQryInfo()); // another message in between does not count
            answered.push_back(!Exchange(instrument, R::ItErase(unit)).empty());
        }
        EXPECT_EQ(answered, c.answered) << c.what;
    }
}

// The fault matches every protocol and message each time. A refusal has the form of the normal
// reply to that request, so its size and layout differ: a 16-bit 1 for a transfer begin, a 32-bit
// 1 for the display, and a flash info reply with a count of 0. The protocol list has no way to say
// no and comes back unchanged, with its three entries.
TEST(SimFaults, NackRefusesWithTheReplyOfEachRequest)
{
    struct Case {
        const char* what;
        Bytes request;
        Bytes payload; // of the negative reply
    } cases[] = {
        {"flash info: no space", R::ItQryInfo(), Hex("0000 0000 0000")},
        {"transfer begin", R::ItXfrBegin(0x30000000, 10), Hex("0001")},
        {"transfer end", R::ItXfrEnd(0), Hex("0001")},
        {"display info", R::UiQryInfo(), Hex("00000001 00")},
        {"display begin", R::UiBegin(), Hex("00000001")},
        {"display end", R::UiEnd(), Hex("00000001")},
        {"version spec", R::QryVersionSpec(0), Hex("03 FFFF FFFF")},
        {"version query has nothing to refuse with", R::QryProtocol(), Hex("03 0201 0601 0700")},
    };
    for (const auto& c : cases) {
        Config config = InUpdateImage();
        config.faults = {{-1, -1, 0, Fault::Action::Nack}};
        CInstrument instrument(config);
        const Bytes reply = Ask(instrument, c.request);
        ASSERT_FALSE(reply.empty()) << c.what;
        EXPECT_EQ(Bytes(reply.begin() + 16, reply.end() - 2), c.payload) << c.what;
    }
}

// The unplug is reported once through TakeUnplug and not through TakeReboot, so a caller can tell
// it from a reboot and knows that only Plug brings the instrument back. The fault stays used up
// after that: plugging in does not start its count again.
TEST(SimFaults, UnplugLeavesTheBusUntilPluggedInAgain)
{
    Config config = InUpdateImage();
    config.faults = {{7, Ctrl::kQryProtocol, 1, Fault::Action::Unplug}};
    CInstrument instrument(config);
    EXPECT_TRUE(Exchange(instrument, R::QryProtocol()).empty());
    EXPECT_FALSE(instrument.IsPresent());
    EXPECT_TRUE(instrument.TakeUnplug());
    EXPECT_FALSE(instrument.TakeUnplug());
    EXPECT_FALSE(instrument.TakeReboot());
    instrument.Plug();
    EXPECT_TRUE(instrument.IsPresent());
    EXPECT_EQ(instrument.GetRunningImage(), ImageKind::Update);
    EXPECT_FALSE(Exchange(instrument, R::QryProtocol()).empty()) << "the fault fired once";
}

// The count of a fault starts when it is added. The erase of unit 0 came earlier and does not
// count, so the erase of unit 1 is its first match and unit 2 is answered normally again.
TEST(SimFaults, FaultsAddedBetweenStepsTakeEffect)
{
    CInstrument instrument(InUpdateImage());
    EXPECT_EQ(AckResult(instrument, R::ItErase(0), IT::kAckErase), 0);
    instrument.MutableConfig().faults.push_back({2, IT::kReqErase, 1, Fault::Action::Nack});
    EXPECT_EQ(AckResult(instrument, R::ItErase(1), IT::kAckErase), 1);
    EXPECT_EQ(AckResult(instrument, R::ItErase(2), IT::kAckErase), 0);
}

// --- timing model --------------------------------------------------------------------

TEST(SimTiming, RepliesAreReadyAfterTheModelledTime)
{
    using std::chrono::microseconds;
    struct Case {
        const char* what;
        bool enabled;
        double slowEraseMs;
        Bytes request;
        microseconds atLeast, atMost;
    } cases[] = {
        {"off", false, 0, R::ItErase(0), microseconds{0}, microseconds{0}},
        {"slow erase without the model", false, 50, R::ItErase(0), microseconds{50000}, microseconds{50000}},
        {"erase", true, 0, R::ItErase(0), microseconds{20000}, microseconds{21000}},
        {"erase, slow", true, 30, R::ItErase(0), microseconds{50000}, microseconds{51000}},
        {"query: two transfers", true, 30, R::ItQryInfo(), microseconds{250}, microseconds{260}},
    };
    for (const auto& c : cases) {
        Config config = InUpdateImage();
        config.timing.enabled = c.enabled;
        config.slowEraseMs = c.slowEraseMs;
        CInstrument instrument(config);
        const auto delay = instrument.BulkOut(c.request.data(), c.request.size());
        EXPECT_GE(delay, c.atLeast) << c.what;
        EXPECT_LE(delay, c.atMost) << c.what;
    }
}

// --- event pipe --------------------------------------------------------------------

TEST(SimEvents, PacketsComeOutInOrderWhilePresent)
{
    CInstrument instrument;
    std::uint8_t a[16] = {1}, b[16] = {2}, out[16] = {};
    instrument.QueueEventPacket(a);
    instrument.QueueEventPacket(b);
    ASSERT_TRUE(instrument.EventIn(out));
    EXPECT_EQ(out[0], 1);
    ASSERT_TRUE(instrument.EventIn(out));
    EXPECT_EQ(out[0], 2);
    EXPECT_FALSE(instrument.EventIn(out));
    instrument.QueueEventPacket(a);
    instrument.Unplug();
    instrument.Plug();
    EXPECT_FALSE(instrument.EventIn(out)) << "lost with the bus";
}

// --- trace ---------------------------------------------------------------------------

TEST(SimTrace, EveryFrameBothWaysIsWrittenWithItsBytes)
{
    Config config = InUpdateImage();
    CInstrument instrument(config);
    const Bytes image = MakeContainer(122, 214, 3000);
    ASSERT_TRUE(RunScriptedUpdate(instrument, image).ok);

    const auto& trace = instrument.GetTrace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.front().direction, TraceEntry::Direction::ToInstrument);
    EXPECT_EQ(trace.front().bytes, R::QryVersion());
    EXPECT_EQ(trace[1].direction, TraceEntry::Direction::FromInstrument);
    for (std::size_t i = 1; i < trace.size(); ++i)
        EXPECT_LE(trace[i - 1].seconds, trace[i].seconds);

    // The file is read back and compared by direction and bytes; the times are not compared.
    // CheckTraceFile then goes over the same file on its own and has to count every frame, so a
    // line it skipped would show as a difference in the number.
    const std::string path = TempPath("sim-trace.txt");
    ASSERT_TRUE(instrument.WriteTrace(path));
    std::vector<TraceEntry> read;
    std::string error;
    ASSERT_TRUE(ReadTraceFile(path, read, &error)) << error;
    ASSERT_EQ(read.size(), trace.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].direction, trace[i].direction) << i;
        EXPECT_EQ(read[i].bytes, trace[i].bytes) << i;
    }
    const TraceCheck check = CheckTraceFile(path);
    EXPECT_TRUE(check.Ok());
    EXPECT_EQ(check.frames, trace.size());
    EXPECT_GT(check.toInstrument, 0u);
    EXPECT_GT(check.fromInstrument, 0u);
    std::remove(path.c_str());
}

TEST(SimTrace, CheckNamesEachBadLine)
{
    const std::string good = "0.000100 -> 18 00 00 00 12 00 00 00 07 00 00 00 00 00 00 00 00 47 D3";
    struct Case {
        const char* what;
        std::string line;
        const char* problem; // nullptr: the line is fine
    } cases[] = {
        {"good", good, nullptr},
        {"reply direction", "0.2 <- 18 00 00 00 12 00 00 00 07 00 00 00 00 00 00 00 00 47 D3", nullptr},
        {"bad CRC", "0.1 -> 18 00 00 00 12 00 00 00 07 00 00 00 00 00 00 00 00 47 D4", "line 2: CRC mismatch"},
        {"length word", "0.1 -> 18 00 00 00 13 00 00 00 07 00 00 00 00 00 00 00 00 47 D3",
         "line 2: length word differs from the byte count"},
        {"length column", "0.1 -> 19 00 00 00 12 00 00 00 07 00 00 00 00 00 00 00 00 47 D3",
         "line 2: length column 19 but 18 bytes"},
        {"direction", "0.1 => 18 00", "line 2: not a trace line"},
        {"hex", "0.1 -> 2 0G 00", "line 2: not a trace line"},
    };
    for (const auto& c : cases) {
        const std::string path = TempPath("sim-check.txt");
        {
            // The inner block closes the file before it is checked; otherwise the lines could
            // still sit in the stream's buffer. Opening it this way also empties the file, so
            // nothing of an earlier row remains.
            std::ofstream file(path);
            file << good << "\n" << c.line << "\n";
        }
        const TraceCheck check = CheckTraceFile(path);
        if (!c.problem) {
            EXPECT_TRUE(check.Ok()) << c.what;
            EXPECT_EQ(check.frames, 2u) << c.what;
        } else {
            // Exactly one problem is expected, and ASSERT protects the access to the first element
            // below.
            ASSERT_EQ(check.problems.size(), 1u) << c.what;
            EXPECT_EQ(check.problems[0], c.problem) << c.what;
        }
        std::remove(path.c_str());
    }
    // A file that cannot be opened counts as a failed check, so a trace that was not written is
    // not mistaken for one without problems.
    EXPECT_FALSE(CheckTraceFile(TempPath("missing")).Ok());
}
