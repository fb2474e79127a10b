// The native gauge under Windows: the visual styles draw it in the theme's
// colours whatever it is told, so the theme is taken off the control; the
// classic progress bar then fills with the bar colour over the trough colour,
// as one smooth block (wxGA_SMOOTH).

#include "app/platform/WindowPlatform.h"

#include <windows.h>
#include <commctrl.h>
#include <uxtheme.h>
#include <wx/gauge.h>

namespace AppPlatform {

void StyleProgressBar(wxGauge& gauge, const wxColour& bar, const wxColour& trough)
{
    const HWND handle = static_cast<HWND>(gauge.GetHandle());
    if (!handle)
        return;
    SetWindowTheme(handle, L"", L"");
    SendMessageW(handle, PBM_SETBARCOLOR, 0, static_cast<LPARAM>(RGB(bar.Red(), bar.Green(), bar.Blue())));
    SendMessageW(handle, PBM_SETBKCOLOR, 0, static_cast<LPARAM>(RGB(trough.Red(), trough.Green(), trough.Blue())));
}

} // namespace AppPlatform
