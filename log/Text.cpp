/*
 * Escapes control characters, repairs UTF-8 and formats printf-style text, each returning a new
 * string and leaving its input unchanged. ValidUtf8 steps through its text by the lengths
 * Utf8SequenceLength reports, while EscapeControls matches bytes itself and so needs no valid
 * UTF-8. Printed does the formatting for the FormatText template, which keeps the converted values
 * alive during the call. No state is shared.
 */
#include "log/Text.h"

#include <cstdarg>
#include <cstdint>

namespace RunLog {

std::size_t Utf8SequenceLength(const std::string& text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    // The mask drops the lead's length bits: E2 82 AC starts with 2, then becomes 0x82 and finally
    // 0x20AC.
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 gives 0, below 0x800), surrogates and values past U+10FFFF.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

std::string EscapeControls(const std::string& text, bool keepLineBreaks)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char escaped[8];
        if (c < 0x20 || c == 0x7F) {
            if (c == '\n' && keepLineBreaks) {
                out += '\n';
            } else {
                std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
                out += escaped;
            }
            ++i;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // After C2 the second byte equals the code point: C2 9B is U+009B.
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
            out += escaped;
            i += 2;
        } else {
            out += text[i];
            ++i;
        }
    }
    return out;
}

std::string ValidUtf8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = Utf8SequenceLength(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Advancing one byte lets decoding resume early: E2 82 41 gives two replacements, then
            // "A".
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

namespace Detail {

std::string Printed(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    // The measuring pass uses up `args`, so the writing pass needs its own copy.
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<std::size_t>(length));
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);
    return text;
}

} // namespace Detail

} // namespace RunLog
