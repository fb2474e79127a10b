// Under Windows the toolkit scales the window as a whole with the monitor's
// DPI, texts and logical pixels alike: there is no separate text scale.

#include "app/platform/WindowPlatform.h"

namespace AppPlatform {

double TextScale()
{
    return 1.0;
}

} // namespace AppPlatform
