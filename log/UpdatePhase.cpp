#include "log/UpdatePhase.h"

#include <chrono>

#include "port/PortInterface.h"
#include "transfer/ITProtocol.h"
#include "update/UpdateEngine.h"

namespace RunLog {

namespace {

// The steady clock does not follow changes of the system time. Its epoch is arbitrary, so only
// differences between two readings mean anything.
std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

const char* PhaseName(UpdatePhase phase)
{
    switch (phase) {
    case UpdatePhase::Prepare:
        return "prepare";
    case UpdatePhase::Reboot:
        return "reboot";
    case UpdatePhase::Erase:
        return "erase";
    case UpdatePhase::Transfer:
        return "transfer";
    case UpdatePhase::Restart:
        return "restart";
    case UpdatePhase::Verify:
        return "verify";
    case UpdatePhase::None:
        break;
    }
    return "none";
}

namespace {

UpdatePhase PhaseOfStates(UpdatePhase current, const PhaseInputs& in)
{
    switch (in.engineState) {
    case CUpdateEngine::AwaitMode:
    case CUpdateEngine::AwaitProtocols:
    case CUpdateEngine::TransferStarting:
        // After a reboot these states finish it: the phase stays Reboot.
        return current == UpdatePhase::None ? UpdatePhase::Prepare : current;
    case CUpdateEngine::RebootRequested:
    case CUpdateEngine::AwaitUpdateMode:
        return UpdatePhase::Reboot;
    case CUpdateEngine::Transferring:
        switch (in.transferState) {
        case CITProtocol::DisplaySetup:
        case CITProtocol::AwaitInfo:
            // Nothing is erased before the instrument has named the space.
            return current == UpdatePhase::None ? UpdatePhase::Prepare : current;
        case CITProtocol::DisplayEraseText:
        case CITProtocol::DisplayFirstProgress:
        case CITProtocol::DisplayEraseProgress:
        case CITProtocol::AwaitErase:
            return UpdatePhase::Erase;
        case CITProtocol::DisplayReceiveText:
        case CITProtocol::AwaitXfrBegin:
        case CITProtocol::AwaitXfrData:
        case CITProtocol::DisplayDataProgress:
        case CITProtocol::AwaitXfrEnd:
            return UpdatePhase::Transfer;
        case CITProtocol::Complete:
            // The image is in: what follows (the display's goodbye, then
            // "Restarting..." and the request) is the restart.
            return UpdatePhase::Restart;
        default:
            return current;
        }
    case CUpdateEngine::RestartRequested:
        return UpdatePhase::Restart;
    case CUpdateEngine::AwaitRestart:
        // Back on the bus: the engine is comparing its versions.
        return in.connected ? UpdatePhase::Verify : UpdatePhase::Restart;
    default:
        return current;
    }
}

} // namespace

UpdatePhase NextPhase(UpdatePhase current, const PhaseInputs& in)
{
    const UpdatePhase next = PhaseOfStates(current, in);
    // Once the space is taken an erase may have begun, whatever state a
    // failure has left the client in.
    if (in.spaceTaken && next != UpdatePhase::None && next < UpdatePhase::Erase)
        return UpdatePhase::Erase;
    return next;
}

PhaseInputs ReadPhaseInputs(const CUpdateEngine& engine, const Olun::Port::CPortUSBInterface& port)
{
    PhaseInputs inputs;
    inputs.engineState = engine.GetState();
    const CITProtocol* transfer = engine.GetTransfer();
    inputs.transferState = transfer ? transfer->GetState() : -1;
    // The client works out the erase count when it takes the space, and it
    // is never 0 then.
    inputs.spaceTaken = transfer && transfer->GetEraseCount() > 0;
    inputs.connected = port.IsConnected();
    return inputs;
}

void CPhaseTracker::Reset()
{
    // The listener stays set and is not told; a phase still running is dropped without becoming a
    // step.
    current = UpdatePhase::None;
    done.clear();
    enteredNs = NowNs();
}

void CPhaseTracker::Sample(const PhaseInputs& inputs)
{
    const UpdatePhase next = NextPhase(current, inputs);
    if (next != current)
        Enter(next);
}

void CPhaseTracker::Finish()
{
    // A second call does nothing. The finished steps remain readable through Steps until Reset.
    if (current != UpdatePhase::None)
        Enter(UpdatePhase::None);
}

void CPhaseTracker::Enter(UpdatePhase next)
{
    // One reading ends the old phase and begins the next, so no time falls between them: entered
    // at 2.0 s and left at 5.5 s gives 3.5 s, and the next counts from 5.5 s.
    const std::int64_t now = NowNs();
    const UpdatePhase left = current;
    const double seconds = left == UpdatePhase::None ? 0.0 : static_cast<double>(now - enteredNs) / 1e9;
    if (left != UpdatePhase::None)
        done.push_back({left, seconds});
    // Set before the listener runs, so a listener that asks Current or Steps sees the new phase.
    current = next;
    enteredNs = now;
    if (listener)
        listener(left, next, seconds);
}

std::vector<CPhaseTracker::Step> CPhaseTracker::Steps() const
{
    // Works on a copy: the running phase is added with its time so far, while `done` holds
    // finished phases only.
    std::vector<Step> steps = done;
    if (current != UpdatePhase::None)
        steps.push_back({current, static_cast<double>(NowNs() - enteredNs) / 1e9});
    return steps;
}

} // namespace RunLog
