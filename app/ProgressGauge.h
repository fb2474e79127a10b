#pragma once
// The progress bar of the window: the toolkit's native gauge (on GTK a
// GtkProgressBar, which screen readers see as a progress bar with its value),
// in the layout's colours: the foreground fills the background from the left
// in proportion to value / range, a flat bar with no edge of its own. GTK's
// theme draws its gauge as a thin bar in the theme's colour and ignores the
// toolkit's colours; CProgressGauge restyles it whenever its colours are set.
// CProgressGaugeXmlHandler builds it for the layout's "wxGauge" objects, with
// the layout's size, colours, range and value.

#include <wx/gauge.h>
#include <wx/xrc/xmlres.h>

class CProgressGauge : public wxGauge {
public:
    CProgressGauge() = default;
    CProgressGauge(wxWindow* parent, wxWindowID id, int range, const wxPoint& pos = wxDefaultPosition,
                   const wxSize& size = wxDefaultSize, long style = wxGA_HORIZONTAL,
                   const wxString& name = wxASCII_STR(wxGaugeNameStr));

    bool Create(wxWindow* parent, wxWindowID id, int range, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxGA_HORIZONTAL,
                const wxString& name = wxASCII_STR(wxGaugeNameStr));

    // A range below 1 shows an empty bar; the value is kept within 0..range.
    void SetRange(int newRange) override;
    void SetValue(int newValue) override;

    bool SetForegroundColour(const wxColour& colour) override;
    bool SetBackgroundColour(const wxColour& colour) override;

    bool AcceptsFocus() const override { return false; }

private:
    void ApplyStyle();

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
