#pragma once
// The record of what the tool did, for support: each run of the window or of
// the command-line program appends to one file under the user's state
// directory ($XDG_STATE_HOME/velmo-update/velmo-update.log, by default under
// ~/.local/state). One line per entry: the wall-clock time, the seconds since
// the run began, the program, and the entry's kind and text. The file is kept
// small by rotation: once it has reached its limit it becomes
// velmo-update.log.1 (replacing an older one) and a new file is begun, so the
// two files together never hold much more than twice the limit.

#include <cstdint>
#include <cstdio>
#include <string>

namespace RunLog {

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
    // run's first line. Without a usable file the log still echoes (see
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
    // error, phase...), `text` free text on one line (line breaks become
    // " / ").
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
};

} // namespace RunLog
