/*
 * Sends one command line to the host over a loopback connection opened for that call and returns
 * the first line of the answer. Failures come back as "error ..." texts, so callers need only look
 * at the reply.
 */
#include "tests/windows/HostControl.h"

#include <winsock2.h>

#include <cstdlib>

namespace KBus {

std::string HostCommand(const std::string& command)
{
    const char* port = std::getenv("VELMO_KBUS_PORT");
    if (!port)
        return "error no host";
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    std::string reply;
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string line = command + "\n";
        ::send(s, line.data(), static_cast<int>(line.size()), 0);
        char chunk[512];
        int n;
        // The reply may arrive in pieces; reading goes on until the host closes the connection or
        // recv fails.
        while ((n = ::recv(s, chunk, sizeof chunk, 0)) > 0)
            reply.append(chunk, static_cast<std::size_t>(n));
    }
    ::closesocket(s);
    reply = reply.substr(0, reply.find('\n'));
    if (!reply.empty() && reply.back() == '\r')
        reply.pop_back();
    return reply.empty() ? "error no reply" : reply;
}

bool SendHostCommand(const std::string& command, std::string& reply)
{
    reply = HostCommand(command);
    // The space matters: "ok 5" passes, "okay" does not.
    return reply == "ok" || reply.rfind("ok ", 0) == 0;
}

} // namespace KBus
