// The image-transfer phase of the stored OS image over the real transport: the
// image-transfer client on the USB port, the factory and the device manager
// with its worker threads, on the emulator backend with the instrument's timing
// model off. Reports the median and 99th-percentile round trip of the
// image-transfer requests (from Send to the received reply) and the bytes of
// the image moved per second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include "port/usb/PortUSB.h"
#include "resources/Resources.h"
#include "sim/Instrument.h"
#include "sim/Requests.h"
#include "transfer/ITProtocol.h"
#include "usb/Factory.h"
#include "usb/platform/emulator/EmulatorPlatform.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int32_t kImageTransferProtocol = 2;

std::int32_t ProtocolOf(const std::uint8_t* frame)
{
    return static_cast<std::int32_t>((frame[4] << 24) | (frame[5] << 16) | (frame[6] << 8) | frame[7]);
}

// The USB port, timing each image-transfer request from Send to its reply.
class CTimedPort : public Olun::Port::CPortUSB {
public:
    using CPortUSB::CPortUSB;

    std::int32_t Send(Vexa::Protocol::CProtocolBase* endpoint, Vexa::CMsgBuffer& buffer) override
    {
        if (buffer.GetPos() >= 64 && ProtocolOf(buffer.GetData()) == kImageTransferProtocol)
            sentAt.push_back(Clock::now());
        return CPortUSB::Send(endpoint, buffer);
    }

    int Receive(Vexa::CMsgBuffer& buffer) override
    {
        if (buffer.GetSize() >= 64 && ProtocolOf(buffer.GetData()) == kImageTransferProtocol && !sentAt.empty()) {
            const auto elapsed = Clock::now() - sentAt.front();
            sentAt.pop_front();
            roundTrips.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
        }
        return CPortUSB::Receive(buffer);
    }

    std::deque<Clock::time_point> sentAt;
    std::vector<double> roundTrips;
};

class CQuietProgress : public IProgress, public IITFinish {
public:
    void SetProgress(int) override {}
    void ShowMessage(const wxString&) override {}
    void ShowStatus(const wxString&) override {}
    void ShowVersion(const wxString&) override {}
    void EnableUpdate(bool) override {}
    void ITProtocolFinished(bool ok) override
    {
        finished = true;
        success = ok;
    }
    bool finished = false;
    bool success = false;
};

template <typename Done>
bool Pump(Done done, int timeoutMs = 60000)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto* loop = wxEventLoopBase::GetActive();
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        wxTheApp->ProcessPendingEvents();
        loop->DispatchTimeout(1);
        wxTheApp->ProcessPendingEvents();
        loop->ProcessIdle();
    }
    return true;
}

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

void BM_ImageTransferOverUSB(benchmark::State& state)
{
    Resources::ByteRange image;
    if (!Resources::FindOSImage(image)) {
        state.SkipWithError("the program holds no stored OS image");
        return;
    }
    auto bus = std::make_shared<Olun::USB::CEmulatorPlatform>();
    VelmoSim::Config config;
    config.runningImage = VelmoSim::ImageKind::Update;
    config.display = VelmoSim::DisplayMode::None;
    config.timing.enabled = false;
    bus->AddInstrument(config);

    wxEvtHandler window;
    auto factory = std::make_unique<Olun::USB::CFactory>(&window, 1, bus);
    auto port = std::make_unique<CTimedPort>(factory.get(), Olun::Port::DeviceSelector{{35}, 0}, &window, false);
    if (!Pump([&] { return port->IsConnected(); }, 10000)) {
        state.SkipWithError("the emulated instrument did not connect");
        return;
    }
    std::vector<std::uint8_t> transmit(port->GetMaxFrameSize());

    for (auto _ : state) {
        CQuietProgress progress;
        CITProtocol client(port.get(), &progress, &progress, transmit.data(),
                           static_cast<std::uint32_t>(transmit.size()), false);
        port->Register(&client);
        client.BeginTransfer(image.data, image.size);
        const bool ended = Pump([&] { return progress.finished; });
        port->Unregister(&client);
        if (!ended || !progress.success) {
            state.SkipWithError("the image transfer failed");
            break;
        }
    }

    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image.size);
    state.counters["median_round_trip_us"] = Percentile(port->roundTrips, 0.5);
    state.counters["p99_round_trip_us"] = Percentile(port->roundTrips, 0.99);
    state.counters["requests"] = static_cast<double>(port->roundTrips.size());

    port.reset();
    Pump([] { return true; });
    factory.reset();
}
BENCHMARK(BM_ImageTransferOverUSB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The instrument emulator's own share of one round trip: it checks and takes a
// full-size data frame (CRC over 49152 bytes, a copy into its flash) and builds
// its acknowledgement. What the round trip above takes beyond this is the
// tool's and the transport's.
void BM_InstrumentTakesADataFrame(benchmark::State& state)
{
    VelmoSim::Config config;
    config.runningImage = VelmoSim::ImageKind::Update;
    config.display = VelmoSim::DisplayMode::None;
    VelmoSim::CInstrument instrument(config);
    const std::uint32_t blockSize = config.identity.maxTransferSize - 22;
    const std::vector<std::uint8_t> block(blockSize, 0x5A);
    const auto data = VelmoSim::Requests::ItXfrData(block.data(), blockSize);
    std::vector<std::uint8_t> reply;
    const auto send = [&](const std::vector<std::uint8_t>& frame) {
        instrument.BulkOut(frame.data(), frame.size());
        while (instrument.BulkIn(reply)) {
        }
    };
    const std::uint32_t flashSize = config.flash.eraseUnit * config.flash.unitCount;
    std::uint32_t written = flashSize;
    for (auto _ : state) {
        if (written + blockSize > flashSize) {
            // Fresh flash for the next run of blocks, outside the timing.
            state.PauseTiming();
            for (std::uint32_t unit = 0; unit < config.flash.unitCount; ++unit)
                send(VelmoSim::Requests::ItErase(unit));
            send(VelmoSim::Requests::ItXfrBegin(config.flash.startAddress, flashSize));
            written = 0;
            state.ResumeTiming();
        }
        send(data);
        written += blockSize;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * blockSize);
}
BENCHMARK(BM_InstrumentTakesADataFrame)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    wxInitializer initializer(argc, argv);
    if (!initializer.IsOk())
        return 2;
    auto loop = std::make_unique<wxEventLoop>();
    wxEventLoopActivator activate(loop.get());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
