#pragma once
// A message catalogue in gettext's binary form (.mo): the English texts of the
// programs and their translations into one language.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace I18n {

class CCatalog {
public:
    // Reads a catalogue from its bytes. False, with the catalogue left empty,
    // when the bytes are not a whole catalogue: a wrong magic number or
    // revision, or a table or text outside them. Entries with an empty
    // translation (untranslated ones) are left out; of a plural entry only
    // the singular is kept.
    bool Load(const std::uint8_t* data, std::size_t size);

    bool Empty() const { return translations.empty(); }
    // The translation of `english`, or nullptr when the catalogue has none.
    const std::string* Find(const std::string& english) const;
    // Every English text the catalogue translates.
    const std::vector<std::string>& Originals() const { return originals; }

private:
    std::unordered_map<std::string, std::string> translations;
    std::vector<std::string> originals;
};

} // namespace I18n
