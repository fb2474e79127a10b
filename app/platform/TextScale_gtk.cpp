// How large GTK draws texts: its font resolution (96 DPI unless the desktop's
// settings or GDK_DPI_SCALE change it) against the 96 DPI the layout was made
// for. A window scale (GDK_SCALE) is not in it: GTK scales the window's
// logical pixels as a whole for that.

#include "app/platform/WindowPlatform.h"

#include <gtk/gtk.h>

namespace AppPlatform {

double TextScale()
{
    GdkScreen* screen = gdk_screen_get_default();
    const double resolution = screen ? gdk_screen_get_resolution(screen) : -1.0;
    return resolution > 0 ? resolution / 96.0 : 1.0;
}

} // namespace AppPlatform
