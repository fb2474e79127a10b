/*
 * Keeps a native gauge's value within its range and passes its colours to the platform's styling.
 * Create and the colour setters all end in ApplyStyle, which works from the gauge's current
 * colours. The layout handler creates the gauge first, then sets its value, then applies the
 * layout's common window settings.
 */
#include "app/ProgressGauge.h"

#include <algorithm>

#include "app/platform/WindowPlatform.h"

wxIMPLEMENT_DYNAMIC_CLASS(CProgressGauge, wxGauge);
wxIMPLEMENT_DYNAMIC_CLASS(CProgressGaugeXmlHandler, wxXmlResourceHandler);

CProgressGauge::CProgressGauge(wxWindow* parent, wxWindowID id, int range, const wxPoint& pos, const wxSize& size,
                               long style, const wxString& name)
{
    Create(parent, id, range, pos, size, style, name);
}

bool CProgressGauge::Create(wxWindow* parent, wxWindowID id, int newRange, const wxPoint& pos, const wxSize& size,
                            long style, const wxString& name)
{
    if (!wxGauge::Create(parent, id, std::max(newRange, 0), pos, size, style | wxBORDER_NONE, wxDefaultValidator,
                         name))
        return false;
    AppPlatform::SetAccessibleName(*this, "Update progress");
    ApplyStyle();
    return true;
}

void CProgressGauge::SetRange(int newRange)
{
    newRange = std::max(newRange, 0);
    // The value comes down before the range does, so it never lies above it: at 80 of 100, a new
    // range of 50 first sets the value to 50.
    const int kept = std::clamp(GetValue(), 0, newRange);
    if (kept != GetValue())
        wxGauge::SetValue(kept);
    wxGauge::SetRange(newRange);
}

void CProgressGauge::SetValue(int newValue)
{
    // The inner max keeps the upper bound from falling below zero, since std::clamp needs ordered
    // bounds.
    newValue = std::clamp(newValue, 0, std::max(GetRange(), 0));
    if (newValue != GetValue())
        wxGauge::SetValue(newValue);
}

bool CProgressGauge::SetForegroundColour(const wxColour& colour)
{
    const bool changed = wxGauge::SetForegroundColour(colour);
    ApplyStyle();
    return changed;
}

bool CProgressGauge::SetBackgroundColour(const wxColour& colour)
{
    const bool changed = wxGauge::SetBackgroundColour(colour);
    ApplyStyle();
    return changed;
}

void CProgressGauge::ApplyStyle()
{
    // Colours set before the native control exists are not styled here; Create does it afterwards.
    if (GetHandle())
        AppPlatform::StyleProgressBar(*this, GetForegroundColour(), GetBackgroundColour());
}

CProgressGaugeXmlHandler::CProgressGaugeXmlHandler()
{
    XRC_ADD_STYLE(wxGA_HORIZONTAL);
    XRC_ADD_STYLE(wxGA_VERTICAL);
    XRC_ADD_STYLE(wxGA_SMOOTH);
    AddWindowStyles();
}

wxObject* CProgressGaugeXmlHandler::DoCreateResource()
{
    XRC_MAKE_INSTANCE(gauge, CProgressGauge)

    gauge->Create(m_parentAsWindow, GetID(), GetLong(wxS("range"), 100), GetPosition(), GetSize(), GetStyle(),
                  GetName());
    // Set after Create, because SetValue clamps to the range given there.
    if (HasParam(wxS("value")))
        gauge->SetValue(GetLong(wxS("value")));
    SetupWindow(gauge);
    return gauge;
}

bool CProgressGaugeXmlHandler::CanHandle(wxXmlNode* node)
{
    return IsOfClass(node, wxS("wxGauge"));
}
