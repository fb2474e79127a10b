#pragma once
// The update engine: the tool's control-protocol endpoint. It checks the OS
// image at start-up, reads the versions of every instrument that connects while
// nothing is under way, and on StartUpdate brings the instrument into its
// update image, has the image transferred, restarts it into the new OS and
// compares the version it then reports with the image's.

#include <cstdint>

#include <wx/string.h>

#include "port/PortInterface.h"
#include "protocol/TimeoutHandler.h"
#include "protocol/ctrl/CtrlBase.h"
#include "transfer/Progress.h"

class CITProtocol;

// Told once an update has been verified (the main window turns its button into
// "Done").
class IUpdateDone {
public:
    virtual void OnUpdateDone() = 0;

protected:
    ~IUpdateDone() = default;
};

class CUpdateEngine : public Vexa::Protocol::Ctrl::CCtrlBase, public IITFinish, public Olun::CTimeoutHandler {
public:
    // State numbers; they appear in the "State seems broken (%d)." texts.
    enum State : std::int32_t {
        Idle = 0,
        Error = 1,
        AwaitBootVersion = 5,
        AwaitOSVersion = 6,
        AwaitMode = 7,
        AwaitUpdateMode = 8,
        RebootRequested = 9,
        AwaitProtocols = 10,
        TransferStarting = 11,
        Transferring = 12,
        RestartRequested = 15,
        AwaitRestart = 16,
    };

    // Every query waits this long for its reply.
    static constexpr int kReplyTimeoutMs = 20000;
    // From a reboot request until the instrument is back on the bus. Its
    // expiry shows the timeout text, but the engine still waits: an
    // instrument that comes back later is read and verified all the same.
    static constexpr int kRebootTimeoutMs = 60000;
    // After a transfer fails, how long the engine waits for the instrument to
    // be reported gone before it takes the failure as the transfer's own. A
    // transfer fails as the instrument leaves, before the system announces
    // the change; the device manager rescans 250 ms after the announcement
    // and the removal then travels through the event loop. 1500 ms covers
    // that several times over on a loaded machine, and is still short enough
    // for the user to see the outcome at once.
    static constexpr int kRemovalWaitMs = 1500;
    // A version or build number that was not read from the instrument.
    static constexpr std::uint16_t kVersionUnknown = 0xFFFF;
    // The largest request the engine encodes (a CReqReboot or CQryVersionSpec
    // frame); a port whose frames are smaller cannot carry the procedure.
    static constexpr std::uint32_t kMinTransmitSize = 19;
    // Fills every "%s" that names the instrument rather than the connected
    // device.
    static const wxString kInstrumentName;

    // Registers the engine on the port (slot 7). `done` may be set later with
    // SetUpdateDone; neither it nor `progress` nor `port` is owned.
    CUpdateEngine(IProgress* progress, Olun::Port::CPortUSBInterface* port, IUpdateDone* done = nullptr);
    ~CUpdateEngine() override;

    void SetUpdateDone(IUpdateDone* done) { updateDone = done; }

    // The start-up check of the OS image container. On success the image's
    // version and build become the expected result of an update and the
    // version line shows them; on failure the status line shows why. Only an
    // image that passed this check can be sent (see StartUpdate).
    bool ValidateImage(const std::uint8_t* data, std::uint32_t size);
    // Starts an update with the whole container; false (with a text shown and
    // the state unchanged) when it cannot start.
    bool StartUpdate(const std::uint8_t* data, std::uint32_t size);
    // False while idle or stopped after a failure, true in every other state
    // and while a failed transfer waits for the instrument's removal.
    bool IsBusy() const;

    // Port notifications.
    void OnPortOpen() override;
    void OnPortClose() override;
    void OnError(const Vexa::Port::CPortError& error) override;
    // A control reply too short for its message: the step that waits for it
    // ends at once with a text that names it; any other is dropped.
    void OnMalformed(std::int32_t msgId) override;

    // Control messages.
    void OnReqSetSerial(const Vexa::Protocol::Ctrl::CReqSetSerial&) override {}
    void OnQryVersionSpec(const Vexa::Protocol::Ctrl::CQryVersionSpec&) override {}
    void OnReqBoot(const Vexa::Protocol::Ctrl::CReqBoot&) override {}
    void OnReqReboot(const Vexa::Protocol::Ctrl::CReqReboot&) override {}
    void OnQryProtocol(const Vexa::Protocol::Ctrl::CQryProtocol&) override {}
    void OnQryVersion(const Vexa::Protocol::Ctrl::CQryVersion&) override {}
    void OnAckSetSerial(const Vexa::Protocol::Ctrl::CAckSetSerial&) override {}
    void OnRpyVersionSpec(const Vexa::Protocol::Ctrl::CRpyVersionSpec& reply) override;
    void OnRpyProtocol(const Vexa::Protocol::Ctrl::CRpyProtocol& reply) override;
    void OnRpyVersion(const Vexa::Protocol::Ctrl::CRpyVersion& reply) override;

    // The port has opened (with the device's reported version and build) or
    // closed.
    virtual void OnConnected(std::uint16_t version, std::uint16_t build);
    virtual void OnDisconnected();

    // The image-transfer client has ended.
    void ITProtocolFinished(bool success) override;
    // No reply within the reply timeout.
    void OnTimeout() override;

    // What the engine knows, for the window's tests and diagnostics.
    std::int32_t GetState() const { return state; }
    bool UsesDisplay() const { return useDisplay; }
    std::uint16_t GetOSVersion() const { return osVersion; }
    std::uint16_t GetOSBuild() const { return osBuild; }
    std::uint16_t GetBootVersion() const { return bootVersion; }
    std::uint16_t GetBootBuild() const { return bootBuild; }
    bool HasCheckedImage() const { return imageChecked; }
    // The version and build of the image that passed the check.
    std::uint16_t GetImageVersion() const { return expectedVersion; }
    std::uint16_t GetImageBuild() const { return expectedBuild; }
    std::uint32_t GetTransmitSize() const { return txSize; }
    CITProtocol* GetTransfer() const { return transfer; }
    // A transfer has failed and the engine waits for the instrument's removal.
    bool IsAwaitingRemoval() const { return awaitingRemoval; }

private:
    // Ends the update in Error: the reply timer stops and a transfer still
    // under way is given up, so nothing of the failed step reports over the
    // text already shown.
    void EnterError();
    // The image is in the instrument: the transfer has been acknowledged, or
    // the restart into the new OS is under way. Stray events are then shown
    // but do not stop the update.
    bool ImageAcknowledged() const;
    // The largest frame both the instrument and the transport take.
    std::uint32_t UsableFrameSize() const;
    // Whether frames of `size` bytes carry the image transfer; shows why not.
    bool CheckTransferFits(std::uint32_t size);
    void ShowFrameSizeTooSmall(std::uint32_t size);
    void OnUnexpectedReply(const char* format);
    // A reply that answers nothing asked on this connection; see
    // OnRpyVersion.
    bool IsLeftoverReply() const;
    // A transfer has failed: the removal that may follow decides what it was
    // (see OnError).
    void AwaitRemoval(const Vexa::Port::CPortError& error);
    wxString PortErrorText(const Vexa::Port::CPortError& error) const;
    void ShowPortError(const Vexa::Port::CPortError& error);
    // Sizes the transmit array for frames of `size` bytes.
    bool SizeTransmit(std::uint32_t size);
    bool PrepareTransmit();
    void QueryOSVersion();
    void QueryMode();
    void ShowCurrentOS(std::uint16_t version, std::uint16_t build);
    void StartTransfer();
    // Encodes a request into the transmit array, enters `next` and sends it;
    // then the reply timer runs for `timeoutMs`.
    template <typename Request>
    void SendRequest(Request& request, State next, int timeoutMs);
    void SendQryVersion();
    void SendQryVersionSpec(std::uint8_t imageKind);
    void SendQryProtocol();
    void SendReqReboot(std::uint8_t imageKind);
    wxString DeviceName() const;
    // The connected instrument's device information says it runs its update
    // image.
    bool InUpdateImage() const;

    bool useDisplay = false;
    std::uint16_t osVersion = 0, osBuild = 0;
    std::uint16_t bootVersion = 0, bootBuild = 0;
    std::int32_t state = Error;
    IProgress* progress;
    Olun::Port::CPortUSBInterface* usbPort;
    CITProtocol* transfer = nullptr;
    std::int32_t rebootCount = 0;
    std::uint32_t imageSize = 0;
    const std::uint8_t* imageData = nullptr;
    std::uint16_t expectedBuild = 0, expectedVersion = 0;
    std::uint32_t txSize = 0;
    std::uint8_t* txBuffer = nullptr;
    IUpdateDone* updateDone;
    // ValidateImage has passed: StartUpdate refuses and the version queries
    // leave the Update button disabled until it has.
    bool imageChecked = false;
    // The last stop was the instrument leaving the bus in the middle of a
    // step; its return then counts as a new connection.
    bool stoppedByLostContact = false;
    // A transfer failed and the instrument may be leaving the bus: until its
    // removal arrives or the removal wait runs out, nothing else moves the
    // engine on. `failure` is the transfer's error.
    bool awaitingRemoval = false;
    Vexa::Port::CPortError failure;
};
