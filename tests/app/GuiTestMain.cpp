// GoogleTest main for the window tests: starts wxWidgets with a GUI
// application object and keeps a GUI event loop active (not running), so the
// tests drive the window by pumping it (TestSupport::PumpUntil). wxWidgets
// assertions and modal boxes that no test expects become test failures; such
// a box is answered with Cancel, so a run never blocks on one.

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/modalhook.h>

#include <memory>

#include "tests/app/GuiTest.h"

namespace {

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    ADD_FAILURE_AT(file.utf8_str(), line) << "wxWidgets assertion in " << func.utf8_str() << ": "
                                          << cond.utf8_str() << " " << msg.utf8_str();
}

// The last resort for modal boxes outside any wxTEST_DIALOG.
class CUnexpectedModalHook : public wxModalDialogHook {
protected:
    int Enter(wxDialog* dialog) override
    {
        if (GuiTest::CRealDialogs::Allowed())
            return wxID_NONE;
        ADD_FAILURE() << "unexpected modal box: " << GuiTest::DescribeDialog(dialog);
        return wxID_CANCEL;
    }
    void Exit(wxDialog*) override {}
};

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    wxApp::SetInstance(GuiTest::CreateTestApp());
    if (!wxEntryStart(argc, argv))
        return 2;
    wxSetAssertHandler(FailOnAssert);
    delete wxLog::SetActiveTarget(new wxLogStderr);
    int result;
    {
        CUnexpectedModalHook unexpected;
        unexpected.Register();
        auto loop = std::make_unique<wxGUIEventLoop>();
        wxEventLoopActivator activate(loop.get());
        result = RUN_ALL_TESTS();
        unexpected.Unregister();
    }
    wxEntryCleanup();
    return result;
}
