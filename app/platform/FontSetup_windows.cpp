// Font set-up on Windows: the system's fonts need no preparation by the
// program.

#include "app/platform/WindowPlatform.h"

namespace AppPlatform {

std::thread StartFontSetup() { return {}; }

} // namespace AppPlatform
