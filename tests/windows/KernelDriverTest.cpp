// The Windows backend through the system's own calls, under Wine, against the
// kernel-mode driver stand-in (velmokbus.sys with velmo-kbus-host, which runs
// this program with an emulated "Arvik Tramo" instrument, a class with an
// event pipe). What a real driver and the I/O manager do that the user-mode
// stand-in hides: a close that leaves a read to be completed later, a read
// completed with ERROR_MORE_DATA, reads completed in the driver's dispatch
// routine, control codes pended by the driver on an overlapped handle (and
// one it never answers), the statuses of a device that leaves, a driver that
// refuses queries on a busy handle, one that checks the event handle's size,
// a quick replug under the same path; and the instrument whose driver is
// missing. Each test sets the driver's behaviour it needs (velmo-kbus-host's
// "behave"); the fixture resets it around every test.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/MsgBuffer.h"
#include "tests/windows/HostControl.h"
#include "usb/USBResult.h"
#include "usb/platform/windows/WindowsPlatform.h"

using namespace Olun::USB;

namespace {

// ERROR_NO_SUCH_DEVICE, Wine's number for STATUS_NO_SUCH_DEVICE.
constexpr DWORD kErrorNoSuchDevice = 433;

// The handles this process holds, from the system's handle table
// (NtQuerySystemInformation, SystemHandleInformation; GetProcessHandleCount
// is a stub in Wine); -1 when it cannot be read.
int OwnHandleCount()
{
    struct Entry {
        ULONG ownerPid;
        UCHAR objectType;
        UCHAR flags;
        USHORT value;
        PVOID object;
        ULONG access;
    };
    using QueryCall = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<QueryCall>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("ntdll"), "NtQuerySystemInformation")));
    if (!query)
        return -1;
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        ULONG length = 0;
        const LONG status = query(16 /* SystemHandleInformation */, buffer.data(), static_cast<ULONG>(buffer.size()),
                                  &length);
        if (status == static_cast<LONG>(0xC0000004) && buffer.size() < (64u << 20)) { // STATUS_INFO_LENGTH_MISMATCH
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0)
            return -1;
        break;
    }
    ULONG count = 0;
    std::memcpy(&count, buffer.data(), sizeof count);
    // The count, then the entries at their alignment.
    const std::size_t offset = (sizeof(ULONG) + alignof(Entry) - 1) / alignof(Entry) * alignof(Entry);
    int own = 0;
    for (ULONG i = 0; i < count && offset + (i + 1) * sizeof(Entry) <= buffer.size(); ++i) {
        Entry entry;
        std::memcpy(&entry, buffer.data() + offset + i * sizeof(Entry), sizeof entry);
        own += entry.ownerPid == ::GetCurrentProcessId() ? 1 : 0;
    }
    return own;
}

// One command to the host's control channel; its reply line.
std::string Host(const std::string& command) { return KBus::HostCommand(command); }

// The control protocol's version query (protocol 7, version 0, message 0): the
// instrument answers it with one frame.
std::vector<std::uint8_t> VersionQuery()
{
    std::vector<std::uint8_t> frame = {0, 0, 0, 18, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::uint16_t crc = Vexa::CalcCrc16(frame.data(), 16, 0xFFFF);
    frame[16] = static_cast<std::uint8_t>(crc >> 8);
    frame[17] = static_cast<std::uint8_t>(crc);
    return frame;
}

class KernelDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("VELMO_KBUS_PORT"), nullptr) << "run under velmo-kbus-host";
        ASSERT_EQ(Host("behave reset"), "ok");
        PlatformStatus status;
        queue = platform.CreateCompletionQueue(status);
        ASSERT_TRUE(queue);
        // The instrument's interface appears once the PnP manager has started
        // the bus's child.
        for (int i = 0; i < 200 && path.empty(); ++i) {
            std::vector<std::string> paths;
            platform.ListDevices(InterfaceClass::Tramo, paths);
            if (!paths.empty())
                path = paths.front();
            else
                ::Sleep(50);
        }
        ASSERT_FALSE(path.empty()) << "no instrument on the bus";
    }

    void TearDown() override { Host("behave reset"); }

    // Whether the instrument has a read of this program pending, polled
    // until it has (up to 10 s).
    bool WaitReading()
    {
        for (int i = 0; i < 200; ++i) {
            if (Host("state").find(" reading=1") != std::string::npos)
                return true;
            ::Sleep(50);
        }
        return false;
    }

    // Whether the instrument's interface is listed, polled until it is as
    // wanted (up to 10 s).
    bool WaitListed(bool listed)
    {
        for (int i = 0; i < 200; ++i) {
            std::vector<std::string> paths;
            platform.ListDevices(InterfaceClass::Tramo, paths);
            if (!paths.empty() == listed)
                return true;
            ::Sleep(50);
        }
        return false;
    }

    DeviceHandle OpenForTransfers(std::uintptr_t key)
    {
        const OpenResult opened = platform.Open(path, OpenMode::Transfer);
        EXPECT_EQ(opened.status, OpenResult::Status::Opened) << opened.systemError;
        EXPECT_TRUE(queue->Bind(opened.handle, key));
        return opened.handle;
    }

    // Sends the version query and waits for the read's and the write's
    // completions; returns the read's outcome.
    TransferResult ReadAnswer(DeviceHandle handle, TransferRecord& read, std::vector<std::uint8_t>& buffer)
    {
        TransferRecord write;
        const auto query = VersionQuery();
        EXPECT_TRUE(platform.StartRead(handle, buffer.data(), buffer.size(), read));
        EXPECT_TRUE(platform.StartWrite(handle, query.data(), query.size(), write));
        bool readDone = false, writeDone = false;
        while (!(readDone && writeDone)) {
            const Completion c = queue->Wait();
            if (c.kind != Completion::Kind::Transfer)
                continue;
            EXPECT_TRUE(c.record == &read || c.record == &write) << "a completion of no transfer reached the port";
            readDone = readDone || c.record == &read;
            writeDone = writeDone || c.record == &write;
            if (c.record != &read && c.record != &write)
                break;
        }
        EXPECT_EQ(platform.GetTransferResult(handle, write, true).status, TransferResult::Status::Done);
        return platform.GetTransferResult(handle, read, true);
    }

    CWindowsPlatform platform;
    std::unique_ptr<ICompletionQueue> queue;
    std::string path;
};

// Closing a handle does not cancel its I/O, and the driver completes a read
// left behind whenever it gets round to it: Close must end the handle's
// transfers and wait for the driver before the record is used again.
TEST_F(KernelDriver, CloseEndsTheTransfersOfItsHandleBeforeItReturns)
{
    std::vector<std::uint8_t> buffer(49152);
    TransferRecord read;
    const DeviceHandle first = OpenForTransfers(1);
    ASSERT_TRUE(platform.StartRead(first, buffer.data(), buffer.size(), read)); // the instrument has nothing to say
    ASSERT_TRUE(platform.Close(first));

    const TransferResult left = platform.GetTransferResult(first, read, false);
    EXPECT_NE(left.status, TransferResult::Status::Incomplete) << "the driver still holds the read after the close";
    const Completion c = queue->Wait();
    EXPECT_EQ(c.kind, Completion::Kind::Transfer);
    EXPECT_EQ(c.key, 1u);
    EXPECT_EQ(c.record, &read);

    // The same record on the next open gets the next answer, whole.
    const DeviceHandle second = OpenForTransfers(2);
    const TransferResult answer = ReadAnswer(second, read, buffer);
    EXPECT_EQ(answer.status, TransferResult::Status::Done) << answer.systemError;
    EXPECT_GT(answer.bytes, 18u);
    EXPECT_TRUE(platform.Close(second));
}

// A driver whose buffer was too small for the device's transfer completes the
// read with STATUS_BUFFER_OVERFLOW: GetOverlappedResult says ERROR_MORE_DATA,
// with the bytes that fit. That is one finished read, not a failure.
TEST_F(KernelDriver, AReadEndingWithMoreDataIsDoneWithItsBytes)
{
    ASSERT_EQ(Host("read-status more-data"), "ok");
    std::vector<std::uint8_t> buffer(49152);
    TransferRecord read;
    const DeviceHandle handle = OpenForTransfers(3);
    const TransferResult answer = ReadAnswer(handle, read, buffer);
    EXPECT_EQ(answer.status, TransferResult::Status::Done) << answer.systemError;
    EXPECT_GT(answer.bytes, 18u);
    EXPECT_EQ(buffer[7], 7) << "not the control protocol's answer";
    EXPECT_TRUE(platform.Close(handle));
}

// On real hardware a cancelled read may still complete, later and with data,
// after Close has stopped waiting for it. That completion must reach neither
// the record nor the buffer that the next open uses again.
TEST_F(KernelDriver, AReadCompletedAfterItsCloseGaveUpReachesNoRecord)
{
    ASSERT_EQ(Host("behave cancel=host cancelled-reads=hold"), "ok");
    std::vector<std::uint8_t> buffer(49152);
    TransferRecord read;
    const DeviceHandle first = OpenForTransfers(11);
    ASSERT_TRUE(platform.StartRead(first, buffer.data(), buffer.size(), read));
    ASSERT_TRUE(WaitReading()); // with the host, not only queued in the driver
    ASSERT_TRUE(platform.Close(first)); // meets its bound: the driver still holds the read
    ASSERT_EQ(Host("behave reset"), "ok");

    const DeviceHandle second = OpenForTransfers(12);
    ASSERT_TRUE(platform.StartRead(second, buffer.data(), buffer.size(), read));
    ASSERT_EQ(Host("release EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE"), "ok 1"); // the old read ends, with data
    TransferRecord write;
    const auto query = VersionQuery();
    ASSERT_TRUE(platform.StartWrite(second, query.data(), query.size(), write));
    bool readDone = false, writeDone = false;
    while (!(readDone && writeDone)) {
        const Completion c = queue->Wait();
        ASSERT_EQ(c.kind, Completion::Kind::Transfer);
        EXPECT_EQ(c.key, 12u) << "the completion of a closed handle's read reached the port";
        readDone = readDone || c.record == &read;
        writeDone = writeDone || c.record == &write;
    }
    const TransferResult answer = platform.GetTransferResult(second, read, true);
    EXPECT_EQ(answer.status, TransferResult::Status::Done) << answer.systemError;
    EXPECT_GT(answer.bytes, 18u);
    EXPECT_EQ(buffer[0], 0) << "the late read's bytes landed in the buffer in use";
    EXPECT_EQ(buffer[7], 7) << "not the control protocol's answer";
    EXPECT_TRUE(platform.Close(second));
}

// A driver may complete a read in its dispatch routine. With success
// ReadFile returns TRUE; with STATUS_BUFFER_OVERFLOW it returns FALSE and
// ERROR_MORE_DATA, yet the read has finished with the bytes that fit: both
// are started transfers whose completion is queued. An error has no
// completion, and the record must not look pending afterwards (a close would
// wait for it), nor may the error change while the device is there.
TEST_F(KernelDriver, AReadCompletedAtOnceIsStartedOrFailedAsWindowsCompletesIt)
{
    const struct {
        const char* status;
        bool started;
        DWORD error; // of a failed start
    } cases[] = {
        {"ok", true, 0},
        {"more-data", true, 0},
        {"not-connected", false, ERROR_DEVICE_NOT_CONNECTED},
        {"no-such-device", false, kErrorNoSuchDevice},
        {"delete-pending", false, ERROR_ACCESS_DENIED},
        {"invalid-state", false, ERROR_BAD_COMMAND},
        {"cancelled", false, ERROR_OPERATION_ABORTED},
    };
    const std::vector<std::uint8_t> bytes = {0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<std::uint8_t> buffer(49152);
    const DeviceHandle handle = OpenForTransfers(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_EQ(Host(std::string("behave at-once-reads=1 at-once-data=5A010203040506070809 at-once-status=") +
                       c.status),
                  "ok");
        TransferRecord read;
        const PlatformStatus started = platform.StartRead(handle, buffer.data(), buffer.size(), read);
        EXPECT_EQ(static_cast<bool>(started), c.started) << started.systemError;
        if (c.started) {
            const Completion done = queue->Wait();
            EXPECT_EQ(done.kind, Completion::Kind::Transfer);
            EXPECT_EQ(done.record, &read);
            const TransferResult result = platform.GetTransferResult(handle, read, true);
            EXPECT_EQ(result.status, TransferResult::Status::Done) << result.systemError;
            ASSERT_EQ(result.bytes, bytes.size());
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer.begin()));
        } else {
            EXPECT_EQ(started.systemError, c.error);
            EXPECT_NE(platform.GetTransferResult(handle, read, false).status, TransferResult::Status::Incomplete)
                << "a read that failed at once looks pending";
        }
    }
    // No completion of a failed start is waiting: the next read's is the
    // first on the port.
    TransferRecord read;
    const TransferResult answer = ReadAnswer(handle, read, buffer);
    EXPECT_EQ(answer.status, TransferResult::Status::Done) << answer.systemError;
    EXPECT_TRUE(platform.Close(handle));
}

// After a surprise removal a framework driver completes the requests it holds
// with STATUS_CANCELLED and new ones with STATUS_INVALID_DEVICE_STATE; others
// use STATUS_DEVICE_NOT_CONNECTED, STATUS_NO_SUCH_DEVICE or
// STATUS_DELETE_PENDING, and once the device object is gone the I/O manager
// refuses with access denied. A read started on the departed device, before
// the removal is announced and after, fails as a device that has left, which
// the manager leaves to the removal to report.
TEST_F(KernelDriver, AReadStartedOnADepartedDeviceFailsAsTheDevicesLeaving)
{
    const struct {
        const char* held;
        const char* fresh;
        DWORD heldError; // of the read the driver held
    } cases[] = {
        {"cancelled", "invalid-state", ERROR_OPERATION_ABORTED},
        {"cancelled", "cancelled", ERROR_OPERATION_ABORTED},
        {"not-connected", "delete-pending", ERROR_DEVICE_NOT_CONNECTED},
        {"not-connected", "no-such-device", ERROR_DEVICE_NOT_CONNECTED},
        {"not-connected", "not-connected", ERROR_DEVICE_NOT_CONNECTED},
    };
    std::vector<std::uint8_t> buffer(49152);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.held) + " / " + c.fresh);
        ASSERT_EQ(Host(std::string("behave announce=later held-on-removal=") + c.held + " new-after-removal=" + c.fresh),
                  "ok");
        const DeviceHandle handle = OpenForTransfers(8);
        TransferRecord read;
        ASSERT_TRUE(platform.StartRead(handle, buffer.data(), buffer.size(), read));
        ASSERT_EQ(Host("unplug"), "ok");
        const Completion held = queue->Wait();
        EXPECT_EQ(held.record, &read);
        const TransferResult heldResult = platform.GetTransferResult(handle, read, true);
        EXPECT_EQ(heldResult.status, TransferResult::Status::Failed);
        EXPECT_EQ(heldResult.systemError, c.heldError);

        // Not announced yet: the system still lists the interface (asked
        // without the handle, which hides a path that it finds departed).
        std::vector<std::string> paths;
        CWindowsPlatform().ListDevices(InterfaceClass::Tramo, paths);
        EXPECT_EQ(paths.size(), 1u) << "the removal was announced at once";
        PlatformStatus again = platform.StartRead(handle, buffer.data(), buffer.size(), read);
        EXPECT_FALSE(again);
        EXPECT_TRUE(IsDeviceGoneError(again.systemError)) << "before the announcement: " << again.systemError;

        ASSERT_EQ(Host("announce"), "ok");
        EXPECT_TRUE(WaitListed(false));
        again = platform.StartRead(handle, buffer.data(), buffer.size(), read);
        EXPECT_FALSE(again);
        EXPECT_TRUE(IsDeviceGoneError(again.systemError)) << "after the announcement: " << again.systemError;
        EXPECT_TRUE(platform.Close(handle));

        ASSERT_EQ(Host("behave reset"), "ok");
        ASSERT_EQ(Host("plug"), "ok");
        ASSERT_TRUE(WaitListed(true));
    }
}

// A driver that never completes a control code must not hang the thread
// that sent it, on a transfer handle or on one opened for the queries: the
// call gives up, cancels the request, and the thread's next call works.
TEST_F(KernelDriver, AControlCodeTheDriverNeverAnswersEndsInATimeOut)
{
    const DeviceHandle handle = OpenForTransfers(9);
    ASSERT_EQ(Host("behave hold-control=0x222080"), "ok");
    std::string name;
    const PlatformStatus held = platform.GetDriverName(handle, name);
    EXPECT_FALSE(held);
    EXPECT_EQ(held.systemError, static_cast<std::uint32_t>(ERROR_TIMEOUT));
    ASSERT_EQ(Host("behave reset"), "ok");
    ASSERT_TRUE(platform.GetDriverName(handle, name));
    EXPECT_EQ(name, "VELMOKBUS");
    EXPECT_TRUE(platform.Close(handle));

    // The same with a handle opened for the identity queries.
    ASSERT_EQ(Host("behave hold-control=0x222080"), "ok");
    const OpenResult query = platform.Open(path, OpenMode::Query);
    ASSERT_EQ(query.status, OpenResult::Status::Opened);
    const PlatformStatus queried = platform.GetDriverName(query.handle, name);
    EXPECT_FALSE(queried);
    EXPECT_EQ(queried.systemError, static_cast<std::uint32_t>(ERROR_TIMEOUT));
    ASSERT_EQ(Host("behave reset"), "ok");
    EXPECT_TRUE(platform.GetDriverName(query.handle, name));
    EXPECT_TRUE(platform.Close(query.handle));
}

// Each thread that sends control codes has an event of its own for them;
// it goes when the thread ends.
TEST_F(KernelDriver, AThreadsControlEventGoesWithTheThread)
{
    const DeviceHandle handle = OpenForTransfers(13);
    std::string name;
    ASSERT_TRUE(platform.GetDriverName(handle, name)); // this thread's event exists
    const int before = OwnHandleCount();
    ASSERT_GT(before, 0);
    constexpr int kThreads = 16;
    for (int i = 0; i < kThreads; ++i) {
        std::thread([&] {
            std::string threadName;
            EXPECT_TRUE(platform.GetDriverName(handle, threadName));
        }).join();
    }
    EXPECT_LT(OwnHandleCount(), before + kThreads / 2) << "every thread left its event behind";
    EXPECT_TRUE(platform.Close(handle));
}

// A driver may refuse control codes on a handle with a transfer outstanding.
// A rescan while the slot's read is outstanding must not take such a refusal
// for a departed device: the instrument stays listed, and no device change
// is announced.
TEST_F(KernelDriver, ARescanAsksNothingOfAHandleWithATransferOutstanding)
{
    struct Sink : INotificationSink {
        int changes = 0;
        void OnDeviceChange() override { ++changes; }
        void OnPowerEvent(std::uint32_t) override {}
    } sink;
    platform.SetNotificationSink(&sink);
    ASSERT_EQ(Host("behave busy-queries=refuse"), "ok");
    const DeviceHandle handle = OpenForTransfers(10);
    std::vector<std::uint8_t> buffer(49152);
    TransferRecord read;
    ASSERT_TRUE(platform.StartRead(handle, buffer.data(), buffer.size(), read));
    std::string name;
    EXPECT_FALSE(platform.GetDriverName(handle, name)) << "the driver does not refuse queries on a busy handle";

    std::vector<std::string> paths;
    EXPECT_TRUE(platform.ListDevices(InterfaceClass::Tramo, paths));
    EXPECT_EQ(paths, std::vector<std::string>{path});
    EXPECT_EQ(sink.changes, 0);

    // The read still gets its answer.
    TransferRecord write;
    const auto query = VersionQuery();
    ASSERT_TRUE(platform.StartWrite(handle, query.data(), query.size(), write));
    for (int done = 0; done < 2;) {
        if (queue->Wait().kind == Completion::Kind::Transfer)
            ++done;
    }
    EXPECT_EQ(platform.GetTransferResult(handle, read, true).status, TransferResult::Status::Done);
    EXPECT_TRUE(platform.Close(handle));
    platform.SetNotificationSink(nullptr);
}

// A 64-bit driver takes the event handle as 8 bytes, from a 64-bit program
// and (zero-extended) from a 32-bit one under WOW64, and refuses any other
// length, so a backend that sent 4 bytes would fail here.
TEST_F(KernelDriver, TheDriverTakesTheEventHandleAtItsOwnWidthOnly)
{
    const OpenResult opened = platform.Open(path, OpenMode::Transfer);
    ASSERT_EQ(opened.status, OpenResult::Status::Opened);
    const HANDLE file = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(opened.handle));
    const HANDLE event = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const DWORD sizes[] = {4, 8, 16};
    for (const DWORD size : sizes) {
        SCOPED_TRACE(size);
        std::uint8_t input[16] = {};
        const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(event));
        std::memcpy(input, &value, size < sizeof value ? size : sizeof value);
        const bool accepted = sizeof(void*) == size;
        for (const DWORD code : {DWORD{0x222000}, DWORD{0x222004}}) {
            OVERLAPPED overlapped{};
            overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
            DWORD returned = 0;
            BOOL ok = ::DeviceIoControl(file, code, input, size, nullptr, 0, &returned, &overlapped);
            if (!ok && ::GetLastError() == ERROR_IO_PENDING)
                ok = ::GetOverlappedResult(file, &overlapped, &returned, TRUE);
            const DWORD error = ok ? 0 : ::GetLastError();
            ::CloseHandle(overlapped.hEvent);
            EXPECT_EQ(ok != FALSE, accepted) << std::hex << code << " " << std::dec << error;
            if (!accepted) {
                EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            }
        }
    }
    ::CloseHandle(event);
    // The backend's own registration is the one accepted.
    const auto signal = platform.CreateSignal(false);
    EXPECT_TRUE(platform.RegisterEventSignal(opened.handle, *signal));
    EXPECT_TRUE(platform.UnregisterEventSignal(opened.handle, *signal));
    EXPECT_TRUE(platform.Close(opened.handle));
}

// The driver answers control codes on a transfer handle asynchronously, as a
// real one may: the backend must give each call an OVERLAPPED and wait for
// it, and its completion must not reach the completion port.
TEST_F(KernelDriver, ControlCodesOnATransferHandleWaitForTheDriver)
{
    const DeviceHandle handle = OpenForTransfers(4);
    const auto signal = platform.CreateSignal(false);
    ASSERT_TRUE(platform.RegisterEventSignal(handle, *signal));

    ASSERT_EQ(Host("event 5A0102030405060708090A0B0C0D0E0F"), "ok");
    ISignal* const signals[] = {signal.get()};
    EXPECT_EQ(platform.WaitForSignals(signals, 1).status, SignalWait::Status::Signalled);
    std::uint8_t packet[kEventPacketSize] = {};
    std::size_t returned = 0;
    ASSERT_TRUE(platform.FetchEventPacket(handle, packet, returned));
    EXPECT_EQ(returned, kEventPacketSize);
    EXPECT_EQ(packet[0], 0x5A);
    EXPECT_EQ(packet[15], 0x0F);
    ASSERT_TRUE(platform.FetchEventPacket(handle, packet, returned));
    EXPECT_EQ(returned, 0u);
    std::string name;
    ASSERT_TRUE(platform.GetDriverName(handle, name));
    EXPECT_EQ(name, "VELMOKBUS");
    EXPECT_TRUE(platform.UnregisterEventSignal(handle, *signal));

    // Only the transfers' own completions reach the port.
    std::vector<std::uint8_t> buffer(49152);
    TransferRecord read;
    const TransferResult answer = ReadAnswer(handle, read, buffer);
    EXPECT_EQ(answer.status, TransferResult::Status::Done) << answer.systemError;
    EXPECT_TRUE(platform.Close(handle));
}

// Held by another application, the instrument refuses opens with access
// denied, which the backend tells apart from other failures; released, it
// opens again.
TEST_F(KernelDriver, AnInstrumentHeldElsewhereRefusesOpensWithAccessDenied)
{
    ASSERT_EQ(Host("busy on"), "ok");
    const OpenResult held = platform.Open(path, OpenMode::Query);
    EXPECT_EQ(held.status, OpenResult::Status::AccessDenied);
    EXPECT_EQ(held.systemError, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
    ASSERT_EQ(Host("busy off"), "ok");
    const OpenResult released = platform.Open(path, OpenMode::Query);
    ASSERT_EQ(released.status, OpenResult::Status::Opened) << released.systemError;
    EXPECT_TRUE(platform.Close(released.handle));
}

// Once the instrument has left, an open of its old path refused with access
// denied (as Windows refuses opens of a departed device object, before the
// removal is announced) is a failed open, not an instrument held by another
// application.
TEST_F(KernelDriver, AccessDeniedFromAnInstrumentThatLeftIsNoHold)
{
    ASSERT_EQ(Host("busy on"), "ok");
    ASSERT_EQ(Host("unplug"), "ok");
    std::vector<std::string> paths{path};
    for (int i = 0; i < 200 && !paths.empty(); ++i) {
        ::Sleep(50);
        platform.ListDevices(InterfaceClass::Tramo, paths);
    }
    ASSERT_TRUE(paths.empty()) << "the instrument is still listed";
    const OpenResult gone = platform.Open(path, OpenMode::Query);
    EXPECT_EQ(gone.status, OpenResult::Status::Failed);
    EXPECT_EQ(gone.systemError, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
    ASSERT_EQ(Host("busy off"), "ok");
    ASSERT_EQ(Host("plug"), "ok");
}

// Unplugged and plugged in again faster than the rescan, the instrument comes
// back under the same interface path, while a handle opened before still
// reaches the departed device. The path must look absent to the manager until
// that handle is closed (so the slot lets go of it), and a device change must
// be announced once, so that the instrument that arrived is taken in next.
TEST_F(KernelDriver, AQuickReplugUnderTheSamePathIsALeaveAndAnArrival)
{
    struct Sink : INotificationSink {
        int changes = 0;
        void OnDeviceChange() override { ++changes; }
        void OnPowerEvent(std::uint32_t) override {}
    } sink;
    platform.SetNotificationSink(&sink); // broadcasts wait: this thread pumps no messages
    // The departed device is found with a driver that refuses queries on a
    // busy handle too: its failed read leaves the handle idle.
    ASSERT_EQ(Host("behave busy-queries=refuse"), "ok");

    const DeviceHandle handle = OpenForTransfers(5);
    std::vector<std::uint8_t> buffer(49152);
    TransferRecord read;
    ASSERT_TRUE(platform.StartRead(handle, buffer.data(), buffer.size(), read));
    ASSERT_EQ(Host("replug"), "ok");
    const Completion failed = queue->Wait(); // the transfers fail first
    EXPECT_EQ(failed.record, &read);
    EXPECT_EQ(platform.GetTransferResult(handle, read, true).status, TransferResult::Status::Failed);

    // The instrument that arrived answers under the same path.
    bool back = false;
    for (int i = 0; i < 200 && !back; ++i) {
        const OpenResult probe = platform.Open(path, OpenMode::Query);
        std::string name;
        back = probe.status == OpenResult::Status::Opened && platform.GetDriverName(probe.handle, name);
        if (probe.status == OpenResult::Status::Opened)
            platform.Close(probe.handle);
        if (!back)
            ::Sleep(50);
    }
    ASSERT_TRUE(back) << "the instrument did not come back";

    std::vector<std::string> paths;
    EXPECT_TRUE(platform.ListDevices(InterfaceClass::Tramo, paths));
    EXPECT_TRUE(paths.empty()) << "listed while a handle to the departed device is open";
    EXPECT_EQ(sink.changes, 1);
    EXPECT_TRUE(platform.ListDevices(InterfaceClass::Tramo, paths));
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(sink.changes, 1) << "announced more than once";

    ASSERT_TRUE(platform.Close(handle));
    EXPECT_TRUE(platform.ListDevices(InterfaceClass::Tramo, paths));
    EXPECT_EQ(paths, std::vector<std::string>{path});
    const DeviceHandle again = OpenForTransfers(6);
    const TransferResult answer = ReadAnswer(again, read, buffer);
    EXPECT_EQ(answer.status, TransferResult::Status::Done) << answer.systemError;
    EXPECT_TRUE(platform.Close(again));
    platform.SetNotificationSink(nullptr);
}

// Run by the host with an instrument whose driver is not installed: its USB
// device is there with the instrument's vendor and product ids, none of the
// driver's interfaces is.
TEST(DriverMissing, TheInstrumentsUsbDeviceIsFoundWithoutTheDriversInterfaces)
{
    std::string id;
    bool present = false;
    for (int i = 0; i < 200 && !(present = CWindowsPlatform::UsbInstrumentPresent(&id)); ++i)
        ::Sleep(50);
    ASSERT_TRUE(present);
    EXPECT_EQ(id, "USB\\VID_F055&PID_0023&REV_0100");
    CWindowsPlatform platform;
    for (InterfaceClass cls : kInterfaceClasses) {
        std::vector<std::string> paths;
        EXPECT_TRUE(platform.ListDevices(cls, paths));
        EXPECT_TRUE(paths.empty()) << static_cast<int>(cls);
    }

    // Unplugged, it is gone.
    ASSERT_EQ(Host("unplug"), "ok");
    for (int i = 0; i < 200 && (present = CWindowsPlatform::UsbInstrumentPresent()); ++i)
        ::Sleep(50);
    EXPECT_FALSE(present);
}

} // namespace
