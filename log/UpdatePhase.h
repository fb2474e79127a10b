#pragma once
// The phases of one update as the user sees them, read from the update
// engine's and the transfer client's states, and how long each took.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CUpdateEngine;
namespace Olun {
namespace Port {
class CPortUSBInterface;
} // namespace Port
} // namespace Olun

namespace RunLog {

enum class UpdatePhase {
    None,     // no update under way yet
    Prepare,  // asking the instrument which image it runs and what it offers
    Reboot,   // into the update image, until it is back on the bus
    Erase,    // freeing the flash space
    Transfer, // sending the image
    Restart,  // into the new OS, until it is back on the bus
    Verify,   // comparing the version it reports with the image's
};

// "prepare", "reboot", "erase", "transfer", "restart", "verify"; "none".
const char* PhaseName(UpdatePhase phase);

// What the phase is read from: the engine's state number, the transfer
// client's (-1 without one), whether the transfer client has taken the flash
// space that the instrument named (it asks for the first erase at once), and
// whether the instrument is on the port.
struct PhaseInputs {
    std::int32_t engineState = 0;
    std::int32_t transferState = -1;
    bool spaceTaken = false;
    bool connected = false;
};

// The phase that follows `current` given what the objects say now. States that
// belong to no phase (idle, stopped, reading versions) keep the current one,
// as do the transfer client's start and failure; the phases only move forward
// within one update. The erase phase begins when the transfer client takes
// the flash space and asks for the first erase: its set-up of the display and
// its question for the space belong to the phase before, so that an update
// refused on the instrument's answer ends in a phase that has erased nothing.
UpdatePhase NextPhase(UpdatePhase current, const PhaseInputs& inputs);

PhaseInputs ReadPhaseInputs(const CUpdateEngine& engine, const Olun::Port::CPortUSBInterface& port);

// Follows the phases of one update and times them.
class CPhaseTracker {
public:
    struct Step {
        UpdatePhase phase;
        double seconds;
    };
    // Told of every change: the phase left (None at the first), the phase
    // entered, and the seconds spent in the one left.
    using Listener = std::function<void(UpdatePhase left, UpdatePhase entered, double seconds)>;

    void SetListener(Listener listener) { this->listener = std::move(listener); }

    // Starts over for a new update.
    void Reset();
    // Moves to the phase that `inputs` show, telling the listener of a change.
    void Sample(const PhaseInputs& inputs);
    // Ends the current phase (the update is over), telling the listener with
    // None as the phase entered.
    void Finish();

    UpdatePhase Current() const { return current; }
    // The phases passed so far with their durations, the current one last.
    std::vector<Step> Steps() const;

private:
    void Enter(UpdatePhase next);

    UpdatePhase current = UpdatePhase::None;
    std::int64_t enteredNs = 0;
    std::vector<Step> done;
    Listener listener;
};

} // namespace RunLog
