// The stored OS image on Windows: the program's resource of type "BIN" with
// identifier 101, found, loaded and locked in the program's own module. The
// bytes belong to the module for the life of the process.
#include "resources/ModuleResource_windows.h"
#include "resources/ResourceIds.h"

namespace Resources {

ImageLoad LoadOSImage(ByteRange& image)
{
    return LoadModuleResource(nullptr, VELMO_OS_IMAGE_TYPE, MAKEINTRESOURCEA(VELMO_OS_IMAGE_ID), image);
}

} // namespace Resources
