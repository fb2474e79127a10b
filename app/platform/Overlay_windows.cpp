// A control laid over a sibling under Windows: siblings that overlap paint
// over one another in whatever order their paint messages come, unless the
// one below leaves out the area of those above it (WS_CLIPSIBLINGS) and the
// one above is on top of the siblings' order.

#include "app/platform/WindowPlatform.h"

#include <windows.h>

#include <wx/window.h>

namespace AppPlatform {

void ShowAboveSibling(wxWindow& above, wxWindow& below)
{
    HWND top = static_cast<HWND>(above.GetHandle());
    HWND bottom = static_cast<HWND>(below.GetHandle());
    if (!top || !bottom)
        return;
    const LONG_PTR style = GetWindowLongPtrW(bottom, GWL_STYLE);
    if (!(style & WS_CLIPSIBLINGS))
        SetWindowLongPtrW(bottom, GWL_STYLE, style | WS_CLIPSIBLINGS);
    SetWindowPos(top, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

} // namespace AppPlatform
