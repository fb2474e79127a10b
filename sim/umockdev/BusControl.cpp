/*
 * Each call opens a fresh connection, writes the command until all of it is out, then reads up to
 * the first newline and splits the answer into a verdict, which is returned, and its text, which
 * goes to `reply`. Nothing is kept between calls.
 */
#include "sim/umockdev/BusControl.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace VelmoSim {

std::string BusControlPath() {
    const char* path = std::getenv(kBusControlVariable);
    return path ? path : "";
}

bool SendBusCommand(const std::string& command, std::string& reply, const std::string& path) {
    reply.clear();
    sockaddr_un address{};
    // The limit is strict because the zeroed address must keep one byte for the terminating zero.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        reply = "no bus control path";
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reply = std::strerror(errno);
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        reply = std::string("cannot reach the bus: ") + std::strerror(errno);
        close(fd);
        return false;
    }
    const std::string line = command + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = write(fd, line.data() + sent, line.size() - sent);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            reply = std::strerror(errno);
            close(fd);
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char chunk[256];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.append(chunk, static_cast<std::size_t>(n));
        if (answer.find('\n') != std::string::npos)
            break;
    }
    close(fd);
    // Without a newline `find` gives npos and the whole text is kept, so an answer cut off by a
    // closed connection is still judged.
    answer = answer.substr(0, answer.find('\n'));
    if (answer == "ok" || answer.rfind("ok ", 0) == 0) {
        // "ok 5" has four characters and gives "5"; a bare "ok" gives an empty reply.
        reply = answer.size() > 3 ? answer.substr(3) : "";
        return true;
    }
    reply = answer.rfind("error ", 0) == 0 ? answer.substr(6) : (answer.empty() ? "no answer" : answer);
    return false;
}

} // namespace VelmoSim
