/*
 * Writes frame traces as text, reads them back and checks them line by line. ParseLine is the one
 * parser behind both readers: ReadTraceFile gives up at the first bad line, while CheckTraceFile
 * notes it and goes on. The length column is handed back apart from the bytes, so that the checker
 * can compare the two.
 */
#include "sim/Trace.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "sim/Frame.h"

namespace VelmoSim {

namespace {

// The value of a hex digit in either case, or -1 for any other character, which ParseLine uses to
// reject a pair.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One line; false when it is not a trace line. `declared` is the length column.
bool ParseLine(const std::string& line, TraceEntry& entry, std::size_t& declared)
{
    std::istringstream in(line);
    std::string direction;
    // Columns are split at whitespace, so extra spaces do no harm; a missing or non-numeric column
    // makes the line invalid.
    if (!(in >> entry.seconds >> direction >> declared))
        return false;
    if (direction == "->")
        entry.direction = TraceEntry::Direction::ToInstrument;
    else if (direction == "<-")
        entry.direction = TraceEntry::Direction::FromInstrument;
    else
        return false;
    entry.bytes.clear();
    std::string pair;
    while (in >> pair) {
        // Each group must be exactly two hex digits: "1F" gives 1 * 16 + 15 = 31, while "F" or
        // "0x1F" rejects the line. A line without any bytes still parses.
        if (pair.size() != 2 || HexDigit(pair[0]) < 0 || HexDigit(pair[1]) < 0)
            return false;
        entry.bytes.push_back(static_cast<std::uint8_t>(HexDigit(pair[0]) * 16 + HexDigit(pair[1])));
    }
    return true;
}

} // namespace

bool WriteTraceFile(const std::string& path, const std::vector<TraceEntry>& entries)
{
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file)
        return false;
    for (const auto& e : entries) {
        std::fprintf(file, "%.6f %s %zu", e.seconds, e.direction == TraceEntry::Direction::ToInstrument ? "->" : "<-",
                     e.bytes.size());
        for (const auto b : e.bytes)
            std::fprintf(file, " %02X", b);
        std::fputc('\n', file);
    }
    // The error flag must be read while the file is open. Closing flushes what is still buffered
    // and can fail by itself, so it comes first in the expression and runs even after a write
    // error.
    const bool ok = !std::ferror(file);
    return std::fclose(file) == 0 && ok;
}

bool ReadTraceFile(const std::string& path, std::vector<TraceEntry>& entries, std::string* error)
{
    std::ifstream file(path);
    if (!file) {
        if (error)
            *error = "cannot read " + path;
        return false;
    }
    // Old entries go once the file is open. After a bad line the vector holds the entries read
    // before it.
    entries.clear();
    std::string line;
    // Empty lines are skipped but counted, so the number in a message is the line's place in the
    // file.
    for (std::size_t number = 1; std::getline(file, line); ++number) {
        if (line.empty())
            continue;
        TraceEntry entry{};
        std::size_t declared = 0;
        // A length column that disagrees with the bytes is accepted here; only CheckTraceFile
        // compares them.
        if (!ParseLine(line, entry, declared)) {
            if (error)
                *error = "line " + std::to_string(number) + ": not a trace line";
            return false;
        }
        entries.push_back(std::move(entry));
    }
    return true;
}

// Reports at most one problem per line, the first found: form, then length column, then the frame
// itself.
TraceCheck CheckTraceFile(const std::string& path)
{
    TraceCheck check;
    std::ifstream file(path);
    if (!file) {
        check.problems.push_back("cannot read " + path);
        return check;
    }
    std::string line;
    for (std::size_t number = 1; std::getline(file, line); ++number) {
        if (line.empty())
            continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        TraceEntry entry{};
        std::size_t declared = 0;
        if (!ParseLine(line, entry, declared)) {
            check.problems.push_back(where + "not a trace line");
            continue;
        }
        // Lines that do not parse count as problems, not as frames, so a file of nothing but such
        // lines has 0 frames.
        ++check.frames;
        ++(entry.direction == TraceEntry::Direction::ToInstrument ? check.toInstrument : check.fromInstrument);
        if (declared != entry.bytes.size()) {
            check.problems.push_back(where + "length column " + std::to_string(declared) + " but " +
                                     std::to_string(entry.bytes.size()) + " bytes");
            // With bytes missing or added, the frame check would only report the same damage
            // again.
            continue;
        }
        const FrameFault fault = CheckFrame(entry.bytes.data(), entry.bytes.size());
        if (fault != FrameFault::None)
            check.problems.push_back(where + FrameFaultText(fault));
    }
    return check;
}

} // namespace VelmoSim
