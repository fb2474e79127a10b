#pragma once
// The tool's update procedure without its window: the factory, the USB port
// and the update engine wired as the window wires them, with a progress sink
// that records what the window would show. Needs an active event loop.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wx/event.h>

#include "port/usb/PortUSB.h"
#include "transfer/Progress.h"
#include "update/UpdateEngine.h"
#include "usb/Factory.h"
#include "usb/platform/Platform.h"
#include "usb/platform/libusb/UsbIdentities.h"

namespace E2E {

class CHeadlessUpdate : public IProgress, public IUpdateDone {
public:
    explicit CHeadlessUpdate(std::shared_ptr<Olun::USB::IPlatform> platform) {
        Olun::Port::DeviceSelector selector;
        selector.productTypes = {Olun::USB::kVelmoProductId};
        selector.interfaceKind = 0;
        factory = new Olun::USB::CFactory(&sink, wxID_ANY, std::move(platform));
        port = new Olun::Port::CPortUSB(factory, selector, &sink, false);
        engine = new CUpdateEngine(this, port, this);
        // The two USB-layer reports that the window shows.
        sink.Bind(Olun::USB::EVT_DEVICE_ERROR, [this](Olun::USB::CEvent& event) { Add(event.text); });
        sink.Bind(Olun::Port::EVT_PORT_ACCESS_DENIED, [this](wxEvent&) { ++accessDenied; });
    }
    ~CHeadlessUpdate() {
        // As the window does: engine, port, factory.
        delete engine;
        delete port;
        delete factory;
    }
    CHeadlessUpdate(const CHeadlessUpdate&) = delete;
    CHeadlessUpdate& operator=(const CHeadlessUpdate&) = delete;

    CUpdateEngine& Engine() { return *engine; }
    Olun::Port::CPortUSB& Port() { return *port; }

    // IProgress
    void SetProgress(int percent) override { lastProgress = percent; }
    void ShowMessage(const wxString& text) override { Add(text); }
    void ShowStatus(const wxString& text) override { Add(text); }
    void ShowVersion(const wxString& text) override { version = text.utf8_string(); }
    void EnableUpdate(bool enable) override {
        updateEnabled = enable;
        if (enable)
            ++timesEnabled;
    }
    // IUpdateDone
    void OnUpdateDone() override { ++updatesDone; }

    bool HasShown(const std::string& text) const {
        for (const auto& line : lines) {
            if (line == text)
                return true;
        }
        return false;
    }
    std::string LastLine() const { return lines.empty() ? std::string() : lines.back(); }
    const std::vector<std::string>& Lines() const { return lines; }
    void ClearLines() { lines.clear(); }

    bool updateEnabled = false;
    int timesEnabled = 0; // how often the Update button was enabled
    int updatesDone = 0;
    int accessDenied = 0; // access-denied reports of the port
    int lastProgress = -1;
    std::string version;

private:
    void Add(const wxString& text) { lines.push_back(text.utf8_string()); }

    wxEvtHandler sink; // takes the events the window would handle
    Olun::USB::CFactory* factory = nullptr;
    Olun::Port::CPortUSB* port = nullptr;
    CUpdateEngine* engine = nullptr;
    std::vector<std::string> lines;
};

} // namespace E2E
