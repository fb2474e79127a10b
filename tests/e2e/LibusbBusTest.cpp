// The libusb backend against an emulated instrument on the emulated USB bus:
// enumeration, the driver queries, bulk and event transfers, and the ways an
// open can be refused. Runs under velmo-usb-bus.

#include "tests/e2e/BusFixture.h"
#include "usb/platform/libusb/LibusbPlatform.h"
#include "usb/platform/libusb/UsbIdentities.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <regex>
#include <thread>

using namespace Olun::USB;
using E2E::Bus;

namespace {

// Each test drives the platform interface directly, with no port or engine above it, on a bus that
// SetUp has just reset. The usual path is to open `path`, bind the handle to a completion queue
// under a key, start transfers into `buffer`, and match the completions by the address of their
// TransferRecord. The fixture closes nothing, so a test closes the handles it opens.
class LibusbBusTest : public testing::Test {
protected:
    // The path is taken anew from every reset because the address in it changes when the
    // instrument comes back. Tests that loop over cases call ResetBus again and overwrite it.
    void SetUp() override {
        path = E2E::ResetBus(platform);
        ASSERT_FALSE(path.empty()) << "the instrument did not show up";
    }

    // A function that returns a value cannot use ASSERT, so a refused open is recorded as a
    // failure and its handle is returned all the same.
    DeviceHandle OpenOrFail(OpenMode mode) {
        const OpenResult opened = platform.Open(path, mode);
        EXPECT_EQ(opened.status, OpenResult::Status::Opened) << platform.GetErrorText(opened.systemError);
        return opened.handle;
    }

    // A completion queue with `handle` bound to it under `key`.
    std::unique_ptr<ICompletionQueue> BoundQueue(DeviceHandle handle, std::uintptr_t key) {
        PlatformStatus status;
        auto queue = platform.CreateCompletionQueue(status);
        EXPECT_TRUE(status);
        // The null check keeps Bind from being called on a queue that was not created. The caller
        // still receives the null pointer, which is why the tests assert the queue before they use
        // it.
        EXPECT_TRUE(queue && queue->Bind(handle, key));
        return queue;
    }

    CLibusbPlatform platform;
    std::string path;
    // 49152 is 0xC000, the maximum transfer size the instrument reports in
    // AnswersTheDriverQueries, so one read has room for a transfer of the largest size.
    std::uint8_t buffer[49152] = {};
};

TEST_F(LibusbBusTest, ListsTheInstrumentInItsClassOnly) {
    // The three digits are matched by pattern because the device address is not fixed; the bus
    // number and the ending are.
    EXPECT_TRUE(std::regex_match(path, std::regex("/dev/bus/usb/001/[0-9]{3}:0"))) << path;
    for (auto cls : kInterfaceClasses) {
        std::vector<std::string> paths;
        ASSERT_TRUE(platform.ListDevices(cls, paths));
        // A class without devices must still be listed successfully, with an empty result: finding
        // nothing is not an error.
        EXPECT_EQ(paths.size(), cls == InterfaceClass::Velmo ? 1u : 0u) << static_cast<int>(cls);
    }
}

TEST_F(LibusbBusTest, AnswersTheDriverQueries) {
    const DeviceHandle handle = OpenOrFail(OpenMode::Query);
    std::string driver;
    ASSERT_TRUE(platform.GetDriverName(handle, driver));
    // Only the first eight characters are compared, so a longer name that begins with SKARVUSB
    // fails here too, while a shorter or different name passes.
    EXPECT_NE(driver.compare(0, 8, "SKARVUSB"), 0) << "the identity queries would be skipped";
    // Zero is the expected answer, so the variable starts at another value; a call that succeeded
    // without writing it would be noticed.
    std::uint16_t interfaceNumber = 0xFFFF;
    ASSERT_TRUE(platform.GetInterfaceNumber(handle, interfaceNumber));
    EXPECT_EQ(interfaceNumber, 0);
    const struct {
        StringKind kind;
        std::uint8_t index;
    } strings[] = {{StringKind::Manufacturer, VelmoSim::kManufacturerString},
                   {StringKind::Product, VelmoSim::kProductString},
                   {StringKind::Extra, VelmoSim::kExtraString},
                   {StringKind::Interface, VelmoSim::kInterfaceString}};
    for (const auto& s : strings) {
        std::uint8_t index = 0;
        ASSERT_TRUE(platform.GetStringIndex(handle, s.kind, index));
        EXPECT_EQ(index, s.index) << static_cast<int>(s.kind);
    }

    // Builds a USB string descriptor: a length byte that counts its own two-byte header, the type
    // 3, then each character as UTF-16 with the low byte first. "AB" becomes 6, 3, 0x41, 0, 0x42,
    // 0. This holds for ASCII text of up to 126 characters, as the length has to fit in one byte.
    const auto utf16 = [](const std::string& text) {
        std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
        for (char c : text) {
            bytes.push_back(static_cast<std::uint8_t>(c));
            bytes.push_back(0);
        }
        return bytes;
    };
    // Low byte first, as USB sends its numbers: 0x0102 becomes 02 01.
    const auto le16 = [](unsigned value) {
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    };
    // The expected strings, version and build are those of a default Config, so this test relies
    // on the emulated instrument running with the same defaults.
    const VelmoSim::Config plain;
    const struct Case {
        const char* name;
        // The eight bytes of a USB setup packet: request type, request, then value, index and
        // length as 16-bit numbers with the low byte first. Type 0x80 is a standard read from the
        // device, 0xC0 a vendor read from the device and 0xC1 a vendor read from an interface. In
        // a descriptor request byte 3 is the descriptor type: 1 for the device, 3 for a string.
        std::uint8_t setup[8];
        std::vector<std::uint8_t> expected; // the whole reply, or its head for the device descriptor
        std::uint32_t error;                // when the request fails
    } cases[] = {
        {"device descriptor", {0x80, 6, 0x00, 0x01, 0, 0, 18, 0}, {18, 1}, 0},
        {"product string", {0x80, 6, VelmoSim::kProductString, 3, 0x09, 0x04, 255, 0}, utf16(plain.identity.product), 0},
        {"version", {0xC0, 4, 0, 0, 0, 0, 2, 0}, le16(plain.osVersion), 0},
        {"build", {0xC0, 5, 0, 0, 0, 0, 2, 0}, le16(plain.osBuild), 0},
        {"maximum transfer size", {0xC0, 8, 0, 0, 0, 0, 4, 0}, {0x00, 0xC0, 0x00, 0x00}, 0},
        {"interface name",
         {0xC1, 6, 0, 0, 0, 0, 255, 0},
         std::vector<std::uint8_t>(plain.identity.interfaceName.begin(), plain.identity.interfaceName.end()),
         0},
        {"unknown vendor request", {0xC0, 0x77, 0, 0, 0, 0, 2, 0}, {}, EPIPE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 255 bytes hold the longest reply that a case asks for in its length field.
        std::uint8_t data[255] = {};
        std::size_t returned = 0;
        const PlatformStatus status = platform.ControlTransfer(handle, c.setup, data, returned);
        // A device stalls a request it does not know, and Linux reports a stalled control transfer
        // as EPIPE. There is no reply to compare then.
        if (c.error) {
            EXPECT_FALSE(status);
            EXPECT_EQ(status.systemError, c.error);
            continue;
        }
        ASSERT_TRUE(status) << platform.GetErrorText(status.systemError);
        // Byte 3 is 1 in the first case alone; the string request has 3 there and the vendor
        // requests have 0.
        if (c.setup[3] == 1) { // the device descriptor: its length, type and identity
            ASSERT_EQ(returned, 18u);
            EXPECT_EQ(data[0], 18);
            // The vendor number is at offset 8 of the device descriptor and the product number at
            // offset 10, low byte first. The shift binds tighter than the OR, so no brackets are
            // needed.
            EXPECT_EQ(data[8] | data[9] << 8, kVendorId);
            EXPECT_EQ(data[10] | data[11] << 8, kVelmoProductId);
        } else {
            // Comparing whole vectors checks the length as well as the bytes. The maximum transfer
            // size, for example, must be exactly 00 C0 00 00, which is 49152.
            EXPECT_EQ(std::vector<std::uint8_t>(data, data + returned), c.expected);
        }
    }
    EXPECT_TRUE(platform.Close(handle));
}

// Each request written as one bulk transfer is answered by one reply on the
// bulk IN pipe, whole; a write of the largest size goes out as one transfer.
TEST_F(LibusbBusTest, BulkRoundTrips) {
    const DeviceHandle handle = OpenOrFail(OpenMode::Transfer);
    auto queue = BoundQueue(handle, 7);
    ASSERT_TRUE(queue);

    const struct {
        std::uint32_t query, reply;
    } cases[] = {{E2E::kQryVersion, E2E::kRpyVersion}, {E2E::kQryProtocol, E2E::kRpyProtocol}};
    for (const auto& c : cases) {
        // The records identify the transfers by their addresses, so they have to stay in place
        // until both completions have been taken from the queue. The loop below ensures that
        // before the next pass makes new ones.
        TransferRecord readRecord, writeRecord;
        // The read is started before the request is written, so a buffer is already waiting when
        // the reply comes.
        ASSERT_TRUE(platform.StartRead(handle, buffer, sizeof(buffer), readRecord));
        const auto frame = E2E::Frame(E2E::kControlProtocol, 0, c.query);
        ASSERT_TRUE(platform.StartWrite(handle, frame.data(), frame.size(), writeRecord));
        bool readDone = false, writeDone = false;
        // The write and the reply may complete in either order, so each completion sets its own
        // flag and the loop ends when both are set.
        while (!(readDone && writeDone)) {
            const Completion completion = queue->Wait();
            ASSERT_EQ(completion.kind, Completion::Kind::Transfer);
            EXPECT_EQ(completion.key, 7u);
            readDone = readDone || completion.record == &readRecord;
            writeDone = writeDone || completion.record == &writeRecord;
        }
        // With false the call does not wait. It need not, since the completion has already been
        // delivered.
        const TransferResult written = platform.GetTransferResult(handle, writeRecord, false);
        EXPECT_EQ(written.status, TransferResult::Status::Done);
        EXPECT_EQ(written.bytes, frame.size());
        const TransferResult read = platform.GetTransferResult(handle, readRecord, false);
        ASSERT_EQ(read.status, TransferResult::Status::Done);
        // Only the bytes of this read are taken; what lies behind them in the buffer may be left
        // from the previous reply.
        const std::vector<std::uint8_t> reply(buffer, buffer + read.bytes);
        // The first word of a frame is its total length, this word included. It equals the size of
        // the read only if the reply arrived whole and alone.
        EXPECT_EQ(E2E::Word(reply, 0), reply.size());
        EXPECT_EQ(E2E::Word(reply, 1), E2E::kControlProtocol);
        EXPECT_EQ(E2E::Word(reply, 3), c.reply);
    }

    std::vector<std::uint8_t> largest(49152, 0x5A);
    TransferRecord record;
    ASSERT_TRUE(platform.StartWrite(handle, largest.data(), largest.size(), record));
    largest.assign(largest.size(), 0); // the transfer has its own copy
    // With true the call itself waits for the transfer to end, so nobody has to take its
    // completion from the queue first.
    const TransferResult result = platform.GetTransferResult(handle, record, true);
    EXPECT_EQ(result.status, TransferResult::Status::Done);
    EXPECT_EQ(result.bytes, 49152u);
    const auto frames = E2E::FramesToInstrument();
    ASSERT_FALSE(frames.empty());
    // One frame of the full size shows that the write was not split, and its 0x5A bytes show that
    // the zeros written over the caller's vector did not reach the instrument.
    EXPECT_EQ(frames.back(), std::vector<std::uint8_t>(49152, 0x5A));
    EXPECT_TRUE(platform.Close(handle));
}

// A thread waiting on a completion queue handles libusb's events itself while
// it waits. Control transfers made meanwhile by another thread complete, the
// transfers bound to the queue reach the waiting thread, a wake ends its wait,
// and afterwards, with nobody waiting, transfers still complete.
TEST_F(LibusbBusTest, QueueThreadHandlingEventsServesEveryOtherCaller) {
    const DeviceHandle handle = OpenOrFail(OpenMode::Transfer);
    auto queue = BoundQueue(handle, 5);
    ASSERT_TRUE(queue);
    TransferRecord readRecord, writeRecord;
    // Waits for `count` completions, or until woken.
    const auto waitFor = [&queue](std::size_t count) {
        // The launch policy forces a thread of its own. A deferred call would run only in get(),
        // and the waiter would not be inside Wait during the control transfers.
        return std::async(std::launch::async, [&queue, count] {
            std::vector<Completion> seen;
            while (seen.size() < count) {
                const Completion completion = queue->Wait();
                if (completion.kind == Completion::Kind::Woken)
                    break;
                seen.push_back(completion);
            }
            return seen;
        });
    };
    auto waiter = waitFor(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the waiter is inside Wait

    const std::uint8_t version[8] = {0xC0, 4, 0, 0, 0, 0, 2, 0};
    // These transfers must not show up on the queue: the waiter stops after two completions, and
    // the checks below accept only the records of the read and the write.
    for (int i = 0; i < 20; ++i) {
        std::uint8_t data[2] = {};
        std::size_t returned = 0;
        ASSERT_TRUE(platform.ControlTransfer(handle, version, data, returned)) << i;
        EXPECT_EQ(returned, 2u);
    }
    ASSERT_TRUE(platform.StartRead(handle, buffer, sizeof(buffer), readRecord));
    const auto frame = E2E::Frame(E2E::kControlProtocol, 0, E2E::kQryVersion);
    ASSERT_TRUE(platform.StartWrite(handle, frame.data(), frame.size(), writeRecord));
    // The time limit is checked before get(), which would otherwise block without end if a
    // completion were lost.
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto seen = waiter.get();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& completion : seen) {
        EXPECT_EQ(completion.key, 5u);
        EXPECT_TRUE(completion.record == &readRecord || completion.record == &writeRecord);
    }

    auto idle = waitFor(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue->Wake();
    ASSERT_EQ(idle.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the wake did not end the wait";
    // An empty result tells the wake from a stray completion, which would also have ended a wait
    // for one.
    EXPECT_TRUE(idle.get().empty());

    TransferRecord laterRead, laterWrite;
    ASSERT_TRUE(platform.StartRead(handle, buffer, sizeof(buffer), laterRead));
    ASSERT_TRUE(platform.StartWrite(handle, frame.data(), frame.size(), laterWrite));
    // No thread is inside Wait any more, so these calls can return only if libusb's events are
    // handled without one.
    EXPECT_EQ(platform.GetTransferResult(handle, laterWrite, true).status, TransferResult::Status::Done);
    EXPECT_EQ(platform.GetTransferResult(handle, laterRead, true).status, TransferResult::Status::Done);
    EXPECT_TRUE(platform.Close(handle));
}

TEST_F(LibusbBusTest, EventPacketsRaiseTheSignalAndAreFetchedInOrder) {
    const DeviceHandle handle = OpenOrFail(OpenMode::Transfer);
    auto signal = platform.CreateSignal(false);
    ASSERT_TRUE(platform.RegisterEventSignal(handle, *signal));
    Bus("event 000102030405060708090A0B0C0D0E0F");
    Bus("event F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF");
    ISignal* signals[] = {signal.get()};
    std::vector<std::vector<std::uint8_t>> packets;
    // Two packets may stand behind one signal or behind two. The inner loop therefore fetches
    // until nothing is left, and the outer loop waits again only while a packet is still missing.
    // Taking one packet per signal could wait forever for the second.
    while (packets.size() < 2) {
        ASSERT_EQ(platform.WaitForSignals(signals, 1).status, SignalWait::Status::Signalled);
        for (;;) {
            std::uint8_t packet[kEventPacketSize];
            std::size_t returned = 0;
            ASSERT_TRUE(platform.FetchEventPacket(handle, packet, returned));
            // Having no packet left is a success with zero bytes, not a failed call.
            if (returned == 0)
                break;
            ASSERT_EQ(returned, kEventPacketSize);
            packets.emplace_back(packet, packet + returned);
        }
    }
    // The first and last bytes differ between the two packets, so they show both the order and
    // that neither packet was cut short.
    EXPECT_EQ(packets[0].front(), 0x00);
    EXPECT_EQ(packets[0].back(), 0x0F);
    EXPECT_EQ(packets[1].front(), 0xF0);
    EXPECT_EQ(packets[1].back(), 0xFF);
    EXPECT_TRUE(platform.UnregisterEventSignal(handle, *signal));
    EXPECT_TRUE(platform.Close(handle));
}

// A pending read ends, as failed, both when the instrument leaves the bus and
// when the handle is closed; the completion is reported either way.
TEST_F(LibusbBusTest, PendingReadEnds) {
    const struct {
        const char* name;
        bool unplug;
        std::uint32_t error;
    } cases[] = {{"unplugged", true, ENODEV}, {"closed", false, ECANCELED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case leaves the instrument unplugged, so each case starts from a new reset and
        // a new path.
        path = E2E::ResetBus(platform);
        const DeviceHandle handle = OpenOrFail(OpenMode::Transfer);
        auto queue = BoundQueue(handle, 3);
        ASSERT_TRUE(queue);
        TransferRecord record;
        ASSERT_TRUE(platform.StartRead(handle, buffer, sizeof(buffer), record));
        // This shows that the read is still pending before the unplug or the close, so that its
        // end can be put down to that step.
        EXPECT_EQ(platform.GetTransferResult(handle, record, false).status, TransferResult::Status::Incomplete);
        if (c.unplug)
            Bus("unplug");
        else
            EXPECT_TRUE(platform.Close(handle));
        const Completion completion = queue->Wait();
        ASSERT_EQ(completion.kind, Completion::Kind::Transfer);
        EXPECT_EQ(completion.record, &record);
        // In the closed case the handle is already gone here, yet the result of its record must
        // still be available.
        const TransferResult result = platform.GetTransferResult(handle, record, false);
        EXPECT_EQ(result.status, TransferResult::Status::Failed);
        EXPECT_EQ(result.systemError, c.error) << platform.GetErrorText(result.systemError);
        // Only the unplugged case still holds its handle. Closing it must succeed even though the
        // device has left.
        if (c.unplug) {
            EXPECT_TRUE(E2E::WaitUntilGone(platform));
            EXPECT_TRUE(platform.Close(handle));
        }
    }
}

// Another program holding the instrument answers AccessDenied, and so does a
// second open of a device this program holds; a device node the user may not
// open is an open failure. Each carries the system's reason.
TEST_F(LibusbBusTest, OpenIsRefused) {
    const struct {
        const char* name;
        const char* command; // puts the bus into the refusing state; none: this program holds it
        OpenResult::Status status;
        std::uint32_t error;
    } cases[] = {
        {"held by another application", "busy on", OpenResult::Status::AccessDenied, EBUSY},
        {"permissions", "deny on", OpenResult::Status::Failed, EACCES},
        {"held by this program", nullptr, OpenResult::Status::AccessDenied, EBUSY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        path = E2E::ResetBus(platform);
        // Stays invalid in the cases where the bus does the refusing, and so tells below whether
        // there is a handle to close.
        DeviceHandle held = kInvalidHandle;
        if (c.command)
            Bus(c.command);
        else
            held = OpenOrFail(OpenMode::Transfer);
        // Query is refused like Transfer: a handle that only asks for information gets no
        // exception while the device is held.
        for (auto mode : {OpenMode::Query, OpenMode::Transfer}) {
            const OpenResult opened = platform.Open(path, mode);
            EXPECT_EQ(opened.status, c.status);
            EXPECT_EQ(opened.systemError, c.error) << platform.GetErrorText(opened.systemError);
            EXPECT_EQ(opened.handle, kInvalidHandle);
        }
        if (held != kInvalidHandle) {
            EXPECT_TRUE(platform.Close(held));
        }
        // Both states are cleared whatever the case, so that the open below and the next case meet
        // a bus that refuses nothing.
        Bus("busy off");
        Bus("deny off");
        // Opening the same path again shows that a refused open leaves nothing behind that would
        // block a later one.
        const DeviceHandle handle = OpenOrFail(OpenMode::Query);
        EXPECT_TRUE(platform.Close(handle));
    }
}

// Plugging in and out reaches the notification sink, only for the instrument.
TEST_F(LibusbBusTest, ArrivalAndRemovalAreNotified) {
    struct CSink : INotificationSink {
        // Atomic, so that the count may be raised on another thread than the one that reads it
        // here.
        std::atomic<int> changes{0};
        void OnDeviceChange() override { ++changes; }
        void OnPowerEvent(std::uint32_t) override {}
    } sink;
    platform.SetNotificationSink(&sink);
    Bus("unplug");
    EXPECT_TRUE(TestSupport::PumpUntil([&] { return sink.changes >= 1; }));
    EXPECT_TRUE(E2E::WaitUntilGone(platform));
    // One removal may be notified more than once, so the arrival is measured against the count
    // reached by now and not against a fixed number.
    const int afterRemoval = sink.changes;
    Bus("plug");
    EXPECT_TRUE(TestSupport::PumpUntil([&] { return sink.changes > afterRemoval; }));
    std::vector<std::string> paths;
    // A notification says only that something changed. The list is asked repeatedly because the
    // device need not be listed yet when the notification comes.
    EXPECT_TRUE(TestSupport::PumpUntil([&] {
        return platform.ListDevices(InterfaceClass::Velmo, paths) && paths.size() == 1;
    }));
    EXPECT_NE(paths.front(), path) << "a device that comes back has a new address";
    // The sink is local to this test while the platform outlives it in the fixture, so it has to
    // be detached before the test returns.
    platform.SetNotificationSink(nullptr);
}

// A close that gives up waiting for a cancelled read lets go of the caller's
// record and buffer: when libusb gives the read back later (here, when the
// instrument leaves), nothing of the caller's is written, so the caller may
// reuse both at once.
TEST_F(LibusbBusTest, ReadThatOutlivesItsCloseTouchesNothingOfTheCaller) {
    const DeviceHandle handle = OpenOrFail(OpenMode::Transfer);
    TransferRecord record;
    // A known pattern in every byte makes any later write to the buffer visible at the end.
    std::memset(buffer, 0xEE, sizeof buffer);
    ASSERT_TRUE(platform.StartRead(handle, buffer, sizeof buffer, record));
    Bus("stuck-cancel on");
    const PlatformStatus closed = platform.Close(handle);
    EXPECT_FALSE(closed);
    EXPECT_EQ(closed.systemError, static_cast<std::uint32_t>(ETIMEDOUT));
    // The cancelled read has become the platform's own: it is counted as abandoned until libusb
    // gives it back.
    ASSERT_GT(platform.AbandonedTransferCount(), 0u);

    Bus("unplug");
    // The count falls to zero only once the read has been given back. Checking the record and the
    // buffer earlier would prove nothing.
    ASSERT_TRUE(TestSupport::PumpUntil([&] { return platform.AbandonedTransferCount() == 0; }));
    std::size_t bytes = 0;
    std::uint32_t error = 0;
    // The record still says Pending, as it did when the read was started: the late completion was
    // not written into it.
    EXPECT_EQ(record.Read(false, bytes, error), TransferRecord::State::Pending);
    EXPECT_TRUE(std::all_of(buffer, buffer + sizeof buffer, [](std::uint8_t b) { return b == 0xEE; }));
}

} // namespace
