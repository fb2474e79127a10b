#include "i18n/Translate.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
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
            argument = std::stoul(format.substr(j, digits - j));
            // Positions count from 1: "%0$s" is no conversion.
            if (argument == 0)
                return false;
            --argument;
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

// Where `literal` stands in `text`: marks[at] is set when text[at...]
// begins with it. Linear in both lengths (Knuth-Morris-Pratt), whatever
// they hold.
std::vector<bool> Occurrences(const std::string& literal, const std::string& text)
{
    std::vector<bool> marks(text.size() + 1, false);
    const std::size_t m = literal.size();
    if (m == 0 || m > text.size())
        return marks;
    std::vector<std::size_t> border(m, 0);
    for (std::size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && literal[i] != literal[k])
            k = border[k - 1];
        if (literal[i] == literal[k])
            ++k;
        border[i] = k;
    }
    for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != literal[k])
            k = border[k - 1];
        if (text[i] == literal[k])
            ++k;
        if (k == m) {
            marks[i + 1 - m] = true;
            k = border[k - 1];
        }
    }
    return marks;
}

// How a text reads as a format.
enum class Reading {
    None,    // it is not made from the format
    One,     // in one way only: each value is one whole value
    Several, // in more than one way: where a value ends is a guess
};

// Reads `text` as `pieces`. With one reading, `values` holds its values in
// the order of their arguments. The work grows with the text's length times the
// number of pieces, whatever either holds: every place in the text is
// looked at once per piece, from the end backwards, counting in how many
// ways (none, one, several) the rest of the text reads as the rest of the
// pieces.
Reading Read(const std::vector<Piece>& pieces, const std::string& text, std::vector<std::string>& values)
{
    values.clear();
    const std::size_t n = text.size();
    const std::size_t width = n + 1;
    // ways[k * width + at]: in how many ways text[at...] reads as
    // pieces[k...], counted as 0, 1 or 2 (two or more).
    std::vector<std::uint8_t> ways((pieces.size() + 1) * width, 0);
    ways[pieces.size() * width + n] = 1;
    std::vector<std::uint32_t> sums(width + 1);
    for (std::size_t k = pieces.size(); k-- > 0;) {
        const Piece& piece = pieces[k];
        const std::uint8_t* next = &ways[(k + 1) * width];
        std::uint8_t* row = &ways[k * width];
        if (!piece.conversion) {
            const std::vector<bool> found = Occurrences(piece.literal, text);
            const std::size_t length = piece.literal.size();
            for (std::size_t at = 0; at + length <= n; ++at)
                row[at] = found[at] ? next[at + length] : 0;
        } else if (piece.conversion == 'c') {
            for (std::size_t at = 0; at < n; ++at)
                row[at] = text[at] == '\n' ? 0 : next[at + 1];
        } else if (piece.conversion == 's') {
            // Any length up to the line's end: every way the rest reads from
            // each end. A value is printed on one line; lines put together
            // are told apart by their line ends.
            unsigned after = 0;
            for (std::size_t at = width; at-- > 0;) {
                after = std::min(2u, (at < n && text[at] == '\n' ? 0u : after) + next[at]);
                row[at] = static_cast<std::uint8_t>(after);
            }
        } else {
            // One or more of the characters the conversion prints, then the
            // rest: the ways summed over each length the run allows.
            sums[0] = 0;
            for (std::size_t at = 0; at < width; ++at)
                sums[at + 1] = sums[at] + next[at];
            std::size_t runEnd = n; // where the run of fitting characters from `at` ends
            for (std::size_t at = n; at-- > 0;) {
                if (!FitsConversion(piece.conversion, text[at]))
                    runEnd = at;
                if (runEnd > at)
                    row[at] = static_cast<std::uint8_t>(std::min<std::uint32_t>(2, sums[runEnd + 1] - sums[at + 1]));
            }
        }
    }
    if (ways[0] == 0)
        return Reading::None;
    if (ways[0] > 1)
        return Reading::Several;
    // The one reading: at each value, the one end from which the rest reads.
    // Each value goes to its argument's place ("%2$s" is the second).
    std::size_t arguments = 0;
    for (const Piece& piece : pieces)
        arguments = piece.conversion ? std::max(arguments, piece.argument + 1) : arguments;
    values.assign(arguments, std::string());
    std::vector<bool> read(arguments, false);
    std::size_t at = 0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const Piece& piece = pieces[k];
        const std::uint8_t* next = &ways[(k + 1) * width];
        if (!piece.conversion) {
            at += piece.literal.size();
            continue;
        }
        std::size_t end = at + 1;
        if (piece.conversion != 'c') {
            end = piece.conversion == 's' ? at : at + 1;
            while (end <= n && next[end] == 0)
                ++end;
        }
        std::string value = text.substr(at, end - at);
        // A value that stands twice ("%1$s ... %1$s") reads the same at both.
        if (read[piece.argument] && values[piece.argument] != value) {
            values.clear();
            return Reading::None;
        }
        read[piece.argument] = true;
        values[piece.argument] = std::move(value);
        at = end;
    }
    return Reading::One;
}

// Whether `text` begins and ends as `pieces` do, where they begin or end
// with literal text: most formats are ruled out here.
bool Bounds(const std::vector<Piece>& pieces, const std::string& text)
{
    const Piece& first = pieces.front();
    const Piece& last = pieces.back();
    if (!first.conversion && text.compare(0, first.literal.size(), first.literal) != 0)
        return false;
    return last.conversion || (text.size() >= last.literal.size() &&
                               text.compare(text.size() - last.literal.size(), last.literal.size(), last.literal) == 0);
}

// What ends a text's context in the catalogue: "phase\004erase".
constexpr char kContextEnd = '\004';

// The most values a format of the catalogue may have; a format with more is
// left to exact matches.
constexpr std::size_t kMostValues = 32;

// The longest text read as made from a format: the reading takes a byte per
// place in the text and piece of the format.
constexpr std::size_t kLongestFormatted = 64 * 1024;

class CTranslator {
public:
    explicit CTranslator(CCatalog catalog) : catalog(std::move(catalog))
    {
        for (const std::string& english : this->catalog.Originals()) {
            longestOriginal = std::max(longestOriginal, english.size());
            // A text with a context is looked up by its context alone.
            if (english.find(kContextEnd) != std::string::npos)
                continue;
            Format format;
            // Both sides are read once, here: a translation that is not a
            // format of its own leaves its English text to exact matches.
            const std::string* translation = this->catalog.Find(english);
            if (!translation || !ParseFormat(english, format.pieces) || !ParseFormat(*translation, format.translated))
                continue;
            std::size_t values = 0;
            bool sideBySide = false;
            for (std::size_t k = 0; k < format.pieces.size(); ++k) {
                const Piece& piece = format.pieces[k];
                format.literalLength += piece.literal.size();
                if (piece.conversion) {
                    ++values;
                    // Two values with nothing between them ("%s%s") are told
                    // apart by no text.
                    sideBySide = sideBySide || (k > 0 && format.pieces[k - 1].conversion &&
                                                (piece.conversion == 's' || format.pieces[k - 1].conversion == 's'));
                }
                if (piece.conversion && piece.conversion != 's')
                    ++format.leastLength;
            }
            format.leastLength += format.literalLength;
            for (const Piece& piece : format.pieces)
                format.lines = format.lines || piece.literal.find('\n') != std::string::npos;
            // A format of values alone ("%s") would take any text.
            if (format.literalLength == 0 || values > kMostValues || sideBySide)
                continue;
            linesFormats = linesFormats || format.lines;
            formats.push_back(std::move(format));
        }
        // The most specific format first: "ERROR: Lost contact with %s." before
        // "ERROR: %s".
        std::stable_sort(formats.begin(), formats.end(),
                         [](const Format& a, const Format& b) { return a.literalLength > b.literalLength; });
    }

    std::string Localize(const std::string& english, int depth) const
    {
        // Lines put together (an error and the advice after it) are shown
        // line by line where they are not one text as a whole.
        std::string shown, whole;
        std::size_t at = 0;
        for (;;) {
            // The rest as one text, where the catalogue could know it as one.
            const std::size_t restSize = english.size() - at;
            const std::size_t lineEnd = english.find('\n', at);
            if (lineEnd == std::string::npos || restSize <= longestOriginal ||
                (linesFormats && restSize <= kLongestFormatted)) {
                const std::string rest = english.substr(at);
                if (LocalizeWhole(rest, depth, whole)) {
                    shown += whole;
                    break;
                }
                if (lineEnd == std::string::npos) {
                    shown += rest;
                    break;
                }
            }
            const std::string line = english.substr(at, lineEnd - at);
            shown += LocalizeWhole(line, depth, whole) ? whole : line;
            shown += '\n';
            at = lineEnd + 1;
        }
        return shown;
    }

    const std::string* FindIn(const char* context, const char* english) const
    {
        return catalog.Find(std::string(context) + kContextEnd + english);
    }

    // `english` in the user's language: a text the catalogue holds, or a
    // format it holds filled with its values.
    std::string LocalizeFormat(const char* format, const std::vector<std::string>& values) const
    {
        const std::string english(format);
        const std::string* translation = catalog.Find(english);
        std::vector<Piece> pieces;
        std::string shown;
        if (translation && ParseFormat(*translation, pieces) && Fill(pieces, values, -1, shown))
            return shown;
        if (ParseFormat(english, pieces) && Fill(pieces, values, -1, shown))
            return shown;
        return translation ? *translation : english;
    }

private:
    struct Format {
        std::vector<Piece> pieces;     // the English format
        std::vector<Piece> translated; // its translation
        std::size_t literalLength = 0;
        std::size_t leastLength = 0; // the shortest text it can make
        bool lines = false;          // whether it puts lines together
    };

    // The translation of `english` as one text; false when the catalogue
    // knows it neither as it stands nor as made from one of its formats.
    bool LocalizeWhole(const std::string& english, int depth, std::string& shown) const
    {
        if (english.empty()) {
            shown.clear();
            return true;
        }
        if (english.size() <= longestOriginal) {
            if (const std::string* found = catalog.Find(english)) {
                shown = *found;
                return true;
            }
        }
        if (english.size() > kLongestFormatted)
            return false;
        // Values are printed on one line: lines put together come only from
        // a format that puts them together.
        const bool lines = english.find('\n') != std::string::npos;
        std::vector<std::string> values;
        for (const Format& format : formats) {
            if (format.leastLength > english.size() || (lines && !format.lines) || !Bounds(format.pieces, english))
                continue;
            // A text that reads in several ways is not split by a guess:
            // a value (a file name with ": " in it) stays one whole.
            if (Read(format.pieces, english, values) != Reading::One)
                continue;
            if (Fill(format.translated, values, depth, shown))
                return true;
        }
        return false;
    }

    // The translated format with the values read from the English text; a
    // text value in the user's language too (not when `depth` is negative:
    // the values are shown as they are).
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
            shown += piece.conversion == 's' && depth >= 0 && depth < 4 ? Localize(value, depth + 1) : value;
        }
        return true;
    }

    CCatalog catalog;
    std::vector<Format> formats;
    std::size_t longestOriginal = 0;
    bool linesFormats = false; // whether a format puts lines together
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
    // A text with a character that has no UTF-8 form (the toolkit gives
    // none for the whole text) is shown as it is, not lost.
    const std::string utf8 = english.utf8_string();
    if (utf8.empty())
        return english;
    return wxString::FromUTF8(translator->Localize(utf8, 0));
}

wxString Tr(const char* english)
{
    return Localize(wxString::FromUTF8(english));
}

wxString TrIn(const char* context, const char* english)
{
    if (const auto& translator = Current()) {
        if (const std::string* found = translator->FindIn(context, english))
            return wxString::FromUTF8(*found);
    }
    return wxString::FromUTF8(english);
}

std::string LocalizeKeeping(const std::string& english, std::initializer_list<std::string> names)
{
    // Each name stands in the text as a character of the private use area
    // while the text is translated: one whole value, which no catalogue
    // text holds; then the names go back in their places.
    const auto mark = [](std::size_t index) {
        return wxString(wxUniChar(0xE000 + static_cast<unsigned>(index))).utf8_string();
    };
    std::string marked = english;
    std::vector<std::string> kept;
    for (const std::string& name : names) {
        if (name.empty() || kept.size() >= 0x100)
            continue;
        const std::string placeholder = mark(kept.size());
        if (english.find(placeholder) != std::string::npos)
            return Localize(wxString::FromUTF8(english)).utf8_string();
        // Only where it stands as a word of its own: the file "a" is not the
        // "a" in "cannot".
        const auto wordCharacter = [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
        };
        bool found = false;
        for (std::size_t at = marked.find(name); at != std::string::npos;) {
            const std::size_t end = at + name.size();
            if ((at > 0 && wordCharacter(marked[at - 1]) && wordCharacter(name.front())) ||
                (end < marked.size() && wordCharacter(marked[end]) && wordCharacter(name.back()))) {
                at = marked.find(name, at + 1);
                continue;
            }
            marked.replace(at, name.size(), placeholder);
            found = true;
            at = marked.find(name, at + placeholder.size());
        }
        if (found)
            kept.push_back(name);
    }
    std::string shown = Localize(wxString::FromUTF8(marked)).utf8_string();
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const std::string placeholder = mark(i);
        for (std::size_t at = shown.find(placeholder); at != std::string::npos;
             at = shown.find(placeholder, at + kept[i].size()))
            shown.replace(at, placeholder.size(), kept[i]);
    }
    return shown;
}

std::string LocalizeFormat(const char* format, std::initializer_list<std::string> values)
{
    const std::vector<std::string> given(values);
    if (const auto& translator = Current())
        return translator->LocalizeFormat(format, given);
    std::vector<Piece> pieces;
    if (!ParseFormat(format, pieces))
        return format;
    std::string shown;
    for (const Piece& piece : pieces) {
        if (!piece.conversion)
            shown += piece.literal;
        else if (piece.argument < given.size())
            shown += given[piece.argument];
    }
    return shown;
}

} // namespace I18n
