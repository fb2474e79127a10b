// Keeping the system awake on Linux, against a stand-in for logind on a
// private bus (dbus-run-session; the test points the system bus address at
// that session's bus): the lock is taken once, held by the descriptor logind
// hands out, and released by closing it; without a bus or with a refusal
// nothing is held and nothing fails.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "app/platform/WindowPlatform.h"

namespace {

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
  </interface>
</node>)";

// logind's Inhibit on a bus of its own thread: hands out the write end of a
// pipe and keeps the read end, which sees the end of the file once the caller
// has closed its copy. With `refuse` set it answers with an error instead.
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
    std::thread thread;
};

class CKeepAwakeTest : public testing::Test {
protected:
    void SetUp() override
    {
        const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!session)
            GTEST_SKIP() << "no session bus: run under dbus-run-session";
        setenv("DBUS_SYSTEM_BUS_ADDRESS", session, 1);
        logind = std::make_unique<CLogindStandIn>(session);
        ASSERT_TRUE(logind->Serving());
    }

    void TearDown() override { AppPlatform::SetSleepAllowed(true, "", ""); }

    std::unique_ptr<CLogindStandIn> logind;
};

TEST_F(CKeepAwakeTest, HoldsOneLockUntilSleepIsAllowedAgain)
{
    AppPlatform::SetSleepAllowed(false, "Arvik Velmo 4 OS Update", "Updating the instrument's OS");
    EXPECT_TRUE(AppPlatform::IsSleepBlocked());
    EXPECT_EQ(logind->Arguments(), "sleep:idle|Arvik Velmo 4 OS Update|Updating the instrument's OS|block");
    EXPECT_TRUE(logind->LockHeld());

    AppPlatform::SetSleepAllowed(false, "Arvik Velmo 4 OS Update", "Updating the instrument's OS");
    EXPECT_EQ(logind->Calls(), 1) << "a second lock was taken";

    AppPlatform::SetSleepAllowed(true, "", "");
    EXPECT_FALSE(AppPlatform::IsSleepBlocked());
    EXPECT_TRUE(logind->LockReleased(5000));
    AppPlatform::SetSleepAllowed(true, "", "");
    EXPECT_FALSE(AppPlatform::IsSleepBlocked());
}

TEST_F(CKeepAwakeTest, RefusedLockIsNoFailure)
{
    logind->Refuse(true);
    AppPlatform::SetSleepAllowed(false, "who", "why");
    EXPECT_EQ(logind->Calls(), 1);
    EXPECT_FALSE(AppPlatform::IsSleepBlocked());
    // A later request asks again.
    logind->Refuse(false);
    AppPlatform::SetSleepAllowed(false, "who", "why");
    EXPECT_TRUE(AppPlatform::IsSleepBlocked());
}

TEST(CKeepAwakeWithoutBusTest, NothingIsHeldAndNothingFails)
{
    const char* addresses[] = {"unix:path=/nonexistent/system_bus_socket", "not an address"};
    for (const char* address : addresses) {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address, 1);
        AppPlatform::SetSleepAllowed(false, "who", "why");
        EXPECT_FALSE(AppPlatform::IsSleepBlocked()) << address;
        AppPlatform::SetSleepAllowed(true, "who", "why");
    }
}

} // namespace
