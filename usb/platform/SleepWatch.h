#pragma once
// The system's sleep and wake-up as power broadcasts of the platform seam
// (kPowerSuspend before the system sleeps, kPowerResumeAutomatic after it has
// woken), for backends whose USB library has none.
//
// On Linux they come from logind's PrepareForSleep signal on the system bus,
// received on a thread of the watch's own; elsewhere nothing is watched.

#include <cstdint>
#include <functional>
#include <memory>

namespace Olun {
namespace USB {

class CSleepWatch {
public:
    // `onPower` is called on the watch's thread with the broadcast's kind.
    explicit CSleepWatch(std::function<void(std::uint32_t kind)> onPower);
    ~CSleepWatch();
    CSleepWatch(const CSleepWatch&) = delete;
    CSleepWatch& operator=(const CSleepWatch&) = delete;

    // Whether the signal is subscribed (false without a system bus).
    bool IsWatching() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace USB
} // namespace Olun
