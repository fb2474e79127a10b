#include "tools/InputFile.h"

#include "i18n/Mark.h"
#include "update/Image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#else
#include <sys/mman.h>
#endif

namespace ImageTool {
namespace {

constexpr std::size_t PieceSize = 64 * 1024;

// `format` names the path, then the system's error text.
std::string SystemError(const char* format, const std::string& path)
{
    return I18n::FillText(format, {path, std::strerror(errno)});
}

// An open file descriptor, closed when it goes out of scope.
class CDescriptor {
public:
    explicit CDescriptor(int fd) : fd(fd) {}
    CDescriptor(const CDescriptor&) = delete;
    CDescriptor& operator=(const CDescriptor&) = delete;
    ~CDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int Get() const { return fd; }

private:
    int fd;
};

// Opens `path` for reading and tells its status; a directory is refused.
// `nonBlocking`: a FIFO's open does not wait for its writer, and its reads
// return at once when nothing is there yet.
bool OpenForReading(const std::string& path, int& fd, struct stat& status, std::string& error,
                    bool nonBlocking = false)
{
#ifdef _WIN32
    (void)nonBlocking;
    fd = ::open(path.c_str(), O_RDONLY | O_BINARY);
#else
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0));
#endif
    if (fd < 0) {
        error = SystemError(N_("cannot open %s: %s"), path);
        return false;
    }
    if (::fstat(fd, &status) != 0) {
        error = SystemError(N_("cannot read %s: %s"), path);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        error = SystemError(N_("cannot read %s: %s"), path);
        return false;
    }
    return true;
}

// Reads the whole file in pieces and hands each to `take`, which returns
// false to stop. Each read waits first through `wait`, when there is one.
// Returns false on a read error or when `wait` gives up.
template <typename Take>
bool ReadPieces(int fd, const std::string& path, std::string& error, const CContainerFile::WaitForInput& wait,
                Take take)
{
    std::vector<std::uint8_t> piece(PieceSize);
    for (;;) {
        if (wait && !wait(fd)) {
            error = SystemError(N_("cannot read %s: %s"), path);
            return false;
        }
        const auto n = ::read(fd, piece.data(), static_cast<unsigned>(piece.size()));
        // EAGAIN: a non-blocking read found nothing yet.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0) {
            error = SystemError(N_("cannot read %s: %s"), path);
            return false;
        }
        if (n == 0 || !take(piece.data(), static_cast<std::size_t>(n)))
            return true;
    }
}

std::string TooLarge(const std::string& path)
{
    return I18n::FillText(N_("%s is larger than a container can be (%s bytes)"),
                          {path, std::to_string(MaxContainerSize)});
}

// The end of the last byte any used entry addresses, at most the largest
// container; the table's own end when no entry is used.
std::uint64_t AddressedEnd(const std::uint8_t* table)
{
    CCabFile cab;
    cab.Parse(table, CCabFile::TableSize);
    std::uint64_t end = CCabFile::TableSize;
    for (unsigned i = 0; i < CCabFile::EntryCount; ++i)
        if (cab.IsEntryUsed(i))
            end = std::max(end, std::uint64_t{cab.GetEntryOffset(i)} + cab.GetEntrySize(i));
    return std::min(end, MaxContainerSize);
}

} // namespace

CContainerFile::~CContainerFile() { Close(); }

void CContainerFile::Close()
{
#ifndef _WIN32
    if (mapping)
        ::munmap(mapping, size);
#endif
    mapping = nullptr;
    kept.clear();
    kept.shrink_to_fit();
    data = nullptr;
    size = fileSize = 0;
}

bool CContainerFile::Open(const std::string& path, std::string& error, const WaitForInput& wait)
{
    Close();
    int fd = -1;
    struct stat status = {};
#ifdef _WIN32
    // Windows reads every file in plain blocking pieces.
    (void)wait;
    const WaitForInput pieceWait;
#else
    const WaitForInput& pieceWait = wait;
#endif
    const bool opened = OpenForReading(path, fd, status, error, static_cast<bool>(pieceWait));
    CDescriptor descriptor(fd);
    if (!opened)
        return false;
    if (S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) > MaxContainerSize) {
        error = TooLarge(path);
        return false;
    }
#ifdef _WIN32
    // Windows has no mapping through descriptors: every file is read in pieces.
    return ReadStream(fd, path, error, pieceWait);
#else
    // A regular file of size 0 may still have content (files of /proc): such
    // files are read like a pipe.
    if (!S_ISREG(status.st_mode) || status.st_size == 0)
        return ReadStream(fd, path, error, pieceWait);
    const auto length = static_cast<std::size_t>(status.st_size);
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        error = SystemError(N_("cannot map %s: %s"), path);
        return false;
    }
    mapping = mapped;
    data = static_cast<const std::uint8_t*>(mapped);
    size = fileSize = static_cast<std::uint32_t>(length);
    return true;
#endif
}

bool CContainerFile::ReadStream(int fd, const std::string& path, std::string& error, const WaitForInput& wait)
{
    std::uint64_t total = 0;
    // Bytes below `keep` are kept: the table, and once it is complete, up to
    // the end of what its used entries address.
    std::uint64_t keep = CCabFile::TableSize;
    bool tableRead = false;
    bool tooLarge = false;
    bool outOfMemory = false;
    const bool read = ReadPieces(fd, path, error, wait, [&](const std::uint8_t* piece, std::size_t n) {
        if (total + n > MaxContainerSize) {
            tooLarge = true;
            return false;
        }
        for (std::size_t at = 0; at < n && total + at < keep;) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n - at, keep - (total + at)));
            try {
                kept.insert(kept.end(), piece + at, piece + at + take);
            } catch (const std::bad_alloc&) {
                outOfMemory = true;
                return false;
            }
            at += take;
            if (!tableRead && kept.size() == CCabFile::TableSize) {
                tableRead = true;
                keep = AddressedEnd(kept.data());
            }
        }
        total += n;
        return true;
    });
    if (read && tooLarge)
        error = TooLarge(path);
    else if (read && outOfMemory)
        error = I18n::FillText(N_("not enough memory to hold the bytes that the entry table of %s addresses"), {path});
    if (!read || tooLarge || outOfMemory) {
        Close();
        return false;
    }
    data = kept.empty() ? nullptr : kept.data();
    size = static_cast<std::uint32_t>(kept.size());
    fileSize = static_cast<std::uint32_t>(total);
    return true;
}

bool ReadTextFile(const std::string& path, std::uint32_t limit, std::string& text, std::string& error)
{
    text.clear();
    int fd = -1;
    struct stat status = {};
    const bool opened = OpenForReading(path, fd, status, error);
    CDescriptor descriptor(fd);
    if (!opened)
        return false;
    const std::string tooLarge = path + " is larger than a description can be (" + std::to_string(limit) + " bytes)";
    if (S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) > limit) {
        error = tooLarge;
        return false;
    }
    bool exceeded = false;
    const bool read = ReadPieces(fd, path, error, nullptr, [&](const std::uint8_t* piece, std::size_t n) {
        if (text.size() + n > limit) {
            exceeded = true;
            return false;
        }
        text.append(reinterpret_cast<const char*>(piece), n);
        return true;
    });
    if (read && exceeded)
        error = tooLarge;
    if (!read || exceeded) {
        text.clear();
        return false;
    }
    return true;
}

} // namespace ImageTool
