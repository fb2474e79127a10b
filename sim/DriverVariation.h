#pragma once
// A Windows driver for the instrument that varies what drivers, and the I/O
// manager above them, may do differently from one system to the next: the
// statuses of the requests of a device that has left (the bus's own, or a
// framework driver's cancelled and invalid-state, or what the I/O manager
// gives for a device that is gone or being deleted), how long after a
// device's transfers fail the PnP manager hears of its removal, whether query codes are refused on a handle with a
// transfer outstanding, whether it reads the device on its own account and
// completes a read in its dispatch routine, at once, with what the device
// sent before the read came, whether a cancelled transfer ends at once or only
// when the device's own transfer ends (so that it may still complete, with
// data, after the cancel), and what a sleep of the system does to the
// pending read.
//
// As with the instrument (Variation), everything a seed decides is drawn
// once into this plain description, which prints itself; the driver
// stand-in's host only reads it. A driver draw never breaks anything: each
// value is one a real driver may have, so an update must succeed under every
// draw. The seed is the instrument's: one seed names both draws, and the
// instrument drawn from it is the same as on the emulated USB bus.

#include <cstdint>
#include <string>
#include <vector>

namespace VelmoSim {

struct DriverVariation {
    // The status a request of a device that has left ends with.
    enum class Status : std::uint8_t {
        NotConnected,  // the bus's own: STATUS_DEVICE_NOT_CONNECTED
        Cancelled,     // a framework driver's for the requests it held
        InvalidState,  // a framework driver's for requests that arrive afterwards
        NoSuchDevice,  // the I/O manager's for a device that is gone
        DeletePending, // the I/O manager's for a device being deleted
    };
    // A sleep of the system while the tool waits for the instrument, before
    // the update, and what the device does with the pending read.
    enum class Sleep : std::uint8_t {
        None,   // no sleep
        Cancel, // the read ends, cancelled
        Keep,   // the read lasts the sleep
        Replug, // the device leaves as the system wakes and comes back under the same path
    };

    // A cancelled transfer may go on for this long at most, longer than the
    // tool's two-second bound on closing a handle, so that a completion after
    // the close is met as well.
    static constexpr std::uint32_t kLongestCancelDelayMs = 3000;
    // The PnP manager hears of a removal at most this long after the
    // device's transfers have failed (or when the device returns, if that is
    // sooner), as when the hub is slow to report its port.
    static constexpr std::uint32_t kLongestAnnounceDelayMs = 1000;

    bool drawn = false;
    std::uint64_t seed = 0;

    Status heldOnRemoval = Status::NotConnected;
    Status newAfterRemoval = Status::NotConnected;
    std::uint32_t announceDelayMs = 0; // 0: the PnP manager hears of a removal at once
    bool refuseBusyQueries = false; // query codes fail busy while the handle has a transfer out
    bool readAhead = false;         // reads the device on its own; a read may complete at once
    bool cancelThroughHost = false; // a cancelled transfer ends when the device's transfer ends
    std::uint32_t cancelDelayMs = 0; // with cancelThroughHost: how long that transfer may still go on
    Sleep sleep = Sleep::None;
    std::vector<std::string> resetGroups; // the groups Reset put back, in order

    static DriverVariation Draw(std::uint64_t seed);

    // The groups of drawn values that Reset puts back, each as a plain
    // driver has it (the bus's own statuses, announced at once, queries
    // answered, no read-ahead, cancels at once, no sleep): to find which of
    // them a failing draw needs.
    static const std::vector<std::string>& Groups();
    // Puts one group back, which the description then names ("plain=...");
    // false for a name that is none of them.
    bool Reset(const std::string& group);

    // The description as the words of velmo-kbus-host's "behave" command.
    std::string BehaveWords() const;

    // Every drawn value, as one line of "key=value" words beginning "driver".
    std::string Describe() const;
};

// The behave word of a status: not-connected, cancelled, invalid-state,
// no-such-device, delete-pending.
const char* StatusWord(DriverVariation::Status status);
// The behave word of a sleep: none, cancel, keep, replug.
const char* SleepWord(DriverVariation::Sleep sleep);

} // namespace VelmoSim
