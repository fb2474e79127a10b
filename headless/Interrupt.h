#pragma once
// The signals that end a run of velmo-update-cli early (SIGINT, SIGTERM and
// SIGHUP), and reads that such a signal ends at once. The handler only sets a
// flag and writes a byte into a pipe of its own; every wait of the program
// either looks at the flag between short turns of the event loop or polls
// that pipe beside what it reads, so a signal takes effect whichever thread
// the system hands it to and however long the input stays silent.

#include <cstdint>
#include <string>
#include <vector>

namespace Headless {

// Installs the handlers (once; later calls do nothing) and ignores SIGPIPE,
// so that output to a reader that has gone fails instead of ending the run
// before its log entry is written.
void InstallInterruptHandlers();

// A signal has arrived since the handlers were installed.
bool Interrupted();
// Its name ("SIGINT", "SIGTERM", "SIGHUP"); empty when none has arrived.
std::string InterruptName();

// Marks the run as interrupted by `signal` as the handler does (for tests
// and for the handler itself).
void RequestInterrupt(int signal);

enum class ReadResult { Done, Interrupted, Failed };

// Reads one line from `fd` (without its line break) until a line break, the
// end of input or `limit` bytes. Done also at the end of input; `ended` then
// tells that no byte came before it.
ReadResult ReadLine(int fd, std::string& line, bool& ended, std::size_t limit = 4096);

// Waits until `fd` can be read (or has reached its end); Interrupted when a
// signal comes first.
ReadResult WaitReadable(int fd);

} // namespace Headless
