#pragma once
// Marks a text for the message catalogue and leaves it as it is: the text
// stays English where it is made, and is put into the user's language where
// it is shown (I18n::Localize). N_ is the keyword the catalogue's template is
// extracted with.
#ifndef N_
#define N_(text) text
#endif
// The same for a word whose translation depends on where it is used (a
// phase's name, a result's name): marked with its context, looked up with
// I18n::TrIn. Such a text is never taken for a value that reads like it.
#ifndef NC_
#define NC_(context, text) text
#endif

#include <initializer_list>
#include <string>

namespace I18n {

// `format`, a text marked with N_, with each "%s" replaced by the next of
// `values` in turn: the toolkit-free form of I18n::FormatText.
inline std::string FillText(const char* format, std::initializer_list<std::string> values)
{
    std::string text;
    auto value = values.begin();
    for (const char* c = format; *c; ++c) {
        if (c[0] == '%' && c[1] == 's' && value != values.end()) {
            text += *value++;
            ++c;
        } else {
            text += *c;
        }
    }
    return text;
}

} // namespace I18n
