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

// The scales at which the program holds the logo, drawn from one vector
// source: the same 340 x 50 logical pixels in 340 x 50, 510 x 75 and
// 680 x 100 pixels.
constexpr double kLogoScales[] = {1.0, 1.5, 2.0};

// The layout (XRC text).
ByteRange GetLayout();
// The logo, a 340 x 50 PNG with an alpha channel: the one the layout names.
ByteRange GetLogo();
// The logo drawn at `scale`, one of kLogoScales, as a PNG with an alpha
// channel; empty for any other scale.
ByteRange GetLogo(double scale);
// The application icon, a PNG. Not on Windows, where the window takes the
// "APPICON" icon resource.
ByteRange GetAppIcon();

// How far loading the stored OS image got. Windows keeps it as the program's
// "BIN" resource 101, which is found, loaded and locked, and each step can
// fail; elsewhere the image is compiled-in data, which is either there or not.
enum class ImageLoad { Loaded, NotFound, NotLoaded, NotLocked };

// The stored OS image container. Sets `image` and returns Loaded when the
// program holds one. Defined by the OS image library the program links:
// `resources_os_image` (the image as the build was configured) or
// `resources_no_os_image` (never an image).
ImageLoad LoadOSImage(ByteRange& image);

// True when the program holds a stored OS image (set in `image`).
inline bool FindOSImage(ByteRange& image)
{
    return LoadOSImage(image) == ImageLoad::Loaded;
}

} // namespace Resources
