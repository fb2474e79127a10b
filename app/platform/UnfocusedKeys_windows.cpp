// Keys pressed while no control has the focus, on Windows: a dialog without a
// focused control receives them itself, and wxWidgets makes its key events of
// them; there is nothing to forward.

#include "app/platform/WindowPlatform.h"

namespace AppPlatform {

void ForwardUnfocusedKeys(wxTopLevelWindow&) {}

} // namespace AppPlatform
