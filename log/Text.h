#pragma once
// Texts that reach a terminal or the log: control characters made visible,
// and printf-style formatting that keeps its values byte for byte.

#include <cstddef>
#include <cstdio>
#include <string>
#include <tuple>
#include <type_traits>

#include <wx/string.h>

namespace RunLog {

// Length of the valid UTF-8 sequence at `at` in `text`, or 0 when the bytes
// there are not one.
std::size_t Utf8SequenceLength(const std::string& text, std::size_t at);

// `text` with its control characters written out, so that a text from an
// instrument or a file cannot move the cursor, clear the screen, set a
// terminal's title or begin a line of its own: C0 controls and DEL as
// "\x1b", C1 controls (U+0080 to U+009F) as "\u009b". With `keepLineBreaks`
// a line break stays one. Every other byte, one that is not UTF-8 included,
// is kept.
std::string EscapeControls(const std::string& text, bool keepLineBreaks = false);

// `text` as valid UTF-8: every byte that is not part of a UTF-8 sequence
// becomes U+FFFD.
std::string ValidUtf8(const std::string& text);

namespace Detail {
inline std::string Held(const std::string& text) { return text; }
inline std::string Held(const char* text) { return text ? text : ""; }
inline std::string Held(const wxString& text) { return text.utf8_string(); }
template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0> T Held(T value) { return value; }
inline const char* Passed(const std::string& text) { return text.c_str(); }
template <typename T> T Passed(T value) { return value; }
std::string Printed(const char* format, ...);
} // namespace Detail

// The English text made from `format` (a text marked with N_, with %s, %d,
// %u conversions) and its values, as the C library prints it: a value that is
// not UTF-8 (a file name, a word of the command line) is kept byte for byte.
template <typename... Args> std::string FormatText(const char* format, const Args&... args)
{
    const auto held = std::make_tuple(Detail::Held(args)...);
    return std::apply([&](const auto&... values) { return Detail::Printed(format, Detail::Passed(values)...); },
                      held);
}

} // namespace RunLog
