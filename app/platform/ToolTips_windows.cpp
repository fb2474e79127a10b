// Tooltips under Windows are wrapped by the toolkit at a width of its own
// (400 pixels, whatever the screen's DPI), where the system breaks a long
// file path at its first colon or backslash. Without that width a tooltip
// keeps the lines the program gives it.

#include "app/platform/WindowPlatform.h"

#include <wx/tooltip.h>

namespace AppPlatform {

void KeepToolTipLines()
{
    wxToolTip::SetMaxWidth(-1);
}

} // namespace AppPlatform
