// The window's data files on Windows: RCDATA resources of the program's own
// module (resources/velmo-update.rc), read in place.
#include "resources/ResourceIds.h"
#include "resources/Resources.h"

#include <windows.h>

namespace Resources {

namespace {

// The bytes of the RCDATA resource `name`; empty when the program lacks it.
ByteRange Data(const char* name)
{
    HRSRC found = FindResourceA(nullptr, name, MAKEINTRESOURCEA(10)); // RT_RCDATA
    if (!found)
        return {};
    HGLOBAL loaded = LoadResource(nullptr, found);
    const void* locked = loaded ? LockResource(loaded) : nullptr;
    if (!locked)
        return {};
    return {static_cast<const std::uint8_t*>(locked), static_cast<std::uint32_t>(SizeofResource(nullptr, found))};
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

ByteRange GetAppIcon()
{
    return {};
}

} // namespace Resources
