#include "headless/Interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace Headless {

namespace {

// The signal that ended the run (0: none yet).
std::atomic<int> interruptSignal{0};
// The handler writes a byte into this pipe; the waits poll its other end.
int wakeRead = -1;
int wakeWrite = -1;

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");

void OnInterrupt(int signal)
{
    RequestInterrupt(signal);
}

} // namespace

void RequestInterrupt(int signal)
{
    // Async-signal-safe: a lock-free store and a write that cannot block.
    const int saved = errno;
    int none = 0;
    interruptSignal.compare_exchange_strong(none, signal);
    if (wakeWrite >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(wakeWrite, &byte, 1);
    }
    errno = saved;
}

void InstallInterruptHandlers()
{
    if (wakeRead >= 0)
        return;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead = ends[0];
        wakeWrite = ends[1];
    }
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

bool Interrupted()
{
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
        pollfd watched[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        // The pipe's byte ends the wait at once. The wait still returns
        // every quarter second (every tenth without the pipe) to look at the
        // flag: a runtime that holds a signal back until the thread's next
        // call returns (ThreadSanitizer delivers signals at points of its
        // own) would otherwise leave the handler waiting on input that may
        // never come.
        const int ready = ::poll(watched, wakeRead >= 0 ? 2 : 1, wakeRead >= 0 ? 250 : 100);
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
