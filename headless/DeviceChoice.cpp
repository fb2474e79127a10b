/*
 * Matches the text given with --device against the connected instruments and formats the list a
 * user picks from. CRun::Describe fills each FoundInstrument, using SerialText to clean the
 * serial. CRun::Update calls ChooseInstrument first as a filter on one device at a time, then on
 * all ready instruments together, and prints DescribeChoices when no single one results. The
 * functions share no state.
 */
#include "headless/DeviceChoice.h"

#include <cstdio>

#include "i18n/Translate.h"
#include "log/Text.h"

namespace Headless {

namespace {

// The device node without the backend's interface suffix.
std::string NodeOf(const std::string& devicePath)
{
    const std::size_t colon = devicePath.rfind(':');
    const std::size_t slash = devicePath.rfind('/');
    // Only a colon after the last slash starts a suffix: "/dev/bus/usb/001/005:0" gives
    // "/dev/bus/usb/001/005", while a colon inside a directory name leaves the path whole.
    if (colon != std::string::npos && (slash == std::string::npos || colon > slash))
        return devicePath.substr(0, colon);
    return devicePath;
}

} // namespace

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
    // Without a name, a lone instrument is taken and two or more are refused, so an update never
    // picks one by its position.
    if (device.empty()) {
        if (found.size() > 1)
            return ChoiceResult::Several;
        index = 0;
        return ChoiceResult::Chosen;
    }
    std::size_t matches = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const FoundInstrument& instrument = found[i];
        // One instrument counts once even if several of its texts equal the name, so a count above
        // one means different instruments.
        const bool named = instrument.busPath == device || (!instrument.serial.empty() && instrument.serial == device) ||
                           (!instrument.devicePath.empty() &&
                            (instrument.devicePath == device || NodeOf(instrument.devicePath) == device));
        if (named) {
            // Written at each match, so after Several it holds the last match; callers may use it
            // only after Chosen.
            index = i;
            ++matches;
        }
    }
    if (matches == 0)
        return ChoiceResult::NotFound;
    return matches == 1 ? ChoiceResult::Chosen : ChoiceResult::Several;
}

std::string DescribeChoices(const std::vector<FoundInstrument>& found, bool shown)
{
    std::string text;
    for (const FoundInstrument& instrument : found) {
        // The bus path is padded to ten characters, so that short ones line up.
        std::string busPath = instrument.busPath;
        // "1-4.2" gets five spaces; a longer path is kept whole.
        if (busPath.size() < 10)
            busPath.resize(10, ' ');
        // The instrument's texts, one line each, with their control
        // characters written out.
        const std::string product = RunLog::EscapeControls(instrument.product);
        const std::string serial = RunLog::EscapeControls(instrument.serial);
        busPath = RunLog::EscapeControls(busPath);
        if (shown) {
            const std::string os = I18n::Localize(wxString::FromUTF8(instrument.osText)).utf8_string();
            text += (serial.empty() ? I18n::LocalizeFormat(N_("  --device %s %s, OS %s"), {busPath, product, os})
                                    : I18n::LocalizeFormat(N_("  --device %s %s, serial %s, OS %s"),
                                                           {busPath, product, serial, os})) +
                    "\n";
            continue;
        }
        // CRun::Update cuts the two leading spaces and splits at the newline to build its log
        // entry, so both formats must keep them.
        text += (serial.empty()
                     ? RunLog::FormatText(N_("  --device %s %s, OS %s"), busPath, product,
                                          instrument.osText)
                     : RunLog::FormatText(N_("  --device %s %s, serial %s, OS %s"), busPath, product, serial,
                                          instrument.osText)) +
                "\n";
    }
    return text;
}

} // namespace Headless
