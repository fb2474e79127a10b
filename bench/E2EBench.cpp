// The tool's real USB path end to end: the update engine, the USB port, the
// device manager and the libusb backend, against the instrument emulator on the
// emulated USB bus (velmo-usb-bus), with the instrument's timing model off.
//
// - WholeUpdate: from Update to "Update completed successfully." for the
//   stored OS image, both reboots (real removals and arrivals) included.
//   Counters from the instrument's frame trace: the transfer phase alone
//   (first transfer request to the last acknowledgement) in seconds and in
//   image bytes per second, and the median and slowest cycle of one data
//   block (one request to the next, as the instrument sees them).
// - IdleCpu: the process's CPU time while an instrument is connected and
//   nothing happens, in percent of the wall time.
//
// The program starts itself under velmo-usb-bus when it is not already
// running under one.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wx/evtloop.h>
#include <wx/init.h>

#include "resources/Resources.h"
#include "sim/Trace.h"
#include "sim/umockdev/BusControl.h"
#include "tests/e2e/HeadlessUpdate.h"
#include "tests/support/EventPump.h"
#include "usb/platform/libusb/LibusbPlatform.h"

namespace {

constexpr int kTimeoutMs = 60000;
constexpr std::uint32_t kITProtocol = 2;
constexpr std::uint32_t kReqXfrBegin = 2, kReqXfrData = 4, kAckXfrEnd = 7;

std::uint32_t Word(const std::vector<std::uint8_t>& frame, std::size_t index) {
    const std::size_t at = index * 4;
    if (frame.size() < at + 4)
        return 0xFFFFFFFF;
    return static_cast<std::uint32_t>(frame[at] << 24 | frame[at + 1] << 16 | frame[at + 2] << 8 | frame[at + 3]);
}

bool IsIT(const VelmoSim::TraceEntry& entry, std::uint32_t msgId) {
    return Word(entry.bytes, 1) == kITProtocol && Word(entry.bytes, 3) == msgId;
}

// The tool with an instrument connected and its update offered; made once.
struct Session {
    std::shared_ptr<Olun::USB::CLibusbPlatform> platform = std::make_shared<Olun::USB::CLibusbPlatform>();
    std::unique_ptr<E2E::CHeadlessUpdate> tool;
    Resources::ByteRange image;
    std::string error;

    Session() {
        if (!Resources::FindOSImage(image)) {
            error = "the program was built without the stored OS image";
            return;
        }
        tool = std::make_unique<E2E::CHeadlessUpdate>(platform);
        if (!tool->Engine().ValidateImage(image.data, image.size))
            error = "the stored OS image does not pass its check";
        else if (!WaitUntilOffered(0))
            error = "the instrument was not found: " + tool->LastLine();
    }
    bool WaitUntilOffered(int before) {
        return TestSupport::PumpUntil(
            [&] { return tool->timesEnabled > before && tool->updateEnabled && !tool->Engine().IsBusy(); },
            kTimeoutMs);
    }
};

// Made by the first benchmark that needs it, ended before the toolkit is.
std::unique_ptr<Session> session;

Session& TheSession() {
    if (!session)
        session = std::make_unique<Session>();
    return *session;
}

std::vector<VelmoSim::TraceEntry> ReadInstrumentTrace() {
    char path[] = "/tmp/velmo-bench-trace-XXXXXX";
    const int fd = mkstemp(path);
    std::vector<VelmoSim::TraceEntry> entries;
    if (fd < 0)
        return entries;
    close(fd);
    std::string reply;
    if (VelmoSim::SendBusCommand(std::string("trace ") + path, reply))
        VelmoSim::ReadTraceFile(path, entries);
    std::remove(path);
    return entries;
}

void WholeUpdate(benchmark::State& state) {
    Session& s = TheSession();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    double transferSeconds = 0, blockMedian = 0, blockWorst = 0;
    for (auto _ : state) {
        const int done = s.tool->updatesDone;
        const auto start = std::chrono::steady_clock::now();
        if (!s.tool->Engine().StartUpdate(s.image.data, s.image.size) ||
            !TestSupport::PumpUntil([&] { return s.tool->updatesDone > done; }, kTimeoutMs)) {
            state.SkipWithError(("the update did not finish: " + s.tool->LastLine()).c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

        state.PauseTiming();
        // This update's transfer: from its last begin request on.
        const auto trace = ReadInstrumentTrace();
        std::size_t begin = trace.size();
        for (std::size_t i = 0; i < trace.size(); ++i) {
            if (trace[i].direction == VelmoSim::TraceEntry::Direction::ToInstrument && IsIT(trace[i], kReqXfrBegin))
                begin = i;
        }
        double end = 0, previous = -1;
        std::vector<double> cycles;
        for (std::size_t i = begin; i < trace.size(); ++i) {
            const auto& entry = trace[i];
            if (entry.direction == VelmoSim::TraceEntry::Direction::FromInstrument && IsIT(entry, kAckXfrEnd))
                end = entry.seconds;
            if (entry.direction == VelmoSim::TraceEntry::Direction::ToInstrument && IsIT(entry, kReqXfrData)) {
                if (previous >= 0)
                    cycles.push_back(entry.seconds - previous);
                previous = entry.seconds;
            }
        }
        if (begin < trace.size() && end > 0)
            transferSeconds = end - trace[begin].seconds;
        if (!cycles.empty()) {
            std::sort(cycles.begin(), cycles.end());
            blockMedian = cycles[cycles.size() / 2];
            blockWorst = cycles.back();
        }
        // The engine is idle again with the instrument connected: the next
        // update can start at once.
        state.ResumeTiming();
    }
    state.counters["image_bytes"] = s.image.size;
    state.counters["transfer_s"] = transferSeconds;
    state.counters["transfer_Bps"] = transferSeconds > 0 ? s.image.size / transferSeconds : 0;
    state.counters["block_median_ms"] = blockMedian * 1000;
    state.counters["block_worst_ms"] = blockWorst * 1000;
}

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void IdleCpu(benchmark::State& state) {
    Session& s = TheSession();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    TestSupport::PumpPending();
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = ProcessCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(1)); // the idle window being measured
        cpu += ProcessCpuSeconds() - cpuStart;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        wall += elapsed;
        state.SetIterationTime(elapsed);
    }
    state.counters["cpu_percent"] = wall > 0 ? 100.0 * cpu / wall : 0;
    state.counters["cpu_ms_per_s"] = wall > 0 ? 1000.0 * cpu / wall : 0;
}

BENCHMARK(WholeUpdate)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(IdleCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (VelmoSim::BusControlPath().empty()) {
        // Not on an emulated bus yet: start one with this program on it.
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
            std::perror("bench_e2e: cannot find itself");
            return 2;
        }
        std::vector<char*> args{const_cast<char*>(VELMO_USB_BUS), const_cast<char*>("--"), self};
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(VELMO_USB_BUS, args.data());
        std::perror("bench_e2e: cannot start velmo-usb-bus");
        return 2;
    }
    wxInitializer initializer(argc, argv);
    if (!initializer.IsOk())
        return 2;
    wxEventLoop loop;
    wxEventLoopActivator activate(&loop);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    session.reset();
    return 0;
}
