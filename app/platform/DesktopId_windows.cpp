// The desktop id on Windows: the taskbar groups a program's windows by the
// program itself, and the Start menu's shortcut names the program; there is
// nothing to set.

#include "app/platform/WindowPlatform.h"

namespace AppPlatform {

void SetDesktopId(const char*) {}

void ApplyDesktopId(wxTopLevelWindow&) {}

} // namespace AppPlatform
