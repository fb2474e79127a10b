#include "usb/UpdateClaim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

namespace Olun {
namespace USB {

namespace {

std::mutex claimsLock;
std::map<std::string, int> ownClaims; // bus path -> the locked file

// The claims live in the user's runtime folder, or in a folder of the
// user's own under /tmp: one empty file per bus path, locked while claimed.
// A bus of its own (the emulated one) names a folder of its own. Only a
// claim makes the folder; looking for claims leaves no trace.
std::string ClaimFolder(bool make)
{
    const char* own = std::getenv(kUpdateClaimFolderVariable);
    if (own && *own)
        return own;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = runtime && *runtime ? std::string(runtime) + "/velmo-update"
                                             : "/tmp/velmo-update-" + std::to_string(getuid());
    if (make)
        mkdir(folder.c_str(), 0700);
    // A folder under /tmp may have been made by another user before this
    // one: only a folder of this user's own, that nobody else may write to,
    // holds claims; otherwise nothing is claimed or taken for claimed.
    struct stat status {};
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != getuid() ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return {};
    return folder;
}

std::string ClaimFile(const std::string& busPath, bool make)
{
    std::string name;
    for (char c : busPath)
        name += (c == '/' || c == ':' || c == '\\') ? '_' : c;
    const std::string folder = ClaimFolder(make);
    return folder.empty() ? std::string() : folder + "/" + name + ".claim";
}

} // namespace

bool ClaimForUpdate(const std::string& busPath)
{
    if (busPath.empty())
        return false;
    std::lock_guard<std::mutex> guard(claimsLock);
    if (ownClaims.count(busPath))
        return true;
    const std::string file = ClaimFile(busPath, true);
    const int fd = file.empty() ? -1 : open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    ownClaims[busPath] = fd;
    return true;
}

void ReleaseUpdateClaim(const std::string& busPath)
{
    std::lock_guard<std::mutex> guard(claimsLock);
    auto it = ownClaims.find(busPath);
    if (it == ownClaims.end())
        return;
    close(it->second); // the lock goes with the descriptor
    ownClaims.erase(it);
}

bool ClaimedByAnotherProcess(const std::string& busPath)
{
    if (busPath.empty())
        return false;
    {
        std::lock_guard<std::mutex> guard(claimsLock);
        if (ownClaims.count(busPath))
            return false;
    }
    const std::string file = ClaimFile(busPath, false);
    const int fd = file.empty() ? -1 : open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const bool claimed = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return claimed;
}

} // namespace USB
} // namespace Olun
