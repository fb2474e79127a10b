/*
 * Registers the panel class for creation by name and returns its class information.
 */
#include "app/XRCPanel.h"

wxIMPLEMENT_DYNAMIC_CLASS(myXRCPanel, wxPanel);

const wxClassInfo* GetXRCPanelClassInfo()
{
    return wxCLASSINFO(myXRCPanel);
}
