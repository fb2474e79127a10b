#pragma once
// The control channel of velmo-kbus-host, the kernel-mode driver stand-in's
// host: one command a connection, one reply line. The host puts the channel's
// TCP port (on 127.0.0.1) into VELMO_KBUS_PORT for the program it runs.

#include <string>

namespace KBus {

// The host's reply line; "error no host" when the program does not run under
// one, "error no reply" when it does not answer.
std::string HostCommand(const std::string& command);

// As velmo-usb-bus's control: true when the host took the command ("ok ...").
bool SendHostCommand(const std::string& command, std::string& reply);

} // namespace KBus
