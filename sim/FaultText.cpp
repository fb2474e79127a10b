/*
 * Turns the text of a fault rule into a Fault: the text is cut at its colons, the numeric fields
 * go through ParseNumber and the last field is looked up by name.
 */
#include "sim/FaultText.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace VelmoSim {

bool ParseNumber(const char* text, long low, long high, long& value)
{
    char* end = nullptr;
    errno = 0;
    // strtol sets errno on overflow, so errno is cleared first. `value` is written even when the
    // result is false.
    value = std::strtol(text, &end, 0);
    return errno == 0 && end && *end == '\0' && end != text && value >= low && value <= high;
}

bool ParseFault(const std::string& text, Fault& fault)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, ':'))
        parts.push_back(part);
    // A missing action is caught here: "2:8:1:" yields three parts, since getline returns nothing
    // after a final colon.
    if (parts.size() != 4)
        return false;
    long value = 0;
    auto any = [&](const std::string& field, int& out) {
        if (field == "*") {
            // -1 is the wildcard MatchFault skips over; a typed -1 means the same.
            out = -1;
            return true;
        }
        if (!ParseNumber(field.c_str(), -1, 0x7FFFFFFF, value))
            return false;
        out = static_cast<int>(value);
        return true;
    };
    if (!any(parts[0], fault.protocol) || !any(parts[1], fault.msgId))
        return false;
    // Fields already parsed stay in `fault` on failure, so callers must discard it.
    if (!ParseNumber(parts[2].c_str(), 0, 0x7FFFFFFF, value))
        return false;
    fault.occurrence = static_cast<int>(value);
    static const struct {
        const char* name;
        Fault::Action action;
    } actions[] = {{"noreply", Fault::Action::NoReply},
                   {"crc", Fault::Action::CorruptCrc},
                   {"length", Fault::Action::WrongLength},
                   {"nack", Fault::Action::Nack},
                   {"short", Fault::Action::ShortPayload},
                   {"unplug", Fault::Action::Unplug}};
    for (const auto& entry : actions) {
        if (parts[3] == entry.name) {
            fault.action = entry.action;
            return true;
        }
    }
    if (parts[3] == "unplug-pipes-first") {
        fault.action = Fault::Action::Unplug;
        fault.pipesFailFirst = true;
        return true;
    }
    return false;
}

} // namespace VelmoSim
