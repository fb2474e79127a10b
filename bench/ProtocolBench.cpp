// Throughput of the protocol library on the image-transfer path: the frame CRC
// and the data sum, and encoding and receiving the largest CReqXfrData frame
// (49152 bytes, the instrument's transfer size).
//
// Crc16AgainstZlib and Sum16AgainstMemcpy time the checksum and a yardstick on
// the same buffer, alternately in one run, and report the ratio of their
// speeds (crc16 / zlib crc32, sum16 / memcpy); 1 or more means the checksum
// keeps up with it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "port/PortUSBBase.h"
#include "protocol/Checksum.h"
#include "protocol/it/ITBase.h"

namespace {

using namespace Vexa;

// CMsgBuffer::Init takes its size in bits, so this byte count is multiplied by 8 there: 49152
// bytes become 393216 bits.
constexpr std::uint32_t kFrameSize = 49152;
// The 4 is the length field ahead of the data. Header, length, data and CRC together then fill
// kFrameSize exactly, so a change to the frame layout has to be reflected here.
constexpr std::uint32_t kDataSize = kFrameSize - Port::kMinFrameSize - 4;

// Fills n bytes from a linear congruential generator with a fixed seed, so repeated runs and all
// the benchmarks here work on the same data. Zero gives an empty vector.
std::vector<std::uint8_t> Pattern(std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    std::uint32_t x = 0x12345678;
    for (auto& b : bytes) {
        // The product wraps modulo 2^32, which unsigned arithmetic defines.
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat after short
        // periods. The first step from the seed gives 0x71.
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return bytes;
}

// Stands in for the transport: sending does no I/O, so only library code is timed. Receive,
// Register and Unregister are the inherited ones, which lets the receive benchmark run the real
// path.
class CNullPort : public Port::CPortUSBBase {
public:
    std::int32_t Send(Protocol::CProtocolBase*, CMsgBuffer&) override { return 1; }
    void SendSync(Protocol::CProtocolBase*, CMsgBuffer&) override {}
    std::string GetPortErrorText(const Port::CPortError&) const override { return {}; }
};

// Endpoint that counts the data bytes delivered to it and ignores the other messages.
class CDataSink : public Protocol::IT::CITBase {
public:
    using CITBase::CITBase;
    // Running total over all deliveries, never reset; BM_ReceiveXfrData compares it with the total
    // it expects.
    std::uint64_t received = 0;
    void OnReqXfrData(const Protocol::IT::CReqXfrData& m) override
    {
        // Makes the decoded pointer count as used, so the compiler cannot drop the work of
        // producing it. The bytes behind it are not read here.
        benchmark::DoNotOptimize(m.data);
        received += m.length;
    }
    void OnReqUpdRefChecksum(const Protocol::IT::CReqUpdRefChecksum&) override {}
    void OnReqChecksum(const Protocol::IT::CReqChecksum&) override {}
    void OnReqMemWrite(const Protocol::IT::CReqMemWrite&) override {}
    void OnReqMemDump(const Protocol::IT::CReqMemDump&) override {}
    void OnReqReset(const Protocol::IT::CReqReset&) override {}
    void OnReqErase(const Protocol::IT::CReqErase&) override {}
    void OnReqXfrEnd(const Protocol::IT::CReqXfrEnd&) override {}
    void OnReqXfrBegin(const Protocol::IT::CReqXfrBegin&) override {}
    void OnQryInfo(const Protocol::IT::CQryInfo&) override {}
    void OnAckUpdRefChecksum(const Protocol::IT::CAckUpdRefChecksum&) override {}
    void OnRpyChecksum(const Protocol::IT::CRpyChecksum&) override {}
    void OnAckMemWrite(const Protocol::IT::CAckMemWrite&) override {}
    void OnAckMemDump(const Protocol::IT::CAckMemDump&) override {}
    void OnAckReset(const Protocol::IT::CAckReset&) override {}
    void OnAckErase(const Protocol::IT::CAckErase&) override {}
    void OnAckXfrEnd(const Protocol::IT::CAckXfrEnd&) override {}
    void OnAckXfrData(const Protocol::IT::CAckXfrData&) override {}
    void OnAckXfrBegin(const Protocol::IT::CAckXfrBegin&) override {}
    void OnRpyInfo(const Protocol::IT::CRpyInfo&) override {}
};

void BM_CalcCrc16(benchmark::State& state)
{
    const auto bytes = Pattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(CalcCrc16(bytes.data(), bytes.size(), 0xFFFF));
    // Total bytes over all iterations; the library divides by the measured time to give a rate.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// The short length shows mostly the cost per call, the long ones the sustained speed.
BENCHMARK(BM_CalcCrc16)->Arg(18)->Arg(4096)->Arg(kFrameSize);

// Each implementation on its own, the full data frame.
template <std::uint16_t (*Crc)(const std::uint8_t*, std::size_t, std::uint16_t)>
void BM_Crc16Implementation(benchmark::State& state)
{
    const auto bytes = Pattern(kFrameSize);
    for (auto _ : state)
        benchmark::DoNotOptimize(Crc(bytes.data(), bytes.size(), 0xFFFF));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrameSize);
}
BENCHMARK_TEMPLATE(BM_Crc16Implementation, Checksum::Crc16Bytewise)->Name("BM_Crc16/byte_table");
BENCHMARK_TEMPLATE(BM_Crc16Implementation, Checksum::Crc16Slice8)->Name("BM_Crc16/slicing_by_8");
BENCHMARK_TEMPLATE(BM_Crc16Implementation, Checksum::Crc16Clmul)->Name("BM_Crc16/carryless_multiply");

// Seconds per call of each of two functions on the same buffer, timed in
// alternating rounds so that both see the same machine load.
template <typename A, typename B>
void RaceOnBuffer(benchmark::State& state, A first, B second, const char* firstName, const char* secondName)
{
    using Clock = std::chrono::steady_clock;
    // One round covers 20 x 49152 = 983040 bytes per function, which keeps the cost of reading the
    // clock small beside the work.
    constexpr int kCallsPerRound = 20;
    double firstSeconds = 0, secondSeconds = 0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kCallsPerRound; ++i)
            first();
        // Ends the first function's interval and starts the second's, so nothing between them goes
        // untimed.
        const auto t1 = Clock::now();
        for (int i = 0; i < kCallsPerRound; ++i)
            second();
        const auto t2 = Clock::now();
        firstSeconds += std::chrono::duration<double>(t1 - t0).count();
        secondSeconds += std::chrono::duration<double>(t2 - t1).count();
        // Only the first function's time is reported as the iteration time, so the benchmark has
        // to be registered with UseManualTime. The second function appears in the counters alone.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        ++rounds;
    }
    // Bytes handled by each function, not by both together. As the two amounts are equal, the
    // ratio below comes down to secondSeconds / firstSeconds: 2 ms against 4 ms gives 2.
    const double bytes = static_cast<double>(rounds) * kCallsPerRound * kFrameSize;
    // A zero total, as when no round ran, gives a rate of 0 instead of a division by zero.
    const double firstRate = firstSeconds > 0 ? bytes / firstSeconds : 0;
    const double secondRate = secondSeconds > 0 ? bytes / secondSeconds : 0;
    state.counters[std::string(firstName) + "_GBps"] = firstRate / 1e9;
    state.counters[std::string(secondName) + "_GBps"] = secondRate / 1e9;
    state.counters["ratio"] = secondRate > 0 ? firstRate / secondRate : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void Crc16AgainstZlib(benchmark::State& state)
{
    const auto bytes = Pattern(kFrameSize);
    RaceOnBuffer(
        state, [&] { benchmark::DoNotOptimize(CalcCrc16(bytes.data(), bytes.size(), 0xFFFF)); },
        [&] { benchmark::DoNotOptimize(crc32(0, bytes.data(), static_cast<uInt>(bytes.size()))); }, "crc16",
        "zlib_crc32");
    state.SetLabel(Checksum::HasCrc16Clmul() ? "carry-less multiply" : "slicing by 8");
}
BENCHMARK(Crc16AgainstZlib)->UseManualTime();

void Sum16AgainstMemcpy(benchmark::State& state)
{
    const auto bytes = Pattern(kFrameSize);
    // Allocated and zeroed before timing starts, so the first touch of its pages is not charged to
    // memcpy.
    std::vector<std::uint8_t> copy(kFrameSize);
    RaceOnBuffer(
        state, [&] { benchmark::DoNotOptimize(CalcSum16(bytes.data(), bytes.size(), 0)); },
        [&] {
            std::memcpy(copy.data(), bytes.data(), bytes.size());
            benchmark::ClobberMemory();
        },
        "sum16", "memcpy");
}
BENCHMARK(Sum16AgainstMemcpy)->UseManualTime();

void BM_CalcSum16(benchmark::State& state)
{
    const auto bytes = Pattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(CalcSum16(bytes.data(), bytes.size(), 0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CalcSum16)->Arg(4096)->Arg(kDataSize);

// One full data frame encoded into a transmit array of the transfer size:
// header, length, the data block and the CRC.
void BM_EncodeXfrData(benchmark::State& state)
{
    // Declared before the endpoint that points to it, and therefore destroyed after it.
    CNullPort port;
    CDataSink endpoint(&port, 1);
    const auto block = Pattern(kDataSize);
    std::vector<std::uint8_t> transmit(kFrameSize);
    for (auto _ : state) {
        // A new buffer per iteration starts each frame at the front of the transmit array; setting
        // it up is part of the measured time.
        CMsgBuffer buffer;
        buffer.Init(transmit.data(), kFrameSize * 8);
        Protocol::IT::CReqXfrData message(&endpoint);
        message.length = kDataSize;
        // The message holds only a pointer, so block must outlive the Encode call and have at
        // least length bytes.
        message.data = block.data();
        benchmark::DoNotOptimize(message.Encode(buffer));
        benchmark::ClobberMemory();
    }
    // Counts the whole frame, whereas BM_Write8Block counts only the data bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrameSize);
}
BENCHMARK(BM_EncodeXfrData);

// The same bytes written one Write8 at a time, for comparison with the block
// copy the encoder uses for byte strings.
void BM_Write8Block(benchmark::State& state)
{
    const auto block = Pattern(kDataSize);
    std::vector<std::uint8_t> transmit(kFrameSize);
    for (auto _ : state) {
        CMsgBuffer buffer;
        buffer.Init(transmit.data(), kFrameSize * 8);
        for (std::uint8_t b : block)
            buffer.Write8(b);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kDataSize);
}
BENCHMARK(BM_Write8Block);

// One full data frame received: length and CRC checks, routing to the
// endpoint's slot, and decoding (the data is not copied).
void BM_ReceiveXfrData(benchmark::State& state)
{
    CNullPort port;
    CDataSink endpoint(&port, 1);
    // Has to come before the first Receive, which routes frames to registered endpoints.
    port.Register(&endpoint);
    const auto block = Pattern(kDataSize);
    std::vector<std::uint8_t> frame(kFrameSize);
    {
        // The frame is encoded once, outside the timed loop, and each iteration then receives the
        // same bytes.
        CMsgBuffer buffer;
        buffer.Init(frame.data(), kFrameSize * 8);
        Protocol::IT::CReqXfrData message(&endpoint);
        message.length = kDataSize;
        message.data = block.data();
        message.Encode(buffer);
    }
    for (auto _ : state) {
        CMsgBuffer buffer;
        buffer.Init(static_cast<const std::uint8_t*>(frame.data()), kFrameSize * 8);
        benchmark::DoNotOptimize(port.Receive(buffer));
    }
    // A refused frame would end early and make the rate look better than it is, so the delivered
    // bytes must match exactly; one missing or repeated delivery shows up here.
    if (endpoint.received != static_cast<std::uint64_t>(state.iterations()) * kDataSize)
        state.SkipWithError("a frame was not delivered");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrameSize);
    // The endpoint is destroyed before the port, so it is taken off the port first.
    port.Unregister(&endpoint);
}
BENCHMARK(BM_ReceiveXfrData);

} // namespace
