// The native gauge under Windows takes the toolkit's colours where the visual
// style allows it; nothing more is done.

#include "app/platform/WindowPlatform.h"

#include <wx/gauge.h>

namespace AppPlatform {

void StyleProgressBar(wxGauge&, const wxColour&, const wxColour&) {}

} // namespace AppPlatform
