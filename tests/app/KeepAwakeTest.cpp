// Keeping the system awake on Linux, against a stand-in for logind on a
// private bus (dbus-run-session; the test points the system bus address at
// that session's bus): the lock is taken once, held by the descriptor logind
// hands out, and released by closing it; without a bus or with a refusal
// nothing is held and nothing fails.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/platform/WindowPlatform.h"
#include "tests/support/LogindStandIn.h"

namespace {

using TestSupport::CLogindStandIn;

class CKeepAwakeTest : public testing::Test {
protected:
    void SetUp() override
    {
        const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!session)
            GTEST_SKIP() << "no session bus: run under dbus-run-session";
        setenv("DBUS_SYSTEM_BUS_ADDRESS", session, 1);
        logind = std::make_unique<CLogindStandIn>(session);
        ASSERT_TRUE(logind->Serving());
    }

    void TearDown() override { AppPlatform::SetSleepAllowed(true, "", ""); }

    std::unique_ptr<CLogindStandIn> logind;
};

TEST_F(CKeepAwakeTest, HoldsOneLockUntilSleepIsAllowedAgain)
{
    AppPlatform::SetSleepAllowed(false, "Arvik Velmo 4 OS Update", "Updating the instrument's OS");
    EXPECT_TRUE(AppPlatform::IsSleepBlocked());
    EXPECT_EQ(logind->Arguments(), "sleep:idle|Arvik Velmo 4 OS Update|Updating the instrument's OS|block");
    EXPECT_TRUE(logind->LockHeld());

    AppPlatform::SetSleepAllowed(false, "Arvik Velmo 4 OS Update", "Updating the instrument's OS");
    EXPECT_EQ(logind->Calls(), 1) << "a second lock was taken";

    AppPlatform::SetSleepAllowed(true, "", "");
    EXPECT_FALSE(AppPlatform::IsSleepBlocked());
    EXPECT_TRUE(logind->LockReleased(5000));
    AppPlatform::SetSleepAllowed(true, "", "");
    EXPECT_FALSE(AppPlatform::IsSleepBlocked());
}

TEST_F(CKeepAwakeTest, RefusedLockIsNoFailure)
{
    logind->Refuse(true);
    AppPlatform::SetSleepAllowed(false, "who", "why");
    EXPECT_EQ(logind->Calls(), 1);
    EXPECT_FALSE(AppPlatform::IsSleepBlocked());
    // A later request asks again.
    logind->Refuse(false);
    AppPlatform::SetSleepAllowed(false, "who", "why");
    EXPECT_TRUE(AppPlatform::IsSleepBlocked());
}

TEST(CKeepAwakeWithoutBusTest, NothingIsHeldAndNothingFails)
{
    const char* addresses[] = {"unix:path=/nonexistent/system_bus_socket", "not an address"};
    for (const char* address : addresses) {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address, 1);
        AppPlatform::SetSleepAllowed(false, "who", "why");
        EXPECT_FALSE(AppPlatform::IsSleepBlocked()) << address;
        AppPlatform::SetSleepAllowed(true, "who", "why");
    }
}

} // namespace
