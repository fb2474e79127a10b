// The message catalogue reader and the translation of shown texts: texts
// held as they stand, texts made from a format with their values carried
// over (a value that is itself a text translated too), and whatever the
// catalogue does not know left as it is.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <wx/utils.h>

#include "i18n/Catalog.h"
#include "i18n/Translate.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

void PutWord(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A catalogue in gettext's binary form, as msgfmt writes it (without the
// optional hash table): the header, the two tables, then the texts.
std::vector<std::uint8_t> MakeCatalog(Entries entries)
{
    std::sort(entries.begin(), entries.end());
    const std::uint32_t count = static_cast<std::uint32_t>(entries.size());
    const std::size_t originals = 28, translations = originals + 8 * count;
    std::vector<std::uint8_t> bytes(translations + 8 * count);
    PutWord(bytes, 0, 0x950412de);
    PutWord(bytes, 4, 0);
    PutWord(bytes, 8, count);
    PutWord(bytes, 12, static_cast<std::uint32_t>(originals));
    PutWord(bytes, 16, static_cast<std::uint32_t>(translations));
    const auto append = [&](std::size_t table, std::size_t index, const std::string& text) {
        PutWord(bytes, table + 8 * index, static_cast<std::uint32_t>(text.size()));
        PutWord(bytes, table + 8 * index + 4, static_cast<std::uint32_t>(bytes.size()));
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
    };
    for (std::size_t i = 0; i < entries.size(); ++i)
        append(originals, i, entries[i].first);
    for (std::size_t i = 0; i < entries.size(); ++i)
        append(translations, i, entries[i].second);
    return bytes;
}

I18n::CCatalog Load(const Entries& entries)
{
    const std::vector<std::uint8_t> bytes = MakeCatalog(entries);
    I18n::CCatalog catalog;
    EXPECT_TRUE(catalog.Load(bytes.data(), bytes.size()));
    return catalog;
}

TEST(CatalogTest, ReadsTranslationsAndSkipsTheHeaderAndUntranslatedEntries)
{
    const I18n::CCatalog catalog = Load({{"", "Content-Type: text/plain; charset=UTF-8\n"},
                                         {"Send", "Senden"},
                                         {"Done", ""},
                                         {std::string("%u file\0%u files", 16), std::string("%u Datei\0%u Dateien", 20)}});
    ASSERT_NE(catalog.Find("Send"), nullptr);
    EXPECT_EQ(*catalog.Find("Send"), "Senden");
    EXPECT_EQ(catalog.Find("Done"), nullptr);
    EXPECT_EQ(catalog.Find(""), nullptr);
    ASSERT_NE(catalog.Find("%u file"), nullptr);
    EXPECT_EQ(*catalog.Find("%u file"), "%u Datei");
    EXPECT_EQ(catalog.Originals().size(), 2u);
}

// Bytes that are not a whole catalogue leave it empty, whatever they claim.
TEST(CatalogTest, RefusesBrokenCatalogues)
{
    const std::vector<std::uint8_t> good = MakeCatalog({{"Send", "Senden"}});
    const struct {
        const char* name;
        std::size_t at; // the word changed, or the size cut to
        std::uint32_t value;
        bool cut;
    } cases[] = {
        {"too short for its header", 20, 0, true},
        {"cut inside the texts", 50, 0, true},
        {"wrong magic number", 0, 0x12345678, false},
        {"unknown major revision", 4, 0x00020000, false},
        {"more entries than bytes", 8, 0x40000000, false},
        {"original table outside", 12, 0xFFFFFFF0, false},
        {"text offset outside", 32, 0x7FFFFFFF, false},
        {"text length past the end", 28, 0x7FFFFFFF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = good;
        if (c.cut)
            bytes.resize(c.at);
        else
            PutWord(bytes, c.at, c.value);
        I18n::CCatalog catalog;
        EXPECT_FALSE(catalog.Load(bytes.data(), bytes.size()));
        EXPECT_TRUE(catalog.Empty());
        EXPECT_EQ(catalog.Find("Send"), nullptr);
    }
}

TEST(CatalogTest, ReadsABigEndianCatalogue)
{
    std::vector<std::uint8_t> bytes = MakeCatalog({{"Send", "Senden"}});
    for (std::size_t at = 0; at < 28 + 16; at += 4)
        std::reverse(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 4);
    I18n::CCatalog catalog;
    ASSERT_TRUE(catalog.Load(bytes.data(), bytes.size()));
    ASSERT_NE(catalog.Find("Send"), nullptr);
    EXPECT_EQ(*catalog.Find("Send"), "Senden");
}

class LocalizeTest : public testing::Test {
protected:
    void SetUp() override
    {
        I18n::UseCatalog(Load({
            {"Update completed successfully.", "Update erfolgreich abgeschlossen."},
            {"ERROR: Lost contact with %s.", "FEHLER: Verbindung zum %s verloren."},
            {"%s disconnected.", "%s getrennt."},
            {"CtrlProtocol::OnError %d (%s)", "CtrlProtocol::OnError %d (%s)"},
            {"Bulk pipe write failed: %s", "Schreiben auf die Bulk-Pipe fehlgeschlagen: %s"},
            {"ERROR: Sending update data failed at block %u of %u. Instrument result %u.",
             "FEHLER: Senden der Daten bei Block %u von %u fehlgeschlagen. Ergebnis des Instruments: %u."},
            {"ERROR: Finishing data transfer failed (checksum 0x%04X). Instrument result %u.",
             "FEHLER: Abschluss fehlgeschlagen (Prüfsumme 0x%04X). Ergebnis %u."},
            {"%s: %s", "%s: %s"},
            {"Install OS %s into the %s?", "%2$s mit OS %1$s bespielen?"},
            {"Your current OS is %s.", "Ihr aktuelles OS ist %s."},
            {"%s", "never a whole text"},
            {"Unable to reach the %s.\n\nPlease retry.", "Das %s ist nicht erreichbar.\n\nBitte erneut versuchen."},
        }));
    }
    void TearDown() override { I18n::UseCatalog(I18n::CCatalog()); }
};

TEST_F(LocalizeTest, ShowsTextsInTheCataloguesLanguage)
{
    const struct {
        const char* english;
        const char* shown;
    } cases[] = {
        {"Update completed successfully.", "Update erfolgreich abgeschlossen."},
        {"ERROR: Lost contact with Arvik Velmo 4.", "FEHLER: Verbindung zum Arvik Velmo 4 verloren."},
        // Numbers of each conversion, hexadecimal with its padding.
        {"ERROR: Sending update data failed at block 3 of 40. Instrument result 2.",
         "FEHLER: Senden der Daten bei Block 3 von 40 fehlgeschlagen. Ergebnis des Instruments: 2."},
        {"ERROR: Finishing data transfer failed (checksum 0x0A1F). Instrument result 0.",
         "FEHLER: Abschluss fehlgeschlagen (Prüfsumme 0x0A1F). Ergebnis 0."},
        // A text within a text: the USB layer's inside the protocol's.
        {"CtrlProtocol::OnError 20 (Bulk pipe write failed: No such device)",
         "CtrlProtocol::OnError 20 (Schreiben auf die Bulk-Pipe fehlgeschlagen: No such device)"},
        // The values in the order the translation puts them.
        {"Install OS v1.22 into the Arvik Velmo 4?", "Arvik Velmo 4 mit OS v1.22 bespielen?"},
        // The most specific format wins over "%s: %s".
        {"Bulk pipe write failed: Broken pipe", "Schreiben auf die Bulk-Pipe fehlgeschlagen: Broken pipe"},
        // A generic format still carries known texts within it.
        {"velmo-update-cli: Update completed successfully.", "velmo-update-cli: Update erfolgreich abgeschlossen."},
        // Lines put together are shown line by line.
        {"Arvik Velmo 4 disconnected.\nUpdate completed successfully.",
         "Arvik Velmo 4 getrennt.\nUpdate erfolgreich abgeschlossen."},
        // A value is printed on one line: a text and the line after it are
        // not one value.
        {"ERROR: Lost contact with Arvik Velmo 4.\nRun update again.",
         "FEHLER: Verbindung zum Arvik Velmo 4 verloren.\nRun update again."},
        // Lines that one format puts together, as a whole, and after a line
        // of their own.
        {"Unable to reach the Arvik Velmo 4.\n\nPlease retry.",
         "Das Arvik Velmo 4 ist nicht erreichbar.\n\nBitte erneut versuchen."},
        {"Arvik Velmo 4 disconnected.\nUnable to reach the Arvik Velmo 4.\n\nPlease retry.",
         "Arvik Velmo 4 getrennt.\nDas Arvik Velmo 4 ist nicht erreichbar.\n\nBitte erneut versuchen."},
        // A value from the instrument that reads like a text stays a value
        // where the format wants a number.
        {"ERROR: Sending update data failed at block x of 40. Instrument result 2.",
         "ERROR: Sending update data failed at block x of 40. Instrument result 2."},
        // Unknown texts, and texts a format alone would take, as they are.
        {"Erasing...", "Erasing..."},
        {"", ""},
        {"Your current OS is v1.21, build 200", "Your current OS is v1.21, build 200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.english);
        EXPECT_EQ(I18n::Localize(wxString::FromUTF8(c.english)).utf8_string(), c.shown);
    }
    EXPECT_TRUE(I18n::Translating());
    EXPECT_EQ(I18n::Tr("Update completed successfully.").utf8_string(), "Update erfolgreich abgeschlossen.");
}

// A text with a character that has no UTF-8 form (beyond the last code
// point, which the toolkit reads from some malformed UTF-8, or a lone
// surrogate where strings are UTF-16) is shown as it is, not lost.
TEST_F(LocalizeTest, AnUnencodableTextIsKept)
{
    // The toolkit reports the character it cannot encode as a failed assertion.
    const wxAssertHandler_t handler = wxSetAssertHandler(nullptr);
    wxString english;
    for (const unsigned character : {0x13D4D0u, 0xD800u}) {
        const wxString candidate = wxString("Arvik ") + wxUniChar(character) + " disconnected.";
        if (candidate.utf8_string().empty()) {
            english = candidate;
            break;
        }
    }
    if (!english.empty()) {
        EXPECT_EQ(I18n::Localize(english), english);
    }
    wxSetAssertHandler(handler);
    if (english.empty())
        GTEST_SKIP() << "every character has a UTF-8 form here";
}

TEST_F(LocalizeTest, EnglishWithoutACatalogue)
{
    I18n::UseCatalog(I18n::CCatalog());
    EXPECT_FALSE(I18n::Translating());
    EXPECT_EQ(I18n::Localize("Update completed successfully."), "Update completed successfully.");
}

// A text built to make the matcher try every split of its values still ends.
TEST_F(LocalizeTest, ManyValuesOfDeviceTextsStayCheap)
{
    std::string nested;
    for (int i = 0; i < 50; ++i)
        nested += ": : (";
    const wxString english = wxString::FromUTF8("CtrlProtocol::OnError 1 (" + nested + ")");
    EXPECT_FALSE(I18n::Localize(english).empty());
}

// Catalogues whose formats would make a matcher that tries every split of
// the values run for ever: each text, which begins and ends as the format
// does, still gets its answer at once, and a format of that shape still reads
// a text made from it. The texts are long enough that trying every split
// would not end within the test's time.
TEST(HostileCatalogueTest, EveryFormatIsReadInOnePass)
{
    std::string fourteen; // fourteen values and a letter
    for (int i = 0; i < 14; ++i)
        fourteen += "%s";
    fourteen += "X";
    std::string apart = "%s", apartShown = "[%s", apartText = "0";
    for (int i = 1; i < 14; ++i) {
        apart += " a%s";
        apartShown += "/%s";
        apartText += " a" + std::to_string(i);
    }
    // The same with a literal that no text below holds before its end.
    const std::string apartMissing = apart + " c%s b";
    apart += " b";
    apartShown += "]";
    apartText += " b";
    std::string numbers;
    for (int i = 0; i < 14; ++i)
        numbers += "%d0";
    numbers += "y%dx";
    std::string pairs;
    for (int i = 0; i < 14; ++i)
        pairs += "%s: ";
    pairs += "%s!";
    I18n::UseCatalog(Load({{fourteen, fourteen + "Y"},
                           {apart, apartShown},
                           {apartMissing, "M" + apartMissing},
                           {numbers, "N" + numbers},
                           {pairs, "P" + pairs},
                           {"%1$s and %1$s", "[%1$s]"},
                           {"%0$s here", "[%s]"},
                           {"Send", "Senden"}}));
    std::string repeated;
    for (int i = 0; i < 300; ++i)
        repeated += " a";
    std::string colons;
    for (int i = 0; i < 300; ++i)
        colons += "a: ";
    std::string manyLines;
    for (int i = 0; i < 100000; ++i)
        manyLines += "a: b\n";
    const struct {
        const char* name;
        std::string english;
        std::string shown;
    } cases[] = {
        {"values side by side, then a letter the text lacks", std::string(400, 'a'), std::string(400, 'a')},
        {"values side by side, then their letter", std::string(400, 'a') + "X", std::string(400, 'a') + "X"},
        {"values apart, a literal missing", repeated + " b", repeated + " b"},
        {"numbers apart, a literal missing", std::string(400, '0') + "x", std::string(400, '0') + "x"},
        {"values between separators read in many ways", colons + "!", colons + "!"},
        {"values apart, read in one way", apartText, "[0/1/2/3/4/5/6/7/8/9/10/11/12/13]"},
        {"many lines, none known", std::string(2000, '\n'), std::string(2000, '\n')},
        {"very many lines", manyLines, manyLines},
        {"a known text as it stands", "Send", "Senden"},
        {"a value twice, the same at both", "a and a", "[a]"},
        {"a value twice, not the same", "a and b", "a and b"},
        {"a position 0", "x here", "x here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(I18n::Localize(wxString::FromUTF8(c.english)).utf8_string(), c.shown);
    }
    I18n::UseCatalog(I18n::CCatalog());
}

// A value is read as a text of its own only where it is one whole: a text
// that reads in more than one way (a file name with ": " in it) is not split
// by a guess, and a text the code builds from its known parts keeps a name
// as it is, even one that reads like a text of the catalogue.
TEST(WholeValueTest, ANameIsNeverSplitOrTranslated)
{
    I18n::UseCatalog(Load({{"%s: %s", "%s : %s"},
                           {"cannot open %s: %s", "impossible d'ouvrir %s : %s"},
                           {"ERROR: Lost contact with instrument", "ERREUR : Communication perdue avec l'instrument"},
                           {"%s: valid, OS %s", "%s : valide, OS %s"},
                           {"Install %s into the %s?", "Installer %1$s sur l'instrument %2$s ?"}}));
    const std::string name = "ERROR: Lost contact with instrument";
    const struct {
        const char* name;
        std::string english;
        std::string shown;
    } cases[] = {
        {"a name with \": \" in a text of the program",
         "velmo-update-cli: cannot open " + name + ": No such file or directory",
         "velmo-update-cli: cannot open " + name + ": No such file or directory"},
        {"a name with \": \" in a format", "cannot open a: b.cab: No such file or directory",
         "cannot open a: b.cab: No such file or directory"},
        {"a name without", "cannot open b.cab: No such file or directory",
         "impossible d'ouvrir b.cab : No such file or directory"},
        {"a text that ends with a known text, read in two ways", "velmo-update-cli: " + name,
         "velmo-update-cli: " + name},
        {"a known text within a format read in one way", "Install " + name + " into the Arvik Velmo 4?",
         "Installer ERREUR : Communication perdue avec l'instrument sur l'instrument Arvik Velmo 4 ?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(I18n::Localize(wxString::FromUTF8(c.english)).utf8_string(), c.shown);
    }
    // The parts known where the text is made: the name as it stands.
    EXPECT_EQ(I18n::LocalizeFormat(N_("%s: valid, OS %s"), {name, "v1.22"}), name + " : valide, OS v1.22");
    EXPECT_EQ(I18n::LocalizeFormat(N_("Install %s into the %s?"), {"OS v1.22", "Arvik Velmo 4"}),
              "Installer OS v1.22 sur l'instrument Arvik Velmo 4 ?");
    EXPECT_EQ(I18n::LocalizeFormat(N_("unknown %s"), {"x"}), "unknown x");
    // A text made elsewhere, with the names the code knows kept whole.
    const struct {
        std::string english;
        std::string name;
        std::string shown;
    } kept[] = {
        {"cannot open " + name + ": No such file or directory", name,
         "impossible d'ouvrir " + name + " : No such file or directory"},
        {"cannot open a: b.cab: No such file or directory", "a: b.cab",
         "impossible d'ouvrir a: b.cab : No such file or directory"},
        // A name that is also a part of a word stays where it is a word.
        {"cannot open n: No such file or directory", "n", "impossible d'ouvrir n : No such file or directory"},
        {"cannot open b.cab: No such file or directory", "missing.cab",
         "impossible d'ouvrir b.cab : No such file or directory"},
    };
    for (const auto& c : kept) {
        SCOPED_TRACE(c.english);
        EXPECT_EQ(I18n::LocalizeKeeping(c.english, {c.name}), c.shown);
    }
    I18n::UseCatalog(I18n::CCatalog());
    EXPECT_EQ(I18n::LocalizeFormat(N_("%s: valid, OS %s"), {name, "v1.22"}), name + ": valid, OS v1.22");
}

TEST(FormatTextTest, ReadsStringsAsUtf8)
{
    EXPECT_EQ(I18n::FormatText(N_("%s disconnected."), std::string("Velmö")), "Velmö disconnected.");
    EXPECT_EQ(I18n::FormatText(N_("%s: %s (exit status %d)"), "velmo-update-cli", "busy", 4),
              "velmo-update-cli: busy (exit status 4)");
    EXPECT_EQ(I18n::FillText(N_("cannot open %s: %s"), {"ä.cab", "No such file or directory"}),
              "cannot open ä.cab: No such file or directory");
}

// The catalogues the build compiled, from the build tree or, on Windows,
// from the program's resources: by the language's full name or by its
// language alone.
TEST(PreferredLanguageTest, FindsTheCompiledCatalogues)
{
    const struct {
        const char* language;
        const char* taken;
    } cases[] = {{"de", "de"}, {"de_AT", "de"}, {"fr_FR", "fr"}, {"sv", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        I18n::UseCatalog(I18n::CCatalog());
        EXPECT_EQ(I18n::UseLanguage(c.language, VELMO_LOCALE_DIR), c.taken);
        EXPECT_EQ(I18n::Translating(), *c.taken != '\0');
    }
    I18n::UseLanguage("de", VELMO_LOCALE_DIR);
    EXPECT_NE(I18n::Tr("Update completed successfully."), "Update completed successfully.");
    I18n::UseCatalog(I18n::CCatalog());
}

#ifdef _WIN32
// The user's display language, which Windows reports (Wine from LANG, which
// CTest sets to German for this program), picks the catalogue the program
// carries.
TEST(PreferredLanguageTest, TakesTheSystemsDisplayLanguage)
{
    EXPECT_EQ(I18n::UsePreferredLanguage(VELMO_LOCALE_DIR), "de");
    I18n::UseCatalog(I18n::CCatalog());
}
#else
// The user's language picks a catalogue, and English or an unknown language
// none.
TEST(PreferredLanguageTest, PicksTheCatalogueOfTheUsersLanguage)
{
    const struct {
        const char* language; // LANGUAGE
        const char* taken;
    } cases[] = {
        {"de_AT", "de"}, {"fr", "fr"}, {"sv:de", "de"}, {"en_GB:de", ""}, {"sv", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        ASSERT_TRUE(wxSetEnv("LANGUAGE", c.language));
        EXPECT_EQ(I18n::UsePreferredLanguage(VELMO_LOCALE_DIR), c.taken);
        EXPECT_EQ(I18n::Translating(), *c.taken != '\0');
    }
    wxUnsetEnv("LANGUAGE");
    I18n::UseCatalog(I18n::CCatalog());
}
#endif

} // namespace
