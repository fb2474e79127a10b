// Result texts, the port's code mapping, event copies and the handler chain.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "port/usb/PortUSB.h"
#include "usb/EventHandlerEx.h"
#include "usb/Events.h"
#include "usb/USBMan.h"
#include "usb/USBResult.h"

using namespace Olun::USB;

namespace {

// The expected texts take their system part from the function the code itself uses, so the table
// holds whatever wording or language the platform has.
std::string Sys(std::uint32_t e) { return GetSystemErrorText(e); }

struct TextCase {
    USBResult result;
    std::string text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TextCase. A failing case then shows its two numbers, not raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << "code " << c.result.code << ", error " << c.result.systemError; }

class ResultText : public testing::TestWithParam<TextCase> {};

TEST_P(ResultText, MatchesTheTable)
{
    EXPECT_EQ(GetUSBErrorText(GetParam().result), GetParam().text);
}

// Code 2 carries error 5 to show that a text with no place for a system error ignores it. Codes
// 20, 25, 32, 34 and -1 share the fallback text, while 33 has one of its own.
INSTANTIATE_TEST_SUITE_P(
    EveryCode, ResultText,
    testing::Values(TextCase{{0, 0}, "Success"}, TextCase{{1, ENOENT}, "Unable to open device: " + Sys(ENOENT)},
                    TextCase{{2, 5}, "Device already opened by another application"},
                    TextCase{{3, 0}, "Bulk pipe read cancelled"}, TextCase{{4, 0}, "Bulk pipe write cancelled"},
                    TextCase{{5, 0}, "Unable to start an async bulk read: A read already sent out"},
                    TextCase{{6, 0}, "Interrupt pipe read cancelled"},
                    TextCase{{7, EIO}, "Bulk pipe read failed: " + Sys(EIO)},
                    TextCase{{8, ETIMEDOUT}, "Bulk pipe write failed: " + Sys(ETIMEDOUT)},
                    TextCase{{9, ENODEV}, "Interrupt pipe read failed: " + Sys(ENODEV)},
                    TextCase{{10, 0}, "Unknown internal error"}, TextCase{{11, 0}, "No matching overlapped structure"},
                    TextCase{{12, 0}, "Undefined product type"}, TextCase{{13, 0}, "Device not supported"},
                    TextCase{{14, ECANCELED}, "PostMessage failed: " + Sys(ECANCELED)},
                    TextCase{{15, EINVAL}, "WaitForMultiple failed: " + Sys(EINVAL)},
                    TextCase{{16, EIO}, "BuildDeviceList failed: " + Sys(EIO)},
                    TextCase{{17, ENODEV}, "RegisterEvent failed: " + Sys(ENODEV)},
                    TextCase{{18, EBADF}, "UnregisterEvent failed: " + Sys(EBADF)},
                    TextCase{{19, ENOMEM}, "Unable to create IOCompletionPort: " + Sys(ENOMEM)},
                    TextCase{{20, 0}, "Unknown result"}, TextCase{{25, 0}, "Unknown result"},
                    TextCase{{32, 0}, "Unknown result"}, TextCase{{33, 0}, "Unknown error"},
                    TextCase{{34, 0}, "Unknown result"}, TextCase{{-1, 0}, "Unknown result"},
                    // No system error: the "%s" becomes empty.
                    TextCase{{8, 0}, "Bulk pipe write failed: "}));

TEST(ResultText, NewResultEventIsUnset)
{
    // Code 34 marks a result nobody has set yet. Were the default 0, a forgotten result would read
    // as "Success".
    CResultEvent event;
    EXPECT_EQ(event.result.code, 34);
    EXPECT_EQ(event.result.systemError, 0u);
    EXPECT_EQ(GetUSBErrorText(event.result), "Unknown result");
    EXPECT_EQ(event.slot, -1);
}

// The port's code space: USB codes into port codes and back, and the texts the
// port gives for its own codes.
struct MappingCase {
    std::int32_t usbCode;
    std::int32_t portCode;
    // Kept apart from usbCode because the mapping loses information: 25 becomes 36, and 36 comes
    // back as 24.
    std::int32_t backToUsb;
};

void PrintTo(const MappingCase& c, std::ostream* os) { *os << "USB code " << c.usbCode; }

class CodeMapping : public testing::TestWithParam<MappingCase> {};

TEST_P(CodeMapping, BothWays)
{
    const auto& c = GetParam();
    EXPECT_EQ(MapToPortCode(c.usbCode), c.portCode);
    // Starts from the table's port code, not from the result above, so an error in one direction
    // does not show up as an error in the other.
    EXPECT_EQ(MapToUSBCode(c.portCode), c.backToUsb);
}

// The regular rows add 12: 1 gives 13 and 19 gives 31. The exceptions are 25, which shares 36 with
// 24, and 33, 34 and -5, which all give 45 and return as the unset code 34.
INSTANTIATE_TEST_SUITE_P(Table, CodeMapping,
                         testing::Values(MappingCase{0, 0, 0}, MappingCase{1, 13, 1}, MappingCase{2, 14, 2},
                                         MappingCase{7, 19, 7}, MappingCase{8, 20, 8}, MappingCase{9, 21, 9},
                                         MappingCase{19, 31, 19}, MappingCase{23, 35, 23},
                                         MappingCase{24, 36, 24}, MappingCase{25, 36, 24},
                                         MappingCase{26, 38, 26}, MappingCase{32, 44, 32},
                                         MappingCase{33, 45, 34}, MappingCase{34, 45, 34},
                                         MappingCase{-5, 45, 34}));

TEST(CodeMapping, PortCodesOfTheCodecMapToUnset)
{
    // USB code 1 already maps to 13, so 1 to 12 have no USB counterpart and must not turn into
    // some other USB error.
    for (std::int32_t code = 1; code <= 12; ++code)
        EXPECT_EQ(MapToUSBCode(code), 34) << code;
    // 37 is where 25 would land by adding 12. It comes back as 24, just as 36 does.
    EXPECT_EQ(MapToUSBCode(37), 24);
}

// ---- event copies --------------------------------------------------------------

TEST(IOEvent, KeepsItsOwnCopyOfTheBytes)
{
    std::vector<std::uint8_t> source(64);
    // Each byte equals its index, so a shifted or shortened copy shows up at once.
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<std::uint8_t>(i);
    CIOEvent event(EVT_STREAM_READ, 3, 7, {0, 0});
    event.SetData(source.data(), 64);
    int cookie = 0;
    event.cookie = &cookie;
    event.writeId = 12;
    event.text = "copied";

    // Had the event kept only the pointer, the loop below would read 0xEE instead of 0, 1, 2 and
    // so on.
    std::fill(source.begin(), source.end(), 0xEE);
    ASSERT_EQ(event.length, 64);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(event.GetData()[i], i);

    // wxWidgets clones an event to queue it, so a field that Clone leaves out would be lost on the
    // way to the handler. The caller owns the clone.
    std::unique_ptr<wxEvent> cloned(event.Clone());
    auto* clone = dynamic_cast<CIOEvent*>(cloned.get());
    ASSERT_NE(clone, nullptr);
    // Separate buffers let the clone outlive the event it was made from.
    EXPECT_NE(clone->GetData(), event.GetData());
    EXPECT_EQ(std::memcmp(clone->GetData(), event.GetData(), 64), 0);
    EXPECT_EQ(clone->length, 64);
    EXPECT_EQ(clone->slot, 3);
    EXPECT_EQ(clone->GetId(), 7);
    // The cookie is copied as a bare address; what it points to stays with the caller.
    EXPECT_EQ(clone->cookie, &cookie);
    EXPECT_EQ(clone->writeId, 12);
    EXPECT_EQ(clone->result.code, 0);
    EXPECT_EQ(clone->text, "copied");
    EXPECT_EQ(clone->GetEventType(), EVT_STREAM_READ);
}

TEST(IOEvent, WithoutBytesHasNoData)
{
    CIOEvent event(EVT_STREAM_WRITTEN);
    event.SetData(nullptr, 0);
    std::unique_ptr<wxEvent> clone(event.Clone());
    EXPECT_EQ(static_cast<CIOEvent*>(clone.get())->GetData(), nullptr);
    EXPECT_EQ(event.writeId, -1);
    EXPECT_EQ(event.cookie, nullptr);
}

TEST(PortEvent, ClonesCopyTextAndSlot)
{
    Olun::Port::CPortUSBEventEx event(Olun::Port::EVT_PORT_ACCESS_DENIED, -1, "Access denied", 4);
    std::unique_ptr<wxEvent> cloned(event.Clone());
    auto* clone = dynamic_cast<Olun::Port::CPortUSBEventEx*>(cloned.get());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->text, "Access denied");
    EXPECT_EQ(clone->slot, 4);
}

// ---- write identifiers ----------------------------------------------------------

TEST(WriteIds, ConsecutiveFromOneCounter)
{
    // Only the steps are checked, because the counter may have advanced before this test runs.
    const std::int32_t first = NextWriteId();
    EXPECT_EQ(NextWriteId(), first + 1);
    EXPECT_EQ(NextWriteId(), first + 2);
}

// ---- handler chain ----------------------------------------------------------------

// Records which handler saw an event, and passes it on.
class CSeen : public wxEvtHandler {
public:
    CSeen(std::vector<int>& log, int name) : log(log), name(name)
    {
        Bind(EVT_DEVICE_REMOVED, [this](CEvent& e) {
            this->log.push_back(this->name);
            // Without Skip the event would count as handled and go no further, and the log would
            // end at the first handler.
            e.Skip();
        });
    }

private:
    // A reference, so the log has to be declared before the handlers and outlive them.
    std::vector<int>& log;
    int name;
};

TEST(HandlerChain, NewestFirstAndRemovable)
{
    std::vector<int> log;
    CSeen window(log, 1), port(log, 2), stream(log, 3);
    Olun::CEventHandlerEx factory(5);
    factory.SetTarget(&window);
    factory.PushHandler(&port);
    factory.PushHandler(&stream);

    CEvent event(EVT_DEVICE_REMOVED, 2);
    // Sending starts at GetTarget, the head of the chain. Stream was pushed last, so it comes
    // first, and the window, set as target before the pushes, comes last.
    factory.GetTarget()->ProcessEvent(event);
    EXPECT_EQ(log, (std::vector<int>{3, 2, 1}));

    // Out of the middle, then the head.
    log.clear();
    EXPECT_TRUE(factory.RemoveHandler(&port));
    // A handler no longer in the chain is reported with false, and the chain stays as it was.
    EXPECT_FALSE(factory.RemoveHandler(&port));
    factory.GetTarget()->ProcessEvent(event);
    EXPECT_EQ(log, (std::vector<int>{3, 1}));

    log.clear();
    EXPECT_TRUE(factory.RemoveHandler(&stream));
    // With the last pushed handler gone, the head falls back to the window given to SetTarget.
    EXPECT_EQ(factory.GetTarget(), &window);
    factory.GetTarget()->ProcessEvent(event);
    EXPECT_EQ(log, (std::vector<int>{1}));
}

TEST(HandlerChain, PostStampsTheIdentifier)
{
    std::vector<int> ids;
    wxEvtHandler window;
    window.Bind(EVT_DEVICE_ARRIVED, [&](CEvent& e) { ids.push_back(e.GetId()); });
    Olun::CEventHandlerEx poster(42);
    poster.SetTarget(&window);
    CEvent event(EVT_DEVICE_ARRIVED, 0, 0);
    poster.Post(event);
    // No event loop runs here, so whatever Post has queued is delivered by hand. The expected 42
    // can only come from the poster's constructor.
    window.ProcessPendingEvents();
    EXPECT_EQ(ids, (std::vector<int>{42}));
}

} // namespace

#ifdef _WIN32
// Windows texts come from the system's message table, on one line.
TEST(SystemErrorText, IsTheSystemMessageOnOneLine)
{
    const std::string text = GetSystemErrorText(50); // ERROR_NOT_SUPPORTED
    ASSERT_FALSE(text.empty());
    // Windows ends its message texts with a line break, which would split the combined text below.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_EQ(GetUSBErrorText({16, 50}), "BuildDeviceList failed: " + text);
    // Windows has a success message for 0, but here 0 means that there is no system error, so
    // nothing follows the colon in a USB text.
    EXPECT_EQ(GetSystemErrorText(0), "");
}
#endif
