// The signals that ask the tool to end, taken in the event loop: GLib's
// handler only wakes the main loop, which then calls the window's handler on
// the user-interface thread, where the window may log and close itself.

#include "app/platform/WindowPlatform.h"

#include <csignal>
#include <vector>

#include <glib-unix.h>
#include <glib.h>

namespace AppPlatform {

namespace {

class CGLibEndSignals : public CEndSignalWatch {
public:
    explicit CGLibEndSignals(std::function<void(int)> ended) : ended(std::move(ended))
    {
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            entries.push_back({this, signal});
        }
        // The entries do not move once they are all in place.
        for (Entry& entry : entries)
            sources.push_back(g_unix_signal_add(entry.signal, &CGLibEndSignals::OnSignal, &entry));
    }

    ~CGLibEndSignals() override
    {
        // The last source of a signal gone, GLib gives it its default action
        // back.
        for (guint source : sources)
            if (source != 0)
                g_source_remove(source);
    }

private:
    struct Entry {
        CGLibEndSignals* owner;
        int signal;
    };

    static gboolean OnSignal(gpointer data)
    {
        const Entry& entry = *static_cast<Entry*>(data);
        entry.owner->ended(entry.signal);
        return G_SOURCE_CONTINUE;
    }

    std::function<void(int)> ended;
    std::vector<Entry> entries;
    std::vector<guint> sources;
};

} // namespace

std::unique_ptr<CEndSignalWatch> WatchEndSignals(std::function<void(int signal)> ended)
{
    return std::make_unique<CGLibEndSignals>(std::move(ended));
}

const char* EndSignalName(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

} // namespace AppPlatform
