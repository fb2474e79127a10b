// Throughput of the protocol library on the image-transfer path: the frame CRC
// and the data sum, and encoding and receiving the largest CReqXfrData frame
// (49152 bytes, the instrument's transfer size).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "port/PortUSBBase.h"
#include "protocol/it/ITBase.h"

namespace {

using namespace Vexa;

constexpr std::uint32_t kFrameSize = 49152;
constexpr std::uint32_t kDataSize = kFrameSize - Port::kMinFrameSize - 4;

std::vector<std::uint8_t> Pattern(std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    std::uint32_t x = 0x12345678;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return bytes;
}

class CNullPort : public Port::CPortUSBBase {
public:
    std::int32_t Send(Protocol::CProtocolBase*, CMsgBuffer&) override { return 1; }
    void SendSync(Protocol::CProtocolBase*, CMsgBuffer&) override {}
    std::string GetPortErrorText(const Port::CPortError&) const override { return {}; }
};

class CDataSink : public Protocol::IT::CITBase {
public:
    using CITBase::CITBase;
    std::uint64_t received = 0;
    void OnReqXfrData(const Protocol::IT::CReqXfrData& m) override
    {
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
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CalcCrc16)->Arg(18)->Arg(4096)->Arg(kFrameSize);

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
    CNullPort port;
    CDataSink endpoint(&port, 1);
    const auto block = Pattern(kDataSize);
    std::vector<std::uint8_t> transmit(kFrameSize);
    for (auto _ : state) {
        CMsgBuffer buffer;
        buffer.Init(transmit.data(), kFrameSize * 8);
        Protocol::IT::CReqXfrData message(&endpoint);
        message.length = kDataSize;
        message.data = block.data();
        benchmark::DoNotOptimize(message.Encode(buffer));
        benchmark::ClobberMemory();
    }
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
    port.Register(&endpoint);
    const auto block = Pattern(kDataSize);
    std::vector<std::uint8_t> frame(kFrameSize);
    {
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
    if (endpoint.received != static_cast<std::uint64_t>(state.iterations()) * kDataSize)
        state.SkipWithError("a frame was not delivered");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrameSize);
    port.Unregister(&endpoint);
}
BENCHMARK(BM_ReceiveXfrData);

} // namespace
