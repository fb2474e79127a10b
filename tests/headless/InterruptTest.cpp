// The signals that end a run (SIGINT, SIGTERM, SIGHUP): blocked in every
// thread created after they are taken, and seen by a wait on input that
// stays silent, whichever thread they are sent to and whether they come
// before the wait or during it. Each case runs in a child process of its own,
// as the program's mask and its signal descriptor belong to the whole process.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "headless/Interrupt.h"

namespace {

// What a child found, as its exit status.
enum Finding {
    Taken = 0,        // the wait ended with the signal's name
    NotBlocked = 10,  // a later thread could receive the signal itself
    WrongResult = 11, // the wait ended otherwise
    WrongName = 12,
};

struct Case {
    const char* name;
    int signal;
    bool fromThread;   // sent by a thread created after the signals are taken
    bool beforeWait;   // sent (and the thread ended) before the wait begins
};

int RunChild(const Case& c)
{
    using namespace Headless;
    TakeInterruptSignals();
    int silent[2];
    if (pipe(silent) != 0)
        return 20;
    bool blocked = true;
    const auto send = [&] {
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        for (int s : {SIGINT, SIGTERM, SIGHUP})
            blocked = blocked && sigismember(&mask, s) == 1;
        kill(getpid(), c.signal);
    };
    std::thread sender;
    if (c.beforeWait) {
        if (c.fromThread)
            std::thread(send).join();
        else
            send();
    } else {
        // Sent once the wait has begun (or is about to): the wait must end
        // either way.
        sender = std::thread([&] {
            usleep(1000);
            send();
        });
    }
    const ReadResult result = WaitReadable(silent[0]);
    if (sender.joinable())
        sender.join();
    if (!blocked)
        return NotBlocked;
    if (result != ReadResult::Interrupted)
        return WrongResult;
    const char* expected = c.signal == SIGINT ? "SIGINT" : c.signal == SIGTERM ? "SIGTERM" : "SIGHUP";
    return InterruptName() == expected ? Taken : WrongName;
}

TEST(InterruptTest, EverySignalEndsASilentWait)
{
    const Case cases[] = {
        {"SIGINT from a later thread, during the wait", SIGINT, true, false},
        {"SIGTERM from a later thread that has ended before the wait", SIGTERM, true, true},
        {"SIGHUP from a later thread, during the wait", SIGHUP, true, false},
        {"SIGINT from the waiting thread before the wait", SIGINT, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Ends a child that does not see the signal instead of letting it
            // wait for ever.
            alarm(60);
            _exit(RunChild(c));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), Taken);
    }
}

} // namespace
