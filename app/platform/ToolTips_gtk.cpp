// Tooltips under GTK break only where the text has a line break or where it
// would grow wider than the desktop allows, at spaces: the program's lines
// stand as they are.

#include "app/platform/WindowPlatform.h"

namespace AppPlatform {

void KeepToolTipLines()
{
}

} // namespace AppPlatform
