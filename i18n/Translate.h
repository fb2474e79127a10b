#pragma once
// The programs' texts in the user's language.
//
// Every text is made in English, and the run log and the JSON output keep it
// so. The window and the console put a text into the user's language as they
// show it (Localize): a text the catalogue holds as it stands, or one made
// from a format the catalogue holds ("Unable to open device: %s"), whose
// values are carried into the translated format; a value that is itself a
// text is put into the user's language as well. A text the catalogue does not
// know is shown as it is.

#include <initializer_list>
#include <string>

#include <wx/string.h>

#include "i18n/Catalog.h"
#include "i18n/Mark.h"

namespace I18n {

// The catalogues' name: <dir>/<language>/LC_MESSAGES/velmo-update.mo, and on
// Windows the program's resources "velmo-update_<language>".
extern const char* const kDomain;

// Where the catalogues are installed next to a program: <its folder>/../share/locale.
std::string DefaultLocaleDir();

// Takes the catalogue of the user's preferred language (LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG; on Windows the user's UI languages): the first of
// them that has one, looked for under `localeDir` and, on Windows, in the
// program's resources, first by its full name ("de_AT") and then by its
// language ("de"). English, or no catalogue, leaves the texts as they are.
// Returns the language taken, or an empty string.
std::string UsePreferredLanguage(const std::string& localeDir = DefaultLocaleDir());

// Takes the catalogue of `language` ("de_AT", or "de"), looked for as
// UsePreferredLanguage does. Returns the name it was found under, or an empty
// string, with the texts left as they were, when there is none.
std::string UseLanguage(const std::string& language, const std::string& localeDir = DefaultLocaleDir());

// Uses `catalog` from now on; an empty one leaves every text in English.
void UseCatalog(CCatalog catalog);

// Whether a catalogue is in use: texts are shown in another language than
// English.
bool Translating();

namespace Detail {
inline wxString Arg(const std::string& text) { return wxString::FromUTF8(text); }
inline wxString Arg(const char* text) { return wxString::FromUTF8(text); }
template <typename T> const T& Arg(const T& value) { return value; }
} // namespace Detail

// An English text made from `format` (a text marked with N_), in UTF-8; its
// std::string and C-string values are read as UTF-8.
template <typename... Args> std::string FormatText(const char* format, const Args&... args)
{
    return wxString::Format(format, Detail::Arg(args)...).utf8_string();
}

// `english` in the user's language.
wxString Localize(const wxString& english);
// The same for a text the code holds as it stands.
wxString Tr(const char* english);
// The same for a text marked with NC_ in `context`; the English text when
// the catalogue has none.
wxString TrIn(const char* context, const char* english);

// `format` (a text marked with N_) in the user's language, in UTF-8, with
// `values` in place of its conversions (the first for "%1$s" or the first
// conversion, and so on), each as it stands: for a text whose parts the code
// knows, so that a name or a path is never read as a text of its own and a
// text is put into the user's language where it is made (Localize).
std::string LocalizeFormat(const char* format, std::initializer_list<std::string> values);

// `english` (UTF-8) in the user's language, in UTF-8, with each of `names`
// (a file's path, say) that stands in it kept whole and as it is: for a text
// made elsewhere whose names the code knows.
std::string LocalizeKeeping(const std::string& english, std::initializer_list<std::string> names);

} // namespace I18n
