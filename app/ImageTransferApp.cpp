#include "app/ImageTransferApp.h"

#include "app/platform/WindowPlatform.h"

wxBEGIN_EVENT_TABLE(CImageTransferApp, wxApp)
wxEND_EVENT_TABLE()

CImageTransferApp::CImageTransferApp(PlatformMaker makePlatform) : makePlatform(std::move(makePlatform)) {}

bool CImageTransferApp::OnInit()
{
    // The toolkit's standard command-line handling; the tool has no options
    // of its own and starts whatever it says.
    wxApp::OnInit();
    SetVendorName("Skarvo");
    const wxString name = wxString::Format("%s OS Update", CUpdateEngine::kInstrumentName);
    SetAppName(name);
    CImageTransferFrame* window = new CImageTransferFrame(name, wxDefaultPosition, wxDefaultSize, makePlatform());
    frame = window;
    window->Show(true);
    // Raising the window needs the running event loop.
    window->CallAfter([window] { AppPlatform::BringToFront(*window); });
    return true;
}
