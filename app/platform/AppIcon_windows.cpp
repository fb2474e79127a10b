// The application icon on Windows: the "APPICON" icon resource, every size it
// holds, so the title bar, the task bar and Alt+Tab each take their own.

#include "app/platform/WindowPlatform.h"

#include <wx/iconbndl.h>
#include <wx/toplevel.h>

namespace AppPlatform {

void SetAppIcon(wxTopLevelWindow& window)
{
    const wxIconBundle icons("APPICON", nullptr);
    if (!icons.IsEmpty())
        window.SetIcons(icons);
}

} // namespace AppPlatform
