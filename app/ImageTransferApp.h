#pragma once
// The application object: starts the tool with its one window. The program
// that creates it chooses the USB backend (libusb for the tool users run, the
// emulator for tests and demos).

#include <functional>
#include <memory>

#include <wx/app.h>
#include <wx/weakref.h>

#include "app/ImageTransferFrame.h"

namespace Olun {
namespace USB {
class IPlatform;
} // namespace USB
} // namespace Olun

class CImageTransferApp : public wxApp {
public:
    using PlatformMaker = std::function<std::shared_ptr<Olun::USB::IPlatform>()>;

    explicit CImageTransferApp(PlatformMaker makePlatform);

    // Names the application, creates the window, shows it and brings it to the
    // front once the event loop runs. The event loop then runs until the
    // window is destroyed.
    bool OnInit() override;

    // The main window; none before OnInit and after the window is destroyed.
    CImageTransferFrame* GetMainWindow() const { return frame.get(); }

private:
    PlatformMaker makePlatform;
    wxWeakRef<CImageTransferFrame> frame;

    wxDECLARE_EVENT_TABLE();
};
