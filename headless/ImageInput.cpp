#include "headless/ImageInput.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "headless/Interrupt.h"
#include "tools/InputFile.h"
#include "update/Image.h"

namespace Headless {

namespace {

std::string SystemError(const std::string& what, const std::string& path, int number)
{
    return what + " " + path + ": " + std::strerror(number);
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
    return std::min(end, ImageTool::MaxContainerSize);
}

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

private:
    int fd;
};

} // namespace

ImageInput ReadImageStream(const std::string& path, std::vector<std::uint8_t>& kept, std::string& error)
{
    kept.clear();
    // Without O_NONBLOCK, opening a FIFO waits for its writer, and no signal
    // ends that wait for good (the image tool's reader retries it).
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = SystemError("cannot open", path, errno);
        return ImageInput::Failed;
    }
    CDescriptor descriptor(fd);
    struct stat status = {};
    if (::fstat(fd, &status) != 0) {
        error = SystemError("cannot read", path, errno);
        return ImageInput::Failed;
    }
    if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))
        return ImageInput::RegularFile;

    std::vector<std::uint8_t> piece(64 * 1024);
    std::uint64_t total = 0;
    std::uint64_t keep = CCabFile::TableSize;
    bool tableRead = false;
    for (;;) {
        // A FIFO opened this way reports neither data nor its end until a
        // writer has come: the wait covers a writer that never comes too.
        const ReadResult waited = WaitReadable(fd);
        if (waited == ReadResult::Interrupted) {
            kept.clear();
            return ImageInput::Interrupted;
        }
        if (waited == ReadResult::Failed) {
            error = SystemError("cannot read", path, errno);
            kept.clear();
            return ImageInput::Failed;
        }
        const auto n = ::read(fd, piece.data(), piece.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0) {
            error = SystemError("cannot read", path, errno);
            kept.clear();
            return ImageInput::Failed;
        }
        if (n == 0)
            return ImageInput::Read;
        if (total + static_cast<std::uint64_t>(n) > ImageTool::MaxContainerSize) {
            error = path + " is larger than a container can be (" + std::to_string(ImageTool::MaxContainerSize) +
                    " bytes)";
            kept.clear();
            return ImageInput::Failed;
        }
        for (std::size_t at = 0; at < static_cast<std::size_t>(n) && total + at < keep;) {
            const auto take = static_cast<std::size_t>(
                std::min<std::uint64_t>(static_cast<std::size_t>(n) - at, keep - (total + at)));
            try {
                kept.insert(kept.end(), piece.data() + at, piece.data() + at + take);
            } catch (const std::bad_alloc&) {
                error = "not enough memory to hold the bytes that the entry table of " + path + " addresses";
                kept.clear();
                return ImageInput::Failed;
            }
            at += take;
            if (!tableRead && kept.size() == CCabFile::TableSize) {
                tableRead = true;
                keep = AddressedEnd(kept.data());
            }
        }
        total += static_cast<std::uint64_t>(n);
    }
}

} // namespace Headless
