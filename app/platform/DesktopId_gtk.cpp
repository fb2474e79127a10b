// The desktop id under GTK. The program name (g_set_prgname) is the first
// part of every window's WM_CLASS on X11 and the window's application id on
// Wayland; the program class is WM_CLASS's second part. GTK takes the program
// name from the command line when it starts, unless one is set before. A GTK
// window takes both when it is made; wxWidgets sets the program class from
// the application's display name just before it makes each top-level window,
// so the window is given the desktop id again afterwards.

#include "app/platform/WindowPlatform.h"

#include <string>

#include <gdk/gdk.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <wx/toplevel.h>

namespace AppPlatform {

namespace {

std::string& DesktopId()
{
    static std::string id;
    return id;
}

} // namespace

void SetDesktopId(const char* id)
{
    DesktopId() = id;
    // The program class follows with each window (ApplyDesktopId): set
    // before the toolkit starts, GDK's start-up replaces it without freeing
    // it.
    g_set_prgname(id);
}

void ApplyDesktopId(wxTopLevelWindow& window)
{
    const std::string& id = DesktopId();
    GtkWidget* widget = window.GetHandle();
    if (id.empty() || !widget || !GTK_IS_WINDOW(widget))
        return;
    gdk_set_program_class(id.c_str());
    // GTK deprecates setting a window's class in favour of the program's,
    // which wxWidgets overrides; the call still does what it did, before the
    // window is realized.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(GTK_WINDOW(widget), g_get_prgname(), id.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
}

} // namespace AppPlatform
