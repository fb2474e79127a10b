#include "headless/Interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace Headless {

namespace {

// The signal that ended the run (0: none yet).
std::atomic<int> interruptSignal{0};
// Readable while one of the three signals waits; -1 when not open.
std::atomic<int> signalFd{-1};

// Takes a waiting signal from the descriptor, if there is one.
void TakeWaitingSignal()
{
    const int fd = signalFd.load();
    if (fd < 0)
        return;
    signalfd_siginfo info{};
    const auto n = ::read(fd, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) {
        int none = 0;
        interruptSignal.compare_exchange_strong(none, static_cast<int>(info.ssi_signo));
    }
}

} // namespace

void TakeInterruptSignals()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    sigset_t taken;
    sigemptyset(&taken);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&taken, signal);
    const int fd = ::signalfd(-1, &taken, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd >= 0) {
        // Blocked, a signal stays with the process until the descriptor
        // takes it, whichever thread is running.
        pthread_sigmask(SIG_BLOCK, &taken, nullptr);
        signalFd.store(fd);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

bool Interrupted()
{
    if (interruptSignal.load() == 0)
        TakeWaitingSignal();
    return interruptSignal.load() != 0;
}

std::string InterruptName()
{
    switch (interruptSignal.load()) {
    case 0:
        return std::string();
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "signal " + std::to_string(interruptSignal.load());
    }
}

ReadResult WaitReadable(int fd)
{
    for (;;) {
        if (Interrupted())
            return ReadResult::Interrupted;
        const int taken = signalFd.load();
        pollfd watched[2] = {{fd, POLLIN, 0}, {taken, POLLIN, 0}};
        // A signal makes the second descriptor readable: no timeout is
        // needed to see it.
        const int ready = ::poll(watched, taken >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno != EINTR)
            return ReadResult::Failed;
        if (Interrupted())
            return ReadResult::Interrupted;
        // Data, the end of input (POLLHUP) or an error: the read that
        // follows tells which.
        if (ready > 0 && watched[0].revents != 0)
            return ReadResult::Done;
    }
}

ReadResult ReadLine(int fd, std::string& line, bool& ended, std::size_t limit)
{
    line.clear();
    ended = false;
    // One byte at a time: nothing after the line break is taken from the
    // input.
    while (line.size() < limit) {
        const ReadResult waited = WaitReadable(fd);
        if (waited != ReadResult::Done)
            return waited;
        char byte = 0;
        const auto n = ::read(fd, &byte, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return ReadResult::Failed;
        if (n == 0) {
            ended = line.empty();
            return ReadResult::Done;
        }
        if (byte == '\n')
            return ReadResult::Done;
        line += byte;
    }
    return ReadResult::Done;
}

} // namespace Headless
