// Arbitrary bytes through the catalogue reader and the translation of shown
// texts. The bytes are read twice: as a catalogue's bytes, translating a few
// texts of the programs; and as lines, the last one a text and the others
// English formats, each translated as itself. A catalogue that translates
// every text into itself shows every text as it is, whatever its formats
// and however the text reads; and every translation ends (libFuzzer's
// timeout catches one that does not).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "i18n/Catalog.h"
#include "i18n/Translate.h"

namespace {

void PutWord(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A catalogue in gettext's binary form that translates each text into itself.
std::vector<std::uint8_t> IdentityCatalogue(const std::vector<std::string>& texts)
{
    const auto count = static_cast<std::uint32_t>(texts.size());
    const std::size_t originals = 28, translations = originals + 8 * count;
    std::vector<std::uint8_t> bytes(translations + 8 * count);
    PutWord(bytes, 0, 0x950412de);
    PutWord(bytes, 8, count);
    PutWord(bytes, 12, static_cast<std::uint32_t>(originals));
    PutWord(bytes, 16, static_cast<std::uint32_t>(translations));
    for (std::size_t table : {originals, translations}) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            PutWord(bytes, table + 8 * i, static_cast<std::uint32_t>(texts[i].size()));
            PutWord(bytes, table + 8 * i + 4, static_cast<std::uint32_t>(bytes.size()));
            bytes.insert(bytes.end(), texts[i].begin(), texts[i].end());
            bytes.push_back(0);
        }
    }
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    I18n::CCatalog raw;
    if (raw.Load(data, size)) {
        I18n::UseCatalog(std::move(raw));
        for (const char* text : {"Update completed successfully.", "ERROR: Lost contact with Arvik Velmo 4.",
                                 "velmo-update-cli: cannot open a: b.cab: No such file or directory", "", "\n\n"})
            (void)I18n::Localize(wxString::FromUTF8(text));
        (void)I18n::LocalizeFormat("%s: %s", {"a", "b"});
    }

    std::vector<std::string> lines(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n')
            lines.emplace_back();
        else if (data[i] != 0)
            lines.back() += static_cast<char>(data[i]);
    }
    // The text may hold line ends of its own: "\r" stands for one.
    std::string text = lines.back();
    for (char& c : text)
        c = c == '\r' ? '\n' : c;
    lines.pop_back();
    const std::vector<std::uint8_t> bytes = IdentityCatalogue(lines);
    I18n::CCatalog identity;
    if (!identity.Load(bytes.data(), bytes.size()))
        std::abort();
    I18n::UseCatalog(std::move(identity));
    // Text that is not UTF-8 does not reach the translation.
    const wxString english = wxString::FromUTF8(text);
    if (!english.empty() && I18n::Localize(english) != english)
        std::abort();
    // So does a text with names kept whole, whatever the names are.
    if (!english.empty() && !lines.empty() && I18n::LocalizeKeeping(english.utf8_string(), {lines.front()}) !=
                                                  english.utf8_string())
        std::abort();
    I18n::UseCatalog(I18n::CCatalog());
    return 0;
}
