// Names for screen readers under Windows: the control answers Active
// Accessibility's name and description queries with the given texts, and
// everything else as the toolkit's own accessible object does. The control's
// visible text is left as it is.

#include "app/platform/WindowPlatform.h"

#include <wx/access.h>
#include <wx/window.h>

namespace AppPlatform {

namespace {

class CNamedAccessible : public wxWindowAccessible {
public:
    CNamedAccessible(wxWindow* window, const wxString& name, const wxString& description)
        : wxWindowAccessible(window), name(name), description(description)
    {
    }

    wxAccStatus GetName(int childId, wxString* text) override
    {
        if (childId != wxACC_SELF)
            return wxWindowAccessible::GetName(childId, text);
        *text = name;
        return wxACC_OK;
    }

    wxAccStatus GetDescription(int childId, wxString* text) override
    {
        if (childId != wxACC_SELF || description.empty())
            return wxWindowAccessible::GetDescription(childId, text);
        *text = description;
        return wxACC_OK;
    }

private:
    const wxString name;
    const wxString description;
};

} // namespace

void SetAccessibleName(wxWindow& window, const wxString& name, const wxString& description)
{
    // The window owns and deletes its accessible object.
    window.SetAccessible(new CNamedAccessible(&window, name, description));
}

} // namespace AppPlatform
