// Font set-up on GTK: fontconfig reads its configuration and its list of the
// system's fonts once per process, a few milliseconds that the window's first
// text measurement would otherwise wait for (the text library starts it on a
// thread of its own only then). Started on a thread while the first window is
// made (mostly the theme's loading), it is done by the time the layout
// measures its first text.

#include "app/platform/WindowPlatform.h"

#include <fontconfig/fontconfig.h>

namespace AppPlatform {

std::thread StartFontSetup()
{
    // Fontconfig's initialisation is safe to race with its other callers: the
    // first complete configuration is the one kept.
    return std::thread([] { FcInit(); });
}

} // namespace AppPlatform
