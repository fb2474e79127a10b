#pragma once
// A connection of our own to the system bus (logind lives there), for the
// calls and signal subscriptions of the Linux platform code.

#include <gio/gio.h>

namespace Olun {
namespace USB {

// A new private connection, or none when there is no system bus. The shared
// connection of g_bus_get ends the process when the bus goes away; this one
// does not. The caller closes and unrefs it.
GDBusConnection* ConnectSystemBus();

} // namespace USB
} // namespace Olun
