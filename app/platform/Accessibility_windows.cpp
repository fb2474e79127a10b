// Names for screen readers under Windows: the control answers Active
// Accessibility's name and description queries with the given texts, and
// everything else as the toolkit's own accessible object does. The control's
// visible text is left as it is.
//
// Live regions: UI Automation reads a control's LiveSetting property, which a
// window control gets through the accessibility property service, and reads
// the control's text again on its EVENT_OBJECT_LIVEREGIONCHANGED.

#include "app/platform/WindowPlatform.h"

#include <windows.h>
#include <oleacc.h>

#include <wx/access.h>
#include <wx/window.h>

namespace AppPlatform {

namespace {

// UI Automation's LiveSetting property and its value Polite (from
// UIAutomationClient.h, which MinGW-w64 does not ship complete).
const GUID kLiveSettingProperty = {0xc12bcd8e, 0x2a8e, 0x4950, {0x8a, 0xe7, 0x36, 0x25, 0x11, 0x1d, 0x58, 0xeb}};
constexpr LONG kLiveSettingPolite = 1;
// The accessibility property service and its interface. Defined here: the
// uuid library holds them in an object that defines IID_IAccessible again
// beside the one the toolkit's accessibility code brings in.
const CLSID kAccPropServices = {0xb5f8350b, 0x0548, 0x48b1, {0xa6, 0xee, 0x88, 0xbd, 0x00, 0xb4, 0xa5, 0xe7}};
const IID kIAccPropServices = {0x6e26e776, 0x04f0, 0x495d, {0x80, 0xe4, 0x33, 0x30, 0x35, 0x2e, 0x31, 0x69}};
#ifndef EVENT_OBJECT_LIVEREGIONCHANGED
#define EVENT_OBJECT_LIVEREGIONCHANGED 0x8019
#endif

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

// A control whose own name stands (a label's text) and which has a
// description beside it.
class CDescribedAccessible : public wxWindowAccessible {
public:
    CDescribedAccessible(wxWindow* window, const wxString& description)
        : wxWindowAccessible(window), description(description)
    {
    }

    wxAccStatus GetName(int, wxString*) override
    {
        // The system's own accessible object answers with the label's text.
        return wxACC_NOT_IMPLEMENTED;
    }

    wxAccStatus GetDescription(int childId, wxString* text) override
    {
        if (childId != wxACC_SELF || description.empty())
            return wxWindowAccessible::GetDescription(childId, text);
        *text = description;
        return wxACC_OK;
    }

private:
    const wxString description;
};

} // namespace

void SetAccessibleDescription(wxWindow& window, const wxString& description)
{
    window.SetAccessible(new CDescribedAccessible(&window, description));
}

void SetAccessibleName(wxWindow& window, const wxString& name, const wxString& description)
{
    // The window owns and deletes its accessible object.
    window.SetAccessible(new CNamedAccessible(&window, name, description));
}

void MarkLiveRegion(wxWindow& window)
{
    HWND handle = static_cast<HWND>(window.GetHandle());
    if (!handle)
        return;
    // COM is running on the window's thread: the toolkit starts it (OLE) for
    // its clipboard and drag and drop.
    IAccPropServices* services = nullptr;
    if (FAILED(CoCreateInstance(kAccPropServices, nullptr, CLSCTX_INPROC_SERVER, kIAccPropServices,
                                reinterpret_cast<void**>(&services))) ||
        !services)
        return;
    VARIANT polite;
    VariantInit(&polite);
    polite.vt = VT_I4;
    polite.lVal = kLiveSettingPolite;
    services->SetHwndProp(handle, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, kLiveSettingProperty, polite);
    services->Release();
}

void AnnounceChange(wxWindow& window)
{
    if (HWND handle = static_cast<HWND>(window.GetHandle()))
        NotifyWinEvent(EVENT_OBJECT_LIVEREGIONCHANGED, handle, OBJID_CLIENT, CHILDID_SELF);
}

} // namespace AppPlatform
