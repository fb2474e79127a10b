#pragma once
// The data files the build compiles into the program: the window's layout, the
// logo that the layout names, the application icon and the stored OS image.
// Each is one read-only byte range that lives as long as the process; nothing
// is copied or freed.

#include <cstdint>

namespace Resources {

struct ByteRange {
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
};

// File names under which the window serves the layout and the logo from the
// memory file system; the layout's bitmap property names the logo by its name.
constexpr const char* kLayoutFile = "gui.xrc";
constexpr const char* kLogoFile = "logo.png";

// The layout (XRC text).
ByteRange GetLayout();
// The logo, a 340 x 50 PNG with an alpha channel.
ByteRange GetLogo();
// The application icon ("APPICON"), a PNG.
ByteRange GetAppIcon();

// The stored OS image container, the program's "BIN" resource 101. Sets
// `image` and returns true when the program holds one; returns false when it
// was built without. Defined by the OS image library the program links:
// `resources_os_image` (the image as the build was configured) or
// `resources_no_os_image` (never an image).
bool FindOSImage(ByteRange& image);

} // namespace Resources
