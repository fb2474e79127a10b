// The window in the user's language. CTest runs this program with
// LANGUAGE=de: the window's texts come from the German catalogue the build
// compiled, those the update engine makes as well as its own, while the run
// log keeps every text in English for support.

#include <string>

#include <wx/button.h>

#include "i18n/Translate.h"
#include "log/RunLog.h"
#include "tests/app/GuiTest.h"

namespace GuiTest {
namespace {

class CGermanWindowTest : public CFrameTest {
protected:
    void SetUp() override
    {
        CFrameTest::SetUp();
        ASSERT_EQ(I18n::UsePreferredLanguage(VELMO_LOCALE_DIR), "de");
    }
    void TearDown() override
    {
        CFrameTest::TearDown();
        I18n::UseCatalog(I18n::CCatalog());
    }
};

TEST_F(CGermanWindowTest, AWholeUpdateInGermanWithAnEnglishLog)
{
    const CTempLog logFile;
    {
        RunLog::CRunLog log(logFile.Path(), "window-test");
        CreateFrame(&log);
        EXPECT_EQ(Status(), wxString::FromUTF8("Bitte schließen Sie Ihr Arvik Velmo 4 an den USB-Anschluss an."));
        EXPECT_EQ(Button()->GetLabel(), "Aktualisieren");
        PlugInstrument();
        ASSERT_TRUE(WaitFor([this] { return ButtonReady("Aktualisieren"); })) << Status();
        EXPECT_EQ(Status(), "Ihr aktuelles OS ist v1.21, Build 200.");
        ClickUpdate();
        ASSERT_TRUE(WaitFor([this] { return ButtonReady("Fertig"); })) << Status();
        EXPECT_EQ(Status(), "Das Update wurde erfolgreich abgeschlossen.");
        frame->Destroy();
        ASSERT_TRUE(WaitFor([this] { return !frame; }));
    }
    const std::string text = logFile.Text();
    for (const char* entry : {"text: status: Please connect your Arvik Velmo 4 to the USB port.",
                              "text: status: Your current OS is v1.21, build 200.",
                              "text: message: Rebooting to update mode...",
                              "text: message: Update completed successfully."})
        EXPECT_NE(text.find(entry), std::string::npos) << entry << "\n" << text;
    for (const char* german : {"Bitte", "Ihr aktuelles", "abgeschlossen"})
        EXPECT_EQ(text.find(german), std::string::npos) << german << "\n" << text;
}

// The quit question and its buttons speak the window's language.
TEST_F(CGermanWindowTest, TheQuitQuestionInGerman)
{
    int device = 0;
    ASSERT_NO_FATAL_FAILURE(StartHeldUpdate(device));
    MessageBoxSeen box;
    wxTEST_DIALOG(frame->Close(), CExpectMessageBox(wxID_NO, &box));
    EXPECT_EQ(box.message, wxString::FromUTF8("Ein Update läuft gerade. Möchten Sie das Programm wirklich beenden?"));
    // GTK writes the mnemonic's "&" as "_".
    EXPECT_EQ(box.yesLabel, "_Ja");
    EXPECT_EQ(box.noLabel, "_Nein");
    EXPECT_TRUE(box.style & wxNO_DEFAULT);
    platform->HoldWrites(device, false);
    EXPECT_TRUE(WaitFor([this] { return ButtonReady("Fertig"); })) << Status();
}

} // namespace
} // namespace GuiTest
