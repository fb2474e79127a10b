#pragma once
// The emulated instrument's faults and numbers as the emulator hosts take
// them on their command lines and control channels.

#include <string>

#include "sim/Instrument.h"

namespace VelmoSim {

// A whole decimal or 0x-prefixed number between `low` and `high`.
bool ParseNumber(const char* text, long low, long high, long& value);

// "P:M:N:ACTION": on the N-th frame (0: every frame) of protocol P with
// message id M (* for any protocol or id), one of noreply, crc, length, nack,
// short, twice (every reply goes out twice), info=START,SECOND,UNIT (the flash
// info reply lists that entry), unplug (the removal is announced before the
// transfers fail) or unplug-pipes-first (the transfers fail first).
bool ParseFault(const std::string& text, Fault& fault);

} // namespace VelmoSim
