// The window's data files on Windows: RCDATA resources of the program's own
// module (resources/velmo-update.rc), read in place.
#include "resources/ModuleResource_windows.h"
#include "resources/ResourceIds.h"

namespace Resources {

ImageLoad LoadModuleResource(HMODULE module, const char* type, const char* name, ByteRange& bytes)
{
    HRSRC found = FindResourceA(module, name, type);
    if (!found)
        return ImageLoad::NotFound;
    HGLOBAL loaded = LoadResource(module, found);
    if (!loaded)
        return ImageLoad::NotLoaded;
    const void* locked = LockResource(loaded);
    if (!locked)
        return ImageLoad::NotLocked;
    bytes = {static_cast<const std::uint8_t*>(locked), static_cast<std::uint32_t>(SizeofResource(module, found))};
    return ImageLoad::Loaded;
}

namespace {

// The bytes of the program's RCDATA resource `name`; empty when it lacks it.
ByteRange Data(const char* name)
{
    ByteRange bytes;
    LoadModuleResource(nullptr, MAKEINTRESOURCEA(10), name, bytes); // RT_RCDATA
    return bytes;
}

} // namespace

ByteRange GetLayout()
{
    return Data(VELMO_LAYOUT_NAME);
}

ByteRange GetLogo()
{
    return Data(VELMO_LOGO_NAME);
}

ByteRange GetLogo(double scale)
{
    if (scale == 1.0)
        return GetLogo();
    if (scale == 1.5)
        return Data(VELMO_LOGO_1_5X_NAME);
    if (scale == 2.0)
        return Data(VELMO_LOGO_2X_NAME);
    return {};
}

} // namespace Resources
