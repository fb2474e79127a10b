// A control laid over a sibling under GTK: the container draws its children
// in the order they were added, so the one added later shows above.

#include "app/platform/WindowPlatform.h"

namespace AppPlatform {

void ShowAboveSibling(wxWindow&, wxWindow&)
{
}

} // namespace AppPlatform
