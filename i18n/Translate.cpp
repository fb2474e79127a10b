#include "i18n/Translate.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <wx/filename.h>
#include <wx/uilocale.h>
#include <wx/utils.h>

namespace I18n {

const char* const kDomain = "velmo-update";

namespace {

// One piece of a format: literal text, or a conversion ("%s", "%u", "%08X",
// "%2$s") standing for the value at `argument`.
struct Piece {
    std::string literal;
    char conversion = 0; // 0: literal
    std::size_t argument = 0;
};

bool IsConversion(char c) { return std::strchr("diouxXfFeEgGcs", c) != nullptr; }

// The pieces of a printf format; false when it is none (no conversion, or
// one this reader does not know).
bool ParseFormat(const std::string& format, std::vector<Piece>& pieces)
{
    pieces.clear();
    std::size_t next = 0;
    bool any = false;
    std::string literal;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            literal += format[i];
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            literal += '%';
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        std::size_t argument = next;
        // "%2$s": the value's position, counted from 1.
        std::size_t digits = j;
        while (digits < format.size() && std::isdigit(static_cast<unsigned char>(format[digits])))
            ++digits;
        if (digits > j && digits < format.size() && format[digits] == '$') {
            // No format has more than a handful of values.
            if (digits - j > 2)
                return false;
            argument = std::stoul(format.substr(j, digits - j)) - 1;
            j = digits + 1;
        } else {
            ++next;
        }
        while (j < format.size() && std::strchr("-+ #0123456789.lhzjtL", format[j]))
            ++j;
        if (j >= format.size() || !IsConversion(format[j]))
            return false;
        if (!literal.empty())
            pieces.push_back({std::move(literal), 0, 0});
        literal.clear();
        pieces.push_back({std::string(), format[j], argument});
        any = true;
        i = j;
    }
    if (!literal.empty())
        pieces.push_back({std::move(literal), 0, 0});
    return any;
}

// Whether `c` may appear in a value that `conversion` printed (padding
// included).
bool FitsConversion(char conversion, char c)
{
    const bool digit = c >= '0' && c <= '9';
    switch (conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'o': return digit || c == '-' || c == '+' || c == ' ';
    case 'x': return digit || (c >= 'a' && c <= 'f') || c == ' ';
    case 'X': return digit || (c >= 'A' && c <= 'F') || c == ' ';
    default: return digit || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E' || c == ' ';
    }
}

class CTranslator {
public:
    explicit CTranslator(CCatalog catalog) : catalog(std::move(catalog))
    {
        for (const std::string& english : this->catalog.Originals()) {
            Format format;
            // Both sides are read once, here: a translation that is not a
            // format of its own leaves its English text to exact matches.
            const std::string* translation = this->catalog.Find(english);
            if (!translation || !ParseFormat(english, format.pieces) || !ParseFormat(*translation, format.translated))
                continue;
            for (const Piece& piece : format.pieces)
                format.literalLength += piece.literal.size();
            // A format of values alone ("%s") would take any text.
            if (format.literalLength == 0)
                continue;
            formats.push_back(std::move(format));
        }
        // The most specific format first: "ERROR: Lost contact with %s." before
        // "ERROR: %s".
        std::stable_sort(formats.begin(), formats.end(),
                         [](const Format& a, const Format& b) { return a.literalLength > b.literalLength; });
    }

    std::string Localize(const std::string& english, int depth) const
    {
        if (english.empty())
            return english;
        if (const std::string* found = catalog.Find(english))
            return *found;
        for (const Format& format : formats) {
            std::vector<std::string> values;
            if (!Match(format.pieces, 0, english, 0, values))
                continue;
            std::string shown;
            if (Fill(format.translated, values, depth, shown))
                return shown;
        }
        // Lines put together (an error and the advice after it) are shown
        // line by line.
        const std::size_t lineEnd = english.find('\n');
        if (lineEnd != std::string::npos)
            return Localize(english.substr(0, lineEnd), depth) + '\n' + Localize(english.substr(lineEnd + 1), depth);
        return english;
    }

private:
    struct Format {
        std::vector<Piece> pieces;     // the English format
        std::vector<Piece> translated; // its translation
        std::size_t literalLength = 0;
    };

    // Whether text[at...] reads as pieces[k...], with the values read
    // appended to `values` in the pieces' order.
    static bool Match(const std::vector<Piece>& pieces, std::size_t k, const std::string& text, std::size_t at,
                      std::vector<std::string>& values)
    {
        if (k == pieces.size())
            return at == text.size();
        const Piece& piece = pieces[k];
        if (!piece.conversion) {
            return text.compare(at, piece.literal.size(), piece.literal) == 0 &&
                   Match(pieces, k + 1, text, at + piece.literal.size(), values);
        }
        const auto tryLength = [&](std::size_t length) {
            values.push_back(text.substr(at, length));
            if (Match(pieces, k + 1, text, at + length, values))
                return true;
            values.pop_back();
            return false;
        };
        if (piece.conversion == 'c')
            return at < text.size() && tryLength(1);
        if (piece.conversion == 's') {
            // The shortest value first: a value never holds the literal text
            // that follows it.
            for (std::size_t length = 0; at + length <= text.size(); ++length)
                if (tryLength(length))
                    return true;
            return false;
        }
        std::size_t longest = 0;
        while (at + longest < text.size() && FitsConversion(piece.conversion, text[at + longest]))
            ++longest;
        for (std::size_t length = longest; length > 0; --length)
            if (tryLength(length))
                return true;
        return false;
    }

    // The translated format with the values read from the English text; a
    // text value in the user's language too.
    bool Fill(const std::vector<Piece>& translated, const std::vector<std::string>& values, int depth,
              std::string& shown) const
    {
        shown.clear();
        for (const Piece& piece : translated) {
            if (!piece.conversion) {
                shown += piece.literal;
                continue;
            }
            if (piece.argument >= values.size())
                return false;
            const std::string& value = values[piece.argument];
            // Each value is shorter than the text it came from, as every
            // format has literal text: the nesting ends.
            shown += piece.conversion == 's' && depth < 4 ? Localize(value, depth + 1) : value;
        }
        return true;
    }

    CCatalog catalog;
    std::vector<Format> formats;
};

std::unique_ptr<CTranslator>& Current()
{
    static std::unique_ptr<CTranslator> translator;
    return translator;
}

bool ReadFile(const std::string& path, std::vector<std::uint8_t>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool LoadCatalog(const std::string& localeDir, const std::string& language, CCatalog& catalog)
{
    std::vector<std::uint8_t> bytes;
    if (!localeDir.empty() &&
        ReadFile(localeDir + "/" + language + "/LC_MESSAGES/" + kDomain + ".mo", bytes) &&
        catalog.Load(bytes.data(), bytes.size()))
        return true;
#ifdef _WIN32
    const void* data = nullptr;
    size_t size = 0;
    if (wxLoadUserResource(&data, &size, wxString(kDomain) + "_" + language, wxT("MOFILE")) &&
        catalog.Load(static_cast<const std::uint8_t*>(data), size))
        return true;
#endif
    return false;
}

} // namespace

std::string DefaultLocaleDir()
{
#ifdef _WIN32
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return {};
    wxFileName dir(wxString(path, length));
#else
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path)
        return {};
    wxFileName dir(wxString::FromUTF8(path, static_cast<std::size_t>(length)));
#endif
    dir.RemoveLastDir();
    dir.AppendDir("share");
    dir.AppendDir("locale");
    return dir.GetPath().utf8_string();
}

std::string UseLanguage(const std::string& language, const std::string& localeDir)
{
    const std::string base = language.substr(0, language.find('_'));
    for (const std::string& name : {language, base}) {
        CCatalog catalog;
        if (!name.empty() && LoadCatalog(localeDir, name, catalog) && !catalog.Empty()) {
            UseCatalog(std::move(catalog));
            return name;
        }
    }
    return {};
}

// The user's languages, the most wanted first ("de_AT", "de-AT").
static std::vector<wxString> PreferredLanguages()
{
#ifdef _WIN32
    // The user's display languages. Asked of the system directly: the
    // toolkit's own question gives nothing on some systems.
    std::vector<wxString> names;
    ULONG count = 0, size = 0;
    if (GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) && size > 0) {
        std::vector<wchar_t> buffer(size);
        if (GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &size)) {
            for (const wchar_t* name = buffer.data(); name < buffer.data() + size && *name; name += wcslen(name) + 1)
                names.emplace_back(name);
        }
    }
    return names;
#else
    const wxVector<wxString> names = wxUILocale::GetPreferredUILanguages();
    return std::vector<wxString>(names.begin(), names.end());
#endif
}

std::string UsePreferredLanguage(const std::string& localeDir)
{
    for (wxString preferred : PreferredLanguages()) {
        preferred.Replace("-", "_");
        const std::string full = preferred.utf8_string();
        const std::string language = full.substr(0, full.find('_'));
        // English is what the programs are written in.
        if (language == "en" || language == "C" || language.empty())
            break;
        const std::string taken = UseLanguage(full, localeDir);
        if (!taken.empty())
            return taken;
    }
    UseCatalog(CCatalog());
    return {};
}

void UseCatalog(CCatalog catalog)
{
    if (catalog.Empty())
        Current().reset();
    else
        Current() = std::make_unique<CTranslator>(std::move(catalog));
}

bool Translating() { return Current() != nullptr; }

wxString Localize(const wxString& english)
{
    const auto& translator = Current();
    if (!translator)
        return english;
    return wxString::FromUTF8(translator->Localize(english.utf8_string(), 0));
}

wxString Tr(const char* english)
{
    return Localize(wxString::FromUTF8(english));
}

} // namespace I18n
