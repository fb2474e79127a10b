#pragma once
// One complete update of an emulated instrument, driven frame by frame by a
// minimal host of its own (not the tool's clients): into the update image,
// protocols, display, erase, transfer, end sum, back into the OS, version
// check. It exercises the emulator end to end and leaves a frame trace behind.

#include <cstdint>
#include <string>
#include <vector>

#include "sim/Instrument.h"

namespace VelmoSim {

// A small OS image container: the entry table (entry 0 right after it, the
// other entries unused) and a BIN-file of `binSize` bytes (at least 8) that
// starts with `version` and `build` where the header keeps them; the other
// bytes follow deterministically from `seed`. Enough for the instrument, which
// reads nothing else; not an image that passes the tool's start-up check.
std::vector<std::uint8_t> MakeContainer(std::uint16_t version, std::uint16_t build, std::size_t binSize,
                                        std::uint32_t seed = 1);

struct ScriptResult {
    bool ok = false;
    std::vector<std::string> steps; // what the host did, in order
    std::string failure;            // why it stopped, when it did
};

// Runs the update; reboots are completed at once (the host does not wait).
ScriptResult RunScriptedUpdate(CInstrument& instrument, const std::vector<std::uint8_t>& container);

} // namespace VelmoSim
