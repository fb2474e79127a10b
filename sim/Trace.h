#pragma once
// The frame trace as a text file: one line per frame,
//
//     <seconds> <direction> <length> <bytes in hex, two digits each, space-separated>
//
// with the direction "->" for a frame to the instrument and "<-" for one from
// it, and <seconds> counted from when the instrument was made. The tool can
// write its own trace in the same form, and the check below reads either.

#include <cstddef>
#include <string>
#include <vector>

#include "sim/Instrument.h"

namespace VelmoSim {

// Writes the entries; false when the file cannot be written.
bool WriteTraceFile(const std::string& path, const std::vector<TraceEntry>& entries);

// Reads a trace file; false (and the reason in `error`) on a line that is not
// a trace line or a file that cannot be read.
bool ReadTraceFile(const std::string& path, std::vector<TraceEntry>& entries, std::string* error = nullptr);

// Checks every frame of a trace file: its line's length column equals the
// number of bytes on the line, the frame's length word equals it too, and its
// CRC matches. Each problem is one text naming the line.
struct TraceCheck {
    std::size_t frames = 0;
    std::size_t toInstrument = 0;
    std::size_t fromInstrument = 0;
    std::vector<std::string> problems;
    bool Ok() const { return problems.empty() && frames > 0; }
};
TraceCheck CheckTraceFile(const std::string& path);

} // namespace VelmoSim
