/*
 * Draws a driver's behaviour from a seed, puts chosen groups of it back to plain, and prints the
 * result in two forms. Draw takes its values from one engine in a set order, so adding, removing
 * or moving a draw changes the values drawn after it for the same seed. Reset works on finished
 * values and leaves the other groups alone. Both printers read the values as they stand at the
 * call, so a Reset shows only in what is printed afterwards.
 */
#include "sim/DriverVariation.h"

#include <sstream>

#include "sim/Draw.h"

namespace VelmoSim {

namespace {

// The driver's draw takes its own stream of the seed, so that adding to it
// never changes the instrument drawn from the same seed.
constexpr std::uint64_t kDriverStream = 0xD81E5B7A3C2F4901ull;

using Status = DriverVariation::Status;

// The 4 is DeletePending, the last enumerator. A status added to the enum is not drawn until this
// bound grows, and a larger bound changes what existing seeds give.
Status AnyStatus(CDraw& draw) { return static_cast<Status>(draw.Between(0, 4)); }

} // namespace

// The switch has no default, so a compiler can warn of a status without a word; a value outside
// the enum gives "?".
const char* StatusWord(DriverVariation::Status status)
{
    switch (status) {
    case Status::NotConnected: return "not-connected";
    case Status::Cancelled: return "cancelled";
    case Status::InvalidState: return "invalid-state";
    case Status::NoSuchDevice: return "no-such-device";
    case Status::DeletePending: return "delete-pending";
    }
    return "?";
}

const char* SleepWord(DriverVariation::Sleep sleep)
{
    switch (sleep) {
    case DriverVariation::Sleep::None: return "none";
    case DriverVariation::Sleep::Cancel: return "cancel";
    case DriverVariation::Sleep::Keep: return "keep";
    case DriverVariation::Sleep::Replug: return "replug";
    }
    return "?";
}

DriverVariation DriverVariation::Draw(std::uint64_t seed)
{
    // Only the engine gets the mixed seed; v.seed keeps the one the caller gave.
    CDraw draw(seed ^ kDriverStream);
    DriverVariation v;
    v.drawn = true;
    v.seed = seed;

    // A framework driver's pair, the bus's own, or any two.
    const auto removal = draw.Between(0, 19);
    // Of 20 equal outcomes, 0 to 6 give the first pair (35%), 7 to 11 the second (25%) and the
    // other eight draw both statuses, which may repeat either pair. Drawing them in two statements
    // fixes which one comes first.
    if (removal < 7) {
        v.heldOnRemoval = Status::Cancelled;
        v.newAfterRemoval = Status::InvalidState;
    } else if (removal < 12) {
        v.heldOnRemoval = v.newAfterRemoval = Status::NotConnected;
    } else {
        v.heldOnRemoval = AnyStatus(draw);
        v.newAfterRemoval = AnyStatus(draw);
    }
    // Three seeds in four keep the delay at 0 and skip the second draw. A drawn delay is at least
    // 20, so it prints as "later".
    if (draw.Percent(25))
        v.announceDelayMs = static_cast<std::uint32_t>(draw.Between(20, kLongestAnnounceDelayMs));
    v.refuseBusyQueries = draw.Percent(50);
    v.readAhead = draw.Percent(50);
    v.cancelThroughHost = draw.Percent(50);
    if (v.cancelThroughHost)
        v.cancelDelayMs = static_cast<std::uint32_t>(draw.Percent(75) ? draw.Between(0, 300)
                                                                      : draw.Between(300, kLongestCancelDelayMs));
    const auto sleep = draw.Between(0, 9);
    // 0 to 3 mean no sleep (40%). 4 to 9 map to 1, 2, 3, 1, 2, 3, so 8 gives 1 + 4 % 3 = 2, Keep.
    // The cast relies on the order of the enumerators.
    v.sleep = sleep < 4 ? Sleep::None : static_cast<Sleep>(1 + (sleep - 4) % 3);
    return v;
}

const std::vector<std::string>& DriverVariation::Groups()
{
    // Each name here needs its branch in Reset, which compares the same strings.
    static const std::vector<std::string> kGroups = {"driver.removal", "driver.announce", "driver.busy",
                                                     "driver.read_ahead", "driver.cancel", "driver.sleep"};
    return kGroups;
}

bool DriverVariation::Reset(const std::string& group)
{
    // The plain values come from the member initialisers, so a changed default is followed here
    // without an edit.
    const DriverVariation plain;
    if (group == "driver.removal") {
        heldOnRemoval = plain.heldOnRemoval;
        newAfterRemoval = plain.newAfterRemoval;
    } else if (group == "driver.announce") {
        announceDelayMs = plain.announceDelayMs;
    } else if (group == "driver.busy") {
        refuseBusyQueries = plain.refuseBusyQueries;
    } else if (group == "driver.read_ahead") {
        readAhead = plain.readAhead;
    } else if (group == "driver.cancel") {
        cancelThroughHost = plain.cancelThroughHost;
        cancelDelayMs = plain.cancelDelayMs;
    } else if (group == "driver.sleep") {
        sleep = plain.sleep;
    } else {
        return false;
    }
    // Reached only after a match: an unknown name changes nothing, while a group reset twice is
    // listed twice.
    resetGroups.push_back(group);
    return true;
}

std::string DriverVariation::BehaveWords() const
{
    std::ostringstream words;
    words << "held-on-removal=" << StatusWord(heldOnRemoval) << " new-after-removal=" << StatusWord(newAfterRemoval)
          << " announce=" << (announceDelayMs ? "later" : "now") << " announce-delay=" << announceDelayMs
          << " busy-queries=" << (refuseBusyQueries ? "refuse" : "answer")
          << " read-ahead=" << (readAhead ? "on" : "off") << " cancel=" << (cancelThroughHost ? "host" : "driver") << " cancel-delay=" << cancelDelayMs;
    // Left out when there is no sleep, whereas Describe prints "none".
    if (sleep != Sleep::None)
        words << " sleep=" << SleepWord(sleep);
    return words.str();
}

std::string DriverVariation::Describe() const
{
    if (!drawn)
        return "driver vary=off\n";
    std::ostringstream out;
    out << "driver held_on_removal=" << StatusWord(heldOnRemoval) << " new_after_removal=" << StatusWord(newAfterRemoval)
        << " announce=" << (announceDelayMs ? "later" : "now") << " announce_delay=" << announceDelayMs << "ms"
        << " busy_queries=" << (refuseBusyQueries ? "refuse" : "answer")
        << " read_ahead=" << (readAhead ? "on" : "off") << " cancel=" << (cancelThroughHost ? "host" : "driver") << " cancel_delay=" << cancelDelayMs << "ms"
        << " sleep_before_update=" << SleepWord(sleep);
    // Two groups print as " plain=driver.busy,driver.sleep"; with no reset nothing is added.
    for (std::size_t i = 0; i < resetGroups.size(); ++i)
        out << (i == 0 ? " plain=" : ",") << resetGroups[i];
    out << "\n";
    return out.str();
}

} // namespace VelmoSim
