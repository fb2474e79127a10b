#pragma once
// A stand-in for logind on a private bus (dbus-run-session), for tests of the
// code that talks to logind over the system bus: point DBUS_SYSTEM_BUS_ADDRESS
// at the session bus and construct it with that address.

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace TestSupport {

const char* const kIntrospection = R"(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" name="what" direction="in"/>
      <arg type="s" name="who" direction="in"/>
      <arg type="s" name="why" direction="in"/>
      <arg type="s" name="mode" direction="in"/>
      <arg type="h" name="pipe_fd" direction="out"/>
    </method>
    <signal name="PrepareForSleep">
      <arg type="b" name="start"/>
    </signal>
  </interface>
</node>)";

// logind's Inhibit on a bus of its own thread: hands out the write end of a
// pipe and keeps the read end, which sees the end of the file once the caller
// has closed its copy. With `refuse` set it answers with an error instead.
// It also announces sleep and wake-up (PrepareForSleep) when asked.
class CLogindStandIn {
public:
    explicit CLogindStandIn(const std::string& address) : thread([this, address] { Run(address); })
    {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [this] { return started; });
    }

    ~CLogindStandIn()
    {
        if (loop)
            g_main_loop_quit(loop);
        thread.join();
        if (lockEnd >= 0)
            close(lockEnd);
    }

    bool Serving() const { return serving; }
    // logind's announcement before the system sleeps (true) and after it has
    // woken up (false). True when the signal was sent.
    bool EmitPrepareForSleep(bool sleeping)
    {
        if (!connection)
            return false;
        const gboolean sent = g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/login1",
                                                            "org.freedesktop.login1.Manager", "PrepareForSleep",
                                                            g_variant_new("(b)", sleeping ? TRUE : FALSE), nullptr);
        return sent && g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    }
    void Refuse(bool value) { refuse = value; }
    int Calls() const { return calls; }
    std::string Arguments()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return arguments;
    }
    // Whether the caller still holds the lock it was given.
    bool LockHeld() const
    {
        if (lockEnd < 0)
            return false;
        pollfd p{lockEnd, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }
    // Waits for the caller to let the lock go. The bus may still hold a copy
    // of the descriptor for a moment after the caller has closed its own, so
    // the end is awaited rather than looked at once.
    bool LockReleased(int timeoutMs) const
    {
        if (lockEnd < 0)
            return true;
        pollfd p{lockEnd, POLLIN, 0};
        return poll(&p, 1, timeoutMs) > 0;
    }

private:
    static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       GDBusMethodInvocation* invocation, gpointer self)
    {
        static_cast<CLogindStandIn*>(self)->Inhibit(parameters, invocation);
    }

    void Inhibit(GVariant* parameters, GDBusMethodInvocation* invocation)
    {
        ++calls;
        const gchar *what, *who, *why, *mode;
        g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
        {
            std::lock_guard<std::mutex> guard(mutex);
            arguments = std::string(what) + "|" + who + "|" + why + "|" + mode;
        }
        if (refuse) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                       "Permission denied");
            return;
        }
        int ends[2];
        if (pipe(ends) != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
            return;
        }
        if (lockEnd >= 0)
            close(lockEnd);
        lockEnd = ends[0];
        GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1); // takes the write end
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
        g_object_unref(fds);
    }

    static gboolean OnLoopRunning(gpointer self)
    {
        static_cast<CLogindStandIn*>(self)->Started();
        return G_SOURCE_REMOVE;
    }

    void Started()
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            started = true;
        }
        ready.notify_all();
    }

    void Run(const std::string& address)
    {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        if (bus && node) {
            static const GDBusInterfaceVTable vtable = {&CLogindStandIn::OnCall, nullptr, nullptr, {}};
            const guint object = g_dbus_connection_register_object(bus, "/org/freedesktop/login1",
                                                                   node->interfaces[0], &vtable, this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.login1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            guint32 answer = 0;
            if (reply) {
                g_variant_get(reply, "(u)", &answer);
                g_variant_unref(reply);
            }
            serving = object != 0 && answer == 1; // primary owner
            connection = bus;
            loop = g_main_loop_new(context, FALSE);
        }
        if (loop) {
            // Ready once the loop runs, so that a quit from the test is never
            // lost before it.
            GSource* idle = g_idle_source_new();
            g_source_set_callback(idle, &CLogindStandIn::OnLoopRunning, this, nullptr);
            g_source_attach(idle, context);
            g_source_unref(idle);
            g_main_loop_run(loop);
            g_main_loop_unref(loop);
        } else {
            Started();
        }
        if (node)
            g_dbus_node_info_unref(node);
        connection = nullptr;
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::mutex mutex;
    std::condition_variable ready;
    bool started = false;
    std::atomic<bool> serving{false};
    std::atomic<bool> refuse{false};
    std::atomic<int> calls{0};
    std::string arguments;
    std::atomic<int> lockEnd{-1};
    GMainLoop* loop = nullptr;
    std::atomic<GDBusConnection*> connection{nullptr};
    std::thread thread;
};

} // namespace TestSupport
