#pragma once
// Recording stand-ins for the main window: everything the engine and the
// image-transfer client report, in order.

#include <string>
#include <vector>

#include <wx/string.h>

#include "transfer/Progress.h"
#include "update/UpdateEngine.h"

namespace UpdateTest {

struct ProgressEvent {
    enum class Kind { Progress, Message, Status, Version, Enable, Note };
    Kind kind;
    std::string text; // Message, Status, Version, Note
    int value = 0;    // Progress: the percentage; Enable: 1 or 0
};

class CRecordingProgress : public IProgress {
public:
    void SetProgress(int percent) override { events.push_back({ProgressEvent::Kind::Progress, {}, percent}); }
    void ShowMessage(const wxString& text) override { Add(ProgressEvent::Kind::Message, text); }
    void ShowStatus(const wxString& text) override { Add(ProgressEvent::Kind::Status, text); }
    void ShowVersion(const wxString& text) override { Add(ProgressEvent::Kind::Version, text); }
    void EnableUpdate(bool enable) override { events.push_back({ProgressEvent::Kind::Enable, {}, enable ? 1 : 0}); }
    void LogNote(const wxString& text) override { Add(ProgressEvent::Kind::Note, text); }

    // Texts of one kind, or of several, in order.
    std::vector<std::string> Texts(ProgressEvent::Kind kind) const;
    std::vector<std::string> Messages() const { return Texts(ProgressEvent::Kind::Message); }
    std::vector<std::string> Statuses() const { return Texts(ProgressEvent::Kind::Status); }
    std::vector<std::string> Notes() const { return Texts(ProgressEvent::Kind::Note); }
    // Status and message texts as the window's one status line shows them.
    std::vector<std::string> StatusLine() const;
    // The text the status line shows now, or "" when none was shown.
    std::string LastLine() const;
    std::vector<int> Gauge() const;
    std::vector<bool> ButtonStates() const;
    // -1 while the button was never touched, else 0 or 1.
    int Button() const;
    bool Saw(const std::string& text) const;
    void Clear() { events.clear(); }

    std::vector<ProgressEvent> events;

private:
    void Add(ProgressEvent::Kind kind, const wxString& text)
    {
        events.push_back({kind, std::string(text.utf8_str()), 0});
    }
};

class CRecordingDone : public IUpdateDone {
public:
    void OnUpdateDone() override { ++calls; }
    int calls = 0;
};

class CRecordingFinish : public IITFinish {
public:
    void ITProtocolFinished(bool success) override { results.push_back(success); }
    std::vector<bool> results;
};

} // namespace UpdateTest
