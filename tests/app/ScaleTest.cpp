// The window at one scale of the desktop, as the screen shows it. The test
// program runs once per scale (CTest sets GDK_SCALE or GDK_DPI_SCALE and
// VELMO_TEST_SCALE, the scale the window must take):
//   1    GTK's defaults;
//   1.5  GDK_DPI_SCALE=1.5: texts half as large again, logical pixels as
//        they are (as a desktop with larger fonts);
//   2    GDK_SCALE=2: every logical pixel two by two on the screen.
// Under Windows (Wine) it runs at 96 and at 144 DPI, where the toolkit
// scales the window as a whole in the screen's pixels.
// At each the logo shows the render drawn for that scale, pixel for pixel
// (not the 1x logo stretched), the layout keeps its proportions, and the
// build label stays clear of the word mark.

#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/mstream.h>
#include <wx/panel.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#ifdef __WXMSW__
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <windows.h>
#include <commctrl.h>
#else
#include <gtk/gtk.h>
#endif

#include "app/LogoBitmap.h"
#include "app/ProgressGauge.h"
#include "log/RunLog.h"
#include "resources/Resources.h"
#include "tests/app/GuiTest.h"
#include "tests/support/EventPump.h"

namespace GuiTest {
namespace {

const wxColour kPanelColour(0xB3, 0x15, 0x15);

double ExpectedScale()
{
    const char* value = std::getenv("VELMO_TEST_SCALE");
    return value ? std::atof(value) : 1.0;
}

// RGB pixels, row by row.
struct CPixels {
    int width = 0, height = 0;
    std::vector<wxColour> pixels;
    const wxColour& At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

#ifdef __WXMSW__
// What the screen shows in a rectangle of it; a window's coordinates are the
// screen's pixels.
CPixels GrabScreen(const wxRect& rect)
{
    CPixels result;
    wxBitmap bitmap(rect.width, rect.height, 24);
    {
        wxScreenDC screen;
        wxMemoryDC memory(bitmap);
        memory.Blit(0, 0, rect.width, rect.height, &screen, rect.x, rect.y);
    }
    const wxImage image = bitmap.ConvertToImage();
    result.width = image.GetWidth();
    result.height = image.GetHeight();
    for (int y = 0; y < result.height; ++y)
        for (int x = 0; x < result.width; ++x)
            result.pixels.emplace_back(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
    return result;
}
#else
// What the X server shows in a rectangle of the screen given in logical
// pixels: as many screen pixels as the window scale makes of it.
CPixels GrabScreen(const wxRect& logical)
{
    GdkWindow* root = gdk_get_default_root_window();
    gdk_display_sync(gdk_display_get_default());
    GdkPixbuf* grab = gdk_pixbuf_get_from_window(root, logical.x, logical.y, logical.width, logical.height);
    CPixels result;
    if (!grab)
        return result;
    result.width = gdk_pixbuf_get_width(grab);
    result.height = gdk_pixbuf_get_height(grab);
    const int stride = gdk_pixbuf_get_rowstride(grab);
    const int channels = gdk_pixbuf_get_n_channels(grab);
    const guchar* data = gdk_pixbuf_get_pixels(grab);
    for (int y = 0; y < result.height; ++y)
        for (int x = 0; x < result.width; ++x) {
            const guchar* p = data + y * stride + x * channels;
            result.pixels.emplace_back(p[0], p[1], p[2]);
        }
    g_object_unref(grab);
    return result;
}
#endif

// The logo as drawn at `scale`, laid over the panel's red.
wxImage RenderOnPanel(double scale)
{
    const Resources::ByteRange png = Resources::GetLogo(scale);
    wxMemoryInputStream stream(png.data, png.size);
    wxImage image(stream, wxBITMAP_TYPE_PNG);
    if (image.IsOk() && image.HasAlpha())
        for (int y = 0; y < image.GetHeight(); ++y)
            for (int x = 0; x < image.GetWidth(); ++x) {
                const int a = image.GetAlpha(x, y);
                auto over = [a](int top, int bottom) { return (top * a + bottom * (255 - a) + 127) / 255; };
                image.SetRGB(x, y, over(image.GetRed(x, y), kPanelColour.Red()),
                             over(image.GetGreen(x, y), kPanelColour.Green()),
                             over(image.GetBlue(x, y), kPanelColour.Blue()));
            }
    return image;
}

// The smallest rectangle that holds every pixel of the word mark (alpha
// above 0) of the logo drawn at `scale`, in that render's pixels.
wxRect InkBox(double scale)
{
    const Resources::ByteRange png = Resources::GetLogo(scale);
    wxMemoryInputStream stream(png.data, png.size);
    wxImage image(stream, wxBITMAP_TYPE_PNG);
    int left = image.GetWidth(), top = image.GetHeight(), right = -1, bottom = -1;
    for (int y = 0; y < image.GetHeight(); ++y)
        for (int x = 0; x < image.GetWidth(); ++x)
            if (image.GetAlpha(x, y) > 0) {
                left = std::min(left, x), right = std::max(right, x);
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
    return right < 0 ? wxRect() : wxRect(wxPoint(left, top), wxPoint(right, bottom));
}

// Pixels of `shown` that differ from `expected` in any channel by more than
// a rounding step of the compositing; those in `skip` (where the build label
// lies over the logo's transparent corner) are not compared.
int DifferingPixels(const CPixels& shown, const wxImage& expected, const wxRect& skip = wxRect())
{
    int differing = 0;
    for (int y = 0; y < shown.height; ++y)
        for (int x = 0; x < shown.width; ++x) {
            if (skip.Contains(x, y))
                continue;
            const wxColour& c = shown.At(x, y);
            const int d = std::max({std::abs(c.Red() - expected.GetRed(x, y)),
                                    std::abs(c.Green() - expected.GetGreen(x, y)),
                                    std::abs(c.Blue() - expected.GetBlue(x, y))});
            differing += d > 8;
        }
    return differing;
}

class CScaleTest : public CFrameTest {
protected:
    // Creates the window and waits until the X server shows all of it.
    void CreatePaintedFrame()
    {
        CreateFrame();
        ASSERT_TRUE(WaitFor([this] { return frame->IsShownOnScreen(); }));
        wxWindow* panel = frame->FindWindow("ID_PANEL");
        ASSERT_NE(panel, nullptr);
        bool painted = false;
        auto onPaint = [&painted](wxPaintEvent& event) {
            painted = true;
            event.Skip();
        };
        panel->Bind(wxEVT_PAINT, onPaint);
        frame->Refresh();
        ASSERT_TRUE(WaitFor([&] { return painted; }));
        panel->Unbind(wxEVT_PAINT, onPaint);
        TestSupport::PumpPending();
        logo = wxDynamicCast(panel->FindWindow("ID_LOGO"), wxStaticBitmap);
        ASSERT_NE(logo, nullptr);
    }

    double ContentScale() const { return frame->GetContentScaleFactor(); }
    // How much larger the texts are than the window's logical pixels: the
    // part of the scale that the window's own layout has to follow.
    double TextScale() const { return ExpectedScale() / ContentScale(); }

    wxStaticBitmap* logo = nullptr;
};

TEST_F(CScaleTest, TheWindowTakesTheDesktopsScale)
{
    ASSERT_NO_FATAL_FAILURE(CreatePaintedFrame());
#ifdef __WXMSW__
    // The toolkit scales the whole window with the screen's DPI.
    EXPECT_NEAR(frame->GetDPIScaleFactor() * frame->GetTextScale(), ExpectedScale(), 0.01);
#else
    EXPECT_NEAR(ContentScale() * frame->GetTextScale(), ExpectedScale(), 0.01)
        << "window scale " << ContentScale() << ", text scale " << frame->GetTextScale();
#endif
}

// The logo on the screen is the render for the window's scale, pixel for
// pixel: not the 1x logo doubled or stretched, which blurs or steps every
// edge of the word mark.
TEST_F(CScaleTest, LogoShowsTheRenderForTheScale)
{
    ASSERT_NO_FATAL_FAILURE(CreatePaintedFrame());
    const double scale = ExpectedScale();
    const wxImage expected = RenderOnPanel(scale);
    ASSERT_TRUE(expected.IsOk()) << "no render of the logo at " << scale;
    // 340 x 50 logical pixels at the window's scale; larger with the texts.
    const wxSize logical = logo->GetSize();
    EXPECT_NEAR(logical.x, AppLogo::kWidth * TextScale(), 1);
    EXPECT_NEAR(logical.y, AppLogo::kHeight * TextScale(), 1);

    const wxRect logoRect = logo->GetScreenRect();
    const CPixels shown = GrabScreen(logoRect);
    ASSERT_EQ(shown.width, expected.GetWidth());
    ASSERT_EQ(shown.height, expected.GetHeight());
    // The build label's rectangle, in the grab's pixels.
    const double content = ContentScale();
    wxRect label = frame->GetBuildLabel()->GetScreenRect();
    label.Offset(-logoRect.GetPosition());
    const wxRect labelPixels(static_cast<int>(label.x * content), static_cast<int>(label.y * content),
                             static_cast<int>(std::ceil(label.width * content)),
                             static_cast<int>(std::ceil(label.height * content)));
    EXPECT_EQ(DifferingPixels(shown, expected, labelPixels), 0);

    // The check tells a stretched logo from the render: the 1x logo scaled
    // up to the same pixels differs at the edges of the word mark.
    if (scale != 1.0) {
        wxImage stretched = RenderOnPanel(1.0);
        stretched.Rescale(expected.GetWidth(), expected.GetHeight(), wxIMAGE_QUALITY_NEAREST);
        EXPECT_GT(DifferingPixels(shown, stretched, labelPixels), 100);
    }
}

// The layout's fixed sizes grow with the texts, so the window keeps its
// proportions: the gauge as wide as the logo and a quarter as high, the
// status line wrapping at the same words.
TEST_F(CScaleTest, LayoutKeepsItsProportions)
{
    ASSERT_NO_FATAL_FAILURE(CreatePaintedFrame());
    const double text = TextScale();
    struct Case {
        const char* what;
        wxWindow* window;
        int width, height; // in the layout, 0: not fixed there
    };
    const Case cases[] = {
        {"logo", logo, AppLogo::kWidth, AppLogo::kHeight},
        {"gauge", frame->GetGauge(), 340, 12},
        {"status line", frame->GetStatusLine(), 265, 0},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.window, nullptr) << c.what;
        EXPECT_NEAR(c.window->GetSize().x, c.width * text, 1) << c.what;
        if (c.height) {
            EXPECT_NEAR(c.window->GetSize().y, c.height * text, 1) << c.what;
        }
    }
    EXPECT_EQ(Status(), "Please connect your Arvik Velmo 4 to the USB port.");
    EXPECT_EQ(frame->GetStatusLine()->GetLabel().Freq('\n'), 1) << frame->GetStatusLine()->GetLabel();
}

// The build label in the top left corner stays clear of the word mark.
TEST_F(CScaleTest, BuildLabelLeavesTheWordMarkClear)
{
    ASSERT_NO_FATAL_FAILURE(CreatePaintedFrame());
    const double content = ContentScale();
    const wxRect ink = InkBox(ExpectedScale());
    ASSERT_FALSE(ink.IsEmpty());
    const wxPoint origin = logo->GetScreenPosition();
    const wxRect inkOnScreen(origin.x + static_cast<int>(std::floor(ink.x / content)),
                             origin.y + static_cast<int>(std::floor(ink.y / content)),
                             static_cast<int>(std::ceil(ink.width / content)),
                             static_cast<int>(std::ceil(ink.height / content)));
    const wxRect label = frame->GetBuildLabel()->GetScreenRect();
    EXPECT_FALSE(label.Intersects(inkOnScreen))
        << "build label " << label.x << "," << label.y << " " << label.width << "x" << label.height << "; word mark "
        << inkOnScreen.x << "," << inkOnScreen.y << " " << inkOnScreen.width << "x" << inkOnScreen.height;
}

// The build label shows whole on the screen: its text's ink reaches into the
// lower half of the label as well as the upper (a label that the panel paints
// over shows only its top half, or nothing).
TEST_F(CScaleTest, BuildLabelShowsWhole)
{
    ASSERT_NO_FATAL_FAILURE(CreatePaintedFrame());
    wxStaticText* label = frame->GetBuildLabel();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->GetLabel(), "b124");
    const CPixels shown = GrabScreen(label->GetScreenRect());
    ASSERT_GT(shown.height, 1);
    // The label's colour is far darker than the panel's red.
    int upper = 0, lower = 0;
    for (int y = 0; y < shown.height; ++y)
        for (int x = 0; x < shown.width; ++x) {
            if (shown.At(x, y).Red() + 0x30 < kPanelColour.Red())
                ++(y < shown.height / 2 ? upper : lower);
        }
    EXPECT_GT(upper, 0) << "no ink in the label's upper half";
    EXPECT_GT(lower, 0) << "no ink in the label's lower half";
}

// The status and version lines as the screen shows them: the brightest of
// their pixels against the panel's red reaches WCAG's 4.5:1 for text. With
// VELMO_SCREENSHOT_DIR set the window's picture is kept there, named after
// VELMO_TEST_SCREENSHOT.
TEST_F(CScaleTest, TextsOnTheScreenStandOutFromThePanel)
{
    ASSERT_NO_FATAL_FAILURE(CreatePaintedFrame());
    // Every control drawn before the screen is read: under Windows each
    // paints itself in its own time, after the panel.
    const std::function<void(wxWindow*)> paintNow = [&paintNow](wxWindow* window) {
        window->Update();
        for (wxWindow* child : window->GetChildren())
            paintNow(child);
    };
    paintNow(frame);
    for (wxWindow* line : {static_cast<wxWindow*>(frame->GetVersionLine()), static_cast<wxWindow*>(frame->GetStatusLine())}) {
        const CPixels shown = GrabScreen(line->GetScreenRect());
        ASSERT_GT(shown.pixels.size(), 0u);
        double best = 1;
        for (const wxColour& pixel : shown.pixels)
            best = std::max(best, ContrastRatio(pixel, kPanelColour));
        std::printf("%s: contrast %.2f:1 on the screen at scale %.2g\n", static_cast<const char*>(line->GetName().utf8_str()),
                    best, ExpectedScale());
        EXPECT_GE(best, 4.5) << line->GetName();
    }
    const char* dir = std::getenv("VELMO_SCREENSHOT_DIR");
    const char* name = std::getenv("VELMO_TEST_SCREENSHOT");
    if (dir && name) {
        paintNow(frame);
        const CPixels window = GrabScreen(wxRect(frame->ClientToScreen(wxPoint(0, 0)), frame->GetClientSize()));
        wxImage image(window.width, window.height);
        for (int y = 0; y < window.height; ++y)
            for (int x = 0; x < window.width; ++x)
                image.SetRGB(x, y, window.At(x, y).Red(), window.At(x, y).Green(), window.At(x, y).Blue());
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
            wxImage::AddHandler(new wxPNGHandler);
        EXPECT_TRUE(image.SaveFile(wxString::Format("%s/%s.png", dir, name), wxBITMAP_TYPE_PNG));
    }
}

// A status text of three lines (an instrument without its driver) makes room
// for itself: the status line holds all its lines, each of which shows on the
// screen, and stays clear of the gauge, which still shows as it did.
TEST_F(CScaleTest, ALongStatusTextPushesTheGaugeDown)
{
    ASSERT_NO_FATAL_FAILURE(CreatePaintedFrame());
    const CPixels gaugeBefore = GrabScreen(frame->GetGauge()->GetScreenRect());
    // The window repaints what the new text changes by itself.
    wxWindow* panel = frame->FindWindow("ID_PANEL");
    bool painted = false;
    auto onPaint = [&painted](wxPaintEvent& event) {
        painted = true;
        event.Skip();
    };
    panel->Bind(wxEVT_PAINT, onPaint);
    platform->SetInstrumentWithoutDriver(true);
    ASSERT_TRUE(WaitFor([this] { return Status().StartsWith("An Arvik Velmo 4 is connected, but its USB driver"); }))
        << Status();
    EXPECT_TRUE(WaitFor([&] { return painted; }));
    panel->Unbind(wxEVT_PAINT, onPaint);
    TestSupport::PumpPending();
    // Under Windows each control paints itself in its own time: all that is
    // due is drawn before the screen is read.
    const std::function<void(wxWindow*)> paintNow = [&paintNow](wxWindow* window) {
        window->Update();
        for (wxWindow* child : window->GetChildren())
            paintNow(child);
    };
    paintNow(frame);

    wxStaticText* status = frame->GetStatusLine();
    const int lines = status->GetLabel().Freq('\n') + 1;
    EXPECT_GE(lines, 3) << status->GetLabel();
    const int lineHeight = status->GetTextExtent("Mg").y;
    EXPECT_GE(status->GetSize().y, lines * lineHeight) << lines << " lines of " << lineHeight;
    const wxRect text = status->GetScreenRect();
    const wxRect gauge = frame->GetGauge()->GetScreenRect();
    EXPECT_LE(text.GetBottom(), gauge.GetTop()) << "status line " << text.y << "+" << text.height << ", gauge at "
                                                << gauge.y;
    const wxRect client(frame->ClientToScreen(wxPoint(0, 0)), frame->GetClientSize());
    EXPECT_TRUE(client.Contains(gauge)) << "gauge " << gauge.y << "+" << gauge.height << ", window " << client.y
                                        << "+" << client.height;

    // The white text's ink on each of the line's lines, and the gauge as
    // before, only lower. The screen shows what has been drawn once the
    // display has caught up: read again until it shows that, or the wait is
    // over.
    std::vector<int> ink;
    int changed = -1;
    const auto look = [&] {
        paintNow(frame);
        const CPixels shown = GrabScreen(text);
        ink.assign(static_cast<std::size_t>(lines), 0);
        for (int y = 0; y < shown.height; ++y)
            for (int x = 0; x < shown.width; ++x) {
                const wxColour& c = shown.At(x, y);
                if (c.Green() > 0xA0 && c.Blue() > 0xA0)
                    ++ink[static_cast<std::size_t>(std::min(lines - 1, y * lines / shown.height))];
            }
        const CPixels gaugeAfter = GrabScreen(gauge);
        changed = 0;
        if (gaugeAfter.pixels.size() != gaugeBefore.pixels.size())
            changed = static_cast<int>(gaugeAfter.pixels.size());
        else
            for (std::size_t i = 0; i < gaugeAfter.pixels.size(); ++i)
                changed += gaugeAfter.pixels[i] != gaugeBefore.pixels[i];
        return changed == 0 && std::count(ink.begin(), ink.end(), 0) == 0;
    };
    WaitFor(look, 3000);
    for (int line = 0; line < lines; ++line)
        EXPECT_GT(ink[static_cast<std::size_t>(line)], 0) << "no text on line " << line + 1 << " of the status line";
    EXPECT_EQ(changed, 0) << "pixels of the gauge differ from its look before";
}

#ifdef __WXMSW__
// The system's tooltip control of this thread, which the toolkit makes for
// the first tooltip.
HWND ToolTipControl()
{
    HWND found = nullptr;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM result) -> BOOL {
            wchar_t name[64] = {};
            GetClassNameW(window, name, 64);
            if (std::wcscmp(name, TOOLTIPS_CLASSW) != 0)
                return TRUE;
            *reinterpret_cast<HWND*>(result) = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}
#endif

// The status line's tooltip says where the log is: its lines are broken at
// spaces to the tooltips' width at the screen's scale, and the log's path
// stays whole on a line of its own (the system wraps it nowhere else).
TEST_F(CScaleTest, TheLogsPathStaysWholeInTheTooltip)
{
    const CTempLog logFile;
    {
        RunLog::CRunLog log(logFile.Path(), "scale-test");
        CreateFrame(&log);
        ASSERT_TRUE(WaitFor([this] { return frame->IsShownOnScreen(); }));
        wxStaticText* status = frame->GetStatusLine();
        const wxString tip = status->GetToolTipText();
        const wxString path = wxString::FromUTF8(logFile.Path());
        bool whole = false;
        for (const wxString& line : wxSplit(tip, '\n', '\0')) {
            whole = whole || line.Contains(path);
            if (line.Contains(' '))
                EXPECT_LE(status->GetTextExtent(line).x, status->FromDIP(400)) << line;
        }
        EXPECT_TRUE(whole) << tip;
#ifdef __WXMSW__
        // The system's control wraps no line of it: it wraps at no width, or
        // at one that every line fits in the control's font.
        HWND control = ToolTipControl();
        ASSERT_NE(control, nullptr);
        const LRESULT maxWidth = SendMessageW(control, TTM_GETMAXTIPWIDTH, 0, 0);
        HDC dc = GetDC(control);
        const HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));
        for (const wxString& line : wxSplit(tip, '\n', '\0')) {
            const std::wstring wide = line.ToStdWstring();
            SIZE extent{};
            GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &extent);
            if (maxWidth != -1)
                EXPECT_LE(extent.cx, maxWidth) << line;
        }
        SelectObject(dc, old);
        ReleaseDC(control, dc);
#endif
        frame->Destroy();
        ASSERT_TRUE(WaitFor([this] { return !frame; }));
    }
}

// What the logo's bundle gives the toolkit for a window scale (GDK_SCALE,
// Windows DPI) and a text scale: the render of that size where there is one,
// else the next larger render scaled down (or the largest scaled up).
struct BundleCase {
    double windowScale, textScale;
    wxSize bitmap;
    double render; // the render it is, 0 when scaled
};

class CLogoBundleTest : public testing::TestWithParam<BundleCase> {};

TEST_P(CLogoBundleTest, GivesTheRenderForTheScale)
{
    const BundleCase& c = GetParam();
    wxBitmapBundle bundle = AppLogo::MakeBundle(c.textScale);
    ASSERT_TRUE(bundle.IsOk());
    EXPECT_EQ(bundle.GetDefaultSize(), wxSize(std::lround(340 * c.textScale), std::lround(50 * c.textScale)));
    const wxSize size = bundle.GetPreferredBitmapSizeAtScale(c.windowScale);
    EXPECT_EQ(size, c.bitmap);
    const wxImage given = bundle.GetBitmap(size).ConvertToImage();
    ASSERT_EQ(given.GetSize(), c.bitmap);
    if (c.render == 0)
        return;
    const Resources::ByteRange png = Resources::GetLogo(c.render);
    wxMemoryInputStream stream(png.data, png.size);
    const wxImage render(stream, wxBITMAP_TYPE_PNG);
    ASSERT_EQ(render.GetSize(), c.bitmap);
    const std::size_t pixels = static_cast<std::size_t>(c.bitmap.x) * c.bitmap.y;
    EXPECT_EQ(std::memcmp(given.GetData(), render.GetData(), pixels * 3), 0);
    ASSERT_TRUE(given.HasAlpha());
    EXPECT_EQ(std::memcmp(given.GetAlpha(), render.GetAlpha(), pixels), 0);
}

INSTANTIATE_TEST_SUITE_P(Scales, CLogoBundleTest,
                         testing::Values(BundleCase{1, 1, {340, 50}, 1}, BundleCase{1.5, 1, {510, 75}, 1.5},
                                         BundleCase{2, 1, {680, 100}, 2}, BundleCase{1, 1.5, {510, 75}, 1.5},
                                         BundleCase{2, 1.5, {1020, 150}, 0}, BundleCase{1, 1.25, {425, 63}, 0}));

} // namespace
} // namespace GuiTest
