#pragma once
// A mark that this process is updating the instrument at a place on the bus,
// seen by the tool's other processes. While an update runs, its instrument
// leaves the bus and comes back at every reboot; for that moment it is free,
// and another process (a list, say) would otherwise open it and find it half
// updated. The manager of another process treats a claimed instrument as held
// by another application and does not open it, not even for its query.
//
// Claims are advisory and end with the process that made them. Where the
// platform offers no such mark, nothing is ever claimed.

#include <string>

namespace Olun {
namespace USB {

// The folder of the claims when it is set: a bus of its own, whose places
// are not the system's (the emulated bus sets it for its programs).
constexpr const char* kUpdateClaimFolderVariable = "VELMO_UPDATE_CLAIMS";

// Claims the instrument at `busPath` until ReleaseUpdateClaim or the end of
// the process; false when it could not be marked (the update goes on
// unmarked).
bool ClaimForUpdate(const std::string& busPath);
void ReleaseUpdateClaim(const std::string& busPath);
// Another process claims it; a claim of this process does not count.
bool ClaimedByAnotherProcess(const std::string& busPath);

} // namespace USB
} // namespace Olun
