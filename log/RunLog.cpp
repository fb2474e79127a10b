#include "log/RunLog.h"

#include "log/Text.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/platinfo.h>
#include <wx/utils.h>
#include <wx/version.h>

#ifdef VELMO_LOG_HAVE_LIBUSB
#include <libusb.h>
#endif

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace RunLog {

namespace {

// The steady clock does not follow changes to the system time, so elapsed times cannot jump or run
// backwards when the clock is set.
std::int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Local time with the offset from UTC, to the millisecond.
std::string WallClock()
{
    // Read once, so that seconds and milliseconds belong to the same instant.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const long millis =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    return FormatWallClock(seconds, static_cast<int>(millis));
}

// Returns at most the first 4096 bytes, and an empty string when the file cannot be opened.
std::string ReadSmallFile(const char* path)
{
    std::string text;
    if (std::FILE* file = std::fopen(path, "r")) {
        char buffer[4096];
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
        text.assign(buffer, n);
        std::fclose(file);
    }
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

} // namespace

int UtcOffsetMinutes(const std::tm& local, const std::tm& utc)
{
    // The two differ by less than a day; across a year's end the day of the
    // year wraps, which the year tells.
    int days = local.tm_yday - utc.tm_yday;
    if (local.tm_year != utc.tm_year)
        days = local.tm_year > utc.tm_year ? 1 : -1;
    // For local 00:30 on the first day of a year and 23:30 UTC on the last day of the year before,
    // `days` is 1 and the result is (24 + 0 - 23) * 60 + 30 - 30 = 60.
    return (days * 24 + local.tm_hour - utc.tm_hour) * 60 + local.tm_min - utc.tm_min;
}

std::string FormatUtcOffset(int minutes)
{
    const int magnitude = minutes < 0 ? -minutes : minutes;
    char text[16];
    // The sign comes from the total, not from the hours, so -30 gives "-0030" and -210 gives
    // "-0330".
    std::snprintf(text, sizeof text, "%c%02d%02d", minutes < 0 ? '-' : '+', magnitude / 60 % 100, magnitude % 60);
    return text;
}

std::string FormatWallClock(std::time_t seconds, int millis)
{
    // The same instant is broken down both ways, and the difference is the offset in force at that
    // moment, daylight saving included. The Windows functions take their arguments in the opposite
    // order.
    std::tm local{}, utc{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
    gmtime_s(&utc, &seconds);
#else
    localtime_r(&seconds, &local);
    gmtime_r(&seconds, &utc);
#endif
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    char text[48];
    std::snprintf(text, sizeof text, "%s.%03d", date, millis);
    return text + FormatUtcOffset(UtcOffsetMinutes(local, utc));
}

// Prefers PRETTY_NAME, then NAME with VERSION, then NAME alone. Lines without "=" are skipped, and
// a repeated key takes its last value.
std::string DistributionFromOsRelease(const std::string& osRelease)
{
    std::string pretty, name, version;
    std::size_t at = 0;
    while (at < osRelease.size()) {
        std::size_t end = osRelease.find('\n', at);
        if (end == std::string::npos)
            end = osRelease.size();
        const std::string line = osRelease.substr(at, end - at);
        at = end + 1;
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        // Quotes are removed only as a matching pair; the length test keeps a lone quote from
        // counting as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (key == "PRETTY_NAME")
            pretty = value;
        else if (key == "NAME")
            name = value;
        else if (key == "VERSION")
            version = value;
    }
    if (!pretty.empty())
        return pretty;
    return version.empty() ? name : name + " " + version;
}

std::string DescribeHost()
{
    std::string text;
#ifndef _WIN32
    std::string distribution = DistributionFromOsRelease(ReadSmallFile("/etc/os-release"));
    // The second place is read only if the first yields no name.
    if (distribution.empty())
        distribution = DistributionFromOsRelease(ReadSmallFile("/usr/lib/os-release"));
    text = (distribution.empty() ? std::string("unknown distribution") : distribution) + "; ";
#endif
    // The system with its version, and on Linux the kernel and the machine.
    text += wxGetOsDescription().utf8_string();
    text += "; " + wxString(wxVERSION_STRING).utf8_string();
    // The application as the base library knows it: the console program has
    // no window toolkit to link.
    wxAppConsole* const app = wxAppConsole::GetInstance();
    // Without an application object the toolkit is left out, so this can run before one exists.
    if (app && app->GetTraits()) {
        int major = 0, minor = 0, micro = 0;
        const wxPortId port = app->GetTraits()->GetToolkitVersion(&major, &minor, &micro);
        text += " (" + wxPlatformInfo::GetPortIdName(port, false).utf8_string();
        if (major > 0)
            text += " " + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro);
        text += ")";
    }
#ifdef VELMO_LOG_HAVE_LIBUSB
    const libusb_version* usb = libusb_get_version();
    text += "; libusb " + std::to_string(usb->major) + "." + std::to_string(usb->minor) + "." +
            std::to_string(usb->micro) + "." + std::to_string(usb->nano) + (usb->rc ? usb->rc : "");
#endif
    return text;
}

#ifdef _WIN32
// %LOCALAPPDATA%\velmo-update\velmo-update.log, in UTF-8 like every path here.
std::string CRunLog::DefaultPath()
{
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (!local || !local[0])
        return std::string();
    const std::filesystem::path path = std::filesystem::path(local) / L"velmo-update" / L"velmo-update.log";
    const auto text = path.u8string();
    // u8string returns a different string type from C++20 on; copying by iterators works with
    // both.
    return std::string(text.begin(), text.end());
}
#else
std::string CRunLog::DefaultPath()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base;
    // Only an absolute path is accepted; a relative one is passed over in favour of HOME. An empty
    // result tells the constructor that there is no place for a log.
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
        const std::filesystem::path folder = std::filesystem::u8path(path).parent_path();
        std::filesystem::create_directories(folder, error);
#ifndef _WIN32
        // The folder's lock keeps the runs that share the log from rotating
        // it at once or appending to a file that another has moved aside.
        folderFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
        Open();
    }
    Write("host", DescribeHost());
}

CRunLog::~CRunLog()
{
    if (file)
        std::fclose(file);
#ifndef _WIN32
    if (folderFd >= 0)
        ::close(folderFd);
#endif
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

#ifdef _WIN32
// The current file moves aside once it holds `limit` bytes or the next entry
// would take it past the limit. A file that cannot be moved aside is kept
// and appended to.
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
    Open();
}
#else
// Called with the folder locked. The file at `path` is the one to append to:
// when another run has moved it aside, the new one at its place is opened.
// It moves aside in turn once it holds `limit` bytes or the next entry would
// take it past the limit; when it cannot be moved (something that is not a
// file at the rotated name), it is kept and appended to, so that no entry
// and no log is lost.
void CRunLog::RotateIfFull(std::uint64_t adding)
{
    struct stat atPath = {}, appended = {};
    if (file && (::stat(path.c_str(), &atPath) != 0 || ::fstat(::fileno(file), &appended) != 0 ||
                 atPath.st_ino != appended.st_ino || atPath.st_dev != appended.st_dev)) {
        std::fclose(file);
        file = nullptr;
    }
    if (!file && !Open())
        return;
    if (::fstat(::fileno(file), &appended) != 0)
        return;
    const auto size = static_cast<std::uint64_t>(appended.st_size);
    if (size == 0 || (size < limit && size + adding <= limit))
        return;
    if (::rename(path.c_str(), (path + ".1").c_str()) != 0)
        return;
    std::fclose(file);
    file = nullptr;
    Open();
}
#endif

double CRunLog::Elapsed() const
{
    return static_cast<double>(NowNs() - startNs) / 1e9;
}

void CRunLog::Write(const std::string& kind, const std::string& text)
{
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "+%.3fs", Elapsed());
    const std::string head =
        WallClock() + " " + elapsed + " " + program + "[" + std::to_string(ProcessId()) + "] " + kind + ": ";
    // A text of several lines is as many entries, each with its own head, so
    // that every line of the file begins with its time and kind; blank lines
    // are left out. Control characters are written out: a text from the
    // instrument or a file cannot make a line of its own or drive the
    // terminal that shows the log.
    std::string lines;
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::size_t stop = end;
        if (stop > at && text[stop - 1] == '\r')
            --stop;
        if (stop > at || (lines.empty() && end == text.size()))
            lines += head + EscapeControls(text.substr(at, stop - at)) + "\n";
        at = end + 1;
    }
    if (echo) {
        std::fputs(lines.c_str(), echo);
        std::fflush(echo);
    }
    if (!file)
        return;
#ifndef _WIN32
    // One run at a time rotates the log and appends to it.
    const bool locked = folderFd >= 0 && ::flock(folderFd, LOCK_EX) == 0;
#endif
    RotateIfFull(lines.size());
    if (file) {
        std::fputs(lines.c_str(), file);
        std::fflush(file);
    }
#ifndef _WIN32
    if (locked)
        ::flock(folderFd, LOCK_UN);
#endif
}

} // namespace RunLog
