#pragma once
// How the update engine and the image-transfer client report to the user, and
// how the image-transfer client reports its end to the engine.

#include <wx/string.h>

// The status sink of an update, implemented by the main window. The window
// shows ShowMessage and ShowStatus texts on the same line.
class IProgress {
public:
    // The gauge, 0 to 100.
    virtual void SetProgress(int percent) = 0;
    // A procedure text or an error ("ERROR: ..."), on the status line.
    virtual void ShowMessage(const wxString& text) = 0;
    // The status line.
    virtual void ShowStatus(const wxString& text) = 0;
    // The version line.
    virtual void ShowVersion(const wxString& text) = 0;
    // The Update button.
    virtual void EnableUpdate(bool enable) = 0;
    // A remark for the record of the run (its log), not a text of the
    // update: an event that the update goes on without, such as a failure of
    // the instrument's display or a reply that answers nothing asked. Nothing
    // is shown; a sink that keeps no record drops it.
    virtual void LogNote(const wxString& text) { (void)text; }

protected:
    // Never deleted through this interface.
    ~IProgress() = default;
};

// The end of an image transfer, implemented by the update engine.
class IITFinish {
public:
    virtual void ITProtocolFinished(bool success) = 0;

protected:
    ~IITFinish() = default;
};
