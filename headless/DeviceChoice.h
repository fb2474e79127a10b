#pragma once
// Telling instruments apart: where each sits on the bus and the serial it
// reports, and which one a run works on when several are connected.

#include <cstddef>
#include <string>
#include <vector>

namespace Headless {

// One connected instrument, as list shows it and --device names it.
struct FoundInstrument {
    std::string busPath;    // the USB port path ("1-4.2"), or the device path when unknown
    std::string serial;     // as the instrument reports it; empty when it reports none
    std::string devicePath; // the backend's path of the device ("/dev/bus/usb/001/005:0")
    std::string product;
    std::string osText;     // "v1.21, build 200"
};

// The serial text the USB layer read, or "" when the instrument gave none.
std::string SerialText(const std::string& extraName);

enum class ChoiceResult {
    Chosen,   // `index` is the instrument to use
    None,     // no instrument connected
    Several,  // more than one, and nothing says which
    NotFound, // `device` names none of the connected instruments
};

// Which instrument a run works on. Without `device` there must be exactly one;
// with it, the one whose bus path, serial or device path (without its
// interface suffix) is `device`; a serial that two instruments share chooses
// neither.
ChoiceResult ChooseInstrument(const std::vector<FoundInstrument>& found, const std::string& device,
                              std::size_t& index);

// "  --device 1-4.2    Arvik Velmo 4, serial VELMO4-000042, OS v1.21, build 200"
// for each instrument, one per line; with `shown` in the user's language.
std::string DescribeChoices(const std::vector<FoundInstrument>& found, bool shown = false);

} // namespace Headless
