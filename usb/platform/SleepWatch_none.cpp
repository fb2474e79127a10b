// Systems without a sleep announcement this code knows: nothing is watched.

#include "usb/platform/SleepWatch.h"

namespace Olun {
namespace USB {

struct CSleepWatch::Impl {};

CSleepWatch::CSleepWatch(std::function<void(std::uint32_t)>) {}

CSleepWatch::~CSleepWatch() = default;

bool CSleepWatch::IsWatching() const { return false; }

} // namespace USB
} // namespace Olun
