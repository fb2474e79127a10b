#include "headless/DeviceChoice.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace Headless {

namespace {

// The device node without the backend's interface suffix.
std::string NodeOf(const std::string& devicePath)
{
    const std::size_t colon = devicePath.rfind(':');
    const std::size_t slash = devicePath.rfind('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon > slash))
        return devicePath.substr(0, colon);
    return devicePath;
}

bool ReadNumber(const std::filesystem::path& file, unsigned& number)
{
    std::ifstream in(file);
    return static_cast<bool>(in >> number);
}

} // namespace

std::string UsbBusPath(const std::string& devicePath, const std::string& sysRoot)
{
    unsigned bus = 0, device = 0;
    char tail = 0;
    const std::string node = NodeOf(devicePath);
    if (std::sscanf(node.c_str(), "/dev/bus/usb/%3u/%3u%c", &bus, &device, &tail) != 2)
        return {};
    std::error_code error;
    const std::filesystem::path devices = std::filesystem::path(sysRoot) / "bus" / "usb" / "devices";
    for (std::filesystem::directory_iterator it(devices, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Interfaces ("1-4:1.0") carry no numbers of their own.
        if (name.find(':') != std::string::npos)
            continue;
        unsigned busnum = 0, devnum = 0;
        if (ReadNumber(it->path() / "busnum", busnum) && ReadNumber(it->path() / "devnum", devnum) &&
            busnum == bus && devnum == device)
            return name;
    }
    return {};
}

std::string SerialText(const std::string& extraName)
{
    // The USB layer's stand-in for a string it could not read.
    if (extraName == "(unknown)")
        return {};
    return extraName;
}

ChoiceResult ChooseInstrument(const std::vector<FoundInstrument>& found, const std::string& device,
                              std::size_t& index)
{
    if (found.empty())
        return ChoiceResult::None;
    if (device.empty()) {
        if (found.size() > 1)
            return ChoiceResult::Several;
        index = 0;
        return ChoiceResult::Chosen;
    }
    std::size_t matches = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const FoundInstrument& instrument = found[i];
        const bool named = instrument.busPath == device || (!instrument.serial.empty() && instrument.serial == device) ||
                           (!instrument.devicePath.empty() &&
                            (instrument.devicePath == device || NodeOf(instrument.devicePath) == device));
        if (named) {
            index = i;
            ++matches;
        }
    }
    if (matches == 0)
        return ChoiceResult::NotFound;
    return matches == 1 ? ChoiceResult::Chosen : ChoiceResult::Several;
}

std::string DescribeChoices(const std::vector<FoundInstrument>& found)
{
    std::string text;
    for (const FoundInstrument& instrument : found) {
        char option[64];
        std::snprintf(option, sizeof option, "  --device %-10s ", instrument.busPath.c_str());
        text += option + instrument.product;
        if (!instrument.serial.empty())
            text += ", serial " + instrument.serial;
        text += ", OS " + instrument.osText + "\n";
    }
    return text;
}

} // namespace Headless
