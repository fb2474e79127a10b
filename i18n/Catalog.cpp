/*
 * Parses a binary message catalogue held in memory into a map from English text to translation,
 * which Find then searches by exact match. Load takes the byte order from the magic number, reads
 * the header words, and walks two parallel tables in which the same index gives a text and its
 * translation. CReader checks every position against the buffer's size before reading. Results
 * collect in local containers and replace the members only after the last entry was read, so a
 * failure midway leaves the catalogue empty.
 */
#include "i18n/Catalog.h"

#include <cstring>

namespace I18n {
namespace {

constexpr std::uint32_t kMagic = 0x950412de;
constexpr std::uint32_t kMagicSwapped = 0xde120495;

class CReader {
public:
    CReader(const std::uint8_t* data, std::size_t size, bool swapped) : data(data), size(size), swapped(swapped) {}

    bool Word(std::size_t at, std::uint32_t& value) const
    {
        // Testing `at` first keeps the unsigned subtraction from wrapping.
        if (at > size || size - at < 4)
            return false;
        // Assembled byte by byte, so neither the host's byte order nor the alignment of `data`
        // matters.
        value = static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
                static_cast<std::uint32_t>(data[at + 2]) << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
        if (swapped)
            value = (value >> 24) | ((value >> 8) & 0xff00) | ((value << 8) & 0xff0000) | (value << 24);
        return true;
    }

    // The string that entry `index` of the table at `table` describes (its
    // length, then its offset); the text ends at its first NUL, which drops
    // a plural entry's other forms.
    bool Text(std::uint32_t table, std::uint32_t index, std::string& text) const
    {
        // Each table entry is two 4-byte words: with a table at 28, entry 2 has its length at 44
        // and its offset at 48.
        const std::size_t at = std::size_t{table} + std::size_t{index} * 8;
        std::uint32_t length = 0, offset = 0;
        if (!Word(at, length) || !Word(at + 4, offset))
            return false;
        if (offset > size || size - offset < length)
            return false;
        const char* begin = reinterpret_cast<const char*>(data + offset);
        // strnlen stops at `length` even when the text has no NUL.
        text.assign(begin, strnlen(begin, length));
        return true;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    bool swapped;
};

} // namespace

bool CCatalog::Load(const std::uint8_t* data, std::size_t size)
{
    translations.clear();
    originals.clear();
    // 28 bytes cover every header word read below, so those Word calls cannot fail and their
    // results are not checked.
    if (!data || size < 28)
        return false;
    std::uint32_t magic = 0;
    CReader(data, size, false).Word(0, magic);
    if (magic != kMagic && magic != kMagicSwapped)
        return false;
    const CReader reader(data, size, magic == kMagicSwapped);
    std::uint32_t revision = 0, count = 0, originalTable = 0, translationTable = 0;
    reader.Word(4, revision);
    reader.Word(8, count);
    reader.Word(12, originalTable);
    reader.Word(16, translationTable);
    // Major revisions 0 and 1 share this layout.
    if ((revision >> 16) > 1)
        return false;
    // Each entry takes 8 bytes of a table, so 1000 bytes can describe at most 125; a larger count
    // is refused before the loop.
    if (count > size / 8)
        return false;
    std::unordered_map<std::string, std::string> read;
    std::vector<std::string> readOriginals;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string english, translated;
        if (!reader.Text(originalTable, i, english) || !reader.Text(translationTable, i, translated))
            return false;
        // The empty text's entry is the catalogue's header.
        if (english.empty() || translated.empty())
            continue;
        // For a repeated English text the first translation stays, and the text is listed once,
        // keeping the list and the map's keys in step.
        if (read.emplace(english, std::move(translated)).second)
            readOriginals.push_back(std::move(english));
    }
    translations = std::move(read);
    originals = std::move(readOriginals);
    return true;
}

const std::string* CCatalog::Find(const std::string& english) const
{
    const auto found = translations.find(english);
    // The pointer leads into the map, so it must not be used after another Load or after the
    // catalogue is gone.
    return found == translations.end() ? nullptr : &found->second;
}

} // namespace I18n
