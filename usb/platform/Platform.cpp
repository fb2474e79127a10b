#include "usb/platform/Platform.h"

#include <algorithm>

namespace Olun {
namespace USB {

namespace {

// All portable signals share one lock and one condition variable: a wait on
// several signals then needs no registration with each of them, and the
// number of signals and waiters in this program is small.
//
// Both live until the process ends and are never destroyed: a device manager
// held in a static object is destroyed at exit after them if its threads
// first waited here after it was built, and destroying a condition variable
// that a thread still waits on blocks for ever.
std::mutex& SignalMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::condition_variable& SignalChanged() {
    static auto* changed = new std::condition_variable;
    return *changed;
}

class CPortableSignal : public ISignal {
public:
    explicit CPortableSignal(bool manualReset) : manualReset(manualReset) {}

    void Set() override {
        {
            std::lock_guard<std::mutex> lock(SignalMutex());
            set = true;
        }
        SignalChanged().notify_all();
    }
    void Reset() override {
        std::lock_guard<std::mutex> lock(SignalMutex());
        set = false;
    }

    // Called with SignalMutex held.
    bool TakeLocked() {
        if (!set)
            return false;
        if (!manualReset)
            set = false;
        return true;
    }

private:
    const bool manualReset;
    bool set = false;
};

} // namespace

std::unique_ptr<ISignal> CreatePortableSignal(bool manualReset) {
    return std::make_unique<CPortableSignal>(manualReset);
}

SignalWait WaitForPortableSignals(ISignal* const* signals, std::size_t count) {
    SignalWait result;
    if (count == 0) {
        result.systemError = 22; // EINVAL: nothing to wait for
        return result;
    }
    std::unique_lock<std::mutex> lock(SignalMutex());
    for (;;) {
        for (std::size_t i = 0; i < count; ++i) {
            auto* signal = static_cast<CPortableSignal*>(signals[i]);
            if (signal->TakeLocked()) {
                result.status = SignalWait::Status::Signalled;
                result.index = i;
                return result;
            }
        }
        SignalChanged().wait(lock);
    }
}

PlatformStatus CPortableCompletionQueue::Bind(DeviceHandle handle, std::uintptr_t key) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& binding : bindings) {
        if (binding.first == handle) {
            binding.second = key;
            return PlatformStatus::Ok();
        }
    }
    bindings.emplace_back(handle, key);
    return PlatformStatus::Ok();
}

Completion CPortableCompletionQueue::Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    ready.wait(lock, [this] { return woken || !entries.empty(); });
    Completion completion;
    if (woken) {
        completion.kind = Completion::Kind::Woken;
        return completion;
    }
    completion.kind = Completion::Kind::Transfer;
    completion.key = entries.front().key;
    completion.record = entries.front().record;
    entries.pop_front();
    return completion;
}

bool CPortableCompletionQueue::HasCompletion() const {
    std::lock_guard<std::mutex> lock(mutex);
    return woken || !entries.empty();
}

void CPortableCompletionQueue::Wake() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        woken = true;
    }
    ready.notify_all();
}

void CPortableCompletionQueue::Post(DeviceHandle handle, TransferRecord* record) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = std::find_if(bindings.begin(), bindings.end(),
                               [handle](const auto& binding) { return binding.first == handle; });
        if (it == bindings.end())
            return;
        entries.push_back({it->second, record});
    }
    ready.notify_one();
}

void CPortableCompletionQueue::Unbind(DeviceHandle handle) {
    std::lock_guard<std::mutex> lock(mutex);
    bindings.erase(std::remove_if(bindings.begin(), bindings.end(),
                                  [handle](const auto& binding) { return binding.first == handle; }),
                   bindings.end());
}

bool CPortableCompletionQueue::IsBound(DeviceHandle handle) const {
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(bindings.begin(), bindings.end(),
                       [handle](const auto& binding) { return binding.first == handle; });
}

} // namespace USB
} // namespace Olun
