// The window of a tool built without the stored OS image: it says so, stays
// where the toolkit put it, and never offers an update, not even once an
// instrument has connected and its versions have been read.

#include <cstdlib>

#include <wx/button.h>
#include <wx/display.h>
#include <wx/stattext.h>

#include "port/usb/PortUSB.h"
#include "tests/app/GuiTest.h"

namespace GuiTest {
namespace {

const wxString kFindResource = "ERROR: FindResource: Unable to find resource.";

using CNoImageTest = CFrameTest;

TEST_F(CNoImageTest, ReportsTheMissingResourceAndKeepsTheButtonDisabled)
{
    CreateFrame();
    EXPECT_EQ(Status(), kFindResource);
    EXPECT_EQ(Version(), "Unknown OS and build");
    EXPECT_FALSE(Button()->IsEnabled());
    EXPECT_EQ(frame->GetImageData(), nullptr);
    EXPECT_EQ(frame->GetImageSize(), 0u);

    ASSERT_TRUE(WaitFor([this] { return frame->IsShownOnScreen(); }));
    const wxRect screen = wxDisplay(wxDisplay::GetFromWindow(frame.get())).GetClientArea();
    const wxRect window = frame->GetScreenRect();
    EXPECT_GT(std::abs((window.x + window.width / 2) - (screen.x + screen.width / 2)), 1) << "centred";
}

TEST_F(CNoImageTest, ConnectedInstrumentGetsNoUpdateButton)
{
    CreateFrame();
    PlugInstrument();
    ASSERT_TRUE(WaitFor([this] {
        CUpdateEngine* engine = frame->GetEngine();
        return frame->GetPort()->IsConnected() && !engine->IsBusy() && engine->GetOSVersion() == 121;
    })) << Status();
    EXPECT_FALSE(Button()->IsEnabled());
    EXPECT_EQ(Status(), kFindResource);
}

} // namespace
} // namespace GuiTest
