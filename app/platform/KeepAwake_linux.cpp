// Keeping the system awake on Linux: a "block" inhibitor lock of logind for
// sleep and idle, taken over the system bus. logind answers with a file
// descriptor; the lock holds until that descriptor is closed (or the process
// ends). Without a system bus or logind the call fails and nothing happens.

#include "app/platform/WindowPlatform.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "usb/platform/SystemBus_linux.h"

namespace {

// The call runs on the user-interface thread; logind answers at once, so a
// bus that does not answer within this time is treated as absent.
constexpr int kCallTimeoutMs = 2000;

int lockFd = -1;

int TakeInhibitorLock(const char* who, const char* why)
{
    GDBusConnection* bus = Olun::USB::ConnectSystemBus();
    if (!bus)
        return -1;
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep:idle", who, why, "block"), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    int fd = -1;
    if (reply) {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds))
            fd = g_unix_fd_list_get(fds, index, nullptr); // a duplicate that we own
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    if (fds)
        g_object_unref(fds);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return fd;
}

} // namespace

namespace AppPlatform {

void SetSleepAllowed(bool allowed, const char* who, const char* why)
{
    if (allowed) {
        if (lockFd >= 0) {
            close(lockFd);
            lockFd = -1;
        }
        return;
    }
    if (lockFd < 0)
        lockFd = TakeInhibitorLock(who, why);
}

bool IsSleepBlocked()
{
    return lockFd >= 0;
}

} // namespace AppPlatform
