// The yardstick bench_startup compares the tool's start-up with: a dialog
// with the window's controls and texts, made in code (no layout loader, no
// USB, no update engine, no log): the logo, the version line, the status line
// with the Update button beside it, the progress bar and the build label, in
// the layout's sizes and colours.
//   controls-frame

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/mstream.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "resources/Resources.h"

// OnInit builds the whole window before the event loop starts: it decodes the embedded logo,
// stacks the controls in a vertical sizer on a red panel, and lets the sizers set the dialog's
// size. The controls are window children, so destroying the dialog frees them. Nothing is updated
// after the dialog is shown, so the button stays disabled and the gauge stays at zero.
class CControlsApp : public wxApp {
public:
    bool OnInit() override
    {
        // Must come before the logo is decoded: wxWidgets registers only the BMP handler by
        // itself.
        wxImage::AddHandler(new wxPNGHandler);
        auto* dialog = new wxDialog(nullptr, wxID_ANY, "Arvik Velmo 4 OS Update");
        // A modeless dialog is only hidden by the default close handling; destroying it lets the
        // application end with its last window.
        dialog->Bind(wxEVT_CLOSE_WINDOW, [dialog](wxCloseEvent&) { dialog->Destroy(); });
        const wxColour red(0xB3, 0x15, 0x15);
        auto* panel = new wxPanel(dialog, wxID_ANY);
        panel->SetBackgroundColour(red);
        auto* column = new wxBoxSizer(wxVERTICAL);

        const Resources::ByteRange logo = Resources::GetLogo();
        wxMemoryInputStream stream(logo.data, logo.size);
        const wxImage image(stream, wxBITMAP_TYPE_PNG);
        auto* logoRow = new wxBoxSizer(wxHORIZONTAL);
        logoRow->Add(new wxStaticBitmap(panel, wxID_ANY, wxBitmap(image)), 0,
                     wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT | wxTOP, 5);
        column->Add(logoRow, 0, wxALIGN_CENTER_HORIZONTAL | wxTOP | wxBOTTOM, 5);

        auto* version = new wxStaticText(panel, wxID_ANY, "v1.22", wxDefaultPosition, wxDefaultSize,
                                         wxALIGN_CENTRE | wxST_NO_AUTORESIZE);
        version->SetForegroundColour(*wxWHITE);
        column->Add(version, 0, wxGROW | wxALL, 0);
        // A 5-pixel spacer; with no side flag, the trailing border of 5 adds nothing.
        column->Add(5, 5, 0, wxALIGN_CENTER_HORIZONTAL, 5);

        auto* row = new wxBoxSizer(wxHORIZONTAL);
        auto* status = new wxStaticText(panel, wxID_ANY, "Please connect your Arvik Velmo 4 to the USB port.",
                                        wxDefaultPosition, wxSize(265, -1));
        status->SetForegroundColour(*wxWHITE);
        status->Wrap(265);
        row->Add(status, 0, wxALIGN_BOTTOM | wxALL, 5);
        auto* button = new wxButton(panel, wxID_ANY, "Update", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
        button->Disable();
        row->Add(button, 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT | wxBOTTOM, 3);
        column->Add(row, 0, wxALIGN_CENTER_HORIZONTAL, 5);

        // With 5 pixels on either side, the gauge makes the column at least 350 pixels wide.
        auto* gauge = new wxGauge(panel, wxID_ANY, 100, wxDefaultPosition, wxSize(340, 12),
                                  wxGA_HORIZONTAL | wxGA_SMOOTH);
        gauge->SetForegroundColour(*wxBLACK);
        gauge->SetBackgroundColour(red);
        column->Add(gauge, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT | wxBOTTOM, 5);
        panel->SetSizer(column);

        // Belongs to no sizer, so it stays at (4, 4) and does not count towards the dialog's size.
        auto* build = new wxStaticText(panel, wxID_ANY, "b124", wxPoint(4, 4));
        build->SetForegroundColour(wxColour(0x63, 0x05, 0x05));

        auto* sizer = new wxBoxSizer(wxHORIZONTAL);
        sizer->Add(panel, 1, 0, 0);
        dialog->SetSizer(sizer);
        // Fits the dialog to its contents and makes that its minimum size, so it follows all sizer
        // additions and precedes the centring.
        sizer->SetSizeHints(dialog);
        dialog->Centre(wxBOTH);
        dialog->Show();
        return true;
    }
};

wxIMPLEMENT_APP(CControlsApp);
