#include "usb/UpdateClaim.h"

namespace Olun {
namespace USB {

// This platform has no mark that other processes see: nothing is claimed.
bool ClaimForUpdate(const std::string&) { return false; }
void ReleaseUpdateClaim(const std::string&) {}
bool ClaimedByAnotherProcess(const std::string&) { return false; }

} // namespace USB
} // namespace Olun
