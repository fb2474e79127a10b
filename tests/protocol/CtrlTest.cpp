// Control protocol: frames, field decoding, the protocol list rules and the
// dispatcher's filters.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "tests/protocol/RecordingEndpoints.h"
#include "tests/protocol/TestPort.h"

using namespace ProtocolTest;
using namespace Vexa::Protocol::Ctrl;

namespace {

// Connects a recording endpoint to a recording port, so that a test can push raw frames in and see
// which handlers ran and with which decoded message. The endpoint notes handler names in calls and
// keeps the last message of a kind in a member named after it. Both persist between frames of one
// test, so loops clear what they are about to check.
class CtrlTest : public ::testing::Test {
protected:
    // Registration happens in the constructor body, when both members exist, and is undone in the
    // destructor body, before either is destroyed.
    CtrlTest() { port.Register(&ctrl); }
    ~CtrlTest() override { port.Unregister(&ctrl); }

    // Wraps the payload in a frame for protocol 7 and feeds it to the port. A result of 0 does not
    // mean that a handler ran: dropped messages give 0 as well, so callers also look at the
    // recorded calls or messages.
    int Receive(std::uint32_t version, std::uint32_t msgId, const Bytes& payload)
    {
        // Kept until the next frame: decoded byte strings point into it.
        lastFrame = MakeFrame(7, version, msgId, payload);
        return port.ReceiveBytes(lastFrame);
    }

    Bytes lastFrame;

    // Must stay declared before ctrl, which takes its address on construction and is destroyed
    // first.
    CRecordingPort port;
    CRecordingCtrl ctrl{&port};
};

// Each message id with the smallest payload of its layout.
struct Dispatch {
    std::uint32_t msgId;
    const char* handler;
    Bytes payload;
};

// Shared by the tests for delivery, foreign versions and truncation. The payloads must stay
// minimal, since the truncation test expects a drop after removing even one byte; the protocol
// list, for example, is a count of 1 and a single id and version pair.
const std::vector<Dispatch>& DispatchTable()
{
    static const std::vector<Dispatch> table = {
        {0, "QryVersion", {}},
        {1, "RpyVersion", Hex("01 02 0304 04 05 0607 0809 0A0B0C0D")},
        {2, "QryProtocol", {}},
        {3, "RpyProtocol", Hex("01 02 01")},
        {4, "ReqReboot", Hex("04")},
        {5, "ReqBoot", Hex("00 01 00 00")},
        {6, "QryVersionSpec", Hex("04")},
        {7, "RpyVersionSpec", Hex("00 00 7B 00 05")},
        {8, "ReqSetSerial", Hex("12 34 56 78")},
        {9, "AckSetSerial", Hex("01")},
    };
    return table;
}

} // namespace

// Compares whole frames: a length that counts the entire frame, protocol id 7, version 0 and
// message id as four big-endian 32-bit words, then the payload and a two-byte trailer. Without
// payload the length is 16 + 2 = 18, or 0x12; one payload byte makes it 0x13. Kind 0x84 is sent as
// 0x84 & 0x7F = 4, so its frame equals the one for kind 4, trailer included.
TEST_F(CtrlTest, EncodedFrames)
{
    struct Case {
        const char* name;
        std::function<Bytes(CCtrlBase*)> encode;
        std::string hex;
    };
    const Case cases[] = {
        {"CQryVersion", [](CCtrlBase* e) { CQryVersion m(e); return Encode(m); },
         "00 00 00 12 00 00 00 07 00 00 00 00 00 00 00 00 47 D3"},
        {"CQryProtocol", [](CCtrlBase* e) { CQryProtocol m(e); return Encode(m); },
         "00 00 00 12 00 00 00 07 00 00 00 00 00 00 00 02 67 91"},
        {"CReqReboot 4", [](CCtrlBase* e) { CReqReboot m(e); m.imageKind = 4; return Encode(m); },
         "00 00 00 13 00 00 00 07 00 00 00 00 00 00 00 04 04 1C 02"},
        {"CReqReboot 0x84 keeps the low 7 bits",
         [](CCtrlBase* e) { CReqReboot m(e); m.imageKind = 0x84; return Encode(m); },
         "00 00 00 13 00 00 00 07 00 00 00 00 00 00 00 04 04 1C 02"},
        {"CQryVersionSpec 0", [](CCtrlBase* e) { CQryVersionSpec m(e); m.imageKind = 0; return Encode(m); },
         "00 00 00 13 00 00 00 07 00 00 00 00 00 00 00 06 00 3A E4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ToHex(c.encode(&ctrl)), c.hex) << c.name;
}

TEST_F(CtrlTest, PayloadLayouts)
{
    struct Case {
        const char* name;
        std::function<Bytes(CCtrlBase*)> encode;
        std::string payload;
    };
    const Case cases[] = {
        {"CRpyVersion: 14 bytes in field order",
         [](CCtrlBase* e) {
             CRpyVersion m(e);
             m.formatMajor = 0x01;
             m.formatMinor = 0x02;
             m.productType = 0x0304;
             m.imageKind = 0x104; // only the low 8 bits travel
             m.buildType = 0x05;
             m.versionNumber = 0x0607;
             m.buildNumber = 0x0809;
             m.reserved = 0x0A0B0C0D;
             return Encode(m);
         },
         "01 02 03 04 04 05 06 07 08 09 0A 0B 0C 0D"},
        {"CReqBoot", [](CCtrlBase* e) { CReqBoot m(e); m.address = 0x80001000; return Encode(m); }, "80 00 10 00"},
        {"CRpyVersionSpec",
         [](CCtrlBase* e) {
             CRpyVersionSpec m(e);
             m.status = 0;
             m.versionNumber = 123;
             m.buildNumber = 5;
             return Encode(m);
         },
         "00 00 7B 00 05"},
        {"CRpyVersionSpec defaults", [](CCtrlBase* e) { CRpyVersionSpec m(e); return Encode(m); }, "03 FF FF FF FF"},
        {"CReqSetSerial", [](CCtrlBase* e) { CReqSetSerial m(e); m.serial = 0xDEADBEEF; return Encode(m); },
         "DE AD BE EF"},
        {"CAckSetSerial", [](CCtrlBase* e) { CAckSetSerial m(e); m.result = 2; return Encode(m); }, "02"},
        {"CRpyProtocol with nothing supported", [](CCtrlBase* e) { CRpyProtocol m(e); return Encode(m); }, "00"},
        {"CRpyProtocol lists ascending ids",
         [](CCtrlBase* e) {
             CRpyProtocol m(e);
             m.supported[7] = true;
             // Only the low byte of a version is sent, so 0x100 goes out as 00. The id is listed
             // all the same, because supported alone decides that.
             m.version[7] = 0x100;
             // Set after id 7 on purpose: the encoded list is ordered by id, not by assignment.
             m.supported[2] = true;
             m.version[2] = 1;
             return Encode(m);
         },
         "02 02 01 07 00"},
    };
    for (const auto& c : cases) {
        const Bytes frame = c.encode(&ctrl);
        // The slice below drops the 16 header bytes and the 2 trailer bytes; on a shorter frame
        // its iterators would leave the buffer.
        ASSERT_GE(frame.size(), 18u) << c.name;
        EXPECT_EQ(ToHex(Bytes(frame.begin() + 16, frame.end() - 2)), c.payload) << c.name;
        EXPECT_EQ(port.ReceiveBytes(frame), 0) << c.name << ": the frame passes the port's checks";
    }
}

TEST_F(CtrlTest, EveryIdReachesItsHandler)
{
    for (const auto& d : DispatchTable()) {
        ctrl.calls.clear();
        EXPECT_EQ(Receive(0, d.msgId, d.payload), 0) << d.handler;
        // Comparing the whole list also catches a second handler call for the same frame.
        EXPECT_EQ(ctrl.calls, std::vector<std::string>{d.handler});
    }
}

TEST_F(CtrlTest, ForeignVersionsAndUnknownIdsAreDropped)
{
    for (const auto& d : DispatchTable()) {
        for (std::uint32_t version : {1u, 2u, 0xFFFFFFFFu}) {
            ctrl.calls.clear();
            EXPECT_EQ(Receive(version, d.msgId, d.payload), 0);
            EXPECT_TRUE(ctrl.calls.empty()) << d.handler << " version " << version;
        }
    }
    // The ids start right after 9, the last one in the table, and include values that turn
    // negative when read as signed. The 14-byte payload is as long as the longest one in the
    // table, so a drop here cannot come from a short payload.
    for (std::uint32_t msgId : {10u, 11u, 0x80000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(Receive(0, msgId, Hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E")), 0);
        EXPECT_TRUE(ctrl.calls.empty()) << msgId;
    }
}

// A payload shorter than its layout is not read past the end of the frame:
// the message is dropped, without a handler call and without an error.
TEST_F(CtrlTest, TruncatedPayloadsAreDropped)
{
    for (const auto& d : DispatchTable()) {
        // Removes from one byte up to the whole payload. Messages without payload have nothing to
        // cut and skip this loop.
        for (std::size_t cut = 1; cut <= d.payload.size(); ++cut) {
            ctrl.calls.clear();
            const Bytes shorter(d.payload.begin(), d.payload.end() - static_cast<long>(cut));
            EXPECT_EQ(Receive(0, d.msgId, shorter), 0);
            EXPECT_TRUE(ctrl.calls.empty()) << d.handler << " cut by " << cut;
        }
    }
    struct Case {
        const char* name;
        Bytes payload;
    };
    // The count promises two bytes per entry, and a list that ends early is dropped as a whole:
    // the complete entries before the break are not delivered either. A count of 255 would need
    // 510 bytes, but only 6 follow.
    const Case protocolLists[] = {
        {"count 2 with one entry", Hex("02 02 01")},
        {"count 1 with half an entry", Hex("01 02")},
        {"count 255 with three entries", Hex("FF 02 01 06 01 07 00")},
    };
    for (const auto& c : protocolLists) {
        EXPECT_EQ(Receive(0, CRpyProtocol::kMsgId, c.payload), 0);
        EXPECT_TRUE(ctrl.calls.empty()) << c.name;
    }
}

// Surplus bytes are ignored instead of causing a drop: of 04 FF FF only the first byte is decoded.
TEST_F(CtrlTest, LongerPayloadsAreReadByTheirLayout)
{
    ASSERT_EQ(Receive(0, CReqReboot::kMsgId, Hex("04 FF FF")), 0);
    ASSERT_TRUE(ctrl.ReqReboot);
    EXPECT_EQ(ctrl.ReqReboot->imageKind, 4u);
}

// Uses a different value for nearly every byte of the version reply, so swapped fields or byte
// order show up. Decoding is not always the mirror of encoding: a received kind 0x84 stays 0x84,
// while sending it masks the top bit.
TEST_F(CtrlTest, DecodedFields)
{
    ASSERT_EQ(Receive(0, 1, Hex("01 02 0304 04 05 0607 0809 0A0B0C0D")), 0);
    ASSERT_TRUE(ctrl.RpyVersion);
    const CRpyVersion& v = *ctrl.RpyVersion;
    EXPECT_EQ(v.formatMajor, 0x01);
    EXPECT_EQ(v.formatMinor, 0x02);
    EXPECT_EQ(v.productType, 0x0304);
    EXPECT_EQ(v.imageKind, 4u);
    EXPECT_EQ(v.buildType, 0x05u);
    EXPECT_EQ(v.versionNumber, 0x0607);
    EXPECT_EQ(v.buildNumber, 0x0809);
    EXPECT_EQ(v.reserved, 0x0A0B0C0Du);

    ASSERT_EQ(Receive(0, 7, Hex("00 00 7B 00 05")), 0);
    ASSERT_TRUE(ctrl.RpyVersionSpec);
    EXPECT_EQ(ctrl.RpyVersionSpec->status, 0u);
    EXPECT_EQ(ctrl.RpyVersionSpec->GetVersionNumber(), 123);
    EXPECT_EQ(ctrl.RpyVersionSpec->GetBuildNumber(), 5);

    // A received restart request keeps the whole byte.
    ASSERT_EQ(Receive(0, 4, Hex("84")), 0);
    EXPECT_EQ(ctrl.ReqReboot->imageKind, 0x84u);

    ASSERT_EQ(Receive(0, 5, Hex("80 00 10 00")), 0);
    EXPECT_EQ(ctrl.ReqBoot->address, 0x80001000u);
    ASSERT_EQ(Receive(0, 6, Hex("FF")), 0);
    EXPECT_EQ(ctrl.QryVersionSpec->imageKind, 0xFFu);
    ASSERT_EQ(Receive(0, 8, Hex("DE AD BE EF")), 0);
    EXPECT_EQ(ctrl.ReqSetSerial->serial, 0xDEADBEEFu);
    ASSERT_EQ(Receive(0, 9, Hex("80")), 0);
    EXPECT_EQ(ctrl.AckSetSerial->result, 0x80u);
}

TEST_F(CtrlTest, VersionReplyDecodeConsumesTheWholeFrame)
{
    Bytes frame = MakeFrame(7, 0, 1, Bytes(14, 0x11));
    ASSERT_EQ(frame.size(), 32u);
    ASSERT_EQ(port.ReceiveBytes(frame), 0); // stores the header the decoder reads
    Vexa::CMsgBuffer buffer;
    // The buffer counts in bits: 32 bytes are 256 bits, and position 128 is the first payload byte
    // after the 16-byte header.
    buffer.Init(frame.data(), static_cast<std::uint32_t>(frame.size() * 8));
    buffer.SetPos(128);
    CRpyVersion reply(&ctrl);
    // The result is in bytes and includes the trailer: 16 + 14 + 2 = 32.
    EXPECT_EQ(reply.Decode(buffer), 32);
    EXPECT_FALSE(buffer.HasOverrun());
}

// A list is a count followed by id and version byte pairs. Ids 0 to 14 can be held; an entry
// outside that range is skipped without affecting the others, so 0x14, which is 20, disappears
// while 2 and 6 remain.
TEST_F(CtrlTest, ProtocolListRules)
{
    struct Case {
        const char* name;
        Bytes payload;
        std::vector<std::pair<int, std::int32_t>> supported; // id, version
    };
    const Case cases[] = {
        {"three entries, one for an id the port cannot carry", Hex("03 02 01 06 01 14 03"), {{2, 1}, {6, 1}}},
        {"empty list", Hex("00"), {}},
        {"later entry for the same id wins", Hex("02 06 01 06 02"), {{6, 2}}},
        {"ids 0 and 14 are the edges", Hex("03 00 05 0E 07 0F 01"), {{0, 5}, {14, 7}}},
        {"version byte is unsigned", Hex("01 07 FF"), {{7, 255}}},
    };
    for (const auto& c : cases) {
        // Without the reset, a list left from the previous case would satisfy the assertion below
        // even if this frame were dropped.
        ctrl.RpyProtocol.reset();
        ASSERT_EQ(Receive(0, CRpyProtocol::kMsgId, c.payload), 0) << c.name;
        ASSERT_TRUE(ctrl.RpyProtocol) << c.name;
        const CRpyProtocol& list = *ctrl.RpyProtocol;
        for (int n = 0; n < 15; ++n) {
            bool expected = false;
            std::int32_t version = 0;
            for (const auto& [id, v] : c.supported)
                if (id == n) {
                    expected = true;
                    version = v;
                }
            EXPECT_EQ(list.IsSupported(n), expected) << c.name << " protocol " << n;
            if (expected) {
                EXPECT_EQ(list.GetVersion(n), version) << c.name << " protocol " << n;
            }
        }
        // Queries outside 0 to 14 must be answered too, with false and version 0, including a
        // negative id and the id 20 that the first case really received.
        EXPECT_FALSE(list.IsSupported(15)) << c.name;
        EXPECT_FALSE(list.IsSupported(20)) << c.name;
        EXPECT_FALSE(list.IsSupported(-1)) << c.name;
        EXPECT_EQ(list.GetVersion(20), 0) << c.name;
    }
}

// The list has room for protocols 0 to 14. Entries for 15 and above are read
// and skipped: nothing of the message beyond its two tables is written. The
// message is decoded in storage filled with a pattern, so a write past the end
// of either table shows in the bytes around them (inside the object's
// padding, where no sanitizer looks, as well as behind it).
TEST_F(CtrlTest, ProtocolEntriesBeyondTheTableWriteNothingElse)
{
    const struct {
        const char* name;
        Bytes payload;
    } cases[] = {
        {"protocol 15", Hex("01 0F 01")},
        {"protocol 14, then 15", Hex("02 0E 07 0F 01")},
        {"protocol 255", Hex("01 FF 09")},
        {"every id from 0 to 16", [] {
             Bytes p{17};
             for (std::uint8_t n = 0; n <= 16; ++n) {
                 p.push_back(n);
                 p.push_back(static_cast<std::uint8_t>(0x40 + n));
             }
             return p;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frame = MakeFrame(7, 0, CRpyProtocol::kMsgId, c.payload);
        ASSERT_EQ(port.ReceiveBytes(frame), 0); // stores the header the decoder reads
        alignas(CRpyProtocol) unsigned char storage[sizeof(CRpyProtocol) + 32];
        std::memset(storage, 0xA5, sizeof storage);
        CRpyProtocol* list = new (storage) CRpyProtocol(&ctrl);
        const auto offsetOf = [&](const void* p) {
            return static_cast<std::size_t>(static_cast<const unsigned char*>(p) - storage);
        };
        const std::size_t supportedAt = offsetOf(list->supported), supportedEnd = supportedAt + sizeof list->supported;
        const std::size_t versionAt = offsetOf(list->version), versionEnd = versionAt + sizeof list->version;
        const Bytes before(storage, storage + sizeof storage);

        Vexa::CMsgBuffer buffer;
        buffer.Init(frame.data(), static_cast<std::uint32_t>(frame.size() * 8));
        buffer.SetPos(128);
        list->Decode(buffer);
        EXPECT_FALSE(buffer.HasOverrun());
        for (std::size_t i = supportedAt; i < sizeof storage; ++i) {
            if ((i >= supportedAt && i < supportedEnd) || (i >= versionAt && i < versionEnd))
                continue;
            EXPECT_EQ(storage[i], before[i]) << "byte " << i << " of the message was written";
        }
        EXPECT_FALSE(list->IsSupported(15));
        EXPECT_EQ(list->GetVersion(15), 0);
        list->~CRpyProtocol();
    }
}

// An untouched version reply for a single image carries status 3 and 0xFFFF in both numbers, which
// read back as 65535 and not as -1. The same defaults appear encoded as 03 FF FF FF FF in
// PayloadLayouts.
TEST_F(CtrlTest, Defaults)
{
    const CRpyVersionSpec versionSpec(&ctrl);
    EXPECT_EQ(versionSpec.status, 3u);
    EXPECT_EQ(versionSpec.GetVersionNumber(), 0xFFFF);
    EXPECT_EQ(versionSpec.GetBuildNumber(), 0xFFFF);
    const CAckSetSerial ack(&ctrl);
    EXPECT_EQ(ack.result, 0u);
    const CRpyProtocol list(&ctrl);
    for (int n = 0; n < 15; ++n) {
        EXPECT_FALSE(list.IsSupported(n));
        EXPECT_EQ(list.GetVersion(n), 0);
    }
    // These two values match the protocol id and version that Receive and the expected frames use;
    // a change here breaks the other tests as well.
    EXPECT_EQ(ctrl.GetProtocolId(), 7);
    EXPECT_EQ(ctrl.GetProtocolVersion(), 0);
}
