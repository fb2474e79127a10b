#pragma once
// The signals that end a run of velmo-update-cli early (SIGINT, SIGTERM and
// SIGHUP), and reads that such a signal ends at once. The three signals are
// blocked in every thread and taken as data from a signal file descriptor:
// no handler runs asynchronously, so no thread can receive one and leave it
// unhandled, and every wait polls that descriptor beside what it reads, so a
// signal ends the wait however long the input stays silent.

#include <cstdint>
#include <string>
#include <vector>

namespace Headless {

// Blocks the three signals in the calling thread and opens the descriptor
// that takes them (once; later calls do nothing), and ignores SIGPIPE, so
// that output to a reader that has gone fails instead of ending the run
// before its log entry is written. Call it before any thread is created:
// threads inherit the blocked mask. Without a signal descriptor the signals
// keep their default action.
void TakeInterruptSignals();

// A signal has arrived since TakeInterruptSignals (takes one that is
// waiting).
bool Interrupted();
// Its name ("SIGINT", "SIGTERM", "SIGHUP"); empty when none has arrived.
std::string InterruptName();

enum class ReadResult { Done, Interrupted, Failed };

// Reads one line from `fd` (without its line break) until a line break, the
// end of input or `limit` bytes. Done also at the end of input; `ended` then
// tells that no byte came before it.
ReadResult ReadLine(int fd, std::string& line, bool& ended, std::size_t limit = 4096);

// Waits until `fd` can be read (or has reached its end); Interrupted when a
// signal comes first.
ReadResult WaitReadable(int fd);

} // namespace Headless
