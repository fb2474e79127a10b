/*
 * Answers questions about a recorded run by filtering one shared event list from oldest to newest,
 * so results keep call order. Queries copy what they return and leave the list untouched. LastLine
 * and Saw build on StatusLine, and Button on ButtonStates, so changing those filters changes them
 * too.
 */
#include "tests/update/Recorders.h"

#include <algorithm>

namespace UpdateTest {

std::vector<std::string> CRecordingProgress::Texts(ProgressEvent::Kind kind) const
{
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.kind == kind)
            out.push_back(e.text);
    return out;
}

// Joining Messages() and Statuses() instead would lose how the two kinds interleave.
std::vector<std::string> CRecordingProgress::StatusLine() const
{
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.kind == ProgressEvent::Kind::Message || e.kind == ProgressEvent::Kind::Status)
            out.push_back(e.text);
    return out;
}

std::string CRecordingProgress::LastLine() const
{
    const auto line = StatusLine();
    return line.empty() ? std::string() : line.back();
}

std::vector<int> CRecordingProgress::Gauge() const
{
    std::vector<int> out;
    for (const auto& e : events)
        if (e.kind == ProgressEvent::Kind::Progress)
            out.push_back(e.value);
    return out;
}

std::vector<bool> CRecordingProgress::ButtonStates() const
{
    std::vector<bool> out;
    for (const auto& e : events)
        if (e.kind == ProgressEvent::Kind::Enable)
            out.push_back(e.value != 0);
    return out;
}

// Only the latest call counts: enable then disable gives 0.
int CRecordingProgress::Button() const
{
    const auto states = ButtonStates();
    return states.empty() ? -1 : (states.back() ? 1 : 0);
}

bool CRecordingProgress::Saw(const std::string& text) const
{
    const auto line = StatusLine();
    // Matches whole texts, not substrings; Version texts are not searched.
    return std::find(line.begin(), line.end(), text) != line.end();
}

} // namespace UpdateTest
