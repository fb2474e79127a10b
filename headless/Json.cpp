/*
 * Builds a JSON object as text by appending to one string. An Add call writes its key through Key,
 * then the value, so body stays an unclosed object that Text() completes on a copy. Members keep
 * call order, and a repeated key is written again.
 */
#include "headless/Json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "log/Text.h"

namespace Headless {

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = RunLog::Utf8SequenceLength(text, i);
            // Zero means no valid sequence starts here: one byte is replaced and the scan resumes
            // at the next.
            if (length == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(text, i, length);
                i += length;
            }
            // This branch has already advanced i, so the shared increment below must be skipped.
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    return out + "\"";
}

void CJsonObject::Key(const char* key)
{
    // A size of 1 is the opening brace alone, so the first member gets no comma.
    if (body.size() > 1)
        body += ",";
    body += JsonString(key) + ":";
}

CJsonObject& CJsonObject::Add(const char* key, const std::string& value)
{
    Key(key);
    body += JsonString(value);
    return *this;
}

CJsonObject& CJsonObject::Add(const char* key, std::int64_t value)
{
    Key(key);
    body += std::to_string(value);
    return *this;
}

CJsonObject& CJsonObject::Add(const char* key, double value)
{
    Key(key);
    // JSON has no literal for NaN or infinity.
    if (!std::isfinite(value)) {
        body += "null";
        return *this;
    }
    // Not printf: the process's locale may write a decimal comma.
    char number[64];
    const auto written = std::to_chars(number, number + sizeof number, value, std::chars_format::fixed, 3);
    body.append(number, written.ptr);
    return *this;
}

// A bool passed to Add would promote to int and be written as 1 or 0.
CJsonObject& CJsonObject::AddBool(const char* key, bool value)
{
    Key(key);
    body += value ? "true" : "false";
    return *this;
}

CJsonObject& CJsonObject::AddNull(const char* key)
{
    Key(key);
    body += "null";
    return *this;
}

} // namespace Headless
