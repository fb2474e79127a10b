/*
 * Turns command text into numbers and faults, refusing what does not parse as a whole. ParseFault
 * splits at the colons, has ParseNumber check the numeric fields, and matches the action word
 * last. It fills the caller's fault as it goes, so after a false return the fault may be half
 * written and should be discarded.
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
    // Base 0 takes decimal, 0x and also octal, so "010" is 8. errno is cleared first because
    // strtol sets it on overflow but does not reset it. The value is stored even when the result
    // is false.
    value = std::strtol(text, &end, 0);
    return errno == 0 && end && *end == '\0' && end != text && value >= low && value <= high;
}

bool ParseFault(const std::string& text, Fault& fault)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    // getline yields no empty last part, so "7:0:1:" has three parts and is refused.
    while (std::getline(stream, part, ':'))
        parts.push_back(part);
    if (parts.size() != 4)
        return false;
    long value = 0;
    // "*" and "-1" both give -1, which matches any protocol or id.
    auto any = [&](const std::string& field, int& out) {
        if (field == "*") {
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
                   {"twice", Fault::Action::Twice},
                   {"unplug", Fault::Action::Unplug}};
    for (const auto& entry : actions) {
        if (parts[3] == entry.name) {
            fault.action = entry.action;
            return true;
        }
    }
    // "info=START,SECOND,UNIT": the flash info reply's entry fields.
    const std::string infoPrefix = "info=";
    if (parts[3].rfind(infoPrefix, 0) == 0) {
        std::vector<std::string> fields;
        std::stringstream list(parts[3].substr(infoPrefix.size()));
        std::string field;
        while (std::getline(list, field, ','))
            fields.push_back(field);
        if (fields.size() != 3)
            return false;
        // The fields are stored one by one, so a bad third field leaves the first two already
        // changed.
        std::uint32_t* targets[] = {&fault.info.start, &fault.info.second, &fault.info.eraseUnit};
        for (std::size_t i = 0; i < 3; ++i) {
            char* end = nullptr;
            errno = 0;
            const unsigned long long number = std::strtoull(fields[i].c_str(), &end, 0);
            // A leading minus is refused because strtoull would accept it and wrap the number to a
            // large one.
            if (errno != 0 || end == fields[i].c_str() || *end != '\0' || fields[i][0] == '-' ||
                number > 0xFFFFFFFFull)
                return false;
            *targets[i] = static_cast<std::uint32_t>(number);
        }
        fault.action = Fault::Action::ReplyInfo;
        return true;
    }
    // This is the only action that sets pipesFailFirst; the others leave the flag as the caller
    // had it.
    if (parts[3] == "unplug-pipes-first") {
        fault.action = Fault::Action::Unplug;
        fault.pipesFailFirst = true;
        return true;
    }
    return false;
}

} // namespace VelmoSim
