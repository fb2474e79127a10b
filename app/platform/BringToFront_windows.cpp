// Bringing the window to the front on Windows.

#include "app/platform/WindowPlatform.h"

#include <windows.h>
#include <wx/toplevel.h>

namespace AppPlatform {

void BringToFront(wxTopLevelWindow& window)
{
    SetForegroundWindow(static_cast<HWND>(window.GetHandle()));
}

} // namespace AppPlatform
