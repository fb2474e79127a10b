// Telling instruments apart: which instrument update works on when several
// are connected.

#include <gtest/gtest.h>

#include "headless/DeviceChoice.h"

namespace {

using Headless::ChoiceResult;
using Headless::FoundInstrument;

// Checks how a --device text picks one entry from a list of found instruments, and how the choices
// are worded for the user. Without a text, a lone instrument is chosen and several are refused.
// With one, a single match gives Chosen and its index, no match among those found gives NotFound,
// and a serial shared by two gives Several.
TEST(DeviceChoiceTest, UpdateNeverGuessesBetweenInstruments)
{
    // The third value is a device node followed by ":0". The cases expect a match with or without
    // that ending, so "/dev/bus/usb/001/005" finds this instrument.
    const FoundInstrument a{"1-4.2", "VELMO4-000042", "/dev/bus/usb/001/005:0", "Arvik Velmo 4", "v1.21, build 200"};
    const FoundInstrument b{"1-4.3", "VELMO4-000077", "/dev/bus/usb/001/006:0", "Arvik Velmo 4", "v1.22"};
    // Two instruments that report the same serial: only their places differ.
    const FoundInstrument c{"2-1", "VELMO4-000042", "/dev/bus/usb/002/003:0", "Arvik Velmo 4", "v1.22"};
    const FoundInstrument noSerial{"1-1", "", "/dev/bus/usb/001/002:0", "Arvik Velmo 4", "unknown"};
    const struct {
        const char* name;
        std::vector<FoundInstrument> found;
        const char* device;
        ChoiceResult result;
        std::size_t index = 0;
    } cases[] = {
        {"none", {}, "", ChoiceResult::None},
        {"none, one asked for", {}, "1-4.2", ChoiceResult::None},
        {"one", {a}, "", ChoiceResult::Chosen, 0},
        {"one, named by bus path", {a}, "1-4.2", ChoiceResult::Chosen, 0},
        {"one, named wrongly", {a}, "1-4.3", ChoiceResult::NotFound},
        {"two without --device", {a, b}, "", ChoiceResult::Several},
        {"two, by bus path", {a, b}, "1-4.3", ChoiceResult::Chosen, 1},
        {"two, by serial", {a, b}, "VELMO4-000077", ChoiceResult::Chosen, 1},
        {"two, by device node", {a, b}, "/dev/bus/usb/001/005", ChoiceResult::Chosen, 0},
        {"two, by the backend's path", {a, b}, "/dev/bus/usb/001/006:0", ChoiceResult::Chosen, 1},
        {"a bus path is not a prefix", {a, b}, "1-4", ChoiceResult::NotFound},
        {"a shared serial chooses neither", {a, b, c}, "VELMO4-000042", ChoiceResult::Several},
        {"a shared serial, by bus path", {a, b, c}, "2-1", ChoiceResult::Chosen, 2},
        {"no serial never matches an empty one", {noSerial, a}, "VELMO4-000042", ChoiceResult::Chosen, 1},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        // 99 lies outside every list here, so a Chosen result that leaves the index unset fails
        // instead of passing as 0.
        std::size_t index = 99;
        EXPECT_EQ(Headless::ChooseInstrument(t.found, t.device, index), t.result);
        // The index is compared for Chosen alone; the other rows keep the default 0, which says
        // nothing about what the call leaves there.
        if (t.result == ChoiceResult::Chosen) {
            EXPECT_EQ(index, t.index);
        }
    }
}

// The refusal lists every instrument with the option that chooses it.
TEST(DeviceChoiceTest, TheChoicesNameTheOption)
{
    // The second instrument has no serial, so its line must drop the whole ", serial ..." part
    // rather than show an empty one.
    const std::vector<FoundInstrument> found{
        {"1-4.2", "VELMO4-000042", "/dev/bus/usb/001/005:0", "Arvik Velmo 4", "v1.21, build 200"},
        {"1-4.3", "", "/dev/bus/usb/001/006:0", "Arvik Velmo 4", "v1.22"}};
    EXPECT_EQ(Headless::DescribeChoices(found),
              "  --device 1-4.2      Arvik Velmo 4, serial VELMO4-000042, OS v1.21, build 200\n"
              "  --device 1-4.3      Arvik Velmo 4, OS v1.22\n");
    // "(unknown)" counts as no serial and becomes empty, while a real serial comes back unchanged.
    EXPECT_EQ(Headless::SerialText("(unknown)"), "");
    EXPECT_EQ(Headless::SerialText("VELMO4-000042"), "VELMO4-000042");
}

} // namespace
