#pragma once
// The control channel of the emulated USB bus (velmo-usb-bus): a UNIX stream
// socket that takes one command line per connection and answers one line,
// "ok[ text]" or "error text". Programs run by the bus find its path in the
// environment variable VELMO_USB_BUS_CONTROL.
//
// Commands: plug | unplug [removal-first|pipes-first] | busy on|off | deny on|off | stuck-cancel on|off |
// held-after-plug <ms> | event <32 hex digits> | fault <protocol>:<message>:<occurrence>:<action> |
// fault clear | timing off|<bytes> | state | trace <file> | written <file> | quit. Each but quit may be
// preceded by "instrument <n>" (from 1) to address another instrument than the first.

#include <string>

namespace VelmoSim {

constexpr const char* kBusControlVariable = "VELMO_USB_BUS_CONTROL";

// The control path of the bus this program runs under; empty when none.
std::string BusControlPath();

// Sends one command and waits for the answer (without its newline). Returns
// false when the bus cannot be reached or answers with an error; `reply` then
// says why.
bool SendBusCommand(const std::string& command, std::string& reply, const std::string& path = BusControlPath());

} // namespace VelmoSim
