#pragma once
// The layout's panel class. It adds nothing to wxPanel; the layout names it as
// the class of "ID_PANEL", so the layout loader creates it by class name.

#include <wx/panel.h>

class myXRCPanel : public wxPanel {
public:
    myXRCPanel() = default;

private:
    wxDECLARE_DYNAMIC_CLASS(myXRCPanel);
};

// Keeps the panel's class registration in every program that links the window
// from a static library: the window calls it before it loads the layout.
const wxClassInfo* GetXRCPanelClassInfo();
