// The window on the emulator backend of the USB layer, with the stored OS
// image: start-up, the look of the layout, what the engine reports, whole
// updates of an emulated instrument, closing, and the USB layer's errors.

#include <wx/button.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/stattext.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <gtk/gtk.h>
#include <unistd.h>

#include "app/ImageTransferApp.h"
#include "app/ProgressGauge.h"
#include "log/RunLog.h"
#include "log/Sha256.h"
#include "sim/Frame.h"
#include "tests/app/GuiTest.h"
#include "tests/app/KeyPress.h"
#include "tests/support/EventPump.h"
#include "usb/USBResult.h"

namespace GuiTest {
namespace {

const wxString kConnect = "Please connect your Arvik Velmo 4 to the USB port.";
const wxString kCurrentOS = "Your current OS is v1.21, build 200.";
const wxString kCompleted = "Update completed successfully.";
const wxColour kPanelColour(0xB3, 0x15, 0x15);

// A control as GTK draws it, rendered off screen over green, so that any pixel
// the control leaves undrawn shows.
class CRendering {
public:
    explicit CRendering(wxWindow& window)
    {
        GtkWidget* widget = window.GetHandle();
        width = gtk_widget_get_allocated_width(widget);
        height = gtk_widget_get_allocated_height(widget);
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgb(cr, 0, 1, 0);
        cairo_paint(cr);
        gtk_widget_draw(widget, cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                std::uint32_t pixel;
                std::memcpy(&pixel, data + y * stride + x * 4, sizeof pixel);
                pixels.push_back(pixel & 0xFFFFFF);
            }
        cairo_surface_destroy(surface);
    }

    wxColour At(int x, int y) const
    {
        const std::uint32_t p = pixels[static_cast<std::size_t>(y) * width + x];
        return wxColour((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
    }

    // The number of leading columns that are `bar` from top to bottom, when
    // every other column is `trough` from top to bottom; -1 otherwise (an
    // edge, a gap, a shade of the theme's).
    int FilledColumns(const wxColour& bar, const wxColour& trough) const
    {
        int filled = 0;
        while (filled < width && ColumnIs(filled, bar))
            ++filled;
        for (int x = filled; x < width; ++x)
            if (!ColumnIs(x, trough))
                return -1;
        return filled;
    }

    int width = 0;
    int height = 0;

private:
    bool ColumnIs(int x, const wxColour& colour) const
    {
        for (int y = 0; y < height; ++y)
            if (At(x, y) != colour)
                return false;
        return true;
    }

    std::vector<std::uint32_t> pixels;
};

// The colour in which GTK draws a label's text, laid over `background` as far
// as it is translucent.
wxColour DrawnTextColour(wxWindow& label, const wxColour& background)
{
    GtkStyleContext* style = gtk_widget_get_style_context(label.GetHandle());
    GdkRGBA text;
    gtk_style_context_get_color(style, gtk_style_context_get_state(style), &text);
    const auto blend = [&](double part, unsigned char under) {
        return static_cast<unsigned char>(std::lround((part * text.alpha + under / 255.0 * (1 - text.alpha)) * 255));
    };
    return wxColour(blend(text.red, background.Red()), blend(text.green, background.Green()),
                    blend(text.blue, background.Blue()));
}

// GTK's theme for the windows made while it exists; the previous one after.
class CGtkTheme {
public:
    CGtkTheme(const char* name, bool dark) : settings(gtk_settings_get_default())
    {
        g_object_get(settings, "gtk-theme-name", &oldName, "gtk-application-prefer-dark-theme", &oldDark, nullptr);
        g_object_set(settings, "gtk-theme-name", name, "gtk-application-prefer-dark-theme", gboolean{dark}, nullptr);
    }
    ~CGtkTheme()
    {
        g_object_set(settings, "gtk-theme-name", oldName, "gtk-application-prefer-dark-theme", oldDark, nullptr);
        g_free(oldName);
    }
    CGtkTheme(const CGtkTheme&) = delete;
    CGtkTheme& operator=(const CGtkTheme&) = delete;

private:
    GtkSettings* settings;
    gchar* oldName = nullptr;
    gboolean oldDark = FALSE;
};

// Gives the window the keyboard focus, as a click on it would.
bool GiveFocus(wxTopLevelWindow& window)
{
    if (!WaitFor([&] { return window.IsShownOnScreen(); }))
        return false;
    window.Raise();
    return WaitFor([&] { return window.IsActive(); }, 5000);
}

// Answers the next message box that GTK shows by pressing `key` once it has
// the focus, and records the box's response. The box runs its own modal loop,
// so this works from GLib's timeouts, which that loop runs. A box still open
// after 10 s is closed with a response of this class's own, so that a key
// that does nothing fails the test instead of hanging it.
class CKeyAnswer {
public:
    static constexpr int kTimedOut = -1000;

    explicit CKeyAnswer(const char* key) : key(key), start(std::chrono::steady_clock::now())
    {
        source = g_timeout_add(20, &CKeyAnswer::Tick, this);
    }
    ~CKeyAnswer()
    {
        if (source)
            g_source_remove(source);
    }
    CKeyAnswer(const CKeyAnswer&) = delete;
    CKeyAnswer& operator=(const CKeyAnswer&) = delete;

    bool Answered() const { return response != GTK_RESPONSE_NONE; }
    int response = GTK_RESPONSE_NONE;

private:
    static gboolean Tick(gpointer data)
    {
        auto* self = static_cast<CKeyAnswer*>(data);
        if (self->Answered()) {
            self->source = 0;
            return G_SOURCE_REMOVE;
        }
        GtkWindow* box = nullptr;
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next)
            if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
                box = GTK_WINDOW(w->data);
        g_list_free(windows);
        if (!box)
            return G_SOURCE_CONTINUE;
        if (!self->watched) {
            self->watched = true;
            g_signal_connect(box, "response", G_CALLBACK(&CKeyAnswer::OnResponse), self);
        }
        if (std::chrono::steady_clock::now() - self->start > std::chrono::seconds(10)) {
            gtk_dialog_response(GTK_DIALOG(box), kTimedOut);
        } else if (!gtk_window_is_active(box)) {
            if (!self->presented)
                gtk_window_present(box);
            self->presented = true;
        } else if (!self->pressed) {
            self->pressed = true;
            PressKey(self->key);
        }
        return G_SOURCE_CONTINUE;
    }

    static void OnResponse(GtkDialog*, gint id, gpointer data) { static_cast<CKeyAnswer*>(data)->response = id; }

    const char* key;
    std::chrono::steady_clock::time_point start;
    guint source = 0;
    bool watched = false;
    bool presented = false;
    bool pressed = false;
};

// ---------------------------------------------------------------------------
// Start-up and the layout

using CStartupTest = CFrameTest;

TEST_F(CStartupTest, ShowsTheImageVersionAndWaitsForAnInstrument)
{
    CreateFrame();
    EXPECT_EQ(Version(), "v1.22");
    EXPECT_EQ(Status(), kConnect);
    ASSERT_NE(Button(), nullptr);
    EXPECT_FALSE(Button()->IsEnabled());
    EXPECT_EQ(Button()->GetLabel(), "Update");
    EXPECT_EQ(frame->GetImageSize(), 716292u);
}

TEST_F(CStartupTest, CentresTheWindowOnTheScreen)
{
    CreateFrame();
    ASSERT_TRUE(WaitFor([this] { return frame->IsShownOnScreen(); }));
    const wxRect screen = wxDisplay(wxDisplay::GetFromWindow(frame.get())).GetClientArea();
    const wxRect window = frame->GetScreenRect();
    EXPECT_NEAR(window.x + window.width / 2, screen.x + screen.width / 2, 1);
    EXPECT_NEAR(window.y + window.height / 2, screen.y + screen.height / 2, 1);
}

TEST_F(CStartupTest, CannotBeMadeSmallerThanItsLayout)
{
    CreateFrame();
    const wxSize fitted = frame->GetSize();
    EXPECT_EQ(frame->GetMinSize(), fitted);
    EXPECT_FALSE(frame->HasFlag(wxRESIZE_BORDER));
    frame->SetSize(wxSize(fitted.x / 2, fitted.y / 2));
    TestSupport::PumpPending();
    EXPECT_GE(frame->GetSize().x, fitted.x);
    EXPECT_GE(frame->GetSize().y, fitted.y);
    // Everything the layout holds lies inside the window.
    const wxRect client(frame->GetClientSize());
    for (wxWindow* control : std::initializer_list<wxWindow*>{frame->GetVersionLine(), frame->GetStatusLine(),
                                                             Button(), frame->GetGauge()}) {
        const wxRect inWindow(frame->ScreenToClient(control->GetScreenPosition()), control->GetSize());
        EXPECT_TRUE(client.Contains(inWindow)) << control->GetName();
    }
}

TEST_F(CStartupTest, BuildLabelSitsTopLeftInTheDerivedColour)
{
    CreateFrame();
    wxStaticText* label = frame->GetBuildLabel();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->GetLabel(), "b124");
    EXPECT_EQ(label->GetParent(), frame.get());
    EXPECT_EQ(label->GetPosition(), wxPoint(4, 4));
    EXPECT_EQ(label->GetBackgroundColour(), kPanelColour);
    EXPECT_EQ(label->GetForegroundColour(), wxColour(0x63, 0x05, 0x05));
    EXPECT_TRUE(label->IsShownOnScreen());
}

TEST_F(CStartupTest, GaugeIsABlackOnRedBarOfTheLayoutsSize)
{
    CreateFrame();
    CProgressGauge* gauge = frame->GetGauge();
    ASSERT_NE(gauge, nullptr);
    EXPECT_EQ(gauge->GetSize(), wxSize(340, 12));
    EXPECT_EQ(gauge->GetForegroundColour(), *wxBLACK);
    EXPECT_EQ(gauge->GetBackgroundColour(), kPanelColour);
    EXPECT_EQ(gauge->GetRange(), 100);
    EXPECT_EQ(gauge->GetValue(), 0);
    ASSERT_TRUE(WaitFor([this] { return frame->IsShownOnScreen(); }));
    // Drawn as the layout says: flat, the panel's red to every edge.
    const CRendering empty(*gauge);
    EXPECT_EQ(wxSize(empty.width, empty.height), wxSize(340, 12));
    EXPECT_EQ(empty.FilledColumns(*wxBLACK, kPanelColour), 0) << "top left pixel " << empty.At(0, 0).GetAsString();
    frame->SetProgress(100);
    // GTK lays the bar out again in its next frame.
    EXPECT_TRUE(WaitFor([gauge] { return CRendering(*gauge).FilledColumns(*wxBLACK, kPanelColour) == 340; }, 2000))
        << "top left pixel " << CRendering(*gauge).At(0, 0).GetAsString();
}

struct ThemeCase {
    const char* name;
    const char* theme;
    bool dark;
};

class CTextContrastTest : public CFrameTest, public testing::WithParamInterface<ThemeCase> {};

// The version and status lines are read on the panel's red whatever the
// desktop's theme; the build label stays faint, in its derived colour.
TEST_P(CTextContrastTest, VersionAndStatusLinesStandOutFromThePanel)
{
    const CGtkTheme theme(GetParam().theme, GetParam().dark);
    CreateFrame();
    ASSERT_TRUE(WaitFor([this] { return frame->IsShownOnScreen(); }));
    for (wxStaticText* line : {frame->GetVersionLine(), frame->GetStatusLine()}) {
        const wxColour text = DrawnTextColour(*line, kPanelColour);
        EXPECT_GE(ContrastRatio(text, kPanelColour), 4.5)
            << line->GetName() << " in " << text.GetAsString(wxC2S_HTML_SYNTAX);
    }
    EXPECT_EQ(DrawnTextColour(*frame->GetBuildLabel(), kPanelColour), wxColour(0x63, 0x05, 0x05));
}

INSTANTIATE_TEST_SUITE_P(Themes, CTextContrastTest,
                         testing::Values(ThemeCase{"Adwaita", "Adwaita", false},
                                         ThemeCase{"AdwaitaDark", "Adwaita", true},
                                         ThemeCase{"HighContrast", "HighContrast", false},
                                         ThemeCase{"HighContrastInverse", "HighContrastInverse", false}),
                         [](const testing::TestParamInfo<ThemeCase>& info) { return std::string(info.param.name); });

TEST(CContrastRatioTest, MatchesWCAGsFigures)
{
    EXPECT_NEAR(ContrastRatio(*wxBLACK, *wxWHITE), 21.0, 0.01);
    EXPECT_NEAR(ContrastRatio(*wxWHITE, kPanelColour), 6.92, 0.01);
    // GTK's default text colour on the panel.
    EXPECT_NEAR(ContrastRatio(wxColour(0x2e, 0x34, 0x36), kPanelColour), 1.83, 0.01);
}

struct ColourCase {
    wxColour panel;
    wxColour label;
};

class CBuildLabelColourTest : public testing::TestWithParam<ColourCase> {};

TEST_P(CBuildLabelColourTest, SubtractsModulo256)
{
    EXPECT_EQ(CImageTransferFrame::BuildLabelColour(GetParam().panel), GetParam().label);
    EXPECT_EQ(CImageTransferFrame::BuildLabelColour(GetParam().panel).Alpha(), wxALPHA_OPAQUE);
}

INSTANTIATE_TEST_SUITE_P(Colours, CBuildLabelColourTest,
                         testing::Values(ColourCase{wxColour(0xB3, 0x15, 0x15), wxColour(0x63, 0x05, 0x05)},
                                         ColourCase{wxColour(0x50, 0x10, 0x10), wxColour(0x00, 0x00, 0x00)},
                                         ColourCase{wxColour(0x20, 0x08, 0xFF), wxColour(0xD0, 0xF8, 0xEF)}));

struct FillCase {
    int range;
    int value;
    int width;
    int filled;
    int keptValue;
};

class CGaugeFillTest : public testing::TestWithParam<FillCase> {};

// The bar as drawn: black from the left in proportion, the rest red, nothing
// else (no edge).
TEST_P(CGaugeFillTest, FillsInProportionWithinItsRange)
{
    const FillCase& c = GetParam();
    wxFrame parent(nullptr, wxID_ANY, "gauge");
    auto* panel = new wxPanel(&parent);
    auto* gauge = new CProgressGauge(panel, wxID_ANY, c.range, wxPoint(0, 0), wxSize(c.width, 12));
    gauge->SetForegroundColour(*wxBLACK);
    gauge->SetBackgroundColour(kPanelColour);
    gauge->SetValue(c.value);
    EXPECT_EQ(gauge->GetValue(), c.keptValue);
    parent.Show();
    ASSERT_TRUE(WaitFor([&] { return gauge->IsShownOnScreen(); }));
    TestSupport::PumpPending();
    const CRendering drawn(*gauge);
    ASSERT_EQ(drawn.width, c.width);
    const int filled = drawn.FilledColumns(*wxBLACK, kPanelColour);
    ASSERT_GE(filled, 0) << "top left pixel " << drawn.At(0, 0).GetAsString();
    // GTK rounds the filled width its own way.
    EXPECT_NEAR(filled, c.filled, 1);
}

INSTANTIATE_TEST_SUITE_P(Values, CGaugeFillTest,
                         testing::Values(FillCase{100, 0, 340, 0, 0}, FillCase{100, 50, 340, 170, 50},
                                         FillCase{100, 100, 340, 340, 100}, FillCase{100, 150, 340, 340, 100},
                                         FillCase{100, -5, 340, 0, 0}, FillCase{3, 1, 340, 113, 1},
                                         FillCase{0, 10, 340, 0, 0}));

// ---------------------------------------------------------------------------
// What the engine and the transfer client show

// Every status text must show whole: wrapped within the line's width, never
// clipped by its height or by the window.
class CStatusLineTest : public CFrameTest, public testing::WithParamInterface<const char*> {};

TEST_P(CStatusLineTest, ShowsTheWholeText)
{
    CreateFrame();
    const wxSize before = frame->GetSize();
    frame->ShowMessage(GetParam());
    wxStaticText* line = frame->GetStatusLine();
    EXPECT_EQ(Status(), GetParam());
    const wxSize needed = line->GetBestSize();
    EXPECT_LE(needed.x, line->GetSize().x);
    EXPECT_LE(needed.y, line->GetSize().y);
    const wxRect panel(line->GetParent()->GetClientSize());
    EXPECT_TRUE(panel.Contains(line->GetRect()));
    EXPECT_GE(frame->GetSize().y, before.y);
    EXPECT_EQ(frame->GetSize().x, before.x);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CStatusLineTest,
    testing::Values("Please connect your Arvik Velmo 4 to the USB port.", "Your current OS is v65.53, build 65535.",
                    "Connected, but unable to get boot version and build.", "Rebooting to update mode...",
                    "Erasing...      ", "ERROR: FindResource: Unable to find resource.",
                    "ERROR: Resource CAB-file does note validate.",
                    "ERROR: OS BinFile seems broken. Checksum does not match.",
                    "Unexpected CAckXfrBegin message. State seems broken (12).",
                    "CtrlProtocol::OnError 44 (Bulk pipe read failed: No such device)",
                    "ERROR: Update seems to have failed. Arvik Velmo 4 has version 65535, build 65535",
                    "BuildDeviceList failed: Input/output error"));

using CProgressTest = CFrameTest;

TEST_F(CProgressTest, MessagesAndStatusTextsShareOneLine)
{
    CreateFrame();
    frame->ShowStatus("Freeing space for update...");
    frame->ShowMessage("Sending update...");
    EXPECT_EQ(Status(), "Sending update...");
    frame->ShowStatus("Restarting...");
    EXPECT_EQ(Status(), "Restarting...");
    frame->ShowVersion("v3.05, build 12");
    EXPECT_EQ(Version(), "v3.05, build 12");
    frame->SetProgress(42);
    EXPECT_EQ(frame->GetGauge()->GetValue(), 42);
}

// The button's label cycle: "Update" until the first verified update, then
// "Done", and "Send" from the next disabling on.
TEST_F(CProgressTest, ButtonLabelCycle)
{
    struct Step {
        const char* what;
        bool enable; // for EnableUpdate steps
        bool label;  // expected label follows
        const char* expectedLabel;
        bool expectedEnabled;
        bool expectedDone;
    };
    CreateFrame();
    const Step steps[] = {
        {"enable", true, true, "Update", true, false},  {"disable", false, true, "Update", false, false},
        {"done", false, true, "Done", true, true},      {"enable", true, true, "Done", true, true},
        {"disable", false, true, "Send", false, false}, {"enable", true, true, "Send", true, false},
        {"disable", false, true, "Send", false, false}, {"done", false, true, "Done", true, true},
    };
    for (const Step& step : steps) {
        if (wxString(step.what) == "done")
            frame->OnUpdateDone();
        else
            frame->EnableUpdate(step.enable);
        EXPECT_EQ(Button()->GetLabel(), step.expectedLabel) << step.what;
        EXPECT_EQ(Button()->IsEnabled(), step.expectedEnabled) << step.what;
        EXPECT_EQ(frame->IsDone(), step.expectedDone) << step.what;
    }
}

// ---------------------------------------------------------------------------
// Whole updates of an emulated instrument

using CUpdateTest = CFrameTest;

TEST_F(CUpdateTest, InstrumentPluggedInAfterStartEnablesTheButton)
{
    CreateFrame();
    PlugInstrument();
    ASSERT_TRUE(WaitFor([this] { return ButtonReady("Update"); })) << Status();
    EXPECT_EQ(Status(), kCurrentOS);
}

TEST_F(CUpdateTest, ClickRunsTheUpdateToDoneAndDoneEndsTheTool)
{
    CreateFrame();
    const int device = PlugInstrument();
    ASSERT_TRUE(WaitFor([this] { return ButtonReady("Update"); })) << Status();
    ClickUpdate();
    EXPECT_FALSE(Button()->IsEnabled());
    ASSERT_TRUE(WaitFor([this] { return ButtonReady("Done"); })) << Status();
    EXPECT_EQ(Status(), kCompleted);
    EXPECT_EQ(frame->GetGauge()->GetValue(), 100);
    EXPECT_FALSE(frame->GetEngine()->IsBusy());
    platform->WithInstrument(device, [](VelmoSim::CInstrument& instrument) {
        EXPECT_TRUE(instrument.LastTransferVerified());
        EXPECT_EQ(instrument.GetRunningImage(), VelmoSim::ImageKind::OS);
        EXPECT_EQ(instrument.GetOSVersion(), 122);
        EXPECT_EQ(instrument.GetOSBuild(), 214);
        return 0;
    });

    ClickUpdate();
    EXPECT_TRUE(WaitForFrameGone());
}

TEST_F(CUpdateTest, UnplugAfterTheUpdateTurnsDoneIntoSendForTheNextInstrument)
{
    CreateFrame();
    const int first = PlugInstrument();
    ASSERT_TRUE(WaitFor([this] { return ButtonReady("Update"); })) << Status();
    ClickUpdate();
    ASSERT_TRUE(WaitFor([this] { return ButtonReady("Done"); })) << Status();

    platform->Unplug(first);
    ASSERT_TRUE(WaitFor([this] { return !Button()->IsEnabled(); })) << Status();
    EXPECT_EQ(Button()->GetLabel(), "Send");
    EXPECT_EQ(Status(), kConnect);

    const int second = PlugInstrument();
    ASSERT_TRUE(WaitFor([this] { return ButtonReady("Send"); })) << Status();
    EXPECT_EQ(Status(), kCurrentOS);
    ClickUpdate();
    ASSERT_TRUE(WaitFor([this] { return ButtonReady("Done"); })) << Status();
    EXPECT_EQ(Status(), kCompleted);
    EXPECT_TRUE(platform->WithInstrument(second, [](VelmoSim::CInstrument& i) { return i.LastTransferVerified(); }));
}

// ---------------------------------------------------------------------------
// Closing the window

using CCloseTest = CFrameTest;

TEST_F(CCloseTest, ClosingWhileIdleClosesWithoutAQuestion)
{
    CreateFrame();
    PlugInstrument();
    ASSERT_TRUE(WaitFor([this] { return ButtonReady("Update"); })) << Status();
    frame->Close(); // a box here fails the test (see GuiTestMain)
    EXPECT_TRUE(WaitForFrameGone());
}

struct CloseCase {
    const char* name;
    bool duringUpdate; // else while the versions of a new instrument are read
    int answer;
    bool force;        // the close request cannot be vetoed
    bool windowStays;
};

class CBusyCloseTest : public CFrameTest, public testing::WithParamInterface<CloseCase> {};

TEST_P(CBusyCloseTest, AsksBeforeQuitting)
{
    const CloseCase& c = GetParam();
    CreateFrame();
    const int device = PlugInstrument();
    if (c.duringUpdate) {
        ASSERT_TRUE(WaitFor([this] { return ButtonReady("Update"); })) << Status();
        // The first request of the update stays on its way.
        platform->HoldWrites(device, true);
        ClickUpdate();
    } else {
        platform->HoldWrites(device, true);
    }
    ASSERT_TRUE(WaitFor([&] { return platform->PendingWriteCount(device) > 0; }));
    ASSERT_TRUE(frame->GetEngine()->IsBusy());

    MessageBoxSeen box;
    wxTEST_DIALOG(frame->Close(c.force), CExpectMessageBox(c.answer, &box));
    EXPECT_EQ(box.message, "Update is in progress. Are you sure you want to quit?");
    EXPECT_EQ(box.caption, "Arvik Update Tool");
    EXPECT_TRUE(box.style & wxYES_NO);
    EXPECT_TRUE(box.style & wxNO_DEFAULT);

    if (!c.windowStays) {
        // Closing the device sends a last frame and waits for it; an
        // instrument that never takes it would hold the close up.
        platform->HoldWrites(device, false);
        EXPECT_TRUE(WaitForFrameGone());
        return;
    }
    TestSupport::PumpPending();
    ASSERT_FALSE(FrameGone());
    // The work goes on where it stood.
    platform->HoldWrites(device, false);
    if (c.duringUpdate) {
        ASSERT_TRUE(WaitFor([this] { return ButtonReady("Done"); })) << Status();
        EXPECT_EQ(Status(), kCompleted);
    } else {
        ASSERT_TRUE(WaitFor([this] { return ButtonReady("Update"); })) << Status();
        EXPECT_EQ(Status(), kCurrentOS);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CBusyCloseTest,
    testing::Values(CloseCase{"UpdateNo", true, wxID_NO, false, true},
                    CloseCase{"UpdateYes", true, wxID_YES, false, false},
                    CloseCase{"UpdateNoCannotVeto", true, wxID_NO, true, false},
                    CloseCase{"UpdateCancelled", true, wxID_CANCEL, false, true},
                    CloseCase{"UpdateCancelledCannotVeto", true, wxID_CANCEL, true, false},
                    CloseCase{"ReadingVersionsNo", false, wxID_NO, false, true},
                    CloseCase{"ReadingVersionsYes", false, wxID_YES, false, false}),
    [](const testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

// The question as GTK shows it, answered from the keyboard: neither Enter nor
// Escape abandons the instrument.
struct QuestionKeyCase {
    const char* name;
    const char* key;
    int response; // the box's GTK response
};

class CQuestionKeyTest : public CFrameTest, public testing::WithParamInterface<QuestionKeyCase> {};

TEST_P(CQuestionKeyTest, KeepsTheUpdateRunning)
{
    int device = 0;
    ASSERT_NO_FATAL_FAILURE(StartHeldUpdate(device));
    ASSERT_TRUE(GiveFocus(*frame));
    {
        const CRealDialogs shownForReal;
        const CKeyAnswer answer(GetParam().key);
        frame->Close();
        EXPECT_EQ(answer.response, GetParam().response);
    }
    TestSupport::PumpPending();
    ASSERT_FALSE(FrameGone());
    platform->HoldWrites(device, false);
    ASSERT_TRUE(WaitFor([this] { return ButtonReady("Done"); })) << Status();
    EXPECT_EQ(Status(), kCompleted);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, CQuestionKeyTest,
    testing::Values(QuestionKeyCase{"Enter", "Return", GTK_RESPONSE_NO},
                    QuestionKeyCase{"Escape", "Escape", GTK_RESPONSE_DELETE_EVENT}),
    [](const testing::TestParamInfo<QuestionKeyCase>& info) { return std::string(info.param.name); });

// Escape, Ctrl+W and Ctrl+Q do what the close box does.
struct CloseKeyCase {
    const char* name;
    const char* key;
    bool control;
};

class CCloseKeyTest : public CFrameTest, public testing::WithParamInterface<CloseKeyCase> {};

TEST_P(CCloseKeyTest, ClosesTheIdleWindow)
{
    CreateFrame();
    ASSERT_TRUE(GiveFocus(*frame));
    PressKey(GetParam().key, GetParam().control); // a box here fails the test (see GuiTestMain)
    EXPECT_TRUE(WaitForFrameGone());
}

TEST_P(CCloseKeyTest, AsksDuringAnUpdate)
{
    int device = 0;
    ASSERT_NO_FATAL_FAILURE(StartHeldUpdate(device));
    ASSERT_TRUE(GiveFocus(*frame));
    MessageBoxSeen box;
    wxTEST_DIALOG((PressKey(GetParam().key, GetParam().control), WaitFor([&] { return box.shown; })),
                  CExpectMessageBox(wxID_NO, &box));
    EXPECT_EQ(box.message, "Update is in progress. Are you sure you want to quit?");
    TestSupport::PumpPending();
    ASSERT_FALSE(FrameGone());
    platform->HoldWrites(device, false);
    EXPECT_TRUE(WaitFor([this] { return ButtonReady("Done"); })) << Status();
}

INSTANTIATE_TEST_SUITE_P(Keys, CCloseKeyTest,
                         testing::Values(CloseKeyCase{"Escape", "Escape", false}, CloseKeyCase{"CtrlW", "w", true},
                                         CloseKeyCase{"CtrlQ", "q", true}),
                         [](const testing::TestParamInfo<CloseKeyCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The USB layer's errors

using CUSBErrorTest = CFrameTest;

TEST_F(CUSBErrorTest, InstrumentHeldByAnotherApplicationShowsABox)
{
    CreateFrame();
    const int device = PlugInstrument();
    // Busy before the manager's first scan sees it.
    platform->SetBusy(device, true);
    MessageBoxSeen box;
    wxTEST_DIALOG(WaitFor([&] { return box.shown; }), CExpectMessageBox(wxID_OK, &box));
    EXPECT_EQ(box.caption, "Unable To Contact Arvik Velmo 4");
    EXPECT_EQ(box.message, "Unable to contact the Arvik Velmo 4 connected to the USB-port. The instrument appears to be "
                           "in use by another application.\n\nPlease make sure that you have no other Arvik "
                           "applications running, then re-connect instrument or restart this application.");
    EXPECT_TRUE(box.style & wxICON_EXCLAMATION);
    EXPECT_EQ(Status(), kConnect);
    EXPECT_FALSE(Button()->IsEnabled());
}

TEST_F(CUSBErrorTest, FactoryErrorTextReachesTheStatusLine)
{
    CreateFrame();
    platform->SetListFailure(EIO);
    platform->NotifyDeviceChange();
    const wxString expected = Olun::USB::GetUSBErrorText({Olun::USB::kUSBDeviceListFailed, EIO});
    ASSERT_TRUE(expected.StartsWith("BuildDeviceList failed: "));
    EXPECT_TRUE(WaitFor([&] { return Status() == expected; })) << Status();
}

// A system that announces no device changes is no failure: the tool looks for
// instruments by itself, the status line keeps asking for one, and the log
// says why. A failure to list the devices still shows, even in the same words.
TEST_F(CUSBErrorTest, UnannouncedDeviceChangesKeepTheConnectPrompt)
{
    const CTempLog logFile;
    const std::string notice = Olun::USB::GetUSBErrorText({Olun::USB::kUSBDeviceListFailed, ENOTSUP});
    platform->SetDeviceWatchFailure(ENOTSUP);
    {
        RunLog::CRunLog log(logFile.Path(), "window-test");
        CreateFrame(&log);
        const std::size_t listed = platform->ListCount();
        ASSERT_TRUE(WaitFor([&] { return platform->ListCount() >= listed + 3 * Olun::USB::kInterfaceClassCount; }));
        EXPECT_EQ(Status(), kConnect);

        platform->SetListFailure(ENOTSUP);
        EXPECT_TRUE(WaitFor([&] { return Status() == wxString::FromUTF8(notice); })) << Status();
        platform->SetListFailure(0);

        PlugInstrument();
        ASSERT_TRUE(WaitFor([this] { return ButtonReady("Update"); })) << Status();
        EXPECT_EQ(Status(), kCurrentOS);
        frame->Destroy();
        ASSERT_TRUE(WaitFor([this] { return !frame; }));
    }
    const std::string text = logFile.Text();
    EXPECT_NE(text.find("usb: the system announces no device changes (" + notice +
                        "); looking for instruments every 250 ms instead"),
              std::string::npos)
        << text;
}

// An instrument whose driver is not installed is a USB device that no
// interface stands for: the window says so instead of asking for an
// instrument that is plugged in, asks again once it has gone, and forgets it
// once an instrument can be reached.
TEST_F(CUSBErrorTest, AnInstrumentWithoutItsDriverIsNamed)
{
    const wxString withoutDriver = "An Arvik Velmo 4 is connected, but its USB driver is not installed. Install the "
                                   "driver, then connect the instrument again.";
    CreateFrame();
    EXPECT_EQ(Status(), kConnect);
    platform->SetInstrumentWithoutDriver(true);
    EXPECT_TRUE(WaitFor([&] { return Status() == withoutDriver; })) << Status();
    platform->SetInstrumentWithoutDriver(false);
    EXPECT_TRUE(WaitFor([&] { return Status() == kConnect; })) << Status();

    platform->SetInstrumentWithoutDriver(true);
    EXPECT_TRUE(WaitFor([&] { return Status() == withoutDriver; })) << Status();
    PlugInstrument();
    ASSERT_TRUE(WaitFor([this] { return ButtonReady("Update"); })) << Status();
    EXPECT_EQ(Status(), kCurrentOS);
}

// ---------------------------------------------------------------------------
// The run log

using CLogTest = CFrameTest;

// With a log, the window records what it shows and what it does, shows the
// same texts as without one, and its status line's tooltip says where the
// log is.
TEST_F(CLogTest, RecordsAWholeUpdateAndSaysWhereTheLogIs)
{
    const CTempLog logFile;
    {
        RunLog::CRunLog log(logFile.Path(), "window-test");
        CreateFrame(&log);
        EXPECT_EQ(Status(), kConnect);
        EXPECT_EQ(Version(), "v1.22");
        EXPECT_TRUE(frame->GetStatusLine()->GetToolTipText().Contains(logFile.Path())) << frame->GetStatusLine()->GetToolTipText();
        PlugInstrument();
        ASSERT_TRUE(WaitFor([this] { return ButtonReady("Update"); })) << Status();
        ClickUpdate();
        ASSERT_TRUE(WaitFor([this] { return ButtonReady("Done"); })) << Status();
        EXPECT_EQ(Status(), kCompleted);
        frame->Destroy();
        ASSERT_TRUE(WaitFor([this] { return !frame; }));
    }
    const std::string text = logFile.Text();
    for (const char* entry : {"image: stored, ", " bytes, SHA-256 ", "text: version line: v1.22",
                              "text: status: Please connect your Arvik Velmo 4 to the USB port.",
                              "instrument: ", "OS v1.21, build 200", "phase: reboot began", "phase: erase began",
                              "phase: transfer began", "phase: restart began", "phase: verify began",
                              "progress: 100%", "text: message: Update completed successfully.",
                              "result: success", "summary: success: Arvik Velmo 4, old OS v1.21, build 200, new OS v1.22",
                              ", image stored v1.22, "})
        EXPECT_NE(text.find(entry), std::string::npos) << entry << "\n" << text;
}

// Quitting during an update leaves a half-written instrument: the log says so,
// with the phase and how far the transfer had come.
TEST_F(CLogTest, QuittingDuringTheTransferIsRecorded)
{
    const CTempLog logFile;
    {
        RunLog::CRunLog log(logFile.Path(), "window-test");
        CreateFrame(&log);
        // The instrument leaves the eighth data block of the image (of 15)
        // unanswered.
        VelmoSim::Config config = InstrumentConfig();
        config.faults = {{VelmoSim::IT::kProtocol, VelmoSim::IT::kReqXfrData, 8, VelmoSim::Fault::Action::NoReply}};
        const int device = PlugInstrument(config);
        ASSERT_TRUE(WaitFor([this] { return ButtonReady("Update"); })) << Status();
        ClickUpdate();
        ASSERT_TRUE(WaitFor([&] {
            return platform->WithInstrument(device, [](VelmoSim::CInstrument& i) { return i.GetConfig().faults[0].matched; }) > 0;
        })) << Status();
        // The gauge has shown the blocks before the held one (a slow run,
        // under a sanitizer, may still have them queued).
        ASSERT_TRUE(WaitFor([this] { return frame->GetGauge()->GetValue() > 50; })) << Status();
        TestSupport::PumpPending();
        wxTEST_DIALOG(frame->Close(), CExpectMessageBox(wxID_YES, nullptr));
        ASSERT_TRUE(WaitForFrameGone());
    }
    const std::string text = logFile.Text();
    const std::size_t quit = text.find("quit: the window was closed during the update, in its transfer phase at ");
    ASSERT_NE(quit, std::string::npos) << text;
    const std::string line = text.substr(quit, text.find('\n', quit) - quit);
    int percent = 0;
    unsigned long sent = 0, size = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + line.find(" at ") + 4, "%d%%, at least %lu of %lu image bytes sent", &percent,
                          &sent, &size),
              3)
        << line;
    EXPECT_GT(percent, 50);
    EXPECT_LT(percent, 100);
    EXPECT_EQ(size, 716292u);
    // The gauge's share of the image, to the byte the transfer client shows.
    EXPECT_NEAR(static_cast<double>(sent), (percent - 50) / 50.0 * size, 1.0) << line;
    EXPECT_NE(line.find("; the instrument was not told and is left as it stood"), std::string::npos) << line;
    // And what to do next.
    const std::size_t advice = text.find("advice: ", quit);
    ASSERT_NE(advice, std::string::npos) << text;
    const std::string expected = "advice: The Arvik Velmo 4 is left in its update image without a complete OS";
    EXPECT_EQ(text.compare(advice, expected.size(), expected), 0) << text.substr(advice);
}

// A signal that asks the tool to end (from the desktop's session, a terminal
// or kill) is handled in the event loop: the log records it with what was
// under way, the advice and the result, and the window closes.
TEST_F(CLogTest, AnEndSignalIsRecordedAndClosesTheWindow)
{
    const struct {
        int signal;
        const char* name;
        bool duringTransfer;
    } cases[] = {
        {SIGTERM, "SIGTERM", true},
        {SIGINT, "SIGINT", true},
        {SIGHUP, "SIGHUP", true},
        {SIGTERM, "SIGTERM", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.duringTransfer ? " during the transfer" : " while idle"));
        const CTempLog logFile;
        {
            RunLog::CRunLog log(logFile.Path(), "window-test");
            CreateFrame(&log);
            VelmoSim::Config config = InstrumentConfig();
            config.faults = {{VelmoSim::IT::kProtocol, VelmoSim::IT::kReqXfrData, 8, VelmoSim::Fault::Action::NoReply}};
            const int device = PlugInstrument(config);
            ASSERT_TRUE(WaitFor([this] { return ButtonReady("Update"); })) << Status();
            if (c.duringTransfer) {
                ClickUpdate();
                ASSERT_TRUE(WaitFor([this] { return frame->GetGauge()->GetValue() > 50; })) << Status();
            }
            ASSERT_EQ(raise(c.signal), 0);
            const bool gone = WaitForFrameGone();
            platform->Unplug(device);
            ASSERT_TRUE(gone) << Status();
        }
        EXPECT_EQ(CImageTransferFrame::EndingSignal(), c.signal);
        const std::string text = logFile.Text();
        if (c.duringTransfer) {
            EXPECT_NE(text.find(std::string("signal: ") + c.name +
                                " ended the tool during the update, in its transfer phase at "),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find(" image bytes sent; the instrument was not told and is left as it stood"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("advice: The Arvik Velmo 4 is left in its update image without a complete OS"),
                      std::string::npos)
                << text;
        } else {
            EXPECT_NE(text.find(std::string("signal: ") + c.name + " ended the tool; no update was under way"),
                      std::string::npos)
                << text;
            EXPECT_EQ(text.find("advice: "), std::string::npos) << text;
        }
        EXPECT_NE(text.find(std::string("result: interrupted by ") + c.name + ", exit status 130"),
                  std::string::npos)
            << text;
    }
}

// The status line's accessible description, as screen readers read it.
wxString AccessibleDescription(wxWindow& window)
{
    AtkObject* accessible = gtk_widget_get_accessible(window.GetHandle());
    const char* text = accessible ? atk_object_get_description(accessible) : nullptr;
    return text ? wxString::FromUTF8(text) : wxString();
}

// A failure that leaves the instrument needing the user comes with what to do
// next, which tells what the update did: in the log after the failure, on the
// status line's tooltip (beside where the log is) and as its accessible
// description.
TEST_F(CLogTest, AFailedUpdateSaysWhatToDoNext)
{
    const char* const leftIncomplete = "The Arvik Velmo 4 is left in its update image without a complete OS and stays "
                                       "there until an update completes.";
    const char* const nothingErasedAfterReboot =
        "The Arvik Velmo 4 may be in its update image (it was asked to reboot into it); nothing has been erased or "
        "written.";
    using Action = VelmoSim::Fault::Action;
    const struct {
        const char* name;
        std::function<void(VelmoSim::Config&)> configure;
        const char* error;
        const char* advice;
    } cases[] = {
        {"contact lost in the transfer",
         [](VelmoSim::Config& c) { c.faults = {{VelmoSim::IT::kProtocol, VelmoSim::IT::kReqXfrData, 3, Action::Unplug}}; },
         "ERROR: Lost contact with", leftIncomplete},
        {"the first erase refused",
         [](VelmoSim::Config& c) { c.faults = {{VelmoSim::IT::kProtocol, VelmoSim::IT::kReqErase, 1, Action::Nack}}; },
         "ERROR: Erasing flash unit 0 failed.", leftIncomplete},
        // Refused on the instrument's answer about its flash, before anything
        // is erased.
        {"no flash space", [](VelmoSim::Config& c) { c.flash.reportedEntries = 0; },
         "ERROR: Instrument reports no flash space for the update (0 entries).", nothingErasedAfterReboot},
        {"17 flash spaces", [](VelmoSim::Config& c) { c.flash.reportedEntries = 17; },
         "ERROR: Instrument lists 17 flash spaces", nothingErasedAfterReboot},
        {"1000 flash spaces", [](VelmoSim::Config& c) { c.flash.reportedEntries = 1000; },
         "ERROR: Instrument lists 1000 flash spaces", nothingErasedAfterReboot},
        {"a space that wraps", [](VelmoSim::Config& c) { c.flash.startAddress = 0xFFFF0000u; },
         "ERROR: The update of 716292 bytes does not fit the address space", nothingErasedAfterReboot},
        {"an erase unit of 0", [](VelmoSim::Config& c) { c.flash.eraseUnit = 0; },
         "ERROR: Instrument reports an erase unit of 0 bytes.", nothingErasedAfterReboot},
        {"no flash space, in the update image from the start",
         [](VelmoSim::Config& c) {
             c.runningImage = VelmoSim::ImageKind::Update;
             c.flash.reportedEntries = 0;
         },
         "ERROR: Instrument reports no flash space for the update (0 entries).",
         "Nothing has been erased or written to the Arvik Velmo 4. Run update again to install OS v1.22."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CTempLog logFile;
        {
            RunLog::CRunLog log(logFile.Path(), "window-test");
            CreateFrame(&log);
            EXPECT_EQ(frame->GetAdvice(), "");
            VelmoSim::Config config = InstrumentConfig();
            c.configure(config);
            const int device = PlugInstrument(config);
            ASSERT_TRUE(WaitFor([this] { return ButtonReady("Update"); })) << Status();
            ClickUpdate();
            const bool advised = WaitFor([this] { return !frame->GetAdvice().empty(); });
            // The next case's instrument is the only one on the bus.
            if (platform->IsPresent(device))
                platform->Unplug(device);
            ASSERT_TRUE(advised) << Status();
            EXPECT_TRUE(Status().StartsWith(c.error)) << Status();
            const wxString advice = wxString::FromUTF8(frame->GetAdvice());
            EXPECT_TRUE(advice.StartsWith(c.advice)) << advice;
            wxString tip = frame->GetStatusLine()->GetToolTipText();
            tip.Replace("\n", " ");
            EXPECT_TRUE(tip.StartsWith(advice)) << tip;
            EXPECT_TRUE(tip.Contains(logFile.Path())) << tip;
            EXPECT_EQ(AccessibleDescription(*frame->GetStatusLine()), advice);
            frame->Destroy();
            ASSERT_TRUE(WaitFor([this] { return !frame; }));
        }
        // The advice follows the failure in the log.
        const std::string text = logFile.Text();
        const std::size_t error = text.find(std::string("error: message: ") + c.error);
        const std::size_t advice = text.find(std::string("advice: ") + c.advice);
        EXPECT_NE(error, std::string::npos) << text;
        EXPECT_NE(advice, std::string::npos) << text;
        EXPECT_LT(error, advice) << text;
    }
}

// An instrument that comes back from its restart still in its update image
// (its cable pulled just after the last acknowledgement, then put back): the
// image was taken whole, and the window says to run the update again.
TEST_F(CLogTest, BackInTheUpdateImageAfterTheRestartSaysToUpdateAgain)
{
    constexpr int kCtrlProtocol = 7, kReqReboot = 4;
    const CTempLog logFile;
    {
        RunLog::CRunLog log(logFile.Path(), "window-test");
        CreateFrame(&log);
        VelmoSim::Config config = InstrumentConfig();
        // The second reboot request, the restart into the new OS, takes the
        // instrument off the bus instead.
        config.faults = {{kCtrlProtocol, kReqReboot, 2, VelmoSim::Fault::Action::Unplug}};
        const int device = PlugInstrument(config);
        ASSERT_TRUE(WaitFor([this] { return ButtonReady("Update"); })) << Status();
        ClickUpdate();
        ASSERT_TRUE(WaitFor([&] { return frame->GetGauge()->GetValue() == 100 && !platform->IsPresent(device); }))
            << Status();
        platform->Replug(device);
        const bool advised = WaitFor([this] { return !frame->GetAdvice().empty(); });
        if (platform->IsPresent(device))
            platform->Unplug(device);
        ASSERT_TRUE(advised) << Status();
        EXPECT_TRUE(Status().StartsWith("ERROR: Arvik Velmo 4 is still in its update image after the restart"))
            << Status();
        EXPECT_TRUE(wxString::FromUTF8(frame->GetAdvice())
                        .StartsWith("The Arvik Velmo 4 came back from its restart still in its update image"))
            << frame->GetAdvice();
        frame->Destroy();
        ASSERT_TRUE(WaitFor([this] { return !frame; }));
    }
    EXPECT_NE(logFile.Text().find("advice: The Arvik Velmo 4 came back from its restart still in its update image"),
              std::string::npos)
        << logFile.Text();
}

// An instrument that the system does not let this user open: the window says
// what to do about it while the failure shows, and once the instrument can be
// opened the status line's tooltip and description are its own again.
TEST_F(CLogTest, AnOpenRefusedByTheSystemSaysWhatToDo)
{
    const CTempLog logFile;
    const wxString denied = Olun::USB::GetUSBErrorText({Olun::USB::kUSBOpenFailed, EACCES});
    ASSERT_EQ(denied, "Unable to open device: Permission denied");
    {
        RunLog::CRunLog log(logFile.Path(), "window-test");
        const int device = PlugInstrument();
        platform->SetOpenFailure(device, EACCES);
        CreateFrame(&log);
        ASSERT_TRUE(WaitFor([&] { return Status() == denied && !frame->GetAdvice().empty(); })) << Status();
        const wxString advice = wxString::FromUTF8(frame->GetAdvice());
        EXPECT_TRUE(advice.StartsWith("The system does not let this user open the Arvik Velmo 4. Install the udev "
                                      "rule 70-velmo.rules"))
            << advice;
        wxString tip = frame->GetStatusLine()->GetToolTipText();
        tip.Replace("\n", " ");
        EXPECT_TRUE(tip.StartsWith(advice)) << tip;
        EXPECT_EQ(AccessibleDescription(*frame->GetStatusLine()), advice);

        platform->SetOpenFailure(device, 0);
        platform->Unplug(device);
        platform->Replug(device);
        ASSERT_TRUE(WaitFor([this] { return ButtonReady("Update"); })) << Status();
        EXPECT_EQ(frame->GetAdvice(), "");
        tip = frame->GetStatusLine()->GetToolTipText();
        tip.Replace("\n", " ");
        EXPECT_EQ(tip, "A record of what this tool does is kept in " + wxString::FromUTF8(logFile.Path()));
        EXPECT_EQ(AccessibleDescription(*frame->GetStatusLine()), "");
        frame->Destroy();
        ASSERT_TRUE(WaitFor([this] { return !frame; }));
    }
    // Once, however often the failure is shown.
    const std::string text = logFile.Text();
    const std::size_t advice = text.find("advice: The system does not let this user open the Arvik Velmo 4.");
    ASSERT_NE(advice, std::string::npos) << text;
    EXPECT_EQ(text.find("advice: ", advice + 1), std::string::npos) << text;
}

// The image's line is worked out on a second thread while the window lays
// itself out; it still names the stored image by its own SHA-256 and comes
// before the texts of the image check.
TEST_F(CLogTest, NamesTheStoredImageBeforeTheCheckShowsItsVersion)
{
    const CTempLog logFile;
    std::string digest;
    {
        RunLog::CRunLog log(logFile.Path(), "window-test");
        frame = new CImageTransferFrame("Arvik Velmo 4 OS Update", wxDefaultPosition, wxDefaultSize, platform, &log);
        ASSERT_NE(frame->GetImageData(), nullptr);
        digest = RunLog::Sha256Hex(frame->GetImageData(), frame->GetImageSize());
        frame->Destroy();
        ASSERT_TRUE(WaitFor([this] { return !frame; }));
    }
    const std::string text = logFile.Text();
    const std::size_t image = text.find("image: stored, 716292 bytes, SHA-256 " + digest);
    const std::size_t version = text.find("text: version line: v1.22");
    const std::size_t status = text.find("text: status: Please connect your Arvik Velmo 4 to the USB port.");
    ASSERT_NE(image, std::string::npos) << text;
    ASSERT_NE(version, std::string::npos) << text;
    ASSERT_NE(status, std::string::npos) << text;
    EXPECT_LT(image, version) << text;
    EXPECT_LT(image, status) << text;
}

// ---------------------------------------------------------------------------
// The application object

using CAppTest = CFrameTest;

TEST_F(CAppTest, StartsTheToolWithItsOneWindow)
{
    SetAppPlatform(platform);
    auto& app = static_cast<CImageTransferApp&>(*wxTheApp);
    ASSERT_TRUE(app.OnInit());
    frame = app.GetMainWindow();
    ASSERT_TRUE(frame);
    EXPECT_EQ(app.GetVendorName(), "Skarvo");
    EXPECT_EQ(app.GetAppName(), "Arvik Velmo 4 OS Update");
    EXPECT_EQ(frame->GetTitle(), "Arvik Velmo 4 OS Update");
    EXPECT_TRUE(frame->IsShown());
    // Raising the window waits for the event loop.
    TestSupport::PumpPending();
    EXPECT_EQ(Status(), kConnect);
    frame->Close();
    EXPECT_TRUE(WaitForFrameGone());
    EXPECT_EQ(app.GetMainWindow(), nullptr);
}

} // namespace
} // namespace GuiTest
