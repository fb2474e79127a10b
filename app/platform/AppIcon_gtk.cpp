// The application icon on Linux: the PNG compiled into the program.

#include "app/platform/WindowPlatform.h"
#include "resources/Resources.h"

#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/toplevel.h>

namespace AppPlatform {

void SetAppIcon(wxTopLevelWindow& window)
{
    const Resources::ByteRange png = Resources::GetAppIcon();
    wxMemoryInputStream stream(png.data, png.size);
    const wxImage image(stream, wxBITMAP_TYPE_PNG);
    if (!image.IsOk())
        return;
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmap(image));
    window.SetIcon(icon);
}

} // namespace AppPlatform
