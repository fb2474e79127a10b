#pragma once
// Shared pieces of the client and engine tests: the emulated instrument's
// standard set-up, the reply-timer check, and frames of the trace.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/Instrument.h"
#include "sim/LoopbackPort.h"
#include "tests/support/EventPump.h"

namespace UpdateTest {

// The standard test image: version 1.22, build 214, 4756 bytes in all.
constexpr std::uint16_t kImageVersion = 122;
constexpr std::uint16_t kImageBuild = 214;
constexpr std::uint32_t kImageCode = 4000;
constexpr std::uint32_t kImageSize = 32 + 724 + kImageCode;

// An instrument with a small flash (16 units of 1 KiB) and 1 KiB messages,
// so that the standard image takes 5 erase units and 5 data blocks of at most
// 1002 bytes. Reboots take 2 ms.
inline VelmoSim::Config SmallInstrument()
{
    VelmoSim::Config config;
    config.flash.startAddress = 0x30000000;
    config.flash.eraseUnit = 1024;
    config.flash.unitCount = 16;
    config.identity.maxTransferSize = 1024;
    config.rebootDelayMs = 2;
    return config;
}

// A reply timer that is running with the reply timeout, expired as the event
// loop would do it (stopped, then its handler called).
template <typename Timer>
::testing::AssertionResult ExpireReplyTimer(Timer& timer)
{
    if (!timer.IsRunning())
        return ::testing::AssertionFailure() << "the reply timer is not running";
    if (timer.GetInterval() != 20000)
        return ::testing::AssertionFailure() << "the reply timer runs for " << timer.GetInterval() << " ms";
    timer.Stop();
    timer.OnTimeout();
    return ::testing::AssertionSuccess();
}

// One frame of the emulator's trace, its header words decoded.
struct TracedFrame {
    bool toInstrument;
    std::uint32_t length, protocol, version, msgId;
    std::vector<std::uint8_t> bytes;
};

inline std::uint32_t Word(const std::vector<std::uint8_t>& b, std::size_t at)
{
    if (b.size() < at + 4)
        return 0xFFFFFFFFu;
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

inline std::vector<TracedFrame> Frames(const VelmoSim::CInstrument& instrument)
{
    std::vector<TracedFrame> out;
    for (const auto& e : instrument.GetTrace())
        out.push_back({e.direction == VelmoSim::TraceEntry::Direction::ToInstrument, Word(e.bytes, 0),
                       Word(e.bytes, 4), Word(e.bytes, 8), Word(e.bytes, 12), e.bytes});
    return out;
}

// Frames sent to the instrument with this protocol (and message id, unless -1).
inline std::vector<TracedFrame> Sent(const VelmoSim::CInstrument& instrument, std::uint32_t protocol, int msgId = -1)
{
    std::vector<TracedFrame> out;
    for (auto& f : Frames(instrument))
        if (f.toInstrument && f.protocol == protocol && (msgId < 0 || f.msgId == static_cast<std::uint32_t>(msgId)))
            out.push_back(f);
    return out;
}

// The display's record as short texts: "begin", "text:<text>", "<value>", "end".
inline std::vector<std::string> DisplayLog(const VelmoSim::CInstrument& instrument)
{
    using Kind = VelmoSim::CInstrument::DisplayEvent::Kind;
    std::vector<std::string> out;
    for (const auto& e : instrument.GetDisplayLog()) {
        switch (e.kind) {
        case Kind::Begin: out.push_back("begin"); break;
        case Kind::Text: out.push_back("text:" + e.text); break;
        case Kind::Progress: out.push_back(std::to_string(e.value)); break;
        case Kind::End: out.push_back("end"); break;
        }
    }
    return out;
}

inline bool Settle(VelmoSim::CLoopbackPort& port, const std::function<bool()>& done)
{
    return TestSupport::PumpUntil([&] { return done() && port.IsIdle(); });
}

} // namespace UpdateTest
