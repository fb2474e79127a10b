// The driver that varies: the same seed draws the same driver, the draws
// cover every behaviour the description names, and the description reaches
// the driver stand-in's host as words of its behave command.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "sim/DriverVariation.h"

using namespace VelmoSim;

namespace {

constexpr int kSeeds = 400;

using Status = DriverVariation::Status;
using Sleep = DriverVariation::Sleep;

} // namespace

TEST(SimDriverVariation, TheSameSeedDrawsTheSameDriver)
{
    for (std::uint64_t seed : {0ull, 1ull, 4242ull, 0xFFFFFFFFull}) {
        EXPECT_EQ(DriverVariation::Draw(seed).Describe(), DriverVariation::Draw(seed).Describe());
        EXPECT_EQ(DriverVariation::Draw(seed).BehaveWords(), DriverVariation::Draw(seed).BehaveWords());
    }
}

// Every behaviour is met within a campaign of a few hundred seeds, and no
// cancel goes on for longer than the bound the draw names.
TEST(SimDriverVariation, DrawsCoverEveryBehaviour)
{
    std::set<Status> held, fresh;
    std::set<Sleep> sleeps;
    std::set<bool> announcedLater, busy, ahead, throughHost;
    bool shortDelay = false, longDelay = false;
    for (std::uint64_t seed = 0; seed < kSeeds; ++seed) {
        const DriverVariation v = DriverVariation::Draw(seed);
        ASSERT_TRUE(v.drawn);
        held.insert(v.heldOnRemoval);
        fresh.insert(v.newAfterRemoval);
        sleeps.insert(v.sleep);
        announcedLater.insert(v.announceDelayMs > 0);
        EXPECT_LE(v.announceDelayMs, DriverVariation::kLongestAnnounceDelayMs);
        busy.insert(v.refuseBusyQueries);
        ahead.insert(v.readAhead);
        throughHost.insert(v.cancelThroughHost);
        EXPECT_LE(v.cancelDelayMs, DriverVariation::kLongestCancelDelayMs);
        if (!v.cancelThroughHost) {
            EXPECT_EQ(v.cancelDelayMs, 0u) << "seed " << seed;
        }
        shortDelay = shortDelay || (v.cancelThroughHost && v.cancelDelayMs < 2000);
        longDelay = longDelay || v.cancelDelayMs > 2000; // beyond the tool's bound on a close
    }
    EXPECT_EQ(held.size(), 5u);
    EXPECT_EQ(fresh.size(), 5u);
    EXPECT_EQ(sleeps.size(), 4u);
    EXPECT_EQ(announcedLater.size(), 2u);
    EXPECT_EQ(busy.size(), 2u);
    EXPECT_EQ(ahead.size(), 2u);
    EXPECT_EQ(throughHost.size(), 2u);
    EXPECT_TRUE(shortDelay);
    EXPECT_TRUE(longDelay);
}

// The behave words name every drawn value, each as KEY=VALUE with a value the
// host takes, and the description names them too.
TEST(SimDriverVariation, WordsSayWhatWasDrawn)
{
    struct Case {
        Status held, fresh;
        std::uint32_t announceDelay;
        bool refuse, ahead, host;
        std::uint32_t delay;
        Sleep sleep;
        const char* words;
    } cases[] = {
        {Status::Cancelled, Status::InvalidState, 0, false, false, false, 0, Sleep::None,
         "held-on-removal=cancelled new-after-removal=invalid-state announce=now announce-delay=0 busy-queries=answer "
         "read-ahead=off cancel=driver cancel-delay=0"},
        {Status::NoSuchDevice, Status::DeletePending, 400, true, true, true, 2500, Sleep::Replug,
         "held-on-removal=no-such-device new-after-removal=delete-pending announce=later announce-delay=400 "
         "busy-queries=refuse read-ahead=on cancel=host cancel-delay=2500 sleep=replug"},
        {Status::NotConnected, Status::NotConnected, 0, true, false, true, 10, Sleep::Keep,
         "held-on-removal=not-connected new-after-removal=not-connected announce=now announce-delay=0 "
         "busy-queries=refuse read-ahead=off cancel=host cancel-delay=10 sleep=keep"},
    };
    for (const Case& c : cases) {
        DriverVariation v;
        v.drawn = true;
        v.heldOnRemoval = c.held;
        v.newAfterRemoval = c.fresh;
        v.announceDelayMs = c.announceDelay;
        v.refuseBusyQueries = c.refuse;
        v.readAhead = c.ahead;
        v.cancelThroughHost = c.host;
        v.cancelDelayMs = c.delay;
        v.sleep = c.sleep;
        EXPECT_EQ(v.BehaveWords(), c.words);
        const std::string line = v.Describe();
        EXPECT_EQ(line.rfind("driver ", 0), 0u) << line;
        EXPECT_NE(line.find(std::string("sleep_before_update=") + SleepWord(c.sleep)), std::string::npos) << line;
        EXPECT_NE(line.find(std::string("held_on_removal=") + StatusWord(c.held)), std::string::npos) << line;
    }
}

// Each group puts back values of its own, and all of them together give the
// plain driver; a name that is no group is refused.
TEST(SimDriverVariation, ResetPutsOneGroupBack)
{
    DriverVariation all;
    all.drawn = true;
    all.heldOnRemoval = Status::Cancelled;
    all.newAfterRemoval = Status::InvalidState;
    all.announceDelayMs = 300;
    all.refuseBusyQueries = true;
    all.readAhead = true;
    all.cancelThroughHost = true;
    all.cancelDelayMs = 2500;
    all.sleep = Sleep::Replug;
    const DriverVariation plain;
    std::set<std::string> wordsSeen;
    for (const std::string& group : DriverVariation::Groups()) {
        DriverVariation v = all;
        ASSERT_TRUE(v.Reset(group)) << group;
        EXPECT_NE(v.BehaveWords(), all.BehaveWords()) << group << " changed nothing";
        EXPECT_NE(v.Describe().find(" plain=" + group), std::string::npos) << v.Describe();
        wordsSeen.insert(v.BehaveWords());
    }
    EXPECT_EQ(wordsSeen.size(), DriverVariation::Groups().size()) << "two groups put back the same values";
    DriverVariation v = all;
    DriverVariation reset = all;
    for (const std::string& group : DriverVariation::Groups())
        reset.Reset(group);
    DriverVariation expected = plain;
    expected.drawn = true;
    EXPECT_EQ(reset.BehaveWords(), expected.BehaveWords());
    EXPECT_FALSE(v.Reset("driver.nothing"));
    EXPECT_FALSE(v.Reset("flash"));
    EXPECT_EQ(v.BehaveWords(), all.BehaveWords());
}
