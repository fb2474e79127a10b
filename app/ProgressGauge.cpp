#include "app/ProgressGauge.h"

#include <algorithm>

#include <wx/dcbuffer.h>

namespace {

// The edge is the background colour darkened to this lightness (100: as is).
constexpr int kEdgeLightness = 65;

} // namespace

wxIMPLEMENT_DYNAMIC_CLASS(CProgressGauge, wxControl);
wxIMPLEMENT_DYNAMIC_CLASS(CProgressGaugeXmlHandler, wxXmlResourceHandler);

CProgressGauge::CProgressGauge(wxWindow* parent, wxWindowID id, int range, const wxPoint& pos, const wxSize& size,
                               long style, const wxString& name)
{
    Create(parent, id, range, pos, size, style, name);
}

bool CProgressGauge::Create(wxWindow* parent, wxWindowID id, int newRange, const wxPoint& pos, const wxSize& size,
                            long style, const wxString& name)
{
    // Drawn entirely in OnPaint: no erasing of the background first.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    if (!wxControl::Create(parent, id, pos, size, style | wxBORDER_NONE, wxDefaultValidator, name))
        return false;
    range = newRange;
    value = 0;
    SetInitialSize(size);
    Bind(wxEVT_PAINT, &CProgressGauge::OnPaint, this);
    return true;
}

void CProgressGauge::SetRange(int newRange)
{
    range = newRange;
    value = std::clamp(value, 0, std::max(range, 0));
    Refresh();
}

void CProgressGauge::SetValue(int newValue)
{
    newValue = std::clamp(newValue, 0, std::max(range, 0));
    if (newValue == value)
        return;
    value = newValue;
    Refresh();
}

int CProgressGauge::GetFilledWidth(int width) const
{
    if (range < 1 || width < 1)
        return 0;
    return static_cast<int>(static_cast<long long>(width) * value / range);
}

wxSize CProgressGauge::DoGetBestSize() const
{
    // The size of a horizontal native gauge without a size of its own.
    return FromDIP(wxSize(100, 12));
}

void CProgressGauge::OnPaint(wxPaintEvent&)
{
    wxAutoBufferedPaintDC dc(this);
    const wxSize size = GetClientSize();
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(GetBackgroundColour()));
    dc.DrawRectangle(0, 0, size.x, size.y);
    const int filled = GetFilledWidth(size.x);
    if (filled > 0) {
        dc.SetBrush(wxBrush(GetForegroundColour()));
        dc.DrawRectangle(0, 0, filled, size.y);
    }
    // A thin sunken edge, as a native gauge has: an empty bar in the panel's
    // own colour still shows where it is.
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    dc.SetPen(wxPen(GetBackgroundColour().ChangeLightness(kEdgeLightness)));
    dc.DrawRectangle(0, 0, size.x, size.y);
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
    if (HasParam(wxS("value")))
        gauge->SetValue(GetLong(wxS("value")));
    SetupWindow(gauge);
    return gauge;
}

bool CProgressGaugeXmlHandler::CanHandle(wxXmlNode* node)
{
    return IsOfClass(node, wxS("wxGauge"));
}
