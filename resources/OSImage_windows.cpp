// The stored OS image on Windows: the program's resource of type "BIN" with
// identifier 101, found, loaded and locked in the program's own module. The
// bytes belong to the module for the life of the process.
#include "resources/ResourceIds.h"
#include "resources/Resources.h"

#include <windows.h>

namespace Resources {

ImageLoad LoadOSImage(ByteRange& image)
{
    HRSRC found = FindResourceA(nullptr, MAKEINTRESOURCEA(VELMO_OS_IMAGE_ID), VELMO_OS_IMAGE_TYPE);
    if (!found)
        return ImageLoad::NotFound;
    HGLOBAL loaded = LoadResource(nullptr, found);
    if (!loaded)
        return ImageLoad::NotLoaded;
    const void* locked = LockResource(loaded);
    if (!locked)
        return ImageLoad::NotLocked;
    image = {static_cast<const std::uint8_t*>(locked), static_cast<std::uint32_t>(SizeofResource(nullptr, found))};
    return ImageLoad::Loaded;
}

} // namespace Resources
