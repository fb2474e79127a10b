// The one-shot reply timer: a start restarts the countdown, each start expires
// at most once, and a stop cancels it. Expiry is awaited by pumping the event
// loop.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "protocol/TimeoutHandler.h"
#include "tests/support/EventPump.h"

namespace {

class CCountingTimer : public Olun::CTimeoutHandler {
public:
    void OnTimeout() override
    {
        running.push_back(IsRunning());
        ++expiries;
        if (onTimeout)
            onTimeout(*this);
    }

    int expiries = 0;
    std::vector<bool> running; // IsRunning() seen inside each OnTimeout
    std::function<void(CCountingTimer&)> onTimeout;
};

constexpr int kShort = 10;     // ms; expires within the pump below
constexpr int kLong = 600000;  // ms; never expires during a test
constexpr int kStop = 0;       // in a sequence: StopTimeout instead of a start
constexpr int kQuietMs = 250;  // how long a timer that must not expire is pumped

} // namespace

TEST(TimeoutHandler, StartsAndStops)
{
    struct Case {
        const char* name;
        std::vector<int> sequence; // intervals to start, or kStop
        bool expires;
        int interval;              // GetInterval() after the sequence
    };
    const Case cases[] = {
        {"single start", {kShort}, true, kShort},
        {"a second start replaces a long countdown", {kLong, kShort}, true, kShort},
        {"a second start replaces a short countdown", {kShort, kLong}, false, kLong},
        {"stop cancels", {kShort, kStop}, false, kShort},
        {"stop of an idle timer does nothing", {kStop}, false, 0},
        {"start after stop", {kLong, kStop, kShort}, true, kShort},
    };
    for (const auto& c : cases) {
        CCountingTimer timer;
        EXPECT_FALSE(timer.IsRunning()) << c.name;
        for (int step : c.sequence) {
            if (step == kStop)
                timer.StopTimeout();
            else
                EXPECT_TRUE(timer.StartTimeout(step)) << c.name;
        }
        const bool last = c.sequence.back() != kStop;
        EXPECT_EQ(timer.IsRunning(), last) << c.name;
        if (last) {
            EXPECT_EQ(timer.GetInterval(), c.interval) << c.name;
        }
        if (c.expires) {
            EXPECT_TRUE(TestSupport::PumpUntil([&] { return timer.expiries > 0; })) << c.name;
        } else {
            EXPECT_FALSE(TestSupport::PumpUntil([&] { return timer.expiries > 0; }, kQuietMs)) << c.name;
        }
        // Once expired the timer is idle, so it cannot expire again for the
        // same start.
        EXPECT_EQ(timer.expiries, c.expires ? 1 : 0) << c.name;
        if (c.expires) {
            EXPECT_FALSE(timer.IsRunning()) << c.name;
            EXPECT_EQ(timer.running, std::vector<bool>{false}) << c.name;
        }
        timer.StopTimeout();
    }
}

TEST(TimeoutHandler, ExpiresOncePerStart)
{
    CCountingTimer timer;
    for (int start = 1; start <= 3; ++start) {
        ASSERT_TRUE(timer.StartTimeout(kShort));
        ASSERT_TRUE(TestSupport::PumpUntil([&] { return timer.expiries == start; }));
        EXPECT_FALSE(timer.IsRunning());
    }
    TestSupport::PumpPending();
    EXPECT_EQ(timer.expiries, 3);
}

TEST(TimeoutHandler, OnTimeoutMayStartAgain)
{
    CCountingTimer timer;
    timer.onTimeout = [](CCountingTimer& t) {
        if (t.expiries == 1)
            t.StartTimeout(kShort);
    };
    ASSERT_TRUE(timer.StartTimeout(kShort));
    EXPECT_TRUE(TestSupport::PumpUntil([&] { return timer.expiries == 2; }));
    EXPECT_FALSE(timer.IsRunning());
}
