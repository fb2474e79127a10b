#pragma once
// The window's logo for the scale it is shown at. The program holds the logo
// drawn from its vector source at 1x, 1.5x and 2x (Resources::kLogoScales);
// the toolkit asks the bundle for the size the window's scale needs and gets
// the render of that size, so the word mark stays as sharp as the screen
// allows instead of being stretched from the 1x pixels.

#include <wx/bmpbndl.h>

namespace AppLogo {

// The logo's size in the layout, in logical pixels, at text scale 1.
constexpr int kWidth = 340;
constexpr int kHeight = 50;

// The logo as a bitmap bundle. `textScale` is how much larger than at 96 DPI
// the desktop draws its texts without scaling the window as a whole (GTK's
// font resolution, GDK_DPI_SCALE); the logo grows with the texts, so that the
// window keeps its proportions. At a window scale (GDK_SCALE, Windows DPI) the
// logo keeps its logical size and takes the render with the pixels for it.
// A size between the renders is scaled down from the next larger render.
wxBitmapBundle MakeBundle(double textScale = 1.0);

} // namespace AppLogo
