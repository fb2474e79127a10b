// Start-up of the shipped tool against a dialog with the same controls and
// texts made in code (controls-frame), under a private Xvfb: each program is started in turn, several times, and
// timed from its start to the first map of a top-level window (an X MapNotify
// on the root window); it is then left to settle for a moment and ended, and
// its peak resident memory is taken from the kernel's account of the child.
// Prints the medians and the ratios (goal: start-up 1.1 or less, memory at most
// 10 MB above the dialog made in code). Benchmark options are accepted and
// ignored. The tool keeps its run log in a temporary folder, removed at the end.
//
//   bench_startup [--rounds N]

#include <X11/Xlib.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    double seconds = 0; // start to first mapped top-level window
    long peakKb = 0;
    int width = 0, height = 0;
};

pid_t Spawn(const std::vector<std::string>& args)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Starts a private Xvfb and returns its display name, or "" on failure.
std::string StartXvfb(pid_t& pid)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char buffer[32] = {};
    ssize_t n = 0, got = 0;
    while (got < static_cast<ssize_t>(sizeof(buffer) - 1) &&
           (n = read(fds[0], buffer + got, sizeof(buffer) - 1 - static_cast<std::size_t>(got))) > 0) {
        got += n;
        if (std::memchr(buffer, '\n', static_cast<std::size_t>(got)))
            break;
    }
    close(fds[0]);
    if (got <= 0)
        return {};
    return ":" + std::string(buffer, std::strcspn(buffer, "\n"));
}

// One start of `args`: waits for the first top-level window to be mapped,
// lets it settle, ends the program and collects its peak memory.
bool Measure(Display* display, const std::vector<std::string>& args, Run& run)
{
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, True);
    const auto start = Clock::now();
    const pid_t pid = Spawn(args);
    if (pid <= 0)
        return false;
    bool mapped = false;
    const int fd = ConnectionNumber(display);
    while (!mapped && Clock::now() - start < std::chrono::seconds(20)) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && !event.xmap.override_redirect && !mapped) {
                run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
                XWindowAttributes attributes{};
                if (XGetWindowAttributes(display, event.xmap.window, &attributes)) {
                    run.width = attributes.width;
                    run.height = attributes.height;
                }
                mapped = true;
            }
        }
        if (!mapped) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            timeval wait{0, 20000};
            select(fd + 1, &set, nullptr, nullptr, &wait);
        }
    }
    XSelectInput(display, root, NoEventMask);
    XSync(display, True);
    // What a start-up leaves for after the first paint counts in its memory.
    usleep(500000);
    kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (Clock::now() > deadline)
            kill(pid, SIGKILL);
        usleep(10000);
    }
    run.peakKb = usage.ru_maxrss;
    return mapped;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
    }
    pid_t xvfb = 0;
    const std::string name = StartXvfb(xvfb);
    if (name.empty()) {
        std::fprintf(stderr, "bench_startup: cannot start Xvfb\n");
        return 2;
    }
    // The tool's run log goes to a folder of this run's, not the user's.
    char stateDir[] = "/tmp/bench-startup-XXXXXX";
    if (!mkdtemp(stateDir)) {
        std::fprintf(stderr, "bench_startup: cannot make a temporary folder\n");
        kill(xvfb, SIGTERM);
        return 2;
    }
    setenv("XDG_STATE_HOME", stateDir, 1);
    setenv("DISPLAY", name.c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    Display* display = XOpenDisplay(name.c_str());
    if (!display) {
        std::fprintf(stderr, "bench_startup: cannot open display %s\n", name.c_str());
        rmdir(stateDir);
        kill(xvfb, SIGTERM);
        return 2;
    }
    // The first start of each warms the file cache and the toolkit's caches;
    // it is not counted.
    std::vector<double> toolTimes, codeTimes, toolMemory, codeMemory;
    Run warm;
    bool ok = Measure(display, {VELMO_TOOL}, warm);
    const std::string width = std::to_string(warm.width), height = std::to_string(warm.height);
    ok = ok && Measure(display, {VELMO_CONTROLS_FRAME}, warm);
    for (int round = 0; ok && round < rounds; ++round) {
        Run tool, code;
        ok = Measure(display, {VELMO_TOOL}, tool) && Measure(display, {VELMO_CONTROLS_FRAME}, code);
        toolTimes.push_back(tool.seconds);
        codeTimes.push_back(code.seconds);
        toolMemory.push_back(static_cast<double>(tool.peakKb));
        codeMemory.push_back(static_cast<double>(code.peakKb));
    }
    XCloseDisplay(display);
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(stateDir, ignored);
    if (!ok) {
        std::fprintf(stderr, "bench_startup: a program did not show its window\n");
        return 1;
    }
    const double toolTime = Median(toolTimes), codeTime = Median(codeTimes);
    const double toolPeak = Median(toolMemory) / 1024, codePeak = Median(codeMemory) / 1024;
    std::printf("start-up to the first mapped window (the tool's %s x %s), median of %d alternate starts:\n",
                width.c_str(), height.c_str(), rounds);
    std::printf("  %-12s %8.1f ms  peak %7.1f MB\n", "tool", toolTime * 1000, toolPeak);
    std::printf("  %-12s %8.1f ms  peak %7.1f MB\n", "in code", codeTime * 1000, codePeak);
    std::printf("  time ratio %.3f (goal <= 1.1); memory %.1f MB above the dialog in code, ratio %.3f (goal <= 10 MB "
                "above)\n",
                codeTime > 0 ? toolTime / codeTime : 0, toolPeak - codePeak, codePeak > 0 ? toolPeak / codePeak : 0);
    return 0;
}
