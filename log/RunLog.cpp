#include "log/RunLog.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace RunLog {

namespace {

std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Local time with the offset from UTC, to the millisecond.
std::string WallClock()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const long millis =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char date[32], zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    char text[48];
    std::snprintf(text, sizeof text, "%s.%03ld%s", date, millis, zone);
    return text;
}

long ProcessId()
{
#ifdef _WIN32
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(::getpid());
#endif
}

std::string OneLine(const std::string& text)
{
    std::string line;
    for (char c : text) {
        if (c == '\n')
            line += " / ";
        else if (c != '\r')
            line += c;
    }
    return line;
}

} // namespace

#ifdef _WIN32
// %LOCALAPPDATA%\velmo-update\velmo-update.log, in UTF-8 like every path here.
std::string CRunLog::DefaultPath()
{
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (!local || !local[0])
        return std::string();
    const std::filesystem::path path = std::filesystem::path(local) / L"velmo-update" / L"velmo-update.log";
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}
#else
std::string CRunLog::DefaultPath()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base;
    if (state && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !home[0])
            return std::string();
        base = std::string(home) + "/.local/state";
    }
    return base + "/velmo-update/velmo-update.log";
}
#endif

CRunLog::CRunLog(const std::string& path, const std::string& program, std::uint64_t limit)
    : path(path), program(program), limit(limit), startNs(NowNs())
{
    if (path.empty()) {
#ifdef _WIN32
        openError = "no place for the log (LOCALAPPDATA is not set)";
#else
        openError = "no place for the log (neither XDG_STATE_HOME nor HOME is set)";
#endif
    } else {
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::u8path(path).parent_path(), error);
        RotateIfFull(0);
        Open();
    }
}

CRunLog::~CRunLog()
{
    if (file)
        std::fclose(file);
}

bool CRunLog::Open()
{
#ifdef _WIN32
    file = _wfopen(std::filesystem::u8path(path).c_str(), L"a");
    if (!file) {
        openError = path + ": " + std::strerror(errno);
        return false;
    }
#else
    // Only a regular file is a log. Opened without O_NONBLOCK, a FIFO at the
    // log's place would hold up the start until something reads it (ENXIO
    // is a FIFO without a reader); a device or a FIFO with a reader is
    // refused once it is open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        openError = path + ": " + (errno == ENXIO ? std::string("not a regular file") : std::strerror(errno));
        return false;
    }
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        openError = path + ": not a regular file";
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file = ::fdopen(fd, "a");
    if (!file) {
        openError = path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
#endif
    openError.clear();
    return true;
}

// The current file moves aside once it holds `limit` bytes or the next entry
// would take it past the limit.
void CRunLog::RotateIfFull(std::uint64_t adding)
{
    std::error_code error;
    const std::filesystem::path file_path = std::filesystem::u8path(path);
    const std::uintmax_t size = std::filesystem::file_size(file_path, error);
    if (error || size == 0 || (size < limit && size + adding <= limit))
        return;
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
    std::filesystem::rename(file_path, std::filesystem::u8path(path + ".1"), error);
    if (error)
        std::filesystem::remove(file_path, error);
    Open();
}

double CRunLog::Elapsed() const
{
    return static_cast<double>(NowNs() - startNs) / 1e9;
}

void CRunLog::Write(const std::string& kind, const std::string& text)
{
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "+%.3fs", Elapsed());
    const std::string line = WallClock() + " " + elapsed + " " + program + "[" + std::to_string(ProcessId()) + "] " +
                             kind + ": " + OneLine(text) + "\n";
    if (echo) {
        std::fputs(line.c_str(), echo);
        std::fflush(echo);
    }
    if (!file)
        return;
    RotateIfFull(line.size());
    if (!file)
        return;
    std::fputs(line.c_str(), file);
    std::fflush(file);
}

} // namespace RunLog
