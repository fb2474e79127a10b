// Display protocol: frames, the dispatcher's filters, element lists and texts,
// and the display client's states, requests, replies, errors and timeouts.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "protocol/ui/UIProtocol.h"
#include "tests/protocol/RecordingEndpoints.h"
#include "tests/protocol/TestPort.h"

using namespace ProtocolTest;
using namespace Vexa::Protocol::UI;
using Olun::Protocol::UI::CUIProtocol;
using Olun::Protocol::UI::IUIFinish;

namespace {

// Protocol id 6 is the display protocol. Version 1 is the default because it is the only one the
// dispatcher accepts.
Bytes UIFrame(std::uint32_t msgId, const Bytes& payload, std::uint32_t version = 1)
{
    return MakeFrame(6, version, msgId, payload);
}

// The letters run from A to Z and start again, so a text cut at the wrong place differs in content
// as well as in length: Text(33) ends in G.
std::string Text(std::size_t n)
{
    std::string text;
    for (std::size_t i = 0; i < n; ++i)
        text += static_cast<char>('A' + i % 26);
    return text;
}

std::string Repeat(const std::string& part, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += part;
    return out;
}

// Three zero bytes for element and parameters, then the length word, then the characters without a
// terminator. The length is a separate argument so that a case can announce more or fewer
// characters than it sends.
Bytes TextPayload(const std::string& text, std::uint32_t lengthWord)
{
    Bytes payload = Hex("00 00 00");
    for (int shift = 24; shift >= 0; shift -= 8)
        payload.push_back(static_cast<std::uint8_t>(lengthWord >> shift));
    payload.insert(payload.end(), text.begin(), text.end());
    return payload;
}

// Feeds frames to a registered recorder. The recorder is declared after the port whose address it
// takes, so it is also destroyed before it.
class UIMessagesTest : public ::testing::Test {
protected:
    UIMessagesTest() { port.Register(&ui); }
    ~UIMessagesTest() override { port.Unregister(&ui); }

    // Takes the version first, while UIFrame takes the message id first; both are plain integers,
    // so the compiler will not notice a swap.
    int Receive(std::uint32_t version, std::uint32_t msgId, const Bytes& payload)
    {
        return port.ReceiveBytes(UIFrame(msgId, payload, version));
    }

    CRecordingPort port;
    CRecordingUI ui{&port};
};

struct Dispatch {
    std::uint32_t msgId;
    const char* handler;
    Bytes payload; // the smallest payload of the message's layout
};

// One entry for each message id, 0 to 7. The payloads are minimal: an element list is its error
// word and a zero count, a text is its seven fixed bytes, and removing one more byte makes any
// non-empty payload unreadable.
const std::vector<Dispatch>& DispatchTable()
{
    static const std::vector<Dispatch> table = {
        {0, "ReqBegin", {}},
        {1, "AckBegin", Hex("00000000")},
        {2, "ReqEnd", {}},
        {3, "AckEnd", Hex("00000000")},
        {4, "QryInfo", {}},
        {5, "RpyInfo", Hex("00000000 00")},
        {6, "ReqText", Hex("00 00 00 00000000")},
        {7, "ReqProgress", Hex("00 00 00 32")},
    };
    return table;
}

} // namespace

TEST_F(UIMessagesTest, EncodedFrames)
{
    CQryInfo query(&ui);
    EXPECT_EQ(ToHex(Encode(query)), "00 00 00 12 00 00 00 06 00 00 00 01 00 00 00 04 46 25");

    CReqProgress progress(&ui);
    progress.element = 0;
    progress.param1 = 1;
    progress.param2 = 0;
    progress.value = 65;
    // The payload 00 01 00 41 is element, two parameters and the value 65. Four bytes on top of 18
    // give the length word 0x16.
    EXPECT_EQ(ToHex(Encode(progress)), "00 00 00 16 00 00 00 06 00 00 00 01 00 00 00 07 00 01 00 41 E6 BC");

    CReqText text(&ui);
    std::snprintf(text.text, sizeof text.text, "%s", "Erasing...      ");
    const Bytes frame = Encode(text);
    // 16 header bytes, 7 fixed payload bytes, 16 characters and 2 CRC bytes.
    ASSERT_EQ(frame.size(), 41u);
    // Encode fills in the length from the text; the test never sets it.
    EXPECT_EQ(text.length, 16u);
    EXPECT_EQ(ToHex(Bytes(frame.begin() + 16, frame.end() - 2)),
              "00 00 00 00 00 00 10 45 72 61 73 69 6E 67 2E 2E 2E 20 20 20 20 20 20");
}

TEST_F(UIMessagesTest, PayloadLayouts)
{
    struct Case {
        const char* name;
        std::function<Bytes(CUIBase*)> encode;
        std::string payload;
    };
    // Results and errors start at 1, so a reply sent without setting them reports failure. The
    // remaining rows cover the limits of the variable parts: descriptor fields, descriptor count
    // and text length.
    const Case cases[] = {
        {"CAckBegin default result 1", [](CUIBase* e) { CAckBegin m(e); return Encode(m); }, "00 00 00 01"},
        {"CAckEnd", [](CUIBase* e) { CAckEnd m(e); m.result = 0; return Encode(m); }, "00 00 00 00"},
        {"CRpyInfo defaults", [](CUIBase* e) { CRpyInfo m(e); return Encode(m); }, "00 00 00 01 00"},
        {"CRpyInfo two elements",
         [](CUIBase* e) {
             CRpyInfo m(e);
             m.error = 0;
             m.count = 2;
             m.descriptors[0] = {0, 2, 3};
             // Each descriptor field travels as one byte, so 0x105 goes out as 05.
             m.descriptors[1] = {1, 0x105, 6};
             return Encode(m);
         },
         "00 00 00 00 02 00 02 03 01 05 06"},
        {"CRpyInfo count above 8 sends 8 descriptors",
         [](CUIBase* e) {
             CRpyInfo m(e);
             m.error = 0;
             // The count byte goes out as 0A unchanged, but only 8 descriptors (24 bytes) follow
             // it. The receiving side therefore has to cap the count as well.
             m.count = 10;
             return Encode(m);
         },
         "00 00 00 00 0A" + Repeat(" 00", 24)},
        {"CReqText stops at 33 characters",
         [](CUIBase* e) {
             CReqText m(e);
             for (int i = 0; i < 33; ++i)
                 m.text[i] = 'x';
             // The terminator sits at index 33, so Encode stops after 33 characters, and the
             // length word is 0x21.
             m.text[33] = '\0';
             m.element = 2;
             m.param1 = 3;
             m.param2 = 4;
             return Encode(m);
         },
         "02 03 04 00 00 00 21" + Repeat(" 78", 33)},
    };
    for (const auto& c : cases) {
        const Bytes frame = c.encode(&ui);
        // Protects the slice below, which would run backwards on a frame without a full header and
        // CRC.
        ASSERT_GE(frame.size(), 18u) << c.name;
        EXPECT_EQ(ToHex(Bytes(frame.begin() + 16, frame.end() - 2)), c.payload) << c.name;
        // The encoded frame must also pass the port's own length and CRC checks.
        EXPECT_EQ(port.ReceiveBytes(frame), 0) << c.name;
    }
}

// A wrong version or an unknown id is dropped by the dispatcher, after the port has accepted the
// frame. The return value is 0 either way, so only the recorded calls show the difference.
TEST_F(UIMessagesTest, EveryIdReachesItsHandlerInVersion1Only)
{
    for (const auto& d : DispatchTable()) {
        ui.calls.clear();
        EXPECT_EQ(Receive(1, d.msgId, d.payload), 0);
        EXPECT_EQ(ui.calls, std::vector<std::string>{d.handler});
        for (std::uint32_t version : {0u, 2u, 0xFFFFFFFFu}) {
            ui.calls.clear();
            EXPECT_EQ(Receive(version, d.msgId, d.payload), 0);
            EXPECT_TRUE(ui.calls.empty()) << d.handler << " version " << version;
        }
    }
    for (std::uint32_t msgId : {8u, 9u, 0xFFFFFFFFu}) {
        // Forty zero bytes are enough for every layout in the table, so only the id can be the
        // cause of the drop.
        EXPECT_EQ(Receive(1, msgId, Bytes(40, 0)), 0);
        EXPECT_TRUE(ui.calls.empty()) << msgId;
    }
}

TEST_F(UIMessagesTest, TruncatedPayloadsAreDropped)
{
    for (const auto& d : DispatchTable()) {
        // Cuts from the end, one byte more each time, until nothing is left. Messages with an
        // empty payload run no pass here.
        for (std::size_t cut = 1; cut <= d.payload.size(); ++cut) {
            ui.calls.clear();
            // The frame is built anew around the shortened payload, so its length word and CRC are
            // right and only the message layout is too short.
            EXPECT_EQ(Receive(1, d.msgId, Bytes(d.payload.begin(), d.payload.end() - static_cast<long>(cut))), 0);
            EXPECT_TRUE(ui.calls.empty()) << d.handler << " cut by " << cut;
        }
    }
    struct Case {
        const char* name;
        std::uint32_t msgId;
        Bytes payload;
    };
    // The lengths lie inside an otherwise valid frame. 0xFFFFFFFF is there because adding it to a
    // 32-bit position would wrap around, and the last row announces 3 descriptors but carries 2.
    const Case cases[] = {
        {"text length past the frame", 6, TextPayload("abc", 5)},
        {"text length far past the frame", 6, TextPayload("abc", 0xFFFFFFFF)},
        {"descriptors missing", 5, Hex("00000000 03 00 02 00 01 01 01")},
    };
    for (const auto& c : cases) {
        ui.calls.clear();
        EXPECT_EQ(Receive(1, c.msgId, c.payload), 0);
        EXPECT_TRUE(ui.calls.empty()) << c.name;
    }
}

TEST_F(UIMessagesTest, ReceivedTexts)
{
    struct Case {
        const char* name;
        Bytes payload;
        std::string text;
        std::uint32_t length;
    };
    // A received text keeps at most 32 characters while its length field keeps the number from the
    // frame, so for 33 characters the two disagree. The sending side allows 33, one more than is
    // kept here. Bytes beyond the announced length are ignored: "abcdef" with length 3 gives
    // "abc".
    const Case cases[] = {
        {"16 characters", TextPayload("Receiving...    ", 16), "Receiving...    ", 16},
        {"empty", TextPayload("", 0), "", 0},
        {"32 characters", TextPayload(Text(32), 32), Text(32), 32},
        {"33 characters keep their first 32", TextPayload(Text(33), 33), Text(32), 33},
        {"length below the characters present", TextPayload("abcdef", 3), "abc", 3},
    };
    for (const auto& c : cases) {
        // Without this, a dropped frame would leave the previous case's message in place and the
        // checks below would read that.
        ui.ReqText.reset();
        ASSERT_EQ(Receive(1, 6, c.payload), 0) << c.name;
        ASSERT_TRUE(ui.ReqText) << c.name;
        // Compared as a C string, so this also shows that a terminator follows the 32nd character.
        EXPECT_EQ(std::string(ui.ReqText->text), c.text) << c.name;
        EXPECT_EQ(ui.ReqText->length, c.length) << c.name;
    }
}

TEST_F(UIMessagesTest, ElementLists)
{
    struct Case {
        const char* name;
        Bytes payload;
        std::uint32_t error;
        std::uint32_t count;
    };
    // Ten descriptors of three bytes after a five-byte start, 35 bytes in all. Removing the last 6
    // leaves 29 = 5 + 8 * 3, just what a list capped at 8 needs, so that frame is still accepted.
    Bytes ten = Hex("00000000 0A");
    for (int i = 0; i < 10; ++i) {
        ten.push_back(static_cast<std::uint8_t>(i));
        ten.push_back(2);
        ten.push_back(3);
    }
    const Case cases[] = {
        {"no elements", Hex("00000000 00"), 0, 0},
        {"two elements", Hex("00000000 02 00 02 03 01 05 06"), 0, 2},
        {"count 10 keeps 8", ten, 0, 8},
        {"count 10 with only 8 descriptors present", Bytes(ten.begin(), ten.end() - 6), 0, 8},
        {"error", Hex("00000001 00"), 1, 0},
    };
    for (const auto& c : cases) {
        ui.RpyInfo.reset();
        ASSERT_EQ(Receive(1, 5, c.payload), 0) << c.name;
        ASSERT_TRUE(ui.RpyInfo) << c.name;
        EXPECT_EQ(ui.RpyInfo->error, c.error) << c.name;
        EXPECT_EQ(ui.RpyInfo->count, c.count) << c.name;
        // Descriptor i starts at payload byte 5 + 3 * i. The loop runs to the capped count, not to
        // the count in the frame.
        for (std::uint32_t i = 0; i < c.count; ++i)
            EXPECT_EQ(ui.RpyInfo->descriptors[i].byte1, c.payload[5 + 3 * i]) << c.name << " element " << i;
    }
    // The last case carried no descriptors, so the eighth one reads 0 and not the 7 it held in the
    // earlier lists of ten.
    EXPECT_EQ(ui.RpyInfo->descriptors[7].byte1, 0u);
}

// ---------------------------------------------------------------------------
// The display client.

namespace {

// Stands in for the owner of the client. Each callback logs its line first and runs onCall last,
// so a test's hook can look at log.back() to see which completion it is in and send the next
// request from there.
class CFinishLog : public IUIFinish {
public:
    void AfterUIBegin(bool failed) override
    {
        log.push_back(failed ? "begin failed" : "begin ok");
        if (onCall)
            onCall();
    }
    void AfterUIEnd(bool failed) override
    {
        log.push_back(failed ? "end failed" : "end ok");
        if (onCall)
            onCall();
    }
    void OnInfoRecevied(int error, unsigned count, const ElementDescriptor* descriptors) override
    {
        log.push_back("info " + std::to_string(error) + " " + std::to_string(count));
        // Copied here, so a test can check the descriptors after the callback has returned.
        received.assign(descriptors, descriptors + count);
        if (onCall)
            onCall();
    }

    std::vector<std::string> log;
    std::vector<ElementDescriptor> received;
    // Empty unless a test sets it, and calling an empty std::function throws, hence the check
    // before each use.
    std::function<void()> onCall;
};

// Members are destroyed in reverse order, so the client goes first, while the port its destructor
// touches and the completion log still exist.
class UIClientTest : public ::testing::Test {
protected:
    UIClientTest() : client(std::make_unique<CUIProtocol>(&port, &finish)) {}

    // The old client goes first: its destructor empties slot 6, whoever holds it.
    void Recreate()
    {
        client.reset();
        client = std::make_unique<CUIProtocol>(&port, &finish);
        port.sent.clear();
        finish.log.clear();
    }

    // A failed assertion leaves only this helper, not the test that called it.
    void Reply(std::uint32_t msgId, const Bytes& payload) { ASSERT_EQ(port.ReceiveBytes(UIFrame(msgId, payload)), 0); }

    // Ready with one element whose byte 2 is `byte2`.
    void MakeReady(std::uint32_t byte2 = 0)
    {
        // A query is accepted only in state 1, so this needs a client with nothing outstanding.
        ASSERT_EQ(client->SendQryInfo(), 0);
        // Error word 0, a count of 1 and one descriptor; the argument is cut to a single byte.
        Reply(CRpyInfo::kMsgId, Bytes{0, 0, 0, 0, 1, 0, static_cast<std::uint8_t>(byte2), 0});
        ASSERT_EQ(client->GetState(), 1);
        // Later checks count only what the test itself causes.
        port.sent.clear();
        finish.log.clear();
    }

    // Drives the client into `state`; in states 2 to 4 its request is
    // outstanding and the reply timer runs.
    void GoTo(int state, bool withElements)
    {
        // Must come before the switch: the element list can be loaded only in state 1, and it is
        // still held when the state changes.
        if (withElements)
            MakeReady(2);
        switch (state) {
        case 2: client->SendQryInfo(); break;
        case 3: client->SendBegin(); break;
        case 4: client->SendEnd(); break;
        case 5:
            client->SendQryInfo();
            // Called by hand to avoid waiting for the real timer. Since the countdown itself is
            // bypassed, tests that start in state 5 compare IsRunning before and after instead of
            // expecting a fixed value.
            client->OnTimeout();
            break;
        // State 1 needs no step, because a new client starts there.
        default: break;
        }
        ASSERT_EQ(client->GetState(), state);
        port.sent.clear();
        finish.log.clear();
    }

    std::int32_t SentMsgId(std::size_t index = 0) const
    {
        const Bytes& frame = port.sent.at(index);
        // The message id is the fourth header word, bytes 12 to 15, highest byte first.
        return static_cast<std::int32_t>(frame[12] << 24 | frame[13] << 16 | frame[14] << 8 | frame[15]);
    }

    CRecordingPort port;
    CFinishLog finish;
    std::unique_ptr<CUIProtocol> client;
};

} // namespace

TEST_F(UIClientTest, RegistersForItsLifetime)
{
    EXPECT_EQ(port.GetSlot(6), client.get());
    // The client is ready at once, even though it holds no element list yet.
    EXPECT_EQ(client->GetState(), 1);
    EXPECT_EQ(client->GetDescriptorCount(), 0u);
    EXPECT_FALSE(client->IsRunning());
    client.reset();
    EXPECT_EQ(port.GetSlot(6), &Vexa::Protocol::CProtocolDummy::Instance());
}

// Runs 5 states, with and without elements, against 5 requests. Results are 0 for sent, 2 for a
// state other than 1 and 3 for a missing element. A refused request must leave no trace: no frame,
// no state change, and the timer as it was.
TEST_F(UIClientTest, RequestsByState)
{
    struct Op {
        const char* name;
        std::function<int(CUIProtocol&)> call;
        std::int32_t msgId;
        int nextState;
        bool awaitsReply;
        bool needsElement;
    };
    // The next state applies only when the request is sent. Text and progress have no reply, so
    // they leave the client in state 1 with no timer and can be followed by another request
    // immediately.
    const Op ops[] = {
        {"SendQryInfo", [](CUIProtocol& c) { return c.SendQryInfo(); }, CQryInfo::kMsgId, 2, true, false},
        {"SendBegin", [](CUIProtocol& c) { return c.SendBegin(); }, CReqBegin::kMsgId, 3, true, false},
        {"SendEnd", [](CUIProtocol& c) { return c.SendEnd(); }, CReqEnd::kMsgId, 4, true, false},
        {"SendText", [](CUIProtocol& c) { return c.SendText("Erasing...      "); }, CReqText::kMsgId, 1, false, true},
        {"SendProgress", [](CUIProtocol& c) { return c.SendProgress(50); }, CReqProgress::kMsgId, 1, false, true},
    };
    for (int state = 1; state <= 5; ++state) {
        for (bool withElements : {false, true}) {
            for (const auto& op : ops) {
                SCOPED_TRACE(std::string(op.name) + " in state " + std::to_string(state) +
                             (withElements ? " with elements" : " without elements"));
                Recreate();
                GoTo(state, withElements);
                const bool timerBefore = client->IsRunning();
                const int result = op.call(*client);
                // The state is checked before the elements: SendText in state 3 without elements
                // gives 2, not 3.
                if (state != 1) {
                    EXPECT_EQ(result, 2);
                    EXPECT_TRUE(port.sent.empty());
                    EXPECT_EQ(client->GetState(), state);
                    EXPECT_EQ(client->IsRunning(), timerBefore);
                } else if (op.needsElement && !withElements) {
                    EXPECT_EQ(result, 3);
                    EXPECT_TRUE(port.sent.empty());
                    EXPECT_EQ(client->GetState(), 1);
                    EXPECT_FALSE(client->IsRunning());
                } else {
                    EXPECT_EQ(result, 0);
                    ASSERT_EQ(port.sent.size(), 1u);
                    EXPECT_EQ(SentMsgId(), op.msgId);
                    EXPECT_EQ(client->GetState(), op.nextState);
                    EXPECT_EQ(client->IsRunning(), op.awaitsReply);
                    if (op.awaitsReply) {
                        // Milliseconds, so 20 seconds to wait for the reply.
                        EXPECT_EQ(client->GetInterval(), 20000);
                    }
                }
                // A request never reports completion by itself; that takes a reply.
                EXPECT_TRUE(finish.log.empty());
            }
        }
    }
}

// A reply counts only in the state that waits for it: the element list in 2, the opening answer in
// 3, the closing answer in 4. Elsewhere it is ignored without a callback or a state change, though
// it still stops the timer.
TEST_F(UIClientTest, RepliesByState)
{
    const Bytes twoElements = Hex("00000000 02 00 02 03 01 05 06");
    struct Case {
        const char* name;
        int state;
        std::uint32_t msgId;
        Bytes payload;
        std::vector<std::string> calls;
        int after;
    };
    // Refusals differ in where they lead: a refused list leaves state 2, a refused opening returns
    // to 1, a refused closing goes to 5. Any non-zero result counts as a refusal, as 00000002 and
    // FFFFFFFF show. A refused list reports 0 elements even though its frame carries 2.
    const Case cases[] = {
        {"element list", 2, CRpyInfo::kMsgId, twoElements, {"info 0 2"}, 1},
        {"empty element list", 2, CRpyInfo::kMsgId, Hex("00000000 00"), {"info 0 0"}, 1},
        {"refused element list", 2, CRpyInfo::kMsgId, Hex("00000001 02 00 02 03 01 05 06"), {"info 1 0"}, 2},
        {"element list while ready", 1, CRpyInfo::kMsgId, twoElements, {}, 1},
        {"element list while opening", 3, CRpyInfo::kMsgId, twoElements, {}, 3},
        {"element list while closing", 4, CRpyInfo::kMsgId, twoElements, {}, 4},
        {"element list after failing", 5, CRpyInfo::kMsgId, twoElements, {}, 5},
        {"opened", 3, CAckBegin::kMsgId, Hex("00000000"), {"begin ok"}, 1},
        {"opening refused still leaves the client ready", 3, CAckBegin::kMsgId, Hex("00000002"), {"begin failed"}, 1},
        {"opened while asking for elements", 2, CAckBegin::kMsgId, Hex("00000000"), {}, 2},
        {"opened while closing", 4, CAckBegin::kMsgId, Hex("00000000"), {}, 4},
        {"closed", 4, CAckEnd::kMsgId, Hex("00000000"), {"end ok"}, 1},
        {"closing refused fails the client", 4, CAckEnd::kMsgId, Hex("FFFFFFFF"), {"end failed"}, 5},
        {"closed while opening", 3, CAckEnd::kMsgId, Hex("00000000"), {}, 3},
        {"closed after failing", 5, CAckEnd::kMsgId, Hex("00000000"), {}, 5},
        // An awaited answer too short to read is a refusal, at once; one
        // that nothing waits for changes nothing.
        {"element list too short to read", 2, CRpyInfo::kMsgId, Hex("00000000"), {"info 1 0"}, 2},
        {"opening answer too short to read", 3, CAckBegin::kMsgId, Hex("000000"), {"begin failed"}, 1},
        {"closing answer too short to read", 4, CAckEnd::kMsgId, Hex("00"), {"end failed"}, 5},
        {"short answer while ready", 1, CAckEnd::kMsgId, Hex("00"), {}, 1},
        {"instrument-side request", 2, CReqBegin::kMsgId, {}, {}, 2},
        {"instrument-side text", 3, CReqText::kMsgId, TextPayload("hi", 2), {}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recreate();
        GoTo(c.state, false);
        // Messages that the instrument itself would send are not replies, so for them the timer
        // must keep its earlier state.
        const bool isReply = c.msgId == CRpyInfo::kMsgId || c.msgId == CAckBegin::kMsgId || c.msgId == CAckEnd::kMsgId;
        const bool timerBefore = client->IsRunning();
        Reply(c.msgId, c.payload);
        EXPECT_EQ(finish.log, c.calls);
        EXPECT_EQ(client->GetState(), c.after);
        // Every reply stops the timer first, whatever the state.
        EXPECT_EQ(client->IsRunning(), isReply ? false : timerBefore);
        // The client does not answer or repeat anything by its own decision.
        EXPECT_TRUE(port.sent.empty());
    }
}

TEST_F(UIClientTest, ElementListIsKeptAndReported)
{
    Bytes ten = Hex("00000000 0A");
    for (int i = 0; i < 10; ++i) {
        // The three bytes follow different patterns, so a field read from the wrong place would
        // not match: descriptor 3 is 4, 6, 7.
        ten.push_back(static_cast<std::uint8_t>(i + 1));
        ten.push_back(static_cast<std::uint8_t>(2 * i));
        ten.push_back(7);
    }
    ASSERT_EQ(client->SendQryInfo(), 0);
    Reply(CRpyInfo::kMsgId, ten);
    // The callback gets the capped count, 8 of the 10 announced, and the client keeps the same 8.
    EXPECT_EQ(finish.log, std::vector<std::string>{"info 0 8"});
    ASSERT_EQ(client->GetDescriptorCount(), 8u);
    ASSERT_EQ(finish.received.size(), 8u);
    for (unsigned i = 0; i < 8; ++i) {
        EXPECT_EQ(client->GetDescriptors()[i].byte1, i + 1);
        EXPECT_EQ(finish.received[i].byte2, 2 * i);
        EXPECT_EQ(finish.received[i].byte3, 7u);
    }
}

TEST_F(UIClientTest, EmptyElementListLeavesNothingToShow)
{
    ASSERT_EQ(client->SendQryInfo(), 0);
    Reply(CRpyInfo::kMsgId, Hex("00000000 00"));
    EXPECT_EQ(client->GetState(), 1);
    // Texts and progress go to element 0, so an empty list gives 3 although the client is ready.
    EXPECT_EQ(client->SendText("Erasing...      "), 3);
    EXPECT_EQ(client->SendProgress(10), 3);
    // Only the query went out; the two refused calls sent nothing.
    EXPECT_EQ(port.sent.size(), 1u);
    // Opening needs no element, so it still works.
    EXPECT_EQ(client->SendBegin(), 0);
}

TEST_F(UIClientTest, RefusedElementListBlocksEveryLaterRequest)
{
    ASSERT_EQ(client->SendQryInfo(), 0);
    Reply(CRpyInfo::kMsgId, Hex("00000001 00"));
    // The reply has stopped the timer and the client stays in state 2, so no timeout follows to
    // move it on. Each request below then gets 2.
    EXPECT_FALSE(client->IsRunning());
    for (const auto& request : std::vector<std::function<int()>>{
             [&] { return client->SendQryInfo(); }, [&] { return client->SendBegin(); },
             [&] { return client->SendEnd(); }, [&] { return client->SendText("x"); },
             [&] { return client->SendProgress(1); }})
        EXPECT_EQ(request(), 2);
}

TEST_F(UIClientTest, ProgressParameterFollowsElementZero)
{
    struct Case {
        std::uint32_t byte2;
        int value;
        std::string frame;
    };
    // The first parameter depends on byte 2 of element 0: it is 0 for 0 and 1, and 1 for 2, 3 and
    // 255. The value is the fourth payload byte, 65 = 0x41. The first row spells out its whole
    // frame, so it does not rely on the helper that builds the others.
    const Case cases[] = {
        {2, 65, "00 00 00 16 00 00 00 06 00 00 00 01 00 00 00 07 00 01 00 41 E6 BC"},
        {1, 65, ToHex(UIFrame(7, Hex("00 00 00 41")))},
        {0, 65, ToHex(UIFrame(7, Hex("00 00 00 41")))},
        {255, 100, ToHex(UIFrame(7, Hex("00 01 00 64")))},
        {3, 0, ToHex(UIFrame(7, Hex("00 01 00 00")))},
    };
    for (const auto& c : cases) {
        Recreate();
        MakeReady(c.byte2);
        ASSERT_EQ(client->SendProgress(c.value), 0);
        ASSERT_EQ(port.sent.size(), 1u);
        EXPECT_EQ(ToHex(port.sent[0]), c.frame) << "byte 2 = " << c.byte2;
    }
}

TEST_F(UIClientTest, TextsGoToElementZeroCutTo33Characters)
{
    struct Case {
        const char* name;
        const char* text;
        std::string sent;
    };
    // Kept in a named string because the case below stores only a pointer to its characters.
    const std::string forty = Text(40);
    // The cut falls after 33 characters, so exactly 33 pass whole and 40 lose seven. A null text
    // is sent as an empty one, with length 0.
    const Case cases[] = {
        {"erase text", "Erasing...      ", "Erasing...      "},
        {"receive text", "Receiving...    ", "Receiving...    "},
        {"40 characters", forty.c_str(), Text(33)},
        {"33 characters", "123456789012345678901234567890123", "123456789012345678901234567890123"},
        {"empty", "", ""},
        {"none", nullptr, ""},
    };
    for (const auto& c : cases) {
        Recreate();
        MakeReady(2);
        ASSERT_EQ(client->SendText(c.text), 0) << c.name;
        ASSERT_EQ(port.sent.size(), 1u) << c.name;
        // The length word must give the number of characters after the cut, 0x21 for the text of
        // 40, not the original length.
        EXPECT_EQ(ToHex(port.sent[0]), ToHex(UIFrame(6, TextPayload(c.sent, static_cast<std::uint32_t>(c.sent.size())))))
            << c.name;
        // 25 = 16 header bytes, 7 fixed payload bytes and 2 CRC bytes.
        EXPECT_EQ(port.sent[0].size(), 25u + c.sent.size()) << c.name;
    }
}

TEST_F(UIClientTest, TimeoutsAndPortErrors)
{
    struct Case {
        const char* name;
        int state;
        std::function<void(CUIProtocol&, CRecordingPort&)> event;
        int after;
    };
    const auto timeout = [](CUIProtocol& client, CRecordingPort&) { client.OnTimeout(); };
    // Goes through the port, so the error reaches the client the way a real one does, by
    // notification to every registered endpoint. A client with nothing outstanding stays ready
    // after it.
    const auto error = [](CUIProtocol&, CRecordingPort& port) { port.NotifyError(Vexa::Port::CPortError{2, 0}); };
    const Case cases[] = {
        {"timeout awaiting elements", 2, timeout, 5},
        {"timeout awaiting opening", 3, timeout, 5},
        {"timeout awaiting closing", 4, timeout, 5},
        {"port error while ready", 1, error, 1},
        {"port error awaiting elements", 2, error, 5},
        {"port error awaiting opening", 3, error, 5},
        {"port error awaiting closing", 4, error, 5},
        {"port error after failing", 5, error, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recreate();
        // Elements are loaded so that the later SendText can fail only because of the state (2)
        // and not for want of an element (3).
        GoTo(c.state, true);
        c.event(*client, port);
        EXPECT_EQ(client->GetState(), c.after);
        // Neither a timeout nor a port error calls the completion interface; the failure shows
        // only in the client's state.
        EXPECT_TRUE(finish.log.empty());
        // A port error leaves nothing awaited: no reply timer runs on.
        if (c.after == 5 && c.event.target<std::decay_t<decltype(error)>>() != nullptr) {
            EXPECT_FALSE(client->IsRunning());
        }
        // State 5 is not left by a new request; each one gets 2.
        if (c.after == 5) {
            EXPECT_EQ(client->SendQryInfo(), 2);
            EXPECT_EQ(client->SendText("x"), 2);
        }
    }
}

TEST_F(UIClientTest, LateReplyAfterTimeoutIsIgnored)
{
    ASSERT_EQ(client->SendBegin(), 0);
    client->OnTimeout();
    // This answer would have given "begin ok" in state 3. After the timeout it neither revives the
    // client nor calls back.
    Reply(CAckBegin::kMsgId, Hex("00000000"));
    EXPECT_EQ(client->GetState(), 5);
    EXPECT_TRUE(finish.log.empty());
}

// A port that cannot start the transfer reports it to every endpoint before
// Send returns; the client already counts the request as outstanding and fails.
TEST_F(UIClientTest, SendThatCannotStartFailsTheClient)
{
    port.failSends = true;
    client->SendQryInfo();
    // The error arrives while SendQryInfo is still running. Had the client set state 2 only after
    // Send returned, the error would have found it in state 1 and been ignored.
    EXPECT_EQ(client->GetState(), 5);
    // The timer must not be left running for a request that never went out.
    EXPECT_FALSE(client->IsRunning());
    EXPECT_EQ(client->SendBegin(), 2);
}

// The completion call is the last step of each handler: the next request may
// be sent from inside it.
TEST_F(UIClientTest, NextRequestFromInsideTheCompletion)
{
    std::vector<int> results;
    // Each completion starts the next step: the list leads to opening, opening to a text and
    // closing, closing to a new query. This works only if the client is already back in state 1
    // when it makes the call.
    finish.onCall = [&] {
        if (finish.log.back() == "info 0 1")
            results.push_back(client->SendBegin());
        else if (finish.log.back() == "begin ok") {
            // A text awaits no reply, so SendEnd can follow it in the same callback.
            results.push_back(client->SendText("Erasing...      "));
            results.push_back(client->SendEnd());
        }
        else if (finish.log.back() == "end ok")
            results.push_back(client->SendQryInfo());
    };
    ASSERT_EQ(client->SendQryInfo(), 0);
    // One element is enough for SendText to succeed later; with an empty list it would give 3.
    Reply(CRpyInfo::kMsgId, Hex("00000000 01 00 02 00"));
    EXPECT_EQ(client->GetState(), 3);
    Reply(CAckBegin::kMsgId, Hex("00000000"));
    EXPECT_EQ(client->GetState(), 4);
    Reply(CAckEnd::kMsgId, Hex("00000000"));
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(client->GetState(), 2);
    // The handler stops the old timer before it calls out, so the timer started by the nested
    // query keeps running.
    EXPECT_TRUE(client->IsRunning());
    ASSERT_EQ(port.sent.size(), 5u);
    // Query, begin, text, end and query again: five frames, the first sent by the test and four
    // from inside the callbacks.
    const std::int32_t expectedIds[] = {4, 0, 6, 2, 4};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(SentMsgId(i), expectedIds[i]) << i;
}
