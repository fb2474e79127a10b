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
// - UpdateBudget/<link rate>: a whole update with the instrument's timing
//   model on, at a modelled full-speed (1.2 MB/s) and high-speed (40 MB/s)
//   link. Prints each phase of the update next to the part of it that cannot
//   be avoided: the link time of its frames, the instrument's erase time and
//   reboot delay, and the fixed waits of the procedure (the 250 ms rescan after
//   an arrival, the 50 ms pause after opening a device and after erasing).
//   Counters: the whole update over the sum of its unavoidable parts
//   (budget_ratio, goal 1.1 or less) and the tool's CPU time in the transfer
//   phase in percent of its wall time (transfer_cpu_percent), split into user
//   and system time, with the process's context switches per data block. The
//   process includes the emulated bus's client side: every USB request of the
//   tool is a round trip over a local socket to velmo-usb-bus, which a real
//   bus does not make. The program times its own USB requests (the ioctl
//   calls, which the bus's client library takes over) in the thread that
//   makes them, so the figure is also given without them: the tool's own CPU
//   (transfer_own_cpu_percent), with the USB requests per data block and the
//   tool's own CPU per data block next to the link time of the block's frames.
//   The benchmark's event loop waits for the tool's events as the
//   application's own loop does, so that its own wake-ups do not count.
//
// The program starts itself under velmo-usb-bus when it is not already
// running under one.

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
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
// The tool's state changes only in its event handlers, so the benchmark's loop
// waits for events as long as the application's own loop would, instead of
// waking every few milliseconds to look (which would count as the tool's CPU).
constexpr int kEventWaitMs = 1000;
constexpr std::uint32_t kITProtocol = 2, kCtrlProtocol = 7;
constexpr std::uint32_t kReqXfrBegin = 2, kReqXfrData = 4, kReqXfrEnd = 6, kAckXfrEnd = 7, kReqErase = 8;
constexpr std::uint32_t kQryVersion = 0, kReqReboot = 4;

std::uint32_t Word(const std::vector<std::uint8_t>& frame, std::size_t index) {
    const std::size_t at = index * 4;
    if (frame.size() < at + 4)
        return 0xFFFFFFFF;
    return static_cast<std::uint32_t>(frame[at] << 24 | frame[at + 1] << 16 | frame[at + 2] << 8 | frame[at + 3]);
}

bool IsIT(const VelmoSim::TraceEntry& entry, std::uint32_t msgId) {
    return Word(entry.bytes, 1) == kITProtocol && Word(entry.bytes, 3) == msgId;
}

bool IsCtrl(const VelmoSim::TraceEntry& entry, std::uint32_t msgId) {
    return Word(entry.bytes, 1) == kCtrlProtocol && Word(entry.bytes, 3) == msgId;
}

// The CPU time spent in the process's USB requests (ioctl calls) so far, in
// nanoseconds, and their number; counted by the ioctl below.
std::atomic<long long> requestCpuNs{0};
std::atomic<long> requests{0};

// The process's CPU time so far, in user and system mode, its context
// switches, and the part of the CPU time spent in USB requests.
struct CpuUse {
    double user = 0, system = 0;
    long switches = 0;
    double requests = 0;
    long requestCount = 0;
    double Total() const { return user + system; }
    double Own() const { return Total() - requests; }
};

CpuUse ProcessCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6,
            usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6,
            usage.ru_nvcsw + usage.ru_nivcsw,
            static_cast<double>(requestCpuNs.load()) / 1e9,
            requests.load()};
}

double ProcessCpuSeconds() { return ProcessCpu().Total(); }

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The headless tool, with the wall and CPU time of each progress report.
class CTimedUpdate : public E2E::CHeadlessUpdate {
public:
    using CHeadlessUpdate::CHeadlessUpdate;
    struct Mark {
        double wall;
        CpuUse cpu;
        int percent;
    };
    std::vector<Mark> marks;
    void SetProgress(int percent) override {
        marks.push_back({Now(), ProcessCpu(), percent});
        CHeadlessUpdate::SetProgress(percent);
    }
};

// The tool with an instrument connected and its update offered; made once.
struct Session {
    std::shared_ptr<Olun::USB::CLibusbPlatform> platform = std::make_shared<Olun::USB::CLibusbPlatform>();
    std::unique_ptr<CTimedUpdate> tool;
    Resources::ByteRange image;
    std::string error;

    Session() {
        if (!Resources::FindOSImage(image)) {
            error = "the program was built without the stored OS image";
            return;
        }
        tool = std::make_unique<CTimedUpdate>(platform);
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
            !TestSupport::PumpUntil([&] { return s.tool->updatesDone > done; }, kTimeoutMs, kEventWaitMs)) {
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

// The timing model's figures, as the bus reports them when it is set.
struct TimingModel {
    double linkRate = 0, latencyUs = 0, eraseMs = 0, rebootMs = 0;
};

bool SetTiming(const std::string& argument, TimingModel& model) {
    std::string reply;
    if (!VelmoSim::SendBusCommand("timing " + argument, reply))
        return false;
    std::istringstream words(reply);
    std::map<std::string, double> values;
    for (std::string word; words >> word;) {
        const auto eq = word.find('=');
        if (eq != std::string::npos)
            values[word.substr(0, eq)] = std::atof(word.c_str() + eq + 1);
    }
    model.linkRate = values["link_rate"];
    model.latencyUs = values["latency_us"];
    model.eraseMs = values["erase_ms"];
    model.rebootMs = values["reboot_ms"];
    return model.linkRate > 0;
}

struct Phase {
    const char* name;
    double seconds = 0;
    double unavoidable = 0;
    std::string parts;
};

void UpdateBudget(benchmark::State& state) {
    Session& s = TheSession();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    TimingModel model;
    if (!SetTiming(std::to_string(state.range(0)), model)) {
        state.SkipWithError("the bus does not take the timing model");
        return;
    }
    constexpr double kRescan = 0.250, kOpenPause = 0.050, kErasePause = 0.050;
    std::vector<Phase> phases;
    double total = 0, unavoidable = 0, transferCpu = 0, transferUser = 0, transferSystem = 0, switchesPerBlock = 0;
    double transferOwn = 0, requestsPerBlock = 0, ownPerBlockUs = 0, blockLinkUs = 0;
    for (auto _ : state) {
        const std::size_t before = ReadInstrumentTrace().size();
        s.tool->marks.clear();
        const int done = s.tool->updatesDone;
        const double start = Now();
        if (!s.tool->Engine().StartUpdate(s.image.data, s.image.size) ||
            !TestSupport::PumpUntil([&] { return s.tool->updatesDone > done; }, kTimeoutMs, kEventWaitMs)) {
            state.SkipWithError(("the update did not finish: " + s.tool->LastLine()).c_str());
            break;
        }
        const double end = Now();
        state.SetIterationTime(end - start);

        state.PauseTiming();
        const auto all = ReadInstrumentTrace();
        const std::vector<VelmoSim::TraceEntry> trace(all.begin() + static_cast<long>(std::min(before, all.size())),
                                                       all.end());
        if (trace.empty()) {
            state.SkipWithError("no frames in the trace");
            break;
        }
        // The trace counts from the instrument's start; its first frame of
        // this update is the query StartUpdate sends at once.
        const double offset = start - trace.front().seconds;
        auto isTo = [&](std::size_t i) { return trace[i].direction == VelmoSim::TraceEntry::Direction::ToInstrument; };
        auto find = [&](std::size_t from, auto match) {
            for (std::size_t i = from; i < trace.size(); ++i)
                if (isTo(i) && match(trace[i]))
                    return i;
            return trace.size();
        };
        const std::size_t reboot1 = find(0, [](const auto& e) { return IsCtrl(e, kReqReboot); });
        const std::size_t query2 = find(reboot1 + 1, [](const auto& e) { return IsCtrl(e, kQryVersion); });
        const std::size_t erase = find(query2, [](const auto& e) { return IsIT(e, kReqErase); });
        const std::size_t begin = find(erase, [](const auto& e) { return IsIT(e, kReqXfrBegin); });
        const std::size_t xfrEnd = find(begin, [](const auto& e) { return IsIT(e, kReqXfrEnd); });
        const std::size_t reboot2 = find(xfrEnd, [](const auto& e) { return IsCtrl(e, kReqReboot); });
        if (reboot2 >= trace.size()) {
            state.SkipWithError("the trace does not hold the whole procedure");
            break;
        }
        auto at = [&](std::size_t i) { return trace[i].seconds + offset; };
        // Link time of the frames in [from, to): each frame's bytes at the
        // link rate plus one transfer latency.
        auto link = [&](std::size_t from, std::size_t to) {
            double seconds = 0;
            for (std::size_t i = from; i < to; ++i)
                seconds += static_cast<double>(trace[i].bytes.size()) / model.linkRate + model.latencyUs / 1e6;
            return seconds;
        };
        std::size_t erases = 0;
        for (std::size_t i = erase; i < begin; ++i)
            erases += isTo(i) && IsIT(trace[i], kReqErase);
        char text[160];
        auto phase = [&](const char* name, double from, double to, double fixed, const std::string& what,
                         std::size_t f0, std::size_t f1) {
            Phase p{name, 0, 0, {}};
            p.seconds = to - from;
            const double frames = link(f0, f1);
            p.unavoidable = fixed + frames;
            std::snprintf(text, sizeof(text), "link %.1f ms%s%s", frames * 1000, what.empty() ? "" : " + ",
                          what.c_str());
            p.parts = text;
            phases.push_back(p);
        };
        const double reboot = model.rebootMs / 1000;
        phases.clear();
        phase("first identity queries", start, at(reboot1), 0, "", 0, reboot1);
        phase("wait after reboot request", at(reboot1), at(query2), reboot + kRescan + kOpenPause,
              "reboot + rescan + open pause", reboot1, query2);
        phase("identity queries, info", at(query2), at(erase), 0, "", query2, erase);
        std::snprintf(text, sizeof(text), "%zu x %.0f ms erase + pause", erases, model.eraseMs);
        phase("erase", at(erase), at(begin), static_cast<double>(erases) * model.eraseMs / 1000 + kErasePause, text,
              erase, begin);
        phase("transfer", at(begin), at(xfrEnd), 0, "", begin, xfrEnd);
        phase("end", at(xfrEnd), at(reboot2), 0, "", xfrEnd, reboot2);
        phase("restart and verify", at(reboot2), end, reboot + kRescan + kOpenPause, "reboot + rescan + open pause",
              reboot2, trace.size());
        total = end - start;
        unavoidable = 0;
        for (const auto& p : phases)
            unavoidable += p.unavoidable;
        // The tool's CPU from the first progress of the transfer (after the
        // erase's 50 %) to its 100 %.
        const CTimedUpdate::Mark* first = nullptr;
        const CTimedUpdate::Mark* last = nullptr;
        for (const auto& mark : s.tool->marks) {
            if (mark.percent > 50 && !first)
                first = &mark;
            if (mark.percent == 100 && !last)
                last = &mark;
        }
        if (first && last && last->wall > first->wall) {
            const double wall = last->wall - first->wall;
            transferCpu = 100.0 * (last->cpu.Total() - first->cpu.Total()) / wall;
            transferUser = 100.0 * (last->cpu.user - first->cpu.user) / wall;
            transferSystem = 100.0 * (last->cpu.system - first->cpu.system) / wall;
            transferOwn = 100.0 * (last->cpu.Own() - first->cpu.Own()) / wall;
            std::size_t blocks = 0;
            for (std::size_t i = begin; i < xfrEnd; ++i)
                blocks += isTo(i) && IsIT(trace[i], kReqXfrData) ? 1 : 0;
            if (blocks > 0) {
                switchesPerBlock = static_cast<double>(last->cpu.switches - first->cpu.switches) / blocks;
                requestsPerBlock = static_cast<double>(last->cpu.requestCount - first->cpu.requestCount) / blocks;
                ownPerBlockUs = 1e6 * (last->cpu.Own() - first->cpu.Own()) / static_cast<double>(blocks);
                blockLinkUs = 1e6 * link(begin, xfrEnd) / static_cast<double>(blocks);
            }
        }
        state.ResumeTiming();
    }
    SetTiming("off", model);
    if (phases.empty())
        return;
    std::printf("\nwhole update at %.1f MB/s link, %.0f ms reboot:\n", model.linkRate / 1e6, model.rebootMs);
    std::printf("  %-26s %10s %12s  %s\n", "phase", "ms", "unavoidable", "made of");
    for (const auto& p : phases)
        std::printf("  %-26s %10.1f %12.1f  %s\n", p.name, p.seconds * 1000, p.unavoidable * 1000, p.parts.c_str());
    std::printf("  %-26s %10.1f %12.1f  ratio %.3f (goal <= 1.1)\n", "whole update", total * 1000,
                unavoidable * 1000, unavoidable > 0 ? total / unavoidable : 0);
    std::printf("  process CPU in transfer %.1f %% (user %.1f %%, system %.1f %%), %.1f context switches and %.1f USB "
                "requests per data block\n",
                transferCpu, transferUser, transferSystem, switchesPerBlock, requestsPerBlock);
    std::printf("  tool's own CPU in transfer, without its USB requests on the emulated bus: %.1f %% (goal <= 5 %%),\n"
                "  %.0f us per data block, whose frames take %.0f us on the link\n",
                transferOwn, ownPerBlockUs, blockLinkUs);
    std::fflush(stdout);
    state.counters["budget_ratio"] = unavoidable > 0 ? total / unavoidable : 0;
    state.counters["unavoidable_ms"] = unavoidable * 1000;
    state.counters["transfer_cpu_percent"] = transferCpu;
    state.counters["transfer_own_cpu_percent"] = transferOwn;
}

BENCHMARK(WholeUpdate)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(IdleCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(UpdateBudget)->Arg(1200000)->Arg(40000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

// libusb's ioctl calls land here first (the program comes before every
// library in the symbol search), are timed in the calling thread's CPU clock
// and go on to the next ioctl in line: the emulated bus's client library,
// which answers them over its socket.
extern "C" int ioctl(int fd, unsigned long request, ...) {
    using Ioctl = int (*)(int, unsigned long, ...);
    static const auto next = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    timespec before{}, after{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    const int result = next(fd, request, arg);
    const int error = errno;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    requestCpuNs += (after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec);
    ++requests;
    errno = error;
    return result;
}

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
