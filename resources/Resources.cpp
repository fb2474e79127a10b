/*
 * Hands out the embedded data files as ranges that point straight at the generated arrays, pairing
 * each array with its own size.
 */
#include "resources/Resources.h"

// Generated from the files in this directory at build time.
extern const unsigned char velmo_layout[];
extern const unsigned long velmo_layout_size;
extern const unsigned char velmo_logo[];
extern const unsigned long velmo_logo_size;
extern const unsigned char velmo_logo_1_5x[];
extern const unsigned long velmo_logo_1_5x_size;
extern const unsigned char velmo_logo_2x[];
extern const unsigned long velmo_logo_2x_size;
extern const unsigned char velmo_appicon[];
extern const unsigned long velmo_appicon_size;

namespace Resources {

static ByteRange Range(const unsigned char* data, unsigned long size)
{
    // The cast is needed because unsigned long can be 64 bits wide and brace initialization
    // rejects narrowing.
    return {data, static_cast<std::uint32_t>(size)};
}

ByteRange GetLayout()
{
    return Range(velmo_layout, velmo_layout_size);
}

ByteRange GetLogo()
{
    return Range(velmo_logo, velmo_logo_size);
}

ByteRange GetLogo(double scale)
{
    // Exact comparison works because 1.0, 1.5 and 2.0 have exact binary forms. A scale of 1.25
    // matches none and gets a null pointer with size 0.
    if (scale == 1.0)
        return GetLogo();
    if (scale == 1.5)
        return Range(velmo_logo_1_5x, velmo_logo_1_5x_size);
    if (scale == 2.0)
        return Range(velmo_logo_2x, velmo_logo_2x_size);
    return {};
}

ByteRange GetAppIcon()
{
    return Range(velmo_appicon, velmo_appicon_size);
}

} // namespace Resources
