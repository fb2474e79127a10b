#pragma once
// What to do next after an update that did not complete or an instrument the
// system does not let this user open: one line each, in the user's language,
// shared by the window and the command-line program.

#include <cstdint>
#include <string>

#include "log/UpdatePhase.h"

namespace RunLog {

// The engine's waits for the instrument's return from a reboot request.
enum class RebootWait {
    None,
    UpdateImage, // the reboot into the update image, before anything is erased
    NewOS,       // the restart into the new OS, after the image was acknowledged
};

// The wait that the engine's state `state` stands for.
RebootWait RebootWaitOf(std::int32_t state);

// What a reboot that did not complete leaves, and what to do next.
std::string RebootAdvice(RebootWait wait, const std::string& name, const std::string& imageVersion);

// What to do when the instrument came back from its restart still in its
// update image: the image was sent and acknowledged, but the new OS did not
// start.
std::string StillInUpdateImageAdvice(const std::string& name, const std::string& imageVersion);

// What an update that ended in `phase` without completing leaves, and what
// to do next; one line. `name` is the instrument's, `imageVersion` the
// image's ("v1.22").
std::string RecoveryAdvice(UpdatePhase phase, const std::string& name, const std::string& imageVersion);

// What to do when the system refuses to open the instrument.
std::string PermissionAdvice(const std::string& name);

} // namespace RunLog
