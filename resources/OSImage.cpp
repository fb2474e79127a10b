// The stored OS image. Compiled twice: with VELMO_HAS_OS_IMAGE=1 next to the
// embedded container, and with 0 for programs that carry no image (the tool
// then reports that it cannot find its resource).
#include "resources/Resources.h"

#if VELMO_HAS_OS_IMAGE
extern const unsigned char velmo_os_image[];
extern const unsigned long velmo_os_image_size;
#endif

namespace Resources {

ImageLoad LoadOSImage(ByteRange& image)
{
#if VELMO_HAS_OS_IMAGE
    image = {velmo_os_image, static_cast<std::uint32_t>(velmo_os_image_size)};
    return ImageLoad::Loaded;
#else
    (void)image;
    return ImageLoad::NotFound;
#endif
}

} // namespace Resources
