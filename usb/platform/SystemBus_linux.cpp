/*
 * Looks up the system bus address, then opens a connection to it; if either step fails, the result
 * is null.
 */
#include "usb/platform/SystemBus_linux.h"

namespace Olun {
namespace USB {

GDBusConnection* ConnectSystemBus()
{
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!address) {
        g_clear_error(&error);
        return nullptr;
    }
    // The message-bus flag makes GIO send the Hello call that a bus requires before other
    // messages.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    g_clear_error(&error);
    return bus;
}

} // namespace USB
} // namespace Olun
