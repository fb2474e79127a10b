/*
 * Decodes the stored logo renders once, when the bundle is made, and then answers the toolkit's
 * size requests from them. The toolkit asks for a preferred size at a scale and passes a size to
 * GetBitmap, which returns a matching render or a rescaled copy. MakeBundle hands out a filled
 * bundle only if a render decoded, and GetBitmap relies on that.
 */
#include "app/LogoBitmap.h"

#include <cmath>
#include <vector>

#include <wx/image.h>
#include <wx/mstream.h>

#include "resources/Resources.h"

namespace AppLogo {

namespace {

wxBitmap Decode(const Resources::ByteRange& png)
{
    if (!png.data || png.size == 0)
        return wxBitmap();
    wxMemoryInputStream stream(png.data, png.size);
    wxImage image(stream, wxBITMAP_TYPE_PNG);
    return image.IsOk() ? wxBitmap(image) : wxBitmap();
}

wxSize Scaled(double scale)
{
    // Rounds to whole pixels, halves upwards: scale 1.25 gives 425 x 63 from 340 x 50.
    return wxSize(static_cast<int>(std::lround(kWidth * scale)), static_cast<int>(std::lround(kHeight * scale)));
}

class CLogoBundle : public wxBitmapBundleImpl {
public:
    explicit CLogoBundle(double textScale) : textScale(textScale > 0 ? textScale : 1.0)
    {
        for (double scale : Resources::kLogoScales) {
            wxBitmap render = Decode(Resources::GetLogo(scale));
            if (render.IsOk())
                renders.push_back(render);
        }
    }

    bool IsOk() const { return !renders.empty(); }

    wxSize GetDefaultSize() const override { return Scaled(textScale); }

    wxSize GetPreferredBitmapSizeAtScale(double scale) const override { return Scaled(scale * textScale); }

    wxBitmap GetBitmap(const wxSize& size) override
    {
        // The renders are held smallest first: the first that is at least as
        // large, as it is when the size matches it, else scaled down from it.
        const wxBitmap* source = &renders.back();
        // If no render is large enough, the last one stays chosen and is enlarged.
        for (const wxBitmap& render : renders)
            if (render.GetWidth() >= size.x && render.GetHeight() >= size.y) {
                source = &render;
                break;
            }
        if (source->GetSize() == size)
            return *source;
        // One slot: asking for another size replaces the rescaled copy.
        if (cached.IsOk() && cached.GetSize() == size)
            return cached;
        wxImage image = source->ConvertToImage();
        image.Rescale(size.x, size.y, wxIMAGE_QUALITY_HIGH);
        cached = wxBitmap(image);
        return cached;
    }

private:
    const double textScale;
    std::vector<wxBitmap> renders;
    wxBitmap cached;
};

} // namespace

wxBitmapBundle MakeBundle(double textScale)
{
    auto* impl = new CLogoBundle(textScale);
    if (!impl->IsOk()) {
        // The new object holds one reference, so releasing it deletes it.
        impl->DecRef();
        return wxBitmapBundle();
    }
    return wxBitmapBundle::FromImpl(impl);
}

} // namespace AppLogo
