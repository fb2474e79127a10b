#pragma once
// The progress bar of the window: a plain bar drawn in the control's own
// colours, the foreground filling the background from the left in proportion
// to value / range, inside a thin edge a shade darker than the background. GTK's native gauge is drawn by the theme (a thin bar in the
// theme's colour) and ignores the layout's colours, so the window uses this one
// in its place: CProgressGaugeXmlHandler builds it for the layout's "wxGauge"
// objects, with the layout's size, colours, range and value.

#include <wx/control.h>
#include <wx/gauge.h>
#include <wx/xrc/xmlres.h>

class CProgressGauge : public wxControl {
public:
    CProgressGauge() = default;
    CProgressGauge(wxWindow* parent, wxWindowID id, int range, const wxPoint& pos = wxDefaultPosition,
                   const wxSize& size = wxDefaultSize, long style = wxGA_HORIZONTAL,
                   const wxString& name = wxASCII_STR(wxGaugeNameStr));

    bool Create(wxWindow* parent, wxWindowID id, int range, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxGA_HORIZONTAL,
                const wxString& name = wxASCII_STR(wxGaugeNameStr));

    // A range below 1 shows an empty bar; the value is kept within 0..range.
    void SetRange(int newRange);
    int GetRange() const { return range; }
    void SetValue(int newValue);
    int GetValue() const { return value; }

    // Width in pixels of the filled part for the current value and a bar of
    // `width` pixels.
    int GetFilledWidth(int width) const;

    bool AcceptsFocus() const override { return false; }

protected:
    wxSize DoGetBestSize() const override;
    wxBorder GetDefaultBorder() const override { return wxBORDER_NONE; }

private:
    void OnPaint(wxPaintEvent& event);

    int range = 100;
    int value = 0;

    wxDECLARE_DYNAMIC_CLASS_NO_COPY(CProgressGauge);
};

// Builds a CProgressGauge for every "wxGauge" object of a layout. Inserted in
// front of the standard handlers, so it takes the gauge before theirs.
class CProgressGaugeXmlHandler : public wxXmlResourceHandler {
public:
    CProgressGaugeXmlHandler();

    wxObject* DoCreateResource() override;
    bool CanHandle(wxXmlNode* node) override;

private:
    wxDECLARE_DYNAMIC_CLASS(CProgressGaugeXmlHandler);
};
