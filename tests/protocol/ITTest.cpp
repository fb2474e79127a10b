// Image-transfer protocol: frames, field layouts, memory tables, byte strings,
// the version-dependent field and the dispatcher's filters.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/protocol/RecordingEndpoints.h"
#include "tests/protocol/TestPort.h"

using namespace ProtocolTest;
using namespace Vexa::Protocol::IT;

namespace {

// The fixture joins one endpoint of protocol version 1 to a recording port. Tests use it in two
// directions: they encode a message built on `it` and compare the bytes, or they push a frame into
// the port and look at what `it` recorded. That record has two parts, the handler names in `calls`
// and the decoded message in a member named after its handler.
class ITTest : public ::testing::Test {
protected:
    // Frames reach `it` through the port, so registration comes before any test body. The
    // destructor body undoes it while both objects still exist, because members are destroyed only
    // after that body has run.
    ITTest() { port.Register(&it); }
    ~ITTest() override { port.Unregister(&it); }

    // Wraps the payload in a protocol 2 frame and feeds it to the port. `version` sets the frame's
    // version word only; the endpoint stays at version 1. The result is 0 for handled and for
    // dropped frames alike, so a caller must look at `it.calls` or the recorded message to tell
    // them apart.
    int Receive(std::uint32_t version, std::uint32_t msgId, const Bytes& payload)
    {
        // Kept until the next frame: decoded byte strings point into it.
        lastFrame = MakeFrame(2, version, msgId, payload);
        return port.ReceiveBytes(lastFrame);
    }

    // Declared before the endpoint, so it is destroyed after it and the byte pointers in recorded
    // messages do not outlive their storage.
    Bytes lastFrame;

    CRecordingPort port;
    // Must follow `port`, whose address it takes: members are built in declaration order and
    // destroyed in reverse. The second argument is the endpoint's own version, which decides
    // whether a memory write carries its extra field.
    CRecordingIT it{&port, 1};
};

// One row ties a message id to the name that its handler adds to `calls`. The payload has no spare
// byte, which lets the truncation test expect a drop as soon as one byte is cut off.
struct Dispatch {
    std::uint32_t msgId;
    const char* handler;
    Bytes payload; // the smallest payload of the message's layout
};

// The table is built on the first call and then shared by the dispatch, version and truncation
// tests. Its ids run from 0 to 19 without a gap, and the test for unknown ids starts at 20, so a
// new message needs a row here and a higher start there.
const std::vector<Dispatch>& DispatchTable()
{
    static const std::vector<Dispatch> table = {
        {0, "QryInfo", {}},
        {1, "RpyInfo", Hex("0000 0000 0000")},
        {2, "ReqXfrBegin", Hex("0000 0000 00000000 00000010")},
        {3, "AckXfrBegin", Hex("0000")},
        {4, "ReqXfrData", Hex("00000000")},
        {5, "AckXfrData", Hex("0000")},
        {6, "ReqXfrEnd", Hex("1234")},
        {7, "AckXfrEnd", Hex("0000")},
        {8, "ReqErase", Hex("0000 0000 00000003")},
        {9, "AckErase", Hex("0001")},
        {10, "ReqReset", {}},
        {11, "AckReset", Hex("0000")},
        {12, "ReqChecksum", Hex("00 00 00000000 00000000")},
        {13, "RpyChecksum", Hex("00 00000000")},
        {14, "ReqMemDump", Hex("0000 0000 00000000 00000000")},
        {15, "AckMemDump", Hex("0000 00000000")},
        {16, "ReqMemWrite", Hex("0000 0000 00000000 00000000 00000000")}, // with extra, version 1
        {17, "AckMemWrite", Hex("0000 00000000")},
        {18, "ReqUpdRefChecksum", {}},
        {19, "AckUpdRefChecksum", Hex("0000")},
    };
    return table;
}

} // namespace

// Checks whole frames: four big-endian words for total length, protocol id, version and message
// id, then the payload and a 16-bit CRC. The length word counts itself and the CRC, so an empty
// payload gives 16 + 0 + 2 = 18, or 0x12, and a two-byte result gives 0x14.
TEST_F(ITTest, EncodedFrames)
{
    struct Case {
        const char* name;
        std::function<Bytes(CITBase*)> encode;
        std::string hex;
    };
    const Case cases[] = {
        {"CQryInfo", [](CITBase* e) { CQryInfo m(e); return Encode(m); },
         "00 00 00 12 00 00 00 02 00 00 00 01 00 00 00 00 9A 4E"},
        {"CAckXfrData 0", [](CITBase* e) { CAckXfrData m(e); m.result = 0; return Encode(m); },
         "00 00 00 14 00 00 00 02 00 00 00 01 00 00 00 05 00 00 63 B1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ToHex(c.encode(&it)), c.hex) << c.name;

    // The erase request is compared without its CRC; that part is covered by feeding the same
    // frame back to the port below.
    CReqErase erase(&it);
    erase.memory = 0;
    erase.region = 0;
    erase.unit = 3;
    const Bytes frame = Encode(erase);
    // 16 header bytes, 2 + 2 + 4 payload bytes and 2 CRC bytes make 26, the 0x1A in the length
    // word. The check must stop the test on failure, since the next line cuts two bytes off the
    // end.
    ASSERT_EQ(frame.size(), 26u);
    EXPECT_EQ(ToHex(Bytes(frame.begin(), frame.end() - 2)),
              "00 00 00 1A 00 00 00 02 00 00 00 01 00 00 00 08 00 00 00 00 00 00 00 03");
    EXPECT_EQ(port.ReceiveBytes(frame), 0);
    // A result of 0 alone would not prove delivery; the recorded name does, and it also shows that
    // the handler ran exactly once.
    EXPECT_EQ(it.calls, std::vector<std::string>{"ReqErase"});
}

// Pins the payload bytes of messages with fixed field values, then sends the same frames through
// the port to show that the receiving side accepts what the sending side produces.
TEST_F(ITTest, PayloadLayouts)
{
    // Static storage lets the capture-free lambdas below name the array, and it keeps the pointers
    // stored in `data` valid while the messages are encoded.
    static const std::uint8_t bytes[] = {0xC0, 0xFF, 0xEE};
    struct Case {
        const char* name;
        std::function<Bytes(CITBase*)> encode;
        std::string payload;
    };
    const Case cases[] = {
        {"CRpyInfo with three empty tables", [](CITBase* e) { CRpyInfo m(e); return Encode(m); }, "00 00 00 00 00 00"},
        {"CRpyInfo entries",
         [](CITBase* e) {
             CRpyInfo m(e);
             // Only tables 0 and 2 get an entry. Table 1 still sends its zero count between them,
             // because the reader finds a table by walking the ones before it. The payload is 2 +
             // 12 + 2 + 2 + 12 = 30 bytes.
             m.tables[0].count = 1;
             m.tables[0].entries[0] = {0x00100000, 0x00200000, 0x00010000};
             m.tables[2].count = 1;
             m.tables[2].entries[0] = {1, 2, 3};
             return Encode(m);
         },
         "00 01 00 10 00 00 00 20 00 00 00 01 00 00 00 00 00 01 00 00 00 01 00 00 00 02 00 00 00 03"},
        {"CRpyInfo count above 16 goes out alone",
         [](CITBase* e) {
             CRpyInfo m(e);
             // A table holds at most 16 entries. With 17 the count is sent as 0x0011 but no entry
             // follows, so the payload stays at three counts, or 6 bytes. The decoder applies the
             // same rule, which keeps both sides in step.
             m.tables[1].count = 17;
             return Encode(m);
         },
         "00 00 00 11 00 00"},
        {"CReqXfrBegin",
         [](CITBase* e) {
             CReqXfrBegin m(e);
             m.memory = 1;
             m.region = 2;
             m.address = 0x08000000;
             m.length = 0x12345;
             return Encode(m);
         },
         "00 01 00 02 08 00 00 00 00 01 23 45"},
        {"CReqXfrData",
         [](CITBase* e) {
             CReqXfrData m(e);
             m.length = 3;
             m.data = bytes;
             return Encode(m);
         },
         "00 00 00 03 C0 FF EE"},
        {"CReqXfrEnd keeps 16 bits", [](CITBase* e) { CReqXfrEnd m(e); m.checksum = 0x1BEEF; return Encode(m); },
         "BE EF"},
        {"CReqChecksum narrow selectors",
         [](CITBase* e) {
             // Here memory and region take one byte each, while the transfer, erase and dump
             // requests use two. The payload is therefore 10 bytes instead of 12.
             CReqChecksum m(e);
             m.memory = 1;
             m.region = 2;
             m.address = 3;
             m.length = 4;
             return Encode(m);
         },
         "01 02 00 00 00 03 00 00 00 04"},
        {"CRpyChecksum",
         [](CITBase* e) {
             CRpyChecksum m(e);
             m.result = 1;
             m.checksum = 0xA1B2C3D4;
             return Encode(m);
         },
         "01 A1 B2 C3 D4"},
        {"CRpyChecksum default checksum", [](CITBase* e) { CRpyChecksum m(e); return Encode(m); }, "00 00 00 00 00"},
        {"CReqMemDump",
         [](CITBase* e) {
             CReqMemDump m(e);
             m.memory = 1;
             m.region = 0;
             m.address = 0x20000000;
             // The length asks for 256 bytes but none are attached: in a dump request it is a
             // plain number, whereas in the dump acknowledgement it announces the bytes that
             // follow.
             m.length = 256;
             return Encode(m);
         },
         "00 01 00 00 20 00 00 00 00 00 01 00"},
        {"CAckMemDump",
         [](CITBase* e) {
             CAckMemDump m(e);
             m.result = 0;
             // The length of 2 picks the first two of the three available bytes, so EE must not
             // appear in the payload.
             m.length = 2;
             m.data = bytes;
             return Encode(m);
         },
         "00 00 00 00 00 02 C0 FF"},
        {"CAckMemWrite",
         [](CITBase* e) {
             CAckMemWrite m(e);
             m.result = 7;
             // This length is only a number too. Nine bytes are named, none follow, and the frame
             // must still be accepted.
             m.length = 9;
             return Encode(m);
         },
         "00 07 00 00 00 09"},
    };
    for (const auto& c : cases) {
        const Bytes frame = c.encode(&it);
        // 18 bytes is a frame with an empty payload. Anything shorter would make the range from
        // byte 16 to two before the end invalid, hence the assertion that ends the test.
        ASSERT_GE(frame.size(), 18u) << c.name;
        EXPECT_EQ(ToHex(Bytes(frame.begin() + 16, frame.end() - 2)), c.payload) << c.name;
        EXPECT_EQ(port.ReceiveBytes(frame), 0) << c.name;
    }
}

// Covers the variable-length data message from empty to large. The overhead of 22 is 16 header
// bytes, the 4-byte length field and 2 CRC bytes, so the largest case gives 22 + 49130 = 49152
// bytes.
TEST_F(ITTest, TransferDataFrameIs22PlusLength)
{
    std::vector<std::uint8_t> data(49130);
    // Neighbouring bytes differ by 7 modulo 256, so data shifted by one byte would not compare
    // equal.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    for (std::uint32_t n : {0u, 1u, 1000u, 49130u}) {
        CReqXfrData message(&it);
        message.length = n;
        message.data = data.data();
        const Bytes frame = Encode(message);
        ASSERT_EQ(frame.size(), 22u + n);
        // Dropping the previous round's message first makes the check after reception prove that
        // this frame was decoded.
        it.ReqXfrData.reset();
        ASSERT_EQ(port.ReceiveBytes(frame), 0);
        ASSERT_TRUE(it.ReqXfrData) << n;
        EXPECT_EQ(it.ReqXfrData->length, n);
        // The decoded string points into the received frame.
        EXPECT_EQ(Bytes(it.ReqXfrData->data, it.ReqXfrData->data + n), Bytes(data.begin(), data.begin() + n));
    }
}

// Six acknowledgements share one base class and a 16-bit result. The test encodes through the base
// reference, compares with a frame built by hand, and then checks that the id alone selects the
// handler.
TEST_F(ITTest, AcknowledgementsDifferOnlyInTheirId)
{
    struct Case {
        std::function<CAckBase*(CITBase*)> make;
        std::int32_t id;
        const char* handler;
    };
    const Case cases[] = {
        {[](CITBase* e) -> CAckBase* { return new CAckXfrBegin(e); }, 3, "AckXfrBegin"},
        {[](CITBase* e) -> CAckBase* { return new CAckXfrData(e); }, 5, "AckXfrData"},
        {[](CITBase* e) -> CAckBase* { return new CAckXfrEnd(e); }, 7, "AckXfrEnd"},
        {[](CITBase* e) -> CAckBase* { return new CAckErase(e); }, 9, "AckErase"},
        {[](CITBase* e) -> CAckBase* { return new CAckReset(e); }, 11, "AckReset"},
        {[](CITBase* e) -> CAckBase* { return new CAckUpdRefChecksum(e); }, 19, "AckUpdRefChecksum"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<CAckBase> ack(c.make(&it));
        EXPECT_EQ(ack->GetMsgId(), c.id);
        ack->result = 0xBEEF;
        EXPECT_EQ(ToHex(Encode(*ack)), ToHex(MakeFrame(2, 1, static_cast<std::uint32_t>(c.id), Hex("BE EF"))))
            << c.handler;
        // Clears the names but not the recorded messages, which is why AckErase can still be
        // inspected after the loop has gone on to two further ids.
        it.calls.clear();
        ASSERT_EQ(Receive(1, static_cast<std::uint32_t>(c.id), Hex("BE EF")), 0);
        EXPECT_EQ(it.calls, std::vector<std::string>{c.handler});
    }
    ASSERT_TRUE(it.AckErase);
    EXPECT_EQ(it.AckErase->result, 0xBEEFu);
}

// The version word of the frame varies here while the endpoint stays at version 1. That is why the
// memory write row, with its extra field, fits in all three rounds.
TEST_F(ITTest, EveryIdReachesItsHandlerInVersions0To2)
{
    for (std::uint32_t version : {0u, 1u, 2u}) {
        for (const auto& d : DispatchTable()) {
            it.calls.clear();
            EXPECT_EQ(Receive(version, d.msgId, d.payload), 0);
            EXPECT_EQ(it.calls, std::vector<std::string>{d.handler}) << "version " << version;
        }
    }
}

// A dropped frame is not an error to the port: it returns 0 and no handler runs. Known ids are
// tried with versions just above the accepted range and far outside it, then unknown ids with an
// accepted version.
TEST_F(ITTest, ForeignVersionsAndUnknownIdsAreDropped)
{
    for (const auto& d : DispatchTable()) {
        for (std::uint32_t version : {3u, 0x100u, 0xFFFFFFFFu}) {
            it.calls.clear();
            EXPECT_EQ(Receive(version, d.msgId, d.payload), 0);
            EXPECT_TRUE(it.calls.empty()) << d.handler << " version " << version;
        }
    }
    for (std::uint32_t msgId : {20u, 21u, 0xFFFFFFFFu}) {
        // With 64 zero bytes of payload, the drop cannot be put down to missing data; the id is
        // the only reason left.
        EXPECT_EQ(Receive(1, msgId, Bytes(64, 0)), 0);
        EXPECT_TRUE(it.calls.empty()) << msgId;
    }
}

// Each frame is well formed as a whole and carries the right CRC for its shortened payload, so the
// field decoding has to notice the shortage. No handler may see a half-filled message.
TEST_F(ITTest, TruncatedPayloadsAreDropped)
{
    for (const auto& d : DispatchTable()) {
        // Cuts from one byte down to an empty payload. Rows whose payload is already empty run no
        // round at all.
        for (std::size_t cut = 1; cut <= d.payload.size(); ++cut) {
            it.calls.clear();
            EXPECT_EQ(Receive(1, d.msgId, Bytes(d.payload.begin(), d.payload.end() - static_cast<long>(cut))), 0);
            EXPECT_TRUE(it.calls.empty()) << d.handler << " cut by " << cut;
        }
    }
    struct Case {
        const char* name;
        std::uint32_t msgId;
        Bytes payload;
    };
    // These payloads are long enough for their fixed fields, or nearly so, but announce more than
    // they hold. A length of 5 over 3 data bytes ends exactly behind the CRC, so a check against
    // the frame's end would let the CRC through as data. 0xFFFFFFFF would wrap to 3 if 4 were
    // added in 32 bits.
    const Case cases[] = {
        {"data length one past the frame", 4, Hex("00000004 01 02 03")},
        {"data length far past the frame", 4, Hex("FFFFFFFF 01 02 03")},
        {"data length covering the CRC", 4, Hex("00000005 01 02 03")},
        {"dump length past the frame", 15, Hex("0000 00000010 01 02")},
        {"memory write length past the frame", 16, Hex("0000 0000 00000000 00000000 00000009 01")},
        {"table entries missing", 1, Hex("0002 00000001 00000002 00000003 0000 0000")},
        {"third table missing", 1, Hex("0000 0000")},
    };
    for (const auto& c : cases) {
        it.calls.clear();
        EXPECT_EQ(Receive(1, c.msgId, c.payload), 0);
        EXPECT_TRUE(it.calls.empty()) << c.name;
    }
}

// Follows the three tables through decoding, mainly to show that an oversized count leaves the
// reader at the right place for the next table.
TEST_F(ITTest, MemoryTables)
{
    struct Case {
        const char* name;
        Bytes payload;
        std::uint32_t counts[3];
        std::uint32_t firstStart; // entries[0].start of table 0
        std::uint32_t lastTableUnit; // entries[0].eraseUnit of table 2
    };
    const Case cases[] = {
        {"three empty tables", Hex("0000 0000 0000"), {0, 0, 0}, 0, 0},
        {"one entry each",
         Hex("0001 00100000 00000000 00010000 0001 00000001 00000002 00000003 0001 00000004 00000005 00000006"),
         {1, 1, 1}, 0x00100000, 6},
        // Count 17: none of the table's entries are read; the next count
        // follows at once, and the table is kept as empty.
        {"count 17 skips its table", Hex("0011 0001 0000000A 0000000B 0000000C 0000"), {0, 1, 0}, 0, 0},
        {"count 0xFFFF skips its table", Hex("0000 0000 FFFF"), {0, 0, 0}, 0, 0},
        {"16 entries fit", [] {
             Bytes p = Hex("0010");
             for (int i = 0; i < 16; ++i) {
                 const Bytes entry = Hex("00000001 00000002 00000003");
                 p.insert(p.end(), entry.begin(), entry.end());
             }
             const Bytes rest = Hex("0000 0001 00000000 00000000 00000800");
             p.insert(p.end(), rest.begin(), rest.end());
             return p;
         }(),
         {16, 0, 1}, 1, 0x800},
    };
    for (const auto& c : cases) {
        // Without this, a frame that was dropped would leave the previous case's tables in place
        // for the checks below.
        it.RpyInfo.reset();
        ASSERT_EQ(Receive(1, CRpyInfo::kMsgId, c.payload), 0) << c.name;
        ASSERT_TRUE(it.RpyInfo) << c.name;
        const CRpyInfo& info = *it.RpyInfo;
        for (int t = 0; t < 3; ++t)
            EXPECT_EQ(info.tables[t].count, c.counts[t]) << c.name << " table " << t;
        EXPECT_EQ(info.tables[0].entries[0].start, c.firstStart) << c.name;
        EXPECT_EQ(info.tables[2].entries[0].eraseUnit, c.lastTableUnit) << c.name;
    }
    ASSERT_TRUE(it.RpyInfo);
    // Looks at the message left by the last case: index 15 is the highest slot a full table of 16
    // can fill, and its third word is 3.
    EXPECT_EQ(it.RpyInfo->tables[0].entries[15].eraseUnit, 3u);
}

// The extra field exists from endpoint version 1 on. It sits between address and length, so a
// wrong choice shifts what follows: without it the payload is 14 bytes, with it 18.
TEST_F(ITTest, MemoryWriteExtraFieldFollowsTheEndpointVersion)
{
    static const std::uint8_t data[] = {0xAA, 0xBB};
    struct Case {
        std::int32_t endpointVersion;
        std::string payload;
    };
    const Case cases[] = {
        {0, "00 01 00 02 00 00 10 00 00 00 00 02 AA BB"},
        {1, "00 01 00 02 00 00 10 00 CA FE F0 0D 00 00 00 02 AA BB"},
        {2, "00 01 00 02 00 00 10 00 CA FE F0 0D 00 00 00 02 AA BB"},
    };
    for (const auto& c : cases) {
        CRecordingPort versionPort;
        // A port and endpoint of its own for each case, because the fixture's endpoint is fixed at
        // version 1.
        CRecordingIT endpoint(&versionPort, c.endpointVersion);
        versionPort.Register(&endpoint);
        CReqMemWrite write(&endpoint);
        write.memory = 1;
        write.region = 2;
        write.address = 0x1000;
        // Set for version 0 as well, where encoding must leave it out and decoding must report 0.
        write.extra = 0xCAFEF00D;
        write.length = 2;
        write.data = data;
        const Bytes frame = Encode(write);
        EXPECT_EQ(ToHex(Bytes(frame.begin() + 16, frame.end() - 2)), c.payload) << c.endpointVersion;

        // Decoding goes by the receiving endpoint's version too, whatever the
        // frame's version word says.
        for (std::uint32_t frameVersion : {0u, 1u, 2u}) {
            endpoint.ReqMemWrite.reset();
            const Bytes received = MakeFrame(2, frameVersion, 16, Hex(c.payload));
            ASSERT_EQ(versionPort.ReceiveBytes(received), 0);
            ASSERT_TRUE(endpoint.ReqMemWrite) << c.endpointVersion << "/" << frameVersion;
            const CReqMemWrite& got = *endpoint.ReqMemWrite;
            EXPECT_EQ(got.address, 0x1000u);
            EXPECT_EQ(got.extra, c.endpointVersion >= 1 ? 0xCAFEF00Du : 0u);
            EXPECT_EQ(got.length, 2u);
            EXPECT_EQ(Bytes(got.data, got.data + got.length), Bytes(data, data + 2));
        }
        versionPort.Unregister(&endpoint);
    }
}

// Reads back single fields with distinct values, so that two swapped fields would show. The 32-bit
// length 0x12345 would also lose its top digit if it were read as 16 bits.
TEST_F(ITTest, DecodedFields)
{
    ASSERT_EQ(Receive(1, 2, Hex("0001 0002 08000000 00012345")), 0);
    EXPECT_EQ(it.ReqXfrBegin->memory, 1u);
    EXPECT_EQ(it.ReqXfrBegin->region, 2);
    EXPECT_EQ(it.ReqXfrBegin->address, 0x08000000u);
    EXPECT_EQ(it.ReqXfrBegin->length, 0x12345u);
    ASSERT_EQ(Receive(1, 6, Hex("BEEF")), 0);
    EXPECT_EQ(it.ReqXfrEnd->checksum, 0xBEEFu);
    ASSERT_EQ(Receive(1, 8, Hex("0001 0002 00000003")), 0);
    EXPECT_EQ(it.ReqErase->unit, 3u);
    EXPECT_EQ(it.ReqErase->region, 2);
    ASSERT_EQ(Receive(1, 12, Hex("01 02 00000003 00000004")), 0);
    EXPECT_EQ(it.ReqChecksum->memory, 1u);
    EXPECT_EQ(it.ReqChecksum->region, 2);
    EXPECT_EQ(it.ReqChecksum->length, 4u);
    ASSERT_EQ(Receive(1, 13, Hex("01 A1B2C3D4")), 0);
    EXPECT_EQ(it.RpyChecksum->result, 1u);
    EXPECT_EQ(it.RpyChecksum->checksum, 0xA1B2C3D4u);
    ASSERT_EQ(Receive(1, 15, Hex("0003 00000002 C0 FF")), 0);
    EXPECT_EQ(it.AckMemDump->result, 3u);
    EXPECT_EQ(it.AckMemDump->length, 2u);
    // Has to be read before the next Receive, which replaces the frame that `data` points into.
    EXPECT_EQ(it.AckMemDump->data[1], 0xFF);
    ASSERT_EQ(Receive(1, 17, Hex("0007 00000009")), 0);
    EXPECT_EQ(it.AckMemWrite->result, 7u);
    EXPECT_EQ(it.AckMemWrite->length, 9u);
    EXPECT_EQ(it.GetProtocolId(), 2);
}
