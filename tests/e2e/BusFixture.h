#pragma once
// Shared pieces of the tests that run under the emulated USB bus
// (velmo-usb-bus): its control channel, frames, the instrument's trace, and a
// log of the device manager's callbacks. Built for Windows, the control
// channel is that of the kernel-mode driver stand-in's host
// (velmo-kbus-host), which takes the same instrument commands.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#ifndef _WIN32
#include <unistd.h>
#endif
#include <vector>

#include "protocol/MsgBuffer.h"
#include "sim/Instrument.h"
#include "sim/Trace.h"
#ifdef _WIN32
#include "tests/windows/HostControl.h"
#else
#include "sim/umockdev/BusControl.h"
#endif
#include "tests/support/EventPump.h"
#include "usb/Callbacks.h"
#include "usb/platform/Platform.h"

namespace E2E {

// Sends a command to the bus; a failure fails the test.
inline std::string Bus(const std::string& command) {
    std::string reply;
#ifdef _WIN32
    EXPECT_TRUE(KBus::SendHostCommand(command, reply)) << command << ": " << reply;
#else
    EXPECT_TRUE(VelmoSim::SendBusCommand(command, reply)) << command << ": " << reply;
#endif
    return reply;
}

// One "key=value" of the bus's state line.
inline std::string BusState(const std::string& key) {
    std::istringstream words(Bus("state"));
    std::string word;
    while (words >> word) {
        if (word.rfind(key + "=", 0) == 0)
            return word.substr(key.size() + 1);
    }
    return "";
}

// A frame of the wire format: length, protocol, version and message id as
// big-endian words, the payload, and the CRC-16 over all of it.
inline std::vector<std::uint8_t> Frame(std::uint32_t protocol, std::uint32_t version, std::uint32_t msgId,
                                       const std::vector<std::uint8_t>& payload = {}) {
    std::vector<std::uint8_t> frame;
    const auto put32 = [&frame](std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            frame.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    put32(static_cast<std::uint32_t>(16 + payload.size() + 2));
    put32(protocol);
    put32(version);
    put32(msgId);
    frame.insert(frame.end(), payload.begin(), payload.end());
    const std::uint16_t crc = Vexa::CalcCrc16(frame.data(), frame.size(), 0xFFFF);
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc));
    return frame;
}

inline std::uint32_t Word(const std::vector<std::uint8_t>& frame, std::size_t index) {
    const std::size_t at = index * 4;
    if (frame.size() < at + 4)
        return 0xFFFFFFFF;
    return static_cast<std::uint32_t>(frame[at] << 24 | frame[at + 1] << 16 | frame[at + 2] << 8 | frame[at + 3]);
}

constexpr std::uint32_t kControlProtocol = 7;
constexpr std::uint32_t kQryVersion = 0, kRpyVersion = 1, kQryProtocol = 2, kRpyProtocol = 3;

#ifndef _WIN32
// The frames the instrument has seen and sent so far, read from its trace.
inline std::vector<VelmoSim::TraceEntry> InstrumentTrace() {
    char path[] = "/tmp/velmo-e2e-trace-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0)
        close(fd);
    std::vector<VelmoSim::TraceEntry> entries;
    if (fd < 0)
        return entries;
    Bus(std::string("trace ") + path);
    std::string error;
    EXPECT_TRUE(VelmoSim::ReadTraceFile(path, entries, &error)) << error;
    std::remove(path);
    return entries;
}

inline std::vector<std::vector<std::uint8_t>> FramesToInstrument() {
    std::vector<std::vector<std::uint8_t>> frames;
    for (const auto& entry : InstrumentTrace()) {
        if (entry.direction == VelmoSim::TraceEntry::Direction::ToInstrument)
            frames.push_back(entry.bytes);
    }
    return frames;
}
#endif

// Everything the device manager reports, in the order it came.
struct Call {
    enum Kind { EventData, ReadData, WriteComplete, StreamError, DeviceGone, Arrival, Removal, DeviceError, GeneralError };
    Kind kind;
    std::int32_t slot = -1;
    Olun::USB::USBResult result{};
    std::vector<std::uint8_t> bytes{};
    std::int32_t writeId = -1;
};

class CCallLog : public Olun::USB::IStreamCallback, public Olun::USB::IFactoryCallback {
public:
    void OnEventData(const Olun::USB::USBResult& r, const std::uint8_t* d, std::int32_t n) override {
        Add({Call::EventData, -1, r, Bytes(d, n)});
    }
    void OnReadData(const Olun::USB::USBResult& r, const std::uint8_t* d, std::int32_t n) override {
        Add({Call::ReadData, -1, r, Bytes(d, n)});
    }
    void OnWriteComplete(const Olun::USB::USBResult& r, std::int32_t, void*, std::int32_t id) override {
        Add({Call::WriteComplete, -1, r, {}, id});
    }
    void OnStreamError(const Olun::USB::USBResult& r) override { Add({Call::StreamError, -1, r}); }
    void OnDeviceGone() override { Add({Call::DeviceGone}); }
    void OnDeviceArrival(std::int32_t slot) override { Add({Call::Arrival, slot}); }
    void OnDeviceRemoval(std::int32_t slot) override { Add({Call::Removal, slot}); }
    void OnDeviceError(std::int32_t slot, const Olun::USB::USBResult& r) override {
        Add({Call::DeviceError, slot, r});
    }
    void OnGeneralError(const Olun::USB::USBResult& r) override { Add({Call::GeneralError, -1, r}); }

    std::vector<Call> Of(Call::Kind kind) const {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Call> found;
        for (const auto& call : calls) {
            if (call.kind == kind)
                found.push_back(call);
        }
        return found;
    }
    std::size_t Count(Call::Kind kind) const { return Of(kind).size(); }
    // Waits, pumping the event loop, until `count` calls of `kind` came.
    bool WaitFor(Call::Kind kind, std::size_t count = 1, int timeoutMs = 5000) const {
        return TestSupport::PumpUntil([&] { return Count(kind) >= count; }, timeoutMs);
    }

private:
    static std::vector<std::uint8_t> Bytes(const std::uint8_t* d, std::int32_t n) {
        return d && n > 0 ? std::vector<std::uint8_t>(d, d + n) : std::vector<std::uint8_t>();
    }
    void Add(Call call) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(std::move(call));
    }

    mutable std::mutex lock;
    std::vector<Call> calls;
};

// Puts the bus back into its plain state (instrument plugged in, nobody else
// holding it, opening allowed, cancelling works) and waits until `platform` lists the
// instrument; returns its path.
inline std::string ResetBus(Olun::USB::IPlatform& platform) {
    Bus("busy off");
#ifndef _WIN32
    // Refusals and cancels that do not end are the emulated bus's alone.
    Bus("deny off");
    Bus("stuck-cancel off");
#endif
    Bus("plug");
    std::string path;
    TestSupport::PumpUntil([&] {
        std::vector<std::string> paths;
        if (platform.ListDevices(Olun::USB::InterfaceClass::Velmo, paths) && paths.size() == 1)
            path = paths.front();
        return !path.empty();
    });
    return path;
}

// Waits until `platform` no longer lists any instrument.
inline bool WaitUntilGone(Olun::USB::IPlatform& platform) {
    return TestSupport::PumpUntil([&] {
        std::vector<std::string> paths;
        return platform.ListDevices(Olun::USB::InterfaceClass::Velmo, paths) && paths.empty();
    });
}

} // namespace E2E
