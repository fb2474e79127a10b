// The libusb backend's suspend and resume, against a stand-in for logind on
// the private bus of dbus-run-session (the test points the system bus address
// at that session's bus): logind's PrepareForSleep becomes the platform's
// power broadcasts, in order; without a system bus nothing is sent and
// nothing fails.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/support/LogindStandIn.h"
#include "usb/platform/SleepWatch.h"
#include "usb/platform/libusb/LibusbPlatform.h"

using namespace Olun::USB;

namespace {

class CPowerLog : public INotificationSink {
public:
    void OnDeviceChange() override {}
    void OnPowerEvent(std::uint32_t kind) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        kinds.push_back(kind);
        changed.notify_all();
    }
    // Returns once count events are in or after five seconds, whichever is first. A timeout is not
    // reported here: the caller gets a copy of what did arrive, and its comparison shows what is
    // missing.
    std::vector<std::uint32_t> WaitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return kinds.size() >= count; });
        return kinds;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint32_t> kinds;
};

struct SleepCase {
    const char* name;
    // True announces that sleep is coming, false that the machine has woken.
    std::vector<bool> announced; // PrepareForSleep arguments, in order
    std::vector<std::uint32_t> broadcasts;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.name; }

class LibusbSleep : public testing::TestWithParam<SleepCase> {
protected:
    void SetUp() override
    {
        const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!session)
            GTEST_SKIP() << "no session bus: run under dbus-run-session";
        // The final 1 replaces a value already set, so the platform cannot reach the machine's
        // real system bus.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", session, 1);
        logind = std::make_unique<TestSupport::CLogindStandIn>(session);
        ASSERT_TRUE(logind->Serving());
    }

    std::unique_ptr<TestSupport::CLogindStandIn> logind;
};

TEST_P(LibusbSleep, AnnouncementsBecomeSuspendAndResume)
{
    const auto& c = GetParam();
    // Declared before the platform and so destroyed after it, which keeps the sink alive even when
    // a failed assertion leaves the test early.
    CPowerLog log;
    CLibusbPlatform platform;
    platform.SetNotificationSink(&log);
    for (bool sleeping : c.announced)
        ASSERT_TRUE(logind->EmitPrepareForSleep(sleeping));
    // For TwoNights, four announcements must give four events, suspend and resume alternating; a
    // swapped or lost one makes the vectors differ.
    EXPECT_EQ(log.WaitFor(c.broadcasts.size()), c.broadcasts);
    platform.SetNotificationSink(nullptr);
}

// The last argument makes each case's name the test's suffix, as in
// Table/LibusbSleep.AnnouncementsBecomeSuspendAndResume/TwoNights, so names must be unique and
// free of spaces.
INSTANTIATE_TEST_SUITE_P(Table, LibusbSleep,
                         testing::Values(SleepCase{"Sleep", {true}, {kPowerSuspend}},
                                         SleepCase{"SleepAndWake", {true, false}, {kPowerSuspend, kPowerResumeAutomatic}},
                                         SleepCase{"TwoNights",
                                                   {true, false, true, false},
                                                   {kPowerSuspend, kPowerResumeAutomatic, kPowerSuspend,
                                                    kPowerResumeAutomatic}}),
                         [](const testing::TestParamInfo<SleepCase>& info) { return std::string(info.param.name); });

TEST(SleepWatchWithoutBus, WatchesNothingAndFailsNothing)
{
    // The first address is well formed but has no socket behind it, the second cannot be parsed,
    // so both connecting and parsing fail once.
    const char* addresses[] = {"unix:path=/nonexistent/system_bus_socket", "not an address"};
    for (const char* address : addresses) {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address, 1);
        int calls = 0;
        CSleepWatch watch([&](std::uint32_t) { ++calls; });
        EXPECT_FALSE(watch.IsWatching()) << address;
        EXPECT_EQ(calls, 0);
    }
}

} // namespace
