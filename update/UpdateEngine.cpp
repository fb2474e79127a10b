#include "update/UpdateEngine.h"

#include <algorithm>
#include <cerrno>

#include "protocol/MsgBuffer.h"
#include "transfer/ITProtocol.h"
#include "update/Image.h"
#include "usb/USBResult.h"

namespace Ctrl = Vexa::Protocol::Ctrl;

namespace {

// Image kinds of the control protocol.
constexpr std::uint8_t kImageOS = 0;
constexpr std::uint8_t kImageUpdate = 4;
// Protocol numbers the engine looks for in the instrument's list.
constexpr int kImageTransferProtocol = 2;
constexpr int kDisplayProtocol = 6;
constexpr std::int32_t kDisplayVersion = 1;

wxString FromStd(const std::string& text)
{
    return wxString::FromUTF8(text.c_str());
}

} // namespace

const wxString CUpdateEngine::kInstrumentName = "Arvik Velmo 4";

CUpdateEngine::CUpdateEngine(IProgress* progress, Olun::Port::CPortUSBInterface* port, IUpdateDone* done)
    : CCtrlBase(port), progress(progress), usbPort(port), updateDone(done)
{
    // An open notification that Register delivers at once finds the state
    // Error and is ignored; the versions are read when the port's own open
    // notification arrives from the event loop.
    state = Error;
    usbPort->Register(this);
    state = Idle;
}

CUpdateEngine::~CUpdateEngine()
{
    usbPort->Unregister(this);
    delete[] txBuffer;
    delete transfer;
}

bool CUpdateEngine::ValidateImage(const std::uint8_t* data, std::uint32_t size)
{
    imageChecked = false;
    const ImageCheck check = CheckStoredImage(data, size);
    if (!check.ok) {
        progress->ShowStatus(FromStd(check.statusText));
        progress->ShowMessage(FromStd(check.messageText));
        return false;
    }
    expectedVersion = check.version;
    expectedBuild = check.build;
    progress->ShowVersion(FromStd(FormatVersion(expectedVersion, expectedBuild)));
    imageChecked = true;
    return true;
}

bool CUpdateEngine::StartUpdate(const std::uint8_t* data, std::uint32_t size)
{
    imageData = data;
    imageSize = size;
    if (!PrepareTransmit())
        return false;
    // Only the image that passed the start-up check may go to the instrument;
    // the Update button is never enabled without one, and this refuses the
    // start should it be asked for anyway.
    if (!imageChecked) {
        progress->ShowMessage("ERROR: No valid OS image. Update is not possible.");
        return false;
    }
    CCabFile cab;
    cab.Parse(data, size);
    if (!cab.IsValid()) {
        progress->ShowStatus("ERROR: CAB-file header is invalid.");
        progress->ShowMessage("ERROR: CAB-file header is invalid.");
        return false;
    }
    // Refused before the instrument is asked for anything, let alone
    // rebooted.
    if (!CheckTransferFits())
        return false;
    QueryMode();
    return true;
}

bool CUpdateEngine::IsBusy() const
{
    return state != Idle && state != Error;
}

bool CUpdateEngine::PrepareTransmit()
{
    if (state != Idle) {
        progress->ShowMessage("Cannot process files if not idle.");
        return false;
    }
    if (!usbPort->IsConnected()) {
        progress->ShowMessage(wxString::Format("ERROR: No %s connected.", kInstrumentName));
        return false;
    }
    // A client of an earlier update still points into the old array: it goes
    // with it, so that nothing can ever be encoded into freed memory.
    delete transfer;
    transfer = nullptr;
    if (!SizeTransmit()) {
        // No request would fit: nothing is ever encoded into such an array.
        EnterError();
        return false;
    }
    return true;
}

std::uint32_t CUpdateEngine::UsableFrameSize() const
{
    return std::min(usbPort->GetMaxFrameSize(), usbPort->GetTransportFrameLimit());
}

void CUpdateEngine::ShowFrameSizeTooSmall(std::uint32_t size)
{
    progress->ShowMessage(wxString::Format("ERROR: %s accepts messages of at most %u bytes, too small for an update.",
                                           DeviceName(), size));
}

bool CUpdateEngine::SizeTransmit()
{
    const std::uint32_t size = UsableFrameSize();
    if (size < kMinTransmitSize) {
        ShowFrameSizeTooSmall(size);
        return false;
    }
    if (size != txSize || txBuffer == nullptr) {
        delete[] txBuffer;
        txBuffer = new std::uint8_t[size];
        txSize = size;
    }
    return true;
}

bool CUpdateEngine::CheckTransferFits()
{
    const std::uint32_t size = UsableFrameSize();
    if (size >= CITProtocol::MinTransmitSize(usbPort->GetHeaderSize(), usbPort->GetTrailerSize()))
        return true;
    ShowFrameSizeTooSmall(size);
    return false;
}

void CUpdateEngine::EnterError()
{
    state = Error;
    StopTimeout();
    if (transfer)
        transfer->Abandon();
}

bool CUpdateEngine::ImageAcknowledged() const
{
    if (state == Transferring)
        return transfer != nullptr && transfer->IsSuccess();
    return state == RestartRequested || state == AwaitRestart;
}

void CUpdateEngine::QueryOSVersion()
{
    SendQryVersionSpec(kImageOS);
}

void CUpdateEngine::QueryMode()
{
    rebootCount = 0;
    SendQryVersion();
}

void CUpdateEngine::ShowCurrentOS(std::uint16_t version, std::uint16_t build)
{
    progress->EnableUpdate(true);
    progress->ShowStatus(wxString::Format("Your current OS is %s.", FromStd(FormatVersion(version, build))));
}

void CUpdateEngine::StartTransfer()
{
    rebootCount = 0;
    delete transfer;
    transfer = nullptr;
    // The update image may report another frame size than the OS did: the
    // array follows it, and the transfer is refused before the first erase
    // when it cannot carry it.
    if (!SizeTransmit() || !CheckTransferFits()) {
        EnterError();
        return;
    }
    transfer = new CITProtocol(usbPort, this, progress, txBuffer, txSize, useDisplay);
    usbPort->Register(transfer);
    state = Transferring;
    transfer->BeginTransfer(imageData, imageSize);
}

// --- sending ----------------------------------------------------------------

// The state is set before Send: a send that fails reports through OnError from
// inside Send, which must find the new state; the timer then does not start
// for a request that never went out.
template <typename Request>
void CUpdateEngine::SendRequest(Request& request, State next, int timeoutMs)
{
    Vexa::CMsgBuffer buffer;
    buffer.Init(txBuffer, txSize * 8);
    request.Encode(buffer);
    state = next;
    Send(buffer);
    if (state == next)
        StartTimeout(timeoutMs);
}

void CUpdateEngine::SendQryVersion()
{
    Ctrl::CQryVersion query(this);
    SendRequest(query, AwaitMode, kReplyTimeoutMs);
}

void CUpdateEngine::SendQryVersionSpec(std::uint8_t imageKind)
{
    Ctrl::CQryVersionSpec query(this);
    query.imageKind = imageKind;
    SendRequest(query, imageKind == kImageOS ? AwaitOSVersion : AwaitBootVersion, kReplyTimeoutMs);
}

void CUpdateEngine::SendQryProtocol()
{
    Ctrl::CQryProtocol query(this);
    SendRequest(query, AwaitProtocols, kReplyTimeoutMs);
}

void CUpdateEngine::SendReqReboot(std::uint8_t imageKind)
{
    // A reboot request has no reply: the port's closing moves the engine on,
    // and its opening after the reboot. The reply timer still runs, with the
    // longer reboot allowance, so an instrument that never leaves or never
    // comes back is shown as a timeout instead of a silent wait; the engine
    // still follows an instrument that returns after it.
    Ctrl::CReqReboot request(this);
    request.imageKind = imageKind;
    if (imageKind == kImageUpdate)
        rebootCount += 1;
    SendRequest(request, imageKind == kImageUpdate ? RebootRequested : RestartRequested, kRebootTimeoutMs);
}

wxString CUpdateEngine::DeviceName() const
{
    const Olun::Port::USBDeviceInfo* info = usbPort->GetDeviceInfo();
    return info ? info->productName : wxString();
}

// --- port notifications -------------------------------------------------------

void CUpdateEngine::OnPortOpen()
{
    const Olun::Port::USBDeviceInfo* info = usbPort->GetDeviceInfo();
    OnConnected(info ? info->versionNumber : 0, info ? info->buildNumber : 0);
}

void CUpdateEngine::OnPortClose()
{
    OnDisconnected();
}

void CUpdateEngine::OnConnected(std::uint16_t version, std::uint16_t build)
{
    // A stop caused by the instrument leaving the bus has already seen the
    // disconnection that ends it: the instrument that comes back is read like
    // any new one, so that plugging it in again is enough to go on.
    if (state == Error && stoppedByLostContact)
        state = Idle;
    stoppedByLostContact = false;
    switch (state) {
    case Idle:
        // A port that opens without being connected, or whose messages are
        // too small for the requests, gets no query: the engine stops until
        // the instrument goes away.
        if (!PrepareTransmit()) {
            EnterError();
            return;
        }
        QueryOSVersion();
        break;
    case AwaitUpdateMode:
        SendQryVersion();
        break;
    case AwaitRestart:
        StopTimeout();
        if (version == expectedVersion && build == expectedBuild) {
            progress->ShowMessage("Update completed successfully.");
            state = Idle;
            if (updateDone)
                updateDone->OnUpdateDone();
        } else {
            progress->ShowMessage(wxString::Format("ERROR: Update seems to have failed. %s has version %d, build %d",
                                                   DeviceName(), int{version}, int{build}));
            EnterError();
        }
        break;
    case Error:
        // Stopped by a failure whose text stands.
        break;
    default:
        progress->ShowMessage(
            wxString::Format("ERROR: Unexpected connection of %s. State seems broken (%d).", DeviceName(), state));
        EnterError();
        break;
    }
}

void CUpdateEngine::OnDisconnected()
{
    switch (state) {
    case Idle:
        if (usbPort->GetDeviceInfo())
            progress->ShowMessage(wxString::Format("%s disconnected.", DeviceName()));
        else
            progress->ShowMessage(wxString::Format("Please connect your %s to the USB port.", kInstrumentName));
        progress->EnableUpdate(false);
        break;
    case Error:
        StopTimeout();
        state = Idle;
        break;
    case RebootRequested:
        progress->ShowMessage("Rebooting to update mode...");
        state = AwaitUpdateMode;
        break;
    case RestartRequested:
        progress->ShowMessage("Waiting for reboot to complete...");
        state = AwaitRestart;
        break;
    default:
        if (usbPort->GetDeviceInfo())
            progress->ShowMessage(wxString::Format("ERROR: Lost contact with %s.", DeviceName()));
        else
            progress->ShowMessage("ERROR: Lost contact with instrument");
        EnterError();
        stoppedByLostContact = true;
        // A transfer cut short this way is over: its client would otherwise
        // time out later and report over whatever happens next.
        delete transfer;
        transfer = nullptr;
        break;
    }
}

void CUpdateEngine::OnError(const Vexa::Port::CPortError& error)
{
    // While nothing is under way, or while the instrument is about to leave
    // the bus after a reboot request, a failed bulk or event read is the
    // device going away: the close notification that follows tells more.
    const bool quietState = state == Idle || state == Error || state == RebootRequested || state == RestartRequested;
    const bool readFailure =
        error.code == Olun::USB::kPortBulkReadFailed || error.code == Olun::USB::kPortEventReadFailed;
    if (quietState && readFailure)
        return;
    // A write that finds no device is the instrument leaving the bus before
    // its removal is known: the removal that follows ends the update as a
    // lost contact.
    if (error.code == Olun::USB::kPortBulkWriteFailed && Olun::USB::IsDeviceGoneError(error.detail))
        return;
    // After a failure its text stands.
    if (state == Error)
        return;
    progress->ShowMessage(
        wxString::Format("CtrlProtocol::OnError %d (%s)", int{error.code}, FromStd(GetErrorText(error))));
    // Once the image has been acknowledged, only the display's goodbye is
    // outstanding: the restart still follows.
    if (state == Transferring && ImageAcknowledged())
        return;
    EnterError();
}

// --- replies ------------------------------------------------------------------

void CUpdateEngine::OnRpyVersionSpec(const Ctrl::CRpyVersionSpec& reply)
{
    // In any other state the reply is ignored, and so is the timer of
    // whatever the engine waits for then.
    if (state == AwaitOSVersion || state == AwaitBootVersion)
        StopTimeout();
    if (state == AwaitOSVersion) {
        if (reply.status == Ctrl::CRpyVersionSpec::kStatusUnknown) {
            progress->ShowStatus("Connected, but unable to get OS version and build.");
            osVersion = osBuild = 0xFFFF;
        } else {
            osVersion = reply.GetVersionNumber();
            osBuild = reply.GetBuildNumber();
        }
        SendQryVersionSpec(kImageUpdate);
    } else if (state == AwaitBootVersion) {
        if (reply.status == Ctrl::CRpyVersionSpec::kStatusUnknown) {
            progress->ShowStatus("Connected, but unable to get boot version and build.");
        } else {
            bootVersion = reply.GetVersionNumber();
            bootBuild = reply.GetBuildNumber();
        }
        state = Idle;
        // Without an image that passed its check there is nothing to send:
        // the button stays disabled and the image's error text stays on the
        // status line. An instrument whose frames cannot carry the transfer
        // keeps the button disabled too, with the reason.
        if (!imageChecked)
            return;
        if (!CheckTransferFits())
            return;
        if (osVersion != 0xFFFF && osBuild != 0xFFFF)
            ShowCurrentOS(osVersion, osBuild);
        else
            progress->EnableUpdate(true);
    }
}

void CUpdateEngine::OnRpyVersion(const Ctrl::CRpyVersion& reply)
{
    if (state != AwaitMode) {
        OnUnexpectedReply("Unexpected CRpyVersion message. State seems broken (%d).");
        return;
    }
    StopTimeout();
    if (reply.imageKind == kImageUpdate) {
        SendQryProtocol();
    } else if (rebootCount != 0) {
        progress->ShowMessage("ERROR: Synth is still not in update mode after reboot.");
        EnterError();
    } else {
        SendReqReboot(kImageUpdate);
    }
}

void CUpdateEngine::OnRpyProtocol(const Ctrl::CRpyProtocol& reply)
{
    if (state != AwaitProtocols) {
        OnUnexpectedReply("Unexpected CRpyProtocol message. State seems broken (%d).");
        return;
    }
    StopTimeout();
    if (!reply.IsSupported(kImageTransferProtocol)) {
        progress->ShowMessage("ERROR: Instrument does not support IT-protocol.");
        EnterError();
        return;
    }
    useDisplay = reply.IsSupported(kDisplayProtocol) && reply.GetVersion(kDisplayProtocol) == kDisplayVersion;
    state = TransferStarting;
    StartTransfer();
}

void CUpdateEngine::ITProtocolFinished(bool success)
{
    // A transfer given up with the update reports nothing over its text.
    if (state == Error)
        return;
    if (state != Transferring) {
        progress->ShowMessage(wxString::Format("Unexpected ITProtocolFinished. State seems broken (%d).", state));
        EnterError();
        return;
    }
    if (success) {
        progress->ShowMessage("Restarting...");
        SendReqReboot(kImageOS);
    } else {
        // The client has shown why.
        EnterError();
    }
}

// A reply the state does not wait for. After a failure it is a late answer of
// the failed step and is dropped; once the image is in it is shown but the
// restart goes on; otherwise it stops the update.
void CUpdateEngine::OnUnexpectedReply(const char* format)
{
    if (state == Error)
        return;
    // A running reboot timer keeps guarding its wait.
    const bool rebootWait = state == RestartRequested || state == AwaitRestart;
    if (!rebootWait)
        StopTimeout();
    progress->ShowMessage(wxString::Format(format, state));
    if (ImageAcknowledged())
        return;
    EnterError();
}

void CUpdateEngine::OnTimeout()
{
    switch (state) {
    case Idle:
    case Error:
        // Nothing is awaited.
        return;
    case RebootRequested:
    case AwaitUpdateMode:
    case RestartRequested:
    case AwaitRestart:
        // The instrument may still come back, slower than allowed for (it
        // unpacks its OS after a restart): the wait goes on.
        progress->ShowMessage("ERROR: Timeout: No reply from synth");
        return;
    default:
        EnterError();
        progress->ShowMessage("ERROR: Timeout: No reply from synth");
        return;
    }
}
