// The frame codec and the port's slots: received-frame checks in their order,
// registration, notifications, error texts and the device selector.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "port/PortInterface.h"
#include "protocol/ctrl/CtrlMessages.h"
#include "tests/protocol/TestPort.h"

using namespace ProtocolTest;
using Vexa::Port::CPortError;
using Vexa::Protocol::CProtocolDummy;

namespace {

// Each test gets a fresh port and an empty log. Probes are built inside the tests, so a test that
// keeps using the port after a probe is gone must unregister that probe first.
class PortTest : public ::testing::Test {
protected:
    CRecordingPort port;
    std::vector<std::string> log;
};

// The smallest frame: length word 0x12 = 18, protocol id 7, version 0, message id 0, no payload
// and a two-byte CRC.
const Bytes kVersionQuery = Hex("00 00 00 12 00 00 00 07 00 00 00 00 00 00 00 00 47 D3");
// One payload byte (04) makes this 19 bytes, hence the length word 0x13. The message id is 4, and
// the payload sits at byte 16, between the header and the CRC.
const Bytes kReboot = Hex("00 00 00 13 00 00 00 07 00 00 00 00 00 00 00 04 04 1C 02");

// Overwrites four bytes in big-endian order in a copy of the frame. Offset 0 is the length word
// and offset 4 the protocol id. The CRC is left as it was, so a case that must get past the CRC
// check wraps the result in WithCrc.
Bytes SetWord(Bytes frame, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        frame.at(offset + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    return frame;
}

// Bit 0 is the lowest bit of the byte. The CRC is not renewed, which is how a case provokes a
// mismatch. The index is not range-checked.
Bytes FlipBit(Bytes frame, std::size_t byte, int bit)
{
    frame[byte] ^= static_cast<std::uint8_t>(1u << bit);
    return frame;
}

} // namespace

TEST_F(PortTest, EmptyVersionQueryEncodesToTheKnownFrame)
{
    // The probe is never registered: encoding needs only its id 7 and its version 0, which are the
    // second and third words of the expected frame.
    CProbeEndpoint ctrl(&port, 7, &log);
    Vexa::Protocol::Ctrl::CQryVersion query(&ctrl);
    // Encode works on a dirty array from a position other than 0.
    EXPECT_EQ(ToHex(Encode(query)), ToHex(kVersionQuery));
}

// The checks run length (3), then CRC (2), then protocol id (4), and the first that fails decides
// the result. Changing their order would change the codes expected here.
TEST_F(PortTest, ReceiveChecksInOrder)
{
    struct Case {
        const char* name;
        Bytes transfer;
        int expected;
    };
    // Rows that aim at the protocol id repair the CRC so that the earlier check passes; the "CRC
    // first" row leaves it broken and gets 2 although id 15 is also out of range. The 17-byte row
    // has a matching length word and a good CRC and still gets 3, because header and CRC alone
    // take 18 bytes.
    const Case cases[] = {
        {"valid frame", kReboot, 0},
        {"length word one above the byte count", SetWord(kReboot, 0, 0x14), 3},
        {"length word one below the byte count", SetWord(kReboot, 0, 0x12), 3},
        {"one byte more than the length word", [] { Bytes b = kReboot; b.push_back(0); return b; }(), 3},
        {"one byte less than the length word", Bytes(kReboot.begin(), kReboot.end() - 1), 3},
        {"flipped payload bit", FlipBit(kReboot, 16, 0), 2},
        {"flipped CRC bit", FlipBit(kReboot, 18, 7), 2},
        {"flipped payload bit and protocol id 15: CRC first", FlipBit(SetWord(kReboot, 4, 15), 16, 3), 2},
        {"protocol id 15", WithCrc(SetWord(kReboot, 4, 15)), 4},
        {"protocol id 0xFFFFFFFF", WithCrc(SetWord(kReboot, 4, 0xFFFFFFFF)), 4},
        {"protocol id 0x80000007", WithCrc(SetWord(kReboot, 4, 0x80000007)), 4},
        {"empty transfer", {}, 3},
        {"4 bytes holding their own length", Hex("00 00 00 04"), 3},
        {"17 bytes holding their own length", WithCrc(Hex("00 00 00 11 00 00 00 07 00 00 00 00 00 00 00 00 00")), 3},
        {"1 byte", Hex("12"), 3},
    };
    for (const auto& c : cases) {
        log.clear();
        CProbeEndpoint ctrl(&port, 7, &log);
        port.Register(&ctrl);
        // The port lives through all the cases, so its last header is read again before each one.
        const Vexa::Port::CMsgHeader before = port.GetLastHeader();
        EXPECT_EQ(port.ReceiveBytes(c.transfer), c.expected) << c.name;
        if (c.expected == 0) {
            EXPECT_EQ(log, std::vector<std::string>{"7:receive 4"}) << c.name;
        } else {
            EXPECT_TRUE(log.empty()) << c.name;
            EXPECT_EQ(port.GetLastHeader().msgId, before.msgId) << c.name << ": a rejected frame keeps the header";
        }
        // The probe ends with this pass of the loop while the port lives on, so slot 7 is emptied
        // before the pointer goes stale.
        port.Unregister(&ctrl);
    }
}

TEST_F(PortTest, ReceiveHandsTheHeaderAndTheFirstPayloadBit)
{
    CProbeEndpoint ctrl(&port, 7, &log);
    port.Register(&ctrl);
    ASSERT_EQ(port.ReceiveBytes(kVersionQuery), 0);
    EXPECT_EQ(log, std::vector<std::string>{"7:receive 0"});
    EXPECT_EQ(ctrl.lastHeader.protocolId, 7);
    EXPECT_EQ(ctrl.lastHeader.protocolVersion, 0);
    EXPECT_EQ(ctrl.lastHeader.msgId, 0);
    EXPECT_EQ(ctrl.lastHeader.payloadLength, 0);
    // Positions count bits: the four header words take 16 bytes, so the payload starts at bit 128.
    EXPECT_EQ(ctrl.lastPosition, 128u);

    ASSERT_EQ(port.ReceiveBytes(MakeFrame(7, 0x01020304, 0xFFFFFFFF, Hex("AA BB CC"))), 0);
    EXPECT_EQ(ctrl.lastHeader.protocolVersion, 0x01020304);
    // The message id is held as a signed number, so 0xFFFFFFFF arrives as -1.
    EXPECT_EQ(ctrl.lastHeader.msgId, -1);
    // The payload length is the length word less header and CRC: 21 - 18 = 3.
    EXPECT_EQ(ctrl.lastHeader.payloadLength, 3);
}

// A frame for a valid but unregistered number is not an error. Receive returns 0 and the
// placeholder in the slot swallows the message, so the sender of the frame learns nothing.
TEST_F(PortTest, FrameForAnEmptySlotVanishes)
{
    CProbeEndpoint ctrl(&port, 7, &log);
    port.Register(&ctrl);
    EXPECT_EQ(port.ReceiveBytes(MakeFrame(3, 0, 0)), 0);
    EXPECT_EQ(port.ReceiveBytes(MakeFrame(0, 0, 0, Hex("01 02"))), 0);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(port.GetSlot(3), &CProtocolDummy::Instance());
}

TEST_F(PortTest, SameNumberTwice)
{
    CProbeEndpoint first(&port, 7, &log);
    CProbeEndpoint second(&port, 7, &log);
    EXPECT_EQ(port.Register(&first), 7);
    // The second registration replaces the first without complaint and returns the same slot
    // number.
    EXPECT_EQ(port.Register(&second), 7);
    port.ReceiveBytes(kVersionQuery);
    // Both probes would log the same text, so this shows only that one of them was called; the
    // slot check below tells which.
    EXPECT_EQ(log, std::vector<std::string>{"7:receive 0"});
    EXPECT_EQ(port.GetSlot(7), &second);
    // IsRegistered compares the endpoint itself, not just its number.
    EXPECT_FALSE(port.IsRegistered(&first));

    // Unregister empties the slot whoever holds it.
    EXPECT_EQ(port.Unregister(&first), 7);
    EXPECT_EQ(port.GetSlot(7), &CProtocolDummy::Instance());
    EXPECT_FALSE(port.IsRegistered(&second));
    log.clear();
    port.ReceiveBytes(kVersionQuery);
    EXPECT_TRUE(log.empty());
}

TEST_F(PortTest, RegisterRefusesNumbersOutsideTheSlots)
{
    // Valid numbers are 0 to 14, so 15 is the first one refused.
    for (std::int32_t id : {15, 16, -1, 0x7FFFFFFF}) {
        CProbeEndpoint stray(&port, id, &log);
        EXPECT_EQ(port.Register(&stray), -1) << id;
        EXPECT_EQ(port.Unregister(&stray), -1) << id;
        EXPECT_FALSE(port.IsRegistered(&stray)) << id;
    }
    for (int slot = 0; slot < Vexa::Port::kSlotCount; ++slot)
        EXPECT_EQ(port.GetSlot(slot), &CProtocolDummy::Instance()) << slot;
    // Outside the range GetSlot gives null, whereas an empty slot inside it gives the placeholder.
    EXPECT_EQ(port.GetSlot(15), nullptr);
    EXPECT_EQ(port.GetSlot(-1), nullptr);
}

TEST_F(PortTest, NotificationsReachEverySlotOnceInAscendingOrder)
{
    struct Case {
        const char* name;
        std::function<void(Vexa::Port::CPortBase&)> notify;
        std::string event;
    };
    const Case cases[] = {
        {"open", [](Vexa::Port::CPortBase& p) { p.NotifyOpen(); }, "open"},
        {"close", [](Vexa::Port::CPortBase& p) { p.NotifyClose(); }, "close"},
        {"error", [](Vexa::Port::CPortBase& p) { p.NotifyError(CPortError{19, 5}); }, "error 19"},
    };
    // Registered in the order 7, 2, 14, 6, so the expected 2, 6, 7 can come only from the slot
    // order.
    CProbeEndpoint a(&port, 7, &log), b(&port, 2, &log), c(&port, 14, &log), d(&port, 6, &log);
    for (auto* e : {&a, &b, &c, &d})
        port.Register(e);
    port.Unregister(&c);
    for (const auto& cs : cases) {
        log.clear();
        cs.notify(port);
        // The extra parentheses keep the macro from splitting the braced list at its commas.
        EXPECT_EQ(log, (std::vector<std::string>{"2:" + cs.event, "6:" + cs.event, "7:" + cs.event})) << cs.name;
    }
}

TEST_F(PortTest, ErrorTexts)
{
    struct Case {
        std::int32_t code;
        std::string text;
    };
    // Codes 1 to 7 have fixed texts. Every other code tried here, 0 and -1 included, falls through
    // to the port's own GetPortErrorText.
    const Case cases[] = {
        {1, "Port failure"},
        {2, "Message CRC error"},
        {3, "Buffer size error"},
        {4, "Unknown protocol"},
        {5, "Unregistered protocol"},
        {6, "Send failed"},
        {7, "Unknown message"},
        {0, "recording port error 0"},
        {8, "recording port error 8"},
        {19, "recording port error 19"},
        {-1, "recording port error -1"},
    };
    // Two protocol numbers, and a second error field of 0 or 9, show that neither changes the
    // text.
    CProbeEndpoint ctrl(&port, 7, &log), it(&port, 2, &log);
    for (const auto& c : cases) {
        EXPECT_EQ(port.GetErrorText(CPortError{c.code, 0}), c.text) << c.code;
        EXPECT_EQ(ctrl.GetErrorText(CPortError{c.code, 0}), c.text) << c.code;
        EXPECT_EQ(it.GetErrorText(CPortError{c.code, 9}), c.text) << c.code;
    }
}

TEST_F(PortTest, PlaceholderIgnoresEverything)
{
    auto& dummy = CProtocolDummy::Instance();
    EXPECT_EQ(dummy.GetProtocolId(), 0);
    EXPECT_EQ(dummy.GetProtocolVersion(), 0);
    // A copy, so that the comparison at the end would reveal a write into the frame.
    Bytes frame = kReboot;
    Vexa::CMsgBuffer buffer;
    buffer.Init(frame.data(), static_cast<std::uint32_t>(frame.size() * 8));
    buffer.SetPos(128);
    dummy.OnReceive(buffer, Vexa::Port::CMsgHeader{7, 0, 4, 1});
    dummy.OnPortOpen();
    dummy.OnError(CPortError{2, 0});
    EXPECT_EQ(buffer.GetPos(), 128u);
    EXPECT_EQ(frame, kReboot);
}

TEST(DeviceSelector, Matching)
{
    using Olun::Port::DeviceSelector;
    using Olun::Port::USBDeviceInfo;
    struct Case {
        const char* name;
        DeviceSelector selector;
        std::int32_t productType;
        std::int32_t interfaceKind;
        bool matches;
    };
    // Both fields must match, and -2 in either one accepts any value. A type list matches if one
    // entry does: {12, 35, 40} accepts 35. An empty list accepts nothing, even with -2 as the
    // kind.
    const Case cases[] = {
        {"type and kind", {{35}, 0}, 35, 0, true},
        {"other kind", {{35}, 0}, 35, 1, false},
        {"other type", {{35}, 0}, 36, 0, false},
        {"type in a list", {{12, 35, 40}, 0}, 35, 0, true},
        {"any type", {{-2}, 1}, 99, 1, true},
        {"any type, other kind", {{-2}, 1}, 99, 0, false},
        {"any kind", {{35}, -2}, 35, 2, true},
        {"any of both, new record", {{-2}, -2}, -1, -1, true},
        {"any of both", {{-2}, -2}, 35, 0, true},
        {"no types at all", {{}, -2}, 35, 0, false},
    };
    for (const auto& c : cases) {
        USBDeviceInfo info;
        info.productType = c.productType;
        info.interfaceKind = c.interfaceKind;
        EXPECT_EQ(Olun::Port::Matches(c.selector, info), c.matches) << c.name;
    }
    // A new record holds -1 in both fields, which is distinct from the wildcard -2.
    USBDeviceInfo fresh;
    EXPECT_EQ(fresh.productType, -1);
    EXPECT_EQ(fresh.interfaceKind, -1);
}
