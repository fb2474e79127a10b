#pragma once
// How the device manager reports to the stream bound to a device slot and to
// the device factory. The worker threads call these; implementations only
// build events and queue them for the user-interface thread.

#include <cstdint>

#include "usb/USBResult.h"

namespace Olun {
namespace USB {

class IStreamCallback {
public:
    // Event listener thread: one event packet, or a failed fetch (no bytes).
    virtual void OnEventData(const USBResult& result, const std::uint8_t* data, std::int32_t length) = 0;
    // Completion thread: a bulk read delivered at least one byte.
    virtual void OnReadData(const USBResult& result, const std::uint8_t* data, std::int32_t length) = 0;
    // Completion thread: a bulk write finished.
    virtual void OnWriteComplete(const USBResult& result, std::int32_t byteCount, void* cookie,
                                 std::int32_t writeId) = 0;
    // Completion thread (and the user-interface thread for a failed re-arm).
    virtual void OnStreamError(const USBResult& result) = 0;
    // User-interface thread: the device left its slot.
    virtual void OnDeviceGone() = 0;

protected:
    ~IStreamCallback() = default;
};

class IFactoryCallback {
public:
    virtual void OnDeviceArrival(std::int32_t slot) = 0;
    virtual void OnDeviceRemoval(std::int32_t slot) = 0;
    virtual void OnDeviceError(std::int32_t slot, const USBResult& result) = 0;
    // May come from the event listener thread.
    virtual void OnGeneralError(const USBResult& result) = 0;
    // An instrument whose driver is not installed is on the bus (true), or
    // no longer (false), while no instrument can be reached.
    virtual void OnDriverMissing(bool /*missing*/) {}

protected:
    ~IFactoryCallback() = default;
};

} // namespace USB
} // namespace Olun
