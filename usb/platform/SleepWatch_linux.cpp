// Sleep and wake-up on Linux: logind announces both with its PrepareForSleep
// signal (true before the system sleeps, false after it has woken up). The
// watch subscribes on a private system-bus connection and runs its own main
// loop on a thread of its own, so it needs neither the toolkit's loop nor the
// process's default GLib context.

#include "usb/platform/SleepWatch.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "usb/platform/Platform.h"
#include "usb/platform/SystemBus_linux.h"

namespace Olun {
namespace USB {

struct CSleepWatch::Impl {
    std::function<void(std::uint32_t)> onPower;
    std::mutex mutex;
    std::condition_variable ready;
    bool started = false;
    bool watching = false;
    GMainLoop* loop = nullptr;
    std::thread thread;

    static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer self)
    {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
            return;
        gboolean sleeping = FALSE;
        g_variant_get(parameters, "(b)", &sleeping);
        static_cast<Impl*>(self)->onPower(sleeping ? kPowerSuspend : kPowerResumeAutomatic);
    }

    static gboolean OnLoopRunning(gpointer self)
    {
        static_cast<Impl*>(self)->Started();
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

    void Run()
    {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GDBusConnection* bus = ConnectSystemBus();
        guint subscription = 0;
        if (bus) {
            subscription = g_dbus_connection_signal_subscribe(
                bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::OnSignal, this, nullptr);
            // One round trip after the subscription: the bus has its match
            // rule once it answers, so no signal sent after the constructor
            // returns is missed.
            GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                          G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (reply)
                g_variant_unref(reply);
            {
                std::lock_guard<std::mutex> guard(mutex);
                watching = subscription != 0;
                loop = g_main_loop_new(context, FALSE);
            }
            GSource* idle = g_idle_source_new();
            g_source_set_callback(idle, &Impl::OnLoopRunning, this, nullptr);
            g_source_attach(idle, context);
            g_source_unref(idle);
            g_main_loop_run(loop);
            g_dbus_connection_signal_unsubscribe(bus, subscription);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        } else {
            Started();
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
};

CSleepWatch::CSleepWatch(std::function<void(std::uint32_t kind)> onPower) : impl(std::make_unique<Impl>())
{
    impl->onPower = std::move(onPower);
    impl->thread = std::thread([this] { impl->Run(); });
    std::unique_lock<std::mutex> lock(impl->mutex);
    impl->ready.wait(lock, [this] { return impl->started; });
}

CSleepWatch::~CSleepWatch()
{
    {
        // The loop runs once `started` is set, so this quit is never lost.
        std::lock_guard<std::mutex> guard(impl->mutex);
        if (impl->loop)
            g_main_loop_quit(impl->loop);
    }
    impl->thread.join();
    if (impl->loop)
        g_main_loop_unref(impl->loop);
}

bool CSleepWatch::IsWatching() const
{
    std::lock_guard<std::mutex> guard(impl->mutex);
    return impl->watching;
}

} // namespace USB
} // namespace Olun
