#pragma once
// One JSON object on one line: the events of velmo-update-cli --json.

#include <cstdint>
#include <string>

namespace Headless {

// `text` as a JSON string, quotes included. Control characters are escaped;
// bytes that are not valid UTF-8 become U+FFFD, so every line parses.
std::string JsonString(const std::string& text);

class CJsonObject {
public:
    CJsonObject& Add(const char* key, const std::string& value);
    CJsonObject& Add(const char* key, const char* value) { return Add(key, std::string(value)); }
    CJsonObject& Add(const char* key, std::int64_t value);
    CJsonObject& Add(const char* key, int value) { return Add(key, static_cast<std::int64_t>(value)); }
    CJsonObject& Add(const char* key, unsigned value) { return Add(key, static_cast<std::int64_t>(value)); }
    // Three decimals; a value that is not finite becomes null.
    CJsonObject& Add(const char* key, double value);
    CJsonObject& AddBool(const char* key, bool value);
    CJsonObject& AddNull(const char* key);
    // The object's text, without a line end.
    std::string Text() const { return body + "}"; }

private:
    void Key(const char* key);
    std::string body = "{";
};

} // namespace Headless
