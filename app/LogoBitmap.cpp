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

// The renders are decoded when the toolkit first asks for one: a window
// shows one of them, and decoding the others would only delay its start.
class CLogoBundle : public wxBitmapBundleImpl {
public:
    explicit CLogoBundle(double textScale) : textScale(textScale > 0 ? textScale : 1.0)
    {
        for (double scale : Resources::kLogoScales) {
            const Resources::ByteRange png = Resources::GetLogo(scale);
            if (png.data && png.size > 0)
                renders.push_back({png, Scaled(scale), wxBitmap()});
        }
    }

    bool IsOk() const { return !renders.empty(); }

    wxSize GetDefaultSize() const override { return Scaled(textScale); }

    wxSize GetPreferredBitmapSizeAtScale(double scale) const override { return Scaled(scale * textScale); }

    wxBitmap GetBitmap(const wxSize& size) override
    {
        // The renders are held smallest first: the first that is at least as
        // large, as it is when the size matches it, else scaled down from it.
        Render* source = &renders.back();
        for (Render& render : renders)
            if (render.size.x >= size.x && render.size.y >= size.y) {
                source = &render;
                break;
            }
        if (!source->bitmap.IsOk())
            source->bitmap = Decode(source->png);
        if (!source->bitmap.IsOk())
            return wxBitmap();
        if (source->bitmap.GetSize() == size)
            return source->bitmap;
        if (cached.IsOk() && cached.GetSize() == size)
            return cached;
        wxImage image = source->bitmap.ConvertToImage();
        image.Rescale(size.x, size.y, wxIMAGE_QUALITY_HIGH);
        cached = wxBitmap(image);
        return cached;
    }

private:
    struct Render {
        Resources::ByteRange png;
        wxSize size; // the render's own, as drawn for its scale
        wxBitmap bitmap; // decoded once asked for
    };

    const double textScale;
    std::vector<Render> renders;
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
