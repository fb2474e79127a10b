// Names for screen readers under Windows: a control's window text is its
// accessible name.

#include "app/platform/WindowPlatform.h"

#include <wx/window.h>

namespace AppPlatform {

void SetAccessibleName(wxWindow& window, const wxString& name, const wxString& description)
{
    window.SetLabel(name);
    if (!description.empty())
        window.SetHelpText(description);
}

} // namespace AppPlatform
