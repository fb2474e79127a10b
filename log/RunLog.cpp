#include "log/RunLog.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <unistd.h>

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
    localtime_r(&seconds, &local);
    char date[32], zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    char text[48];
    std::snprintf(text, sizeof text, "%s.%03ld%s", date, millis, zone);
    return text;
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

CRunLog::CRunLog(const std::string& path, const std::string& program, std::uint64_t limit)
    : path(path), program(program), limit(limit), startNs(NowNs())
{
    if (path.empty()) {
        openError = "no place for the log (neither XDG_STATE_HOME nor HOME is set)";
    } else {
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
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
    file = std::fopen(path.c_str(), "a");
    if (!file) {
        openError = path + ": " + std::strerror(errno);
        return false;
    }
    openError.clear();
    return true;
}

// The current file moves aside once it holds `limit` bytes or the next entry
// would take it past the limit.
void CRunLog::RotateIfFull(std::uint64_t adding)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size == 0 || (size < limit && size + adding <= limit))
        return;
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
    std::filesystem::rename(path, path + ".1", error);
    if (error)
        std::filesystem::remove(path, error);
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
    const std::string line = WallClock() + " " + elapsed + " " + program + "[" + std::to_string(::getpid()) + "] " +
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
