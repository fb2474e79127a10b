// The device manager on the emulator backend, with its real worker threads:
// rescans, capability queries, slots, reads, writes, closing, power events and
// event packets.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/usb/TransportFixture.h"

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "usb/UpdateClaim.h"
#endif

using namespace Olun::USB;
using TransportTest::Call;
using TransportTest::VersionQuery;
using TestSupport::PumpUntil;

namespace {

VelmoSim::Config WithProduct(std::uint16_t productId)
{
    VelmoSim::Config config;
    config.identity.productId = productId;
    return config;
}

class ManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        bus = std::make_shared<CEmulatorPlatform>();
        manager = std::make_unique<CUSBMan>(&log, kDefaultSlotCount, TransportTest::PlatformFor(bus));
        manager->RestartScanTimer();
        ASSERT_TRUE(TransportTest::WaitForRescan(*bus, *manager, 0));
    }

    void TearDown() override
    {
        for (std::int32_t slot = 0; slot < kDefaultSlotCount; ++slot) {
            try {
                manager->ClosePort(slot);
            } catch (const XUSBException&) {
            }
        }
        manager.reset();
    }

    // Plugs instruments in and waits for the rescan that takes them in.
    int Plug(const VelmoSim::Config& config = {}, const CEmulatorPlatform::DeviceOptions& options = {})
    {
        const std::size_t listed = bus->ListCount();
        const int device = bus->AddInstrument(config, options);
        EXPECT_TRUE(TransportTest::WaitForRescan(*bus, *manager, listed));
        return device;
    }

    void Unplug(int device)
    {
        const std::size_t listed = bus->ListCount();
        bus->Unplug(device);
        EXPECT_TRUE(TransportTest::WaitForRescan(*bus, *manager, listed));
    }

    std::int32_t SlotOf(int device) const { return manager->FindSlotByPath(bus->GetPath(device)); }

    // Waits, without running the event loop, until the completion thread has
    // taken the slot's read; false when it has not within ten seconds.
    bool WaitUntilReadTaken(std::int32_t slot) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (manager->GetSlot(slot)->readPending && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return !manager->GetSlot(slot)->readPending;
    }

    // Opens the device's slot with the log as its stream and waits for the
    // first read to be outstanding.
    std::int32_t Open(int device)
    {
        const std::int32_t slot = SlotOf(device);
        manager->OpenPort(slot, &log, true);
        EXPECT_TRUE(PumpUntil([&] { return bus->IsReadPending(device); }));
        return slot;
    }

    std::vector<std::vector<std::uint8_t>> FramesTo(int device)
    {
        return bus->WithInstrument(device, [](VelmoSim::CInstrument& instrument) {
            std::vector<std::vector<std::uint8_t>> frames;
            for (const auto& entry : instrument.GetTrace())
                if (entry.direction == VelmoSim::TraceEntry::Direction::ToInstrument)
                    frames.push_back(entry.bytes);
            return frames;
        });
    }

    bool WaitFor(Call::Kind kind, std::size_t count = 1)
    {
        return PumpUntil([&] { return log.Count(kind) >= count; });
    }

    TransportTest::CCallLog log;
    std::shared_ptr<CEmulatorPlatform> bus;
    std::unique_ptr<CUSBMan> manager;
};

// ---- devices ------------------------------------------------------------------------

TEST_F(ManagerTest, BurstOfDeviceChangesGivesOneRescan)
{
    const std::size_t listed = bus->ListCount();
    bus->AddInstrument();
    for (int i = 0; i < 5; ++i)
        bus->NotifyDeviceChange();
    ASSERT_TRUE(TransportTest::WaitForRescan(*bus, *manager, listed));

    EXPECT_EQ(bus->ListCount() - listed, kInterfaceClassCount); // one rescan
    const auto arrivals = log.Of(Call::Arrival);
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_EQ(arrivals[0].slot, 0);
    EXPECT_EQ(manager->KnownCount(), 1u);
}

TEST_F(ManagerTest, ArrivalTakesTheLowestFreeSlot)
{
    const int a = Plug();
    const int b = Plug();
    EXPECT_EQ(SlotOf(a), 0);
    EXPECT_EQ(SlotOf(b), 1);
    Unplug(a);
    const int c = Plug();
    EXPECT_EQ(SlotOf(c), 0);
    EXPECT_EQ(SlotOf(b), 1);
}

TEST_F(ManagerTest, RemovalTellsTheStreamFirstAndFreesTheSlot)
{
    const int device = Plug();
    const std::int32_t slot = Open(device);
    log.Clear();

    Unplug(device);
    const auto calls = log.Calls();
    std::vector<Call::Kind> kinds;
    for (const auto& c : calls)
        if (c.kind == Call::DeviceGone || c.kind == Call::Removal)
            kinds.push_back(c.kind);
    EXPECT_EQ(kinds, (std::vector<Call::Kind>{Call::DeviceGone, Call::Removal}));
    EXPECT_EQ(log.Of(Call::Removal).at(0).slot, slot);
    EXPECT_FALSE(manager->SlotHasPath(slot));
    EXPECT_EQ(manager->GetDeviceInfo(slot), nullptr);
    EXPECT_FALSE(bus->IsOpen(device));
    EXPECT_EQ(manager->KnownCount(), 0u);
}

// A device that leaves and comes back under the same path before the next
// rescan (a quick reboot, where the system gives the returning device its
// old path) is listed at that rescan as before; the open slot's transfer
// failed because its device left, and its handle reaches nothing. The rescan
// takes it for a removal and a new arrival, so that the instrument is opened
// again. A transfer that failed for another reason changes nothing.
struct SamePathCase {
    const char* name;
    std::uint32_t readError;
    bool takenForReturned;
};

void PrintTo(const SamePathCase& c, std::ostream* os) { *os << c.name; }

class SamePathReturn : public ManagerTest, public testing::WithParamInterface<SamePathCase> {};

TEST_P(SamePathReturn, IsARemovalAndANewArrival)
{
    const auto& c = GetParam();
    const int device = Plug();
    const std::int32_t slot = Open(device);
    const std::string path = bus->GetPath(device);
    log.Clear();

    ASSERT_TRUE(bus->CompletePendingRead(device, c.readError));
    ASSERT_TRUE(WaitUntilReadTaken(slot));
    TestSupport::PumpPending();
    const std::size_t listed = bus->ListCount();
    bus->NotifyDeviceChange();
    ASSERT_TRUE(TransportTest::WaitForRescan(*bus, *manager, listed));
    TestSupport::PumpPending();

    EXPECT_EQ(log.Count(Call::DeviceGone), c.takenForReturned ? 1u : 0u);
    EXPECT_EQ(log.Count(Call::Removal), c.takenForReturned ? 1u : 0u);
    EXPECT_EQ(log.Count(Call::Arrival), c.takenForReturned ? 1u : 0u);
    const std::int32_t now = manager->FindSlotByPath(path);
    ASSERT_NE(now, kNoSlot);
    EXPECT_EQ(manager->IsSlotOpen(now), !c.takenForReturned); // a new arrival waits for its open
    EXPECT_EQ(manager->KnownCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, SamePathReturn,
                         testing::Values(SamePathCase{"ReadEndedAsTheDeviceLeft", kSystemErrorDeviceGone, true},
                                         SamePathCase{"ReadFailedOtherwise", EIO, false}),
                         [](const testing::TestParamInfo<SamePathCase>& info) { return std::string(info.param.name); });

TEST_F(ManagerTest, TwentyOneDevicesFillTwentySlots)
{
    const std::size_t listed = bus->ListCount();
    std::vector<int> devices;
    for (int i = 0; i < 21; ++i)
        devices.push_back(bus->AddInstrument());
    ASSERT_TRUE(TransportTest::WaitForRescan(*bus, *manager, listed));

    const auto arrivals = log.Of(Call::Arrival);
    ASSERT_EQ(arrivals.size(), 20u);
    for (std::int32_t i = 0; i < 20; ++i)
        EXPECT_EQ(arrivals[static_cast<std::size_t>(i)].slot, i);
    EXPECT_EQ(log.Calls().size(), 20u); // nothing at all for the 21st
    EXPECT_EQ(SlotOf(devices[20]), kNoSlot);
    EXPECT_EQ(manager->KnownCount(), 21u);

    // A device that never got a slot is forgotten when it leaves, and taken
    // in when it returns to a free slot.
    Unplug(devices[20]);
    EXPECT_EQ(manager->KnownCount(), 20u);
    Unplug(devices[3]);
    const std::size_t again = bus->ListCount();
    bus->Replug(devices[20]);
    ASSERT_TRUE(TransportTest::WaitForRescan(*bus, *manager, again));
    EXPECT_EQ(SlotOf(devices[20]), 3);
}

// Without announcements of device changes the manager says so once and
// finds arrivals and removals by enumerating again on its own.
TEST_F(ManagerTest, WithoutDeviceChangeNotificationsItRescansByItself)
{
    if (TransportTest::kThroughDriver)
        GTEST_SKIP() << "the driver's device changes are always broadcast";
    manager.reset();
    bus = std::make_shared<CEmulatorPlatform>();
    bus->SetDeviceWatchFailure(ENOTSUP);
    manager = std::make_unique<CUSBMan>(&log, kDefaultSlotCount, bus);
    manager->RestartScanTimer();

    const int device = bus->AddInstrument();
    ASSERT_TRUE(PumpUntil([&] { return log.Count(Call::Arrival) == 1; }));
    bus->Unplug(device);
    ASSERT_TRUE(PumpUntil([&] { return log.Count(Call::Removal) == 1; }));
    const std::size_t listed = bus->ListCount();
    ASSERT_TRUE(PumpUntil([&] { return bus->ListCount() >= listed + 2 * kInterfaceClassCount; }));

    const auto errors = log.Of(Call::GeneralError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].result.code, kUSBDeviceListFailed);
    EXPECT_EQ(errors[0].result.systemError, static_cast<std::uint32_t>(ENOTSUP));
}

// ---- identity and capabilities ----------------------------------------------------

struct CapabilityCase {
    const char* name;
    InterfaceClass cls;
    const char* driverName;
    std::uint16_t productId;
    std::int32_t productType;
    const char* productName;
    const char* kindName;
    bool hasEventPipe;
    std::uint32_t maxTransferSize;
};

void PrintTo(const CapabilityCase& c, std::ostream* os) { *os << c.name; }

class Capabilities : public ManagerTest, public testing::WithParamInterface<CapabilityCase> {};

TEST_P(Capabilities, RecordAndEventPipe)
{
    const auto& c = GetParam();
    const int device = Plug(WithProduct(c.productId), {c.cls, c.driverName});
    const std::int32_t slot = SlotOf(device);
    ASSERT_EQ(log.Count(Call::Arrival), 1u);
    const Olun::Port::USBDeviceInfo* info = manager->GetDeviceInfo(slot);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->productType, c.productType);
    EXPECT_EQ(info->productName, c.productName);
    EXPECT_EQ(info->kindName, c.kindName);
    EXPECT_EQ(info->hasEventPipe, c.hasEventPipe);
    EXPECT_EQ(manager->GetSlot(slot)->hasEventPipe.load(), c.hasEventPipe);
    EXPECT_EQ(info->maxTransferSize, c.maxTransferSize);
    EXPECT_EQ(info->slotIndex, slot);
    EXPECT_FALSE(info->inUseElsewhere);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Capabilities,
    testing::Values(
        CapabilityCase{"Queried", InterfaceClass::Velmo, "velmo", 35, 35, "Arvik Velmo 4", "Control", false, 49152},
        CapabilityCase{"PlainDriverKeepsTable", InterfaceClass::Velmo, "SKARVUSB v2", 35, 1, "Arvik Velmo",
                       "Control", false, 0},
        CapabilityCase{"PlainDriverTrace", InterfaceClass::GenericTrace, "SKARVUSB", 35, 0xFFFF,
                       "Skarvo Generic Trace USB Driver", "Trace", true, 0},
        CapabilityCase{"PlainDriverGeneric", InterfaceClass::GenericControl, "SKARVUSB", 35, 3,
                       "Skarvo Generic USB Driver", "Control", false, 0},
        CapabilityCase{"EventPipe", InterfaceClass::Tramo, "tramo", 35, 35, "Arvik Velmo 4", "Control", true, 49152},
        CapabilityCase{"ProductType3", InterfaceClass::Tramo, "tramo", 3, 3, "Arvik Velmo 4", "Control", false, 49152},
        CapabilityCase{"ProductType4", InterfaceClass::Tramo, "tramo", 4, 4, "Arvik Velmo 4", "Control", false, 49152},
        CapabilityCase{"ProductType5", InterfaceClass::Tramo, "tramo", 5, 5, "Arvik Velmo 4", "Control", false, 49152},
        CapabilityCase{"ProductType6", InterfaceClass::Tramo, "tramo", 6, 6, "Arvik Velmo 4", "Control", true, 49152}),
    [](const testing::TestParamInfo<CapabilityCase>& info) { return std::string(info.param.name); });

// The instrument's maximum transfer size sizes the tool's transmit arrays: it
// is taken as reported up to what one transfer of the slot can carry, and
// never beyond.
TEST_F(ManagerTest, MaxTransferSizeIsBoundedByTheTransferBuffer)
{
    const struct {
        std::uint32_t reported;
        std::uint32_t taken;
    } cases[] = {
        {0, 0}, {64, 64}, {4096, 4096}, {49152, 49152}, {49153, 49152}, {0x80000000u, 49152}, {0xFFFFFFFFu, 49152},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        VelmoSim::Config config;
        config.identity.maxTransferSize = c.reported;
        const int device = Plug(config);
        const auto* info = manager->GetDeviceInfo(SlotOf(device));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->maxTransferSize, c.taken);
        Unplug(device);
    }
}

TEST_F(ManagerTest, QueryFillsEveryField)
{
    VelmoSim::Config config;
    config.identity.interfaceNumber = 2;
    config.identity.interfaceKind = 1;
    const int device = Plug(config);
    const auto* info = manager->GetDeviceInfo(SlotOf(device));
    ASSERT_NE(info, nullptr);
    const auto& id = config.identity;
    EXPECT_EQ(info->vendorId, id.vendorId);
    EXPECT_EQ(info->interfaceNumber, 2);
    EXPECT_EQ(info->interfaceKind, 1);
    EXPECT_EQ(info->interfaceName, id.interfaceName);
    EXPECT_EQ(info->manufacturer, id.manufacturer);
    EXPECT_EQ(info->extraName, id.extraName);
    EXPECT_EQ(info->deviceWord0, id.deviceWord0);
    EXPECT_EQ(info->deviceWord1, id.deviceWord1);
    EXPECT_EQ(info->buildType, id.buildType);
    EXPECT_EQ(info->imageKind, static_cast<std::uint16_t>(config.runningImage));
    EXPECT_EQ(info->versionNumber, config.osVersion);
    EXPECT_EQ(info->buildNumber, config.osBuild);
}

// A device that cannot be opened for its identity query keeps its slot with a
// new record (so no selector but a wildcard takes it) and is reported: held by
// another application as in use, any other reason (a permission problem, say)
// as an open failure with the system's reason.
TEST_F(ManagerTest, DeviceThatCannotBeQueriedAtArrivalIsReported)
{
    const struct {
        const char* name;
        bool busy;
        std::uint32_t openError;
        std::int32_t code;
        std::uint32_t systemError;
    } cases[] = {
        {"held by another application", true, 0, kUSBInUse, TransportTest::kHeldElsewhereError},
        {"refused by permissions", false, EACCES, kUSBOpenFailed, TransportTest::Arriving(EACCES)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        const std::size_t listed = bus->ListCount();
        const int device = bus->AddInstrument();
        bus->SetBusy(device, c.busy);
        bus->SetOpenFailure(device, c.openError);
        ASSERT_TRUE(TransportTest::WaitForRescan(*bus, *manager, listed));

        const auto errors = log.Of(Call::DeviceError);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].result.code, c.code);
        EXPECT_EQ(errors[0].result.systemError, c.systemError);
        EXPECT_EQ(log.Count(Call::Arrival), 0u);
        const std::int32_t slot = SlotOf(device);
        ASSERT_GE(slot, 0);
        EXPECT_EQ(errors[0].slot, slot);
        ASSERT_NE(manager->GetDeviceInfo(slot), nullptr);
        EXPECT_EQ(manager->GetDeviceInfo(slot)->productType, -1);

        const std::size_t before = bus->ListCount();
        bus->Unplug(device);
        ASSERT_TRUE(TransportTest::WaitForRescan(*bus, *manager, before));
    }
}

TEST_F(ManagerTest, UnknownInterfaceClassIsUndefinedProductType)
{
    Olun::Port::USBDeviceInfo record;
    EXPECT_EQ(manager->QueryDeviceCapabilities("/nowhere", 9, record), 2);
    const auto errors = log.Of(Call::GeneralError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].result.code, kUSBUndefinedProductType);
    EXPECT_EQ(record.productType, -1);
}

TEST_F(ManagerTest, EnumerationFailureIsReportedPerClass)
{
    bus->SetListFailure(EIO);
    const std::size_t listed = bus->ListCount();
    bus->NotifyDeviceChange();
    ASSERT_TRUE(TransportTest::WaitForRescan(*bus, *manager, listed));
    const auto errors = log.Of(Call::GeneralError);
    ASSERT_EQ(errors.size(), kInterfaceClassCount);
    for (const auto& e : errors) {
        EXPECT_EQ(e.result.code, kUSBDeviceListFailed);
        EXPECT_EQ(e.result.systemError, TransportTest::Arriving(EIO));
    }
}

// ---- opening ------------------------------------------------------------------------

struct OpenFailureCase {
    const char* name;
    bool busy;
    std::uint32_t openError;
    std::int32_t thrownCode;
    std::uint32_t thrownError;
    std::size_t deviceErrors;
};

void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.name; }

class OpenFailure : public ManagerTest, public testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailure, ThrowsAndReports)
{
    const auto& c = GetParam();
    const int device = Plug();
    const std::int32_t slot = SlotOf(device);
    bus->SetBusy(device, c.busy);
    bus->SetOpenFailure(device, c.openError);
    try {
        manager->OpenPort(slot, &log, true);
        FAIL() << "the open should fail";
    } catch (const XUSBException& e) {
        EXPECT_EQ(e.GetCode(), c.thrownCode);
        EXPECT_EQ(e.GetSystemError(), TransportTest::Arriving(c.thrownError));
        // The in-use report is made before the open throws.
        EXPECT_EQ(log.Count(Call::DeviceError), c.deviceErrors);
    }
    if (c.deviceErrors) {
        const auto error = log.Of(Call::DeviceError).at(0);
        EXPECT_EQ(error.slot, slot);
        EXPECT_EQ(error.result.code, kUSBInUse);
        EXPECT_EQ(error.result.systemError, TransportTest::kHeldElsewhereError);
    }
    EXPECT_EQ(manager->GetDeviceInfo(slot)->inUseElsewhere, c.busy);
    EXPECT_FALSE(manager->IsSlotOpen(slot));
}

INSTANTIATE_TEST_SUITE_P(Table, OpenFailure,
                         testing::Values(OpenFailureCase{"HeldElsewhere", true, 0, kUSBInUse, 0, 1},
                                         OpenFailureCase{"OtherReason", false, EIO, kUSBOpenFailed, EIO, 0}),
                         [](const testing::TestParamInfo<OpenFailureCase>& info) {
                             return std::string(info.param.name);
                         });

struct FirstReadFailureCase {
    const char* name;
    bool bindFails; // else the first read refuses to start
    std::int32_t thrownCode;
};

void PrintTo(const FirstReadFailureCase& c, std::ostream* os) { *os << c.name; }

class FirstReadFailure : public ManagerTest, public testing::WithParamInterface<FirstReadFailureCase> {};

// An open whose first read cannot start leaves nothing half open: the device
// is released, the stream is forgotten, and a later open of the same slot
// works.
TEST_P(FirstReadFailure, LeavesTheSlotClosed)
{
    const auto& c = GetParam();
    const int device = Plug(WithProduct(35), {InterfaceClass::Tramo, "tramo"}); // with an event pipe
    const std::int32_t slot = SlotOf(device);
    if (c.bindFails)
        bus->SetBindFailure(EMFILE);
    else
        bus->SetReadStartFailure(device, EPIPE);
    try {
        manager->OpenPort(slot, &log, true);
        FAIL() << "the open should fail";
    } catch (const XUSBException& e) {
        EXPECT_EQ(e.GetCode(), c.thrownCode);
        EXPECT_EQ(e.GetSystemError(), TransportTest::Arriving(c.bindFails ? EMFILE : EPIPE));
    }
    EXPECT_FALSE(bus->IsOpen(device));
    EXPECT_FALSE(manager->IsSlotOpen(slot));
    EXPECT_EQ(manager->GetSlot(slot)->callback.load(), nullptr);
    EXPECT_EQ(manager->GetSlot(slot)->handle.load(), kInvalidHandle);
    EXPECT_TRUE(manager->SlotHasPath(slot)); // the device keeps its slot

    // An event packet finds no stream to tell.
    const std::uint8_t packet[kEventPacketSize] = {0x42};
    bus->QueueEventPacket(device, packet);

    bus->SetBindFailure(0);
    bus->SetReadStartFailure(device, 0);
    TransportTest::CCallLog second;
    manager->OpenPort(slot, &second, true);
    EXPECT_TRUE(bus->IsReadPending(device));
    manager->ClosePort(slot);

    // Leaving the bus tells no stream: none of them has the slot open.
    log.Clear();
    Unplug(device);
    TestSupport::PumpPending();
    EXPECT_EQ(log.Count(Call::DeviceGone), 0u);
    EXPECT_EQ(log.Count(Call::EventData), 0u);
    EXPECT_EQ(second.Count(Call::DeviceGone), 0u);
    EXPECT_EQ(log.Count(Call::Removal), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, FirstReadFailure,
                         testing::Values(FirstReadFailureCase{"BindFails", true, kUSBCompletionPortFailed},
                                         FirstReadFailureCase{"ReadRefused", false, kUSBReadFailed}),
                         [](const testing::TestParamInfo<FirstReadFailureCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- reads and writes ------------------------------------------------------------------

TEST_F(ManagerTest, ReadsAreRearmedAfterEachReply)
{
    const int device = Plug();
    const std::int32_t slot = Open(device);
    int cookie = 0;
    for (int round = 1; round <= 3; ++round) {
        const auto query = VersionQuery();
        const std::int32_t id = manager->WriteAsync(slot, query.data(), query.size(), &cookie);
        ASSERT_TRUE(WaitFor(Call::ReadData, static_cast<std::size_t>(round)));
        const auto write = log.Of(Call::WriteComplete).back();
        EXPECT_EQ(write.result.code, kUSBSuccess);
        EXPECT_EQ(write.count, 18);
        EXPECT_EQ(write.cookie, &cookie);
        EXPECT_EQ(write.writeId, id);
        const auto read = log.Of(Call::ReadData).back();
        EXPECT_EQ(read.result.code, kUSBSuccess);
        ASSERT_GE(read.bytes.size(), 18u);
        EXPECT_EQ(read.bytes[3], read.bytes.size()); // the reply frame's length word
        ASSERT_TRUE(PumpUntil([&] { return bus->IsReadPending(device); }));
    }
    EXPECT_EQ(log.Count(Call::StreamError), 0u);

    // A second read while one is outstanding is refused and leaves it alone.
    try {
        manager->ReadAsync(slot, nullptr, 0);
        FAIL() << "a second read should be refused";
    } catch (const XUSBException& e) {
        EXPECT_EQ(e.GetCode(), kUSBReadAlreadyPending);
        EXPECT_EQ(e.GetSystemError(), 0u);
    }
    EXPECT_TRUE(bus->IsReadPending(device));
}

struct ReadErrorCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t reports;
};

void PrintTo(const ReadErrorCase& c, std::ostream* os) { *os << c.name; }

class ReadError : public ManagerTest, public testing::WithParamInterface<ReadErrorCase> {};

TEST_P(ReadError, IsNotRearmed)
{
    const auto& c = GetParam();
    const int device = Plug();
    const std::int32_t slot = Open(device);
    ASSERT_TRUE(bus->CompletePendingRead(device, EIO, c.bytes));

    // A write completes after the failed read on the same completion thread;
    // once it is seen, a re-arm would have been posted already.
    const auto query = VersionQuery();
    manager->WriteAsync(slot, query.data(), query.size(), nullptr);
    ASSERT_TRUE(WaitFor(Call::WriteComplete));
    TestSupport::PumpPending();

    EXPECT_FALSE(bus->IsReadPending(device));
    const auto reads = log.Of(Call::ReadData);
    ASSERT_EQ(reads.size(), c.reports);
    if (c.reports) {
        EXPECT_EQ(reads[0].result.code, kUSBReadFailed);
        EXPECT_EQ(reads[0].result.systemError, TransportTest::Arriving(EIO));
        EXPECT_EQ(reads[0].bytes, c.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReadError,
                         testing::Values(ReadErrorCase{"WithBytes", {1, 2, 3}, 1},
                                         ReadErrorCase{"WithoutBytes", {}, 0}),
                         [](const testing::TestParamInfo<ReadErrorCase>& info) {
                             return std::string(info.param.name);
                         });

// The device leaves between a completed read and the start of the next one,
// as it does when the instrument is unplugged right after a reply: the read
// that cannot be started ends with an error and no bytes, so it reports
// nothing, and the removal alone tells of the loss.
TEST_F(ManagerTest, ARearmThatFindsTheDeviceGoneReportsNothing)
{
    const int device = Plug();
    const std::int32_t slot = Open(device);
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(bus->CompletePendingRead(device, 0, VersionQuery()));
    // Without pumping: the re-arm waits in the event loop's queue.
    for (int i = 0; i < 500 && log.Count(Call::ReadData) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(log.Count(Call::ReadData), 1u);
    Unplug(device);
    ASSERT_TRUE(WaitFor(Call::DeviceGone));

    EXPECT_EQ(log.Count(Call::StreamError), 0u);
    EXPECT_EQ(log.Count(Call::ReadData), 1u);
}

// A re-arm that cannot start for any reason but the device leaving would
// leave the slot deaf until a reply timer ran out: it is reported at once.
// One that finds the device gone stays silent, as above.
struct RearmFailureCase {
    const char* name;
    std::uint32_t busError;
    bool reported;
};

void PrintTo(const RearmFailureCase& c, std::ostream* os) { *os << c.name; }

class RearmFailure : public ManagerTest, public testing::WithParamInterface<RearmFailureCase> {};

TEST_P(RearmFailure, IsReportedUnlessTheDeviceHasGone)
{
    const auto& c = GetParam();
    const int device = Plug();
    const std::int32_t slot = Open(device);
    ASSERT_GE(slot, 0);
    bus->SetReadStartFailure(device, c.busError);
    ASSERT_TRUE(bus->CompletePendingRead(device, 0, VersionQuery()));
    ASSERT_TRUE(WaitFor(Call::ReadData));
    // A write completes after the read on the same completion thread; once
    // it is seen, the re-arm has been posted.
    const auto query = VersionQuery();
    manager->WriteAsync(slot, query.data(), query.size(), nullptr);
    ASSERT_TRUE(WaitFor(Call::WriteComplete));
    TestSupport::PumpPending();

    EXPECT_FALSE(bus->IsReadPending(device));
    const auto errors = log.Of(Call::StreamError);
    ASSERT_EQ(errors.size(), c.reported ? 1u : 0u);
    if (c.reported) {
        EXPECT_EQ(errors[0].result.code, kUSBReadFailed);
        EXPECT_EQ(errors[0].result.systemError, TransportTest::Arriving(c.busError));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RearmFailure,
                         testing::Values(RearmFailureCase{"DeviceGone", kSystemErrorDeviceGone, false},
                                         RearmFailureCase{"OutOfMemory", ENOMEM, true},
                                         RearmFailureCase{"IOError", EIO, true}),
                         [](const testing::TestParamInfo<RearmFailureCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ManagerTest, TwoWritesInARowGoOutInOrder)
{
    const int device = Plug();
    const std::int32_t slot = Open(device);
    std::vector<std::uint8_t> first = VersionQuery();
    // The second frame differs from the first (a protocol nobody speaks);
    // the instrument drops it without a reply.
    std::vector<std::uint8_t> second = {0, 0, 0, 0x12, 0, 0, 0, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::int32_t a = manager->WriteAsync(slot, first.data(), first.size(), &first);
    const std::int32_t b = manager->WriteAsync(slot, second.data(), second.size(), &second);
    EXPECT_EQ(b, a + 1);
    ASSERT_TRUE(WaitFor(Call::WriteComplete, 2));
    const auto writes = log.Of(Call::WriteComplete);
    EXPECT_EQ(writes[0].writeId, a);
    EXPECT_EQ(writes[0].cookie, &first);
    EXPECT_EQ(writes[1].writeId, b);
    EXPECT_EQ(writes[1].cookie, &second);
    const auto frames = FramesTo(device);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], first);
    EXPECT_EQ(frames[1], second);
}

// A stream whose read callback waits at a gate: the completion thread stops
// there, so completions queued behind it wait too.
class CGatedLog : public TransportTest::CCallLog {
public:
    void OnReadData(const USBResult& r, const std::uint8_t* d, std::int32_t n) override
    {
        CCallLog::OnReadData(r, d, n);
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [this] { return entered; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> guard(mutex);
        open = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
};

// The completion of a synchronous write belongs to it even when it is handled
// after WriteSync has returned: an asynchronous write started right after
// waits for it, and each completion is reported once, with its own cookie
// and identifier.
TEST_F(ManagerTest, SyncWriteCompletionIsNotTakenForTheNextWrite)
{
    const int device = Plug();
    const std::int32_t slot = SlotOf(device);
    CGatedLog gated;
    manager->OpenPort(slot, &gated, true);
    ASSERT_TRUE(PumpUntil([&] { return bus->IsReadPending(device); }));
    ASSERT_TRUE(bus->CompletePendingRead(device, 0, VersionQuery()));
    ASSERT_TRUE(gated.WaitEntered()); // the completion thread is held from here

    const auto query = VersionQuery();
    ASSERT_EQ(manager->WriteSync(slot, query.data(), query.size()), 18);
    // The gate opens a moment later from elsewhere, as a slow callback would.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gated.Open();
    });
    int cookie = 0;
    const std::int32_t id = manager->WriteAsync(slot, query.data(), query.size(), &cookie);
    opener.join();
    ASSERT_TRUE(PumpUntil([&] { return gated.Count(Call::WriteComplete) >= 2; }));
    TestSupport::PumpPending();

    const auto writes = gated.Of(Call::WriteComplete);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].cookie, nullptr);
    EXPECT_NE(writes[0].writeId, id);
    EXPECT_EQ(writes[1].cookie, &cookie);
    EXPECT_EQ(writes[1].writeId, id);
    manager->ClosePort(slot);
}

struct HeldWriteCase {
    const char* name;
    bool asyncFirst; // an asynchronous write is held before the one that times out
    bool sync;       // the write that times out is WriteSync
};

void PrintTo(const HeldWriteCase& c, std::ostream* os) { *os << c.name; }

class HeldWrite : public ManagerTest, public testing::WithParamInterface<HeldWriteCase> {};

TEST_P(HeldWrite, TimesOutWithWriteFailed)
{
    const auto& c = GetParam();
    const int device = Plug();
    const std::int32_t slot = Open(device);
    bus->HoldWrites(device, true);
    const auto query = VersionQuery();
    if (c.asyncFirst)
        manager->WriteAsync(slot, query.data(), query.size(), nullptr);
    try {
        if (c.sync)
            manager->WriteSync(slot, query.data(), query.size());
        else
            manager->WriteAsync(slot, query.data(), query.size(), nullptr);
        FAIL() << "the write should time out";
    } catch (const XUSBException& e) {
        EXPECT_EQ(e.GetCode(), kUSBWriteFailed);
        EXPECT_EQ(e.GetSystemError(), static_cast<std::uint32_t>(ETIMEDOUT));
    }
    // Released, the held transfers complete as usual.
    bus->HoldWrites(device, false);
    EXPECT_TRUE(WaitFor(Call::WriteComplete, 1));
}

INSTANTIATE_TEST_SUITE_P(Table, HeldWrite,
                         testing::Values(HeldWriteCase{"WriteSync", false, true},
                                         HeldWriteCase{"WriteAsyncBehindAnother", true, false}),
                         [](const testing::TestParamInfo<HeldWriteCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ManagerTest, WriteLargerThanTheBufferIsRefused)
{
    const int device = Plug();
    const std::int32_t slot = Open(device);
    std::vector<std::uint8_t> frame(kTransferBufferSize + 1, 0x55);
    try {
        manager->WriteAsync(slot, frame.data(), frame.size(), nullptr);
        FAIL() << "the write should be refused";
    } catch (const XUSBException& e) {
        EXPECT_EQ(e.GetCode(), kUSBWriteFailed);
        EXPECT_EQ(e.GetSystemError(), static_cast<std::uint32_t>(EMSGSIZE));
    }
    EXPECT_TRUE(FramesTo(device).empty());
    EXPECT_FALSE(manager->GetSlot(slot)->writePending);
}

TEST_F(ManagerTest, ClosingWithAPendingReadSendsTheVersionQuery)
{
    const int device = Plug();
    const std::int32_t slot = Open(device);
    manager->ClosePort(slot);

    const auto frames = FramesTo(device);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], VersionQuery());
    EXPECT_FALSE(bus->IsOpen(device));
    EXPECT_FALSE(manager->IsSlotOpen(slot));
    TestSupport::PumpPending();
    EXPECT_EQ(log.Count(Call::ReadData), 0u); // the reply that ended the read reaches nobody
    EXPECT_TRUE(manager->GetSlot(slot)->isClosing);
}

// ---- power and event packets -------------------------------------------------------

struct SleepCase {
    const char* name;
    bool readEndsWhileAsleep; // else the read is still outstanding at the resume
    std::uint32_t readError;
    std::vector<std::uint8_t> bytes;
};

void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.name; }

class Sleep : public ManagerTest, public testing::WithParamInterface<SleepCase> {};

// Whatever the read did across a sleep, after the resume exactly one read is
// outstanding, nothing was reported, and the next reply arrives. The system
// may sleep as soon as its suspend broadcast has been handled: the read may
// end before the event loop runs again, and is still taken for the sleep.
TEST_P(Sleep, ResumeLeavesOneReadOutstanding)
{
    const auto& c = GetParam();
    const int device = Plug();
    const std::int32_t slot = Open(device);
    bus->NotifyPower(kPowerSuspend);
    ASSERT_TRUE(manager->GetSlot(slot)->isSuspended.load()) << "not marked while the broadcast was handled";

    if (c.readEndsWhileAsleep) {
        ASSERT_TRUE(bus->CompletePendingRead(device, c.readError, c.bytes));
        // The completion thread takes it; the event loop has not run since
        // the broadcast.
        ASSERT_TRUE(WaitUntilReadTaken(slot));
        TestSupport::PumpPending();
        EXPECT_FALSE(bus->IsReadPending(device));
    }
    EXPECT_EQ(log.Count(Call::ReadData), 0u);
    EXPECT_EQ(log.Count(Call::StreamError), 0u);

    const std::size_t opens = bus->OpenCount(device);
    bus->NotifyPower(kPowerResumeAutomatic);
    ASSERT_TRUE(PumpUntil([&] { return !manager->GetSlot(slot)->isSuspended; }));
    TestSupport::PumpPending();
    EXPECT_TRUE(bus->IsReadPending(device));
    EXPECT_EQ(bus->OpenCount(device), opens);
    EXPECT_EQ(log.Count(Call::StreamError), 0u);

    const auto query = VersionQuery();
    manager->WriteAsync(slot, query.data(), query.size(), nullptr);
    ASSERT_TRUE(WaitFor(Call::ReadData));
    EXPECT_EQ(log.Of(Call::ReadData)[0].result.code, kUSBSuccess);
    EXPECT_EQ(log.Count(Call::StreamError), 0u);
    EXPECT_TRUE(PumpUntil([&] { return bus->IsReadPending(device); }));
}

INSTANTIATE_TEST_SUITE_P(Table, Sleep,
                         testing::Values(SleepCase{"ReadFailsWithBytes", true, EIO, {9, 9}},
                                         SleepCase{"ReadFailsWithoutBytes", true, EPIPE, {}},
                                         SleepCase{"ReadEndsWithAReply", true, 0, {0, 0, 0, 18}},
                                         SleepCase{"ReadStillOutstanding", false, 0, {}}),
                         [](const testing::TestParamInfo<SleepCase>& info) {
                             return std::string(info.param.name);
                         });

// The read that the resume starts again, after one that ended in the sleep,
// follows the re-arm's rule: a device that has left while the system slept
// stays silent (its removal tells of the loss); any other failure is
// reported at once.
class ResumeReadFailure : public ManagerTest, public testing::WithParamInterface<RearmFailureCase> {};

TEST_P(ResumeReadFailure, IsReportedUnlessTheDeviceHasGone)
{
    const auto& c = GetParam();
    const int device = Plug();
    const std::int32_t slot = Open(device);
    bus->NotifyPower(kPowerSuspend);
    ASSERT_TRUE(bus->CompletePendingRead(device, EIO, {}));
    ASSERT_TRUE(WaitUntilReadTaken(slot));
    TestSupport::PumpPending();

    bus->SetReadStartFailure(device, c.busError);
    bus->NotifyPower(kPowerResumeAutomatic);
    ASSERT_TRUE(PumpUntil([&] { return !manager->GetSlot(slot)->isSuspended; }));
    TestSupport::PumpPending();

    EXPECT_FALSE(bus->IsReadPending(device));
    const auto errors = log.Of(Call::StreamError);
    ASSERT_EQ(errors.size(), c.reported ? 1u : 0u);
    if (c.reported) {
        EXPECT_EQ(errors[0].result.code, kUSBReadFailed);
        EXPECT_EQ(errors[0].result.systemError, TransportTest::Arriving(c.busError));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ResumeReadFailure,
                         testing::Values(RearmFailureCase{"DeviceGone", kSystemErrorDeviceGone, false},
                                         RearmFailureCase{"IOError", EIO, true}),
                         [](const testing::TestParamInfo<RearmFailureCase>& info) {
                             return std::string(info.param.name);
                         });

#ifndef _WIN32
// An update claim that another process holds names a place on a bus that
// processes share; the emulated bus is this process's own, and its places are
// never taken for claimed, whatever another process holds under the same
// name.
TEST_F(ManagerTest, AClaimElsewhereNamesNoPlaceOfAnEmulatedBus)
{
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(testing::TempDir()) / "claims-emulated-bus";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string claims = folder.string();
    setenv(Olun::USB::kUpdateClaimFolderVariable, claims.c_str(), 1);
    // Another process holds the claim of the first emulated place, as an
    // update of the tool does (an exclusive lock on its file).
    const std::string file = (folder / "0-1.claim").string(), ready = (folder / "ready").string();
    const std::string script = "touch '" + ready + "'; exec sleep 60";
    const char* argv[] = {"flock", "-x", file.c_str(), "-c", script.c_str(), nullptr};
    pid_t holder = 0;
    ASSERT_EQ(posix_spawnp(&holder, "flock", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(ready));
    ASSERT_TRUE(Olun::USB::ClaimedByAnotherProcess("0-1")); // seen where places are shared

    const int device = Plug();
    ASSERT_EQ(bus->LocateDevice(bus->GetPath(device)).busPath, "0-1");
    const std::int32_t slot = Open(device);
    EXPECT_GE(slot, 0);
    EXPECT_TRUE(bus->IsOpen(device));
    EXPECT_EQ(log.Count(Call::StreamError), 0u);

    kill(holder, SIGTERM);
    waitpid(holder, nullptr, 0);
    unsetenv(Olun::USB::kUpdateClaimFolderVariable);
    fs::remove_all(folder);
}
#endif

TEST_F(ManagerTest, EventPacketsReachTheStream)
{
    const int device = Plug(WithProduct(35), {InterfaceClass::Tramo, "tramo"});
    const std::uint8_t stale[kEventPacketSize] = {0xAA};
    bus->QueueEventPacket(device, stale); // waited before the open: discarded
    Open(device);

    std::uint8_t packet[kEventPacketSize];
    for (std::size_t i = 0; i < kEventPacketSize; ++i)
        packet[i] = static_cast<std::uint8_t>(0x10 + i);
    bus->QueueEventPacket(device, packet);
    ASSERT_TRUE(WaitFor(Call::EventData));
    TestSupport::PumpPending();
    const auto events = log.Of(Call::EventData);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].result.code, kUSBSuccess);
    EXPECT_EQ(events[0].bytes, std::vector<std::uint8_t>(packet, packet + kEventPacketSize));
}

// Once the waiting packets are fetched, the listener waits for the driver's
// next signal: the slot's signal resets as the wait takes it, so the pipe is
// not asked again and again while it is empty.
TEST_F(ManagerTest, AnEmptyEventPipeIsNotAskedAgain)
{
    const int device = Plug(WithProduct(35), {InterfaceClass::Tramo, "tramo"});
    Open(device);
    const std::uint8_t packet[kEventPacketSize] = {0x42};
    bus->QueueEventPacket(device, packet);
    ASSERT_TRUE(WaitFor(Call::EventData));
    const std::size_t fetches = bus->EventFetches(device);
    // As long as the previous rounds took, several times over.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    TestSupport::PumpPending();
    EXPECT_LE(bus->EventFetches(device), fetches + 1);
    EXPECT_EQ(log.Count(Call::EventData), 1u);
}

// An interrupt pipe that never runs dry is fetched in bounded rounds: the
// packets of another instrument still get through, and a direct fetch ends
// after one round.
TEST_F(ManagerTest, EndlessEventPacketsStarveNoOtherSlot)
{
    const CEmulatorPlatform::DeviceOptions tramo{InterfaceClass::Tramo, "tramo"};
    const int quiet = Plug(WithProduct(35), tramo);
    const int endless = Plug(WithProduct(35), tramo);
    ASSERT_LT(SlotOf(quiet), SlotOf(endless));
    TransportTest::CCallLog quietLog;
    const std::int32_t quietSlot = SlotOf(quiet);
    manager->OpenPort(quietSlot, &quietLog, true);
    const std::int32_t endlessSlot = Open(endless);

    bus->SetEndlessEvents(endless, true);
    ASSERT_TRUE(PumpUntil([&] { return bus->EventPacketsFetched(endless) > 0; }));
    const std::uint8_t packet[kEventPacketSize] = {0x51};
    bus->QueueEventPacket(quiet, packet);
    EXPECT_TRUE(PumpUntil([&] { return quietLog.Count(Call::EventData) == 1; }));
    EXPECT_FALSE(manager->ReadEventPackets(endlessSlot)) << "one round, with more waiting";

    bus->SetEndlessEvents(endless, false);
    manager->ClosePort(endlessSlot);
    manager->ClosePort(quietSlot);
}

} // namespace
