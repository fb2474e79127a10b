#pragma once
// The record of what the tool did, for support: each run of the window or of
// the command-line program appends to one file under the user's state
// directory ($XDG_STATE_HOME/velmo-update/velmo-update.log, by default under
// ~/.local/state). One line per entry: the wall-clock time, the seconds since
// the run began, the program, and the entry's kind and text. The file is kept
// small by rotation: once it has reached its limit it becomes
// velmo-update.log.1 (replacing an older one) and a new file is begun, so the
// two files together never hold much more than twice the limit. Runs at the
// same time share the file: each entry is written with the log's folder
// locked, into the file then at the log's place.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace RunLog {

// Minutes east of UTC of one instant, from its local and its UTC broken-down
// times (the C library's %z is a zone name on some Windows runtimes).
int UtcOffsetMinutes(const std::tm& local, const std::tm& utc);
// "+0100", "-0530", "+0000".
std::string FormatUtcOffset(int minutes);
// "2024-05-01T14:03:07.123+0200": local time to the millisecond with its
// offset from UTC, as every entry begins.
std::string FormatWallClock(std::time_t seconds, int millis);

// The distribution's name from the text of os-release (PRETTY_NAME, else
// NAME and VERSION); empty when it names none.
std::string DistributionFromOsRelease(const std::string& osRelease);
// One line on the host for the log: the distribution, the system and kernel
// with the machine, the toolkit (wxWidgets and its port), and libusb when
// the program uses it.
std::string DescribeHost();

class CRunLog {
public:
    static constexpr std::uint64_t kDefaultLimit = 256 * 1024;

    // The log file of this user: $XDG_STATE_HOME/velmo-update/velmo-update.log
    // when XDG_STATE_HOME holds an absolute path, else
    // $HOME/.local/state/velmo-update/velmo-update.log; on Windows
    // %LOCALAPPDATA%\velmo-update\velmo-update.log. Empty when there is no
    // such place.
    static std::string DefaultPath();

    // Opens `path` for appending (creating its directory) and writes the
    // run's first entry, the host (DescribeHost). Without a usable file the log still echoes (see
    // SetEcho) and IsOpen says false; a failure to keep a log never stops
    // the tool. Only a regular file is used: anything else at `path` (a
    // FIFO, a device) is refused at once, without waiting for a reader.
    CRunLog(const std::string& path, const std::string& program, std::uint64_t limit = kDefaultLimit);
    ~CRunLog();
    CRunLog(const CRunLog&) = delete;
    CRunLog& operator=(const CRunLog&) = delete;

    bool IsOpen() const { return file != nullptr; }
    const std::string& GetPath() const { return path; }
    // Why the file could not be opened; empty when it is open.
    const std::string& GetOpenError() const { return openError; }

    // Every entry is also written to `echo` (for --verbose); none by default.
    void SetEcho(std::FILE* stream) { echo = stream; }

    // One entry: `kind` is a short word (run, image, instrument, text,
    // error, phase...), `text` free text; a text of several lines is one
    // entry per line that is not blank, and control characters are written
    // out ("\x1b", see EscapeControls).
    void Write(const std::string& kind, const std::string& text);

    // Seconds since the log was created.
    double Elapsed() const;

private:
    void RotateIfFull(std::uint64_t adding);
    bool Open();

    std::string path;
    std::string program;
    std::uint64_t limit;
    std::FILE* file = nullptr;
    std::FILE* echo = nullptr;
    std::string openError;
    std::int64_t startNs;
    int folderFd = -1; // the log's folder, locked while an entry is written
};

} // namespace RunLog
