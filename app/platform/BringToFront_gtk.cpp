// Bringing the window to the front under GTK: presenting the window asks the
// window manager to raise and focus it. A window manager that prevents focus
// stealing may refuse; the window then asks for the user's attention instead
// (the taskbar entry is marked).

#include "app/platform/WindowPlatform.h"

#include <wx/toplevel.h>

namespace AppPlatform {

void BringToFront(wxTopLevelWindow& window)
{
    window.Raise();
    if (!window.IsActive())
        window.RequestUserAttention(wxUSER_ATTENTION_INFO);
}

} // namespace AppPlatform
