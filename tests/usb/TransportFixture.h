#pragma once
// Shared pieces of the transport tests: frames, a recording stream callback
// and a recording factory callback for tests that drive the manager directly.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/MsgBuffer.h"
#include "tests/support/EventPump.h"
#include "usb/Callbacks.h"
#include "usb/USBMan.h"
#include "usb/platform/emulator/EmulatorPlatform.h"
#ifdef VELMO_THROUGH_DRIVER_STANDIN
#include "sim/driver/DriverStandIn.h"
#include "usb/platform/windows/WindowsPlatform.h"
#endif

namespace TransportTest {

// The transport tests run on an emulated bus. The manager sees that bus
// itself, or, in their Windows driver build, the Windows backend in front of
// the driver stand-in that serves the bus's instruments.
#ifdef VELMO_THROUGH_DRIVER_STANDIN
constexpr bool kThroughDriver = true;
inline std::shared_ptr<Olun::USB::IPlatform> PlatformFor(const std::shared_ptr<Olun::USB::CEmulatorPlatform>& bus)
{
    return std::make_shared<Olun::USB::CWindowsPlatform>(std::make_shared<Olun::USB::CDriverStandIn>(bus));
}
// The error number with which a failure of the bus reaches the manager.
inline std::uint32_t Arriving(std::uint32_t busError) { return Olun::USB::CDriverStandIn::ToSystemError(busError); }
// The error number of an open refused because another application holds the device.
constexpr std::uint32_t kHeldElsewhereError = ERROR_ACCESS_DENIED;
#else
constexpr bool kThroughDriver = false;
inline std::shared_ptr<Olun::USB::IPlatform> PlatformFor(const std::shared_ptr<Olun::USB::CEmulatorPlatform>& bus)
{
    return bus;
}
inline std::uint32_t Arriving(std::uint32_t busError) { return busError; }
constexpr std::uint32_t kHeldElsewhereError = EBUSY;
#endif

// The control protocol's version query: the smallest frame there is.
inline std::vector<std::uint8_t> VersionQuery()
{
    return {0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x07, 0x00,
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x47, 0xD3};
}

struct Call {
    enum Kind { EventData, ReadData, WriteComplete, StreamError, DeviceGone, Arrival, Removal, DeviceError, GeneralError };
    Call(Kind kind, std::int32_t slot = -1, Olun::USB::USBResult result = {}, std::vector<std::uint8_t> bytes = {},
         std::int32_t count = 0, void* cookie = nullptr, std::int32_t writeId = -1)
        : kind(kind), slot(slot), result(result), bytes(std::move(bytes)), count(count), cookie(cookie),
          writeId(writeId)
    {
    }

    Kind kind;
    std::int32_t slot = -1;
    Olun::USB::USBResult result{};
    std::vector<std::uint8_t> bytes;
    std::int32_t count = 0;
    void* cookie = nullptr;
    std::int32_t writeId = -1;
};

// One log for the stream and factory callbacks, in the order they came.
class CCallLog : public Olun::USB::IStreamCallback, public Olun::USB::IFactoryCallback {
public:
    void OnEventData(const Olun::USB::USBResult& r, const std::uint8_t* d, std::int32_t n) override
    {
        Add({Call::EventData, -1, r, Bytes(d, n), n});
    }
    void OnReadData(const Olun::USB::USBResult& r, const std::uint8_t* d, std::int32_t n) override
    {
        Add({Call::ReadData, -1, r, Bytes(d, n), n});
    }
    void OnWriteComplete(const Olun::USB::USBResult& r, std::int32_t n, void* cookie, std::int32_t id) override
    {
        Add({Call::WriteComplete, -1, r, {}, n, cookie, id});
    }
    void OnStreamError(const Olun::USB::USBResult& r) override { Add({Call::StreamError, -1, r}); }
    void OnDeviceGone() override { Add({Call::DeviceGone}); }
    void OnDeviceArrival(std::int32_t slot) override { Add({Call::Arrival, slot}); }
    void OnDeviceRemoval(std::int32_t slot) override { Add({Call::Removal, slot}); }
    void OnDeviceError(std::int32_t slot, const Olun::USB::USBResult& r) override
    {
        Add({Call::DeviceError, slot, r});
    }
    void OnGeneralError(const Olun::USB::USBResult& r) override { Add({Call::GeneralError, -1, r}); }

    std::vector<Call> Calls() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
    std::vector<Call> Of(Call::Kind kind) const
    {
        std::vector<Call> found;
        for (const auto& c : Calls())
            if (c.kind == kind)
                found.push_back(c);
        return found;
    }
    std::size_t Count(Call::Kind kind) const { return Of(kind).size(); }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.clear();
    }

private:
    static std::vector<std::uint8_t> Bytes(const std::uint8_t* d, std::int32_t n)
    {
        return d && n > 0 ? std::vector<std::uint8_t>(d, d + n) : std::vector<std::uint8_t>();
    }
    void Add(Call call)
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(std::move(call));
    }

    mutable std::mutex lock;
    std::vector<Call> calls;
};

// Waits, by pumping the event loop, until the manager has rescanned the bus
// after a change: the platform was listed again and no rescan is due.
inline bool WaitForRescan(Olun::USB::CEmulatorPlatform& bus, const Olun::USB::CUSBMan& manager,
                          std::size_t listedBefore)
{
    return TestSupport::PumpUntil([&] {
        return bus.ListCount() >= listedBefore + Olun::USB::kInterfaceClassCount && !manager.IsRunning();
    });
}

} // namespace TransportTest
