#include "update/UpdateEngine.h"

#include <algorithm>
#include <cerrno>

#include "i18n/Mark.h"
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

// A received frame that could not be read or routed, as the port's frame
// codec reports it (not a failure of the USB link).
bool IsFrameError(std::int32_t code)
{
    switch (code) {
    case Vexa::Port::kPortCrcError:
    case Vexa::Port::kPortBufferSizeError:
    case Vexa::Port::kPortUnknownProtocol:
    case Vexa::Port::kPortUnregisteredProtocol:
    case Vexa::Port::kPortUnknownMessage:
        return true;
    default:
        return false;
    }
}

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
        progress->ShowMessage(N_("ERROR: No valid OS image. Update is not possible."));
        return false;
    }
    CCabFile cab;
    cab.Parse(data, size);
    if (!cab.IsValid()) {
        progress->ShowStatus(N_("ERROR: CAB-file header is invalid."));
        progress->ShowMessage(N_("ERROR: CAB-file header is invalid."));
        return false;
    }
    // Refused before the instrument is asked for anything, let alone
    // rebooted.
    if (!CheckTransferFits(txSize))
        return false;
    QueryMode();
    return true;
}

bool CUpdateEngine::IsBusy() const
{
    return (state != Idle && state != Error) || awaitingRemoval;
}

bool CUpdateEngine::PrepareTransmit()
{
    if (state != Idle || awaitingRemoval) {
        progress->ShowMessage(N_("Cannot process files if not idle."));
        return false;
    }
    if (!usbPort->IsConnected()) {
        progress->ShowMessage(wxString::Format(N_("ERROR: No %s connected."), kInstrumentName));
        return false;
    }
    // A client of an earlier update still points into the old array: it goes
    // with it, so that nothing can ever be encoded into freed memory.
    delete transfer;
    transfer = nullptr;
    if (!SizeTransmit(UsableFrameSize())) {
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
    progress->ShowMessage(wxString::Format(N_("ERROR: %s accepts messages of at most %u bytes, too small for an update."),
                                           DeviceName(), size));
}

bool CUpdateEngine::SizeTransmit(std::uint32_t size)
{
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

bool CUpdateEngine::CheckTransferFits(std::uint32_t size)
{
    if (size >= CITProtocol::MinTransmitSize(usbPort->GetHeaderSize(), usbPort->GetTrailerSize()))
        return true;
    ShowFrameSizeTooSmall(size);
    return false;
}

void CUpdateEngine::EnterError()
{
    state = Error;
    awaitingRemoval = false;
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
    progress->ShowStatus(wxString::Format(N_("Your current OS is %s."), FromStd(FormatVersion(version, build))));
}

void CUpdateEngine::StartTransfer()
{
    rebootCount = 0;
    delete transfer;
    transfer = nullptr;
    // The array was sized when the update started, from what the instrument
    // reported then (usually in its OS); its update image reports again. A
    // frame exceeds neither report nor the transport's limit, so the smallest
    // of them sizes the array, and the transfer is refused before the first
    // erase when that cannot carry it.
    const std::uint32_t size = std::min(txSize, UsableFrameSize());
    if (!SizeTransmit(size) || !CheckTransferFits(size)) {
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
// inside Send, which must find the new state; the reply timer then does not
// start for a request that never went out (the removal wait runs instead).
template <typename Request>
void CUpdateEngine::SendRequest(Request& request, State next, int timeoutMs)
{
    Vexa::CMsgBuffer buffer;
    buffer.Init(txBuffer, txSize * 8);
    request.Encode(buffer);
    state = next;
    Send(buffer);
    if (state == next && !awaitingRemoval)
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

bool CUpdateEngine::InUpdateImage() const
{
    const Olun::Port::USBDeviceInfo* info = usbPort->GetDeviceInfo();
    return info && info->imageKind == kImageUpdate;
}

// Without device information (a port that opened without it) the texts name
// the instrument instead of leaving a gap.
wxString CUpdateEngine::DeviceName() const
{
    const Olun::Port::USBDeviceInfo* info = usbPort->GetDeviceInfo();
    return info ? info->productName : kInstrumentName;
}

// --- port notifications -------------------------------------------------------

void CUpdateEngine::OnPortOpen()
{
    // Without device information the instrument's numbers were not read.
    const Olun::Port::USBDeviceInfo* info = usbPort->GetDeviceInfo();
    OnConnected(info ? info->versionNumber : kVersionUnknown, info ? info->buildNumber : kVersionUnknown);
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
    // A port opens only after it has closed, and the close has ended any
    // removal wait; should one still run, the instrument did not leave
    // through a removal the engine heard of, and this connection starts anew.
    if (awaitingRemoval) {
        awaitingRemoval = false;
        StopTimeout();
    }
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
        // The update image reports its own frame size. One that cannot carry
        // the transfer is refused now: a query larger than its frames would go
        // unanswered until the reply timer ran out, and nothing is erased.
        if (!CheckTransferFits(std::min(txSize, UsableFrameSize()))) {
            EnterError();
            break;
        }
        SendQryVersion();
        break;
    case AwaitRestart:
        StopTimeout();
        // A number the device manager could not read stands as 0xFFFF: it
        // says nothing about the new OS and never matches, whatever the
        // image's numbers are.
        if (InUpdateImage()) {
            // The restart did not reach the new OS (the instrument was cut off
            // as it began it): the numbers are its update image's own, and
            // say nothing about the image just written.
            progress->ShowMessage(wxString::Format(
                N_("ERROR: %s is still in its update image after the restart; its new OS has not started."),
                DeviceName()));
            EnterError();
        } else if (version == kVersionUnknown || build == kVersionUnknown) {
            progress->ShowMessage(wxString::Format(
                N_("ERROR: Update could not be verified. %s did not report its OS version and build."), DeviceName()));
            EnterError();
        } else if (version == expectedVersion && build == expectedBuild) {
            progress->ShowMessage(N_("Update completed successfully."));
            state = Idle;
            if (updateDone)
                updateDone->OnUpdateDone();
        } else {
            progress->ShowMessage(wxString::Format(N_("ERROR: Update seems to have failed. %s has version %d, build %d"),
                                                   DeviceName(), int{version}, int{build}));
            EnterError();
        }
        break;
    case Error:
        // Stopped by a failure whose text stands.
        break;
    default:
        progress->ShowMessage(
            wxString::Format(N_("ERROR: Unexpected connection of %s. State seems broken (%d)."), DeviceName(), state));
        EnterError();
        break;
    }
}

void CUpdateEngine::OnDisconnected()
{
    // A failed transfer was the instrument leaving: the disconnection is
    // handled as in the state the failure found, and the removal wait ends.
    const bool removalAwaited = awaitingRemoval;
    if (removalAwaited) {
        awaitingRemoval = false;
        StopTimeout();
    }
    switch (state) {
    case Idle:
        if (usbPort->GetDeviceInfo())
            progress->ShowMessage(wxString::Format(N_("%s disconnected."), DeviceName()));
        else
            progress->ShowMessage(wxString::Format(N_("Please connect your %s to the USB port."), kInstrumentName));
        progress->EnableUpdate(false);
        break;
    case Error:
        StopTimeout();
        state = Idle;
        break;
    case RebootRequested:
        progress->ShowMessage(N_("Rebooting to update mode..."));
        state = AwaitUpdateMode;
        // The request's write failed as the instrument left to reboot: the
        // allowance for its return starts now.
        if (removalAwaited)
            StartTimeout(kRebootTimeoutMs);
        break;
    case RestartRequested:
        progress->ShowMessage(N_("Waiting for reboot to complete..."));
        state = AwaitRestart;
        if (removalAwaited)
            StartTimeout(kRebootTimeoutMs);
        break;
    default:
        if (usbPort->GetDeviceInfo())
            progress->ShowMessage(wxString::Format(N_("ERROR: Lost contact with %s."), DeviceName()));
        else
            progress->ShowMessage(N_("ERROR: Lost contact with instrument"));
        // For support: the transfer that failed as the instrument left, with
        // the USB result and the system's error number, or that none had.
        if (removalAwaited)
            progress->LogNote(wxString::Format("lost contact after a failed transfer: USB result %d (%s), system error %d",
                                               int{failure.code}, FromStd(GetErrorText(failure)), int{failure.detail}));
        else
            progress->LogNote("lost contact: the instrument's removal came before any transfer failed");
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
    // After a failure its text stands; while a failed transfer waits for the
    // removal, that first failure is the one that counts.
    if (state == Error || awaitingRemoval)
        return;
    // Once the image has been acknowledged, only the display's answer to its
    // closing request is outstanding: a frame that cannot be read is that
    // answer, a failure of the display, which the update goes on without. It
    // is noted, not shown, and the restart follows at once rather than when
    // the display's wait runs out. A failure of the USB link is shown, and
    // the instrument's removal that usually follows it decides.
    if (state == Transferring && ImageAcknowledged()) {
        if (IsFrameError(error.code)) {
            progress->LogNote(PortErrorText(error));
            if (transfer)
                transfer->GoOnWithoutDisplay();
        } else {
            ShowPortError(error);
        }
        return;
    }
    // A failed write is often the instrument leaving the bus before its
    // removal is known, but the error number cannot tell: drivers fail a
    // transfer to a departing device with several numbers, and use the
    // device-gone number for other failures too. The engine waits a bounded
    // time for the removal; the removal, or the end of the wait, decides.
    if (error.code == Olun::USB::kPortBulkWriteFailed) {
        AwaitRemoval(error);
        return;
    }
    ShowPortError(error);
    EnterError();
}

void CUpdateEngine::AwaitRemoval(const Vexa::Port::CPortError& error)
{
    awaitingRemoval = true;
    failure = error;
    // Replaces the reply timer of a request that never arrived, and the
    // reboot allowance of a reboot request whose write failed.
    StartTimeout(kRemovalWaitMs);
}

wxString CUpdateEngine::PortErrorText(const Vexa::Port::CPortError& error) const
{
    return wxString::Format(N_("CtrlProtocol::OnError %d (%s)"), int{error.code}, FromStd(GetErrorText(error)));
}

void CUpdateEngine::ShowPortError(const Vexa::Port::CPortError& error)
{
    progress->ShowMessage(PortErrorText(error));
}

void CUpdateEngine::OnMalformed(std::int32_t msgId)
{
    const char* awaited = nullptr;
    switch (state) {
    case AwaitOSVersion:
    case AwaitBootVersion:
        if (msgId == Ctrl::CRpyVersionSpec::kMsgId)
            awaited = "CRpyVersionSpec";
        break;
    case AwaitMode:
        if (msgId == Ctrl::CRpyVersion::kMsgId)
            awaited = "CRpyVersion";
        break;
    case AwaitProtocols:
        if (msgId == Ctrl::CRpyProtocol::kMsgId)
            awaited = "CRpyProtocol";
        break;
    default:
        break;
    }
    // Nothing waits for it, or a failed transfer waits for the removal.
    if (!awaited || awaitingRemoval)
        return;
    // The reply came but cannot be read: the step ends now rather than when
    // its reply timer runs out.
    progress->ShowMessage(wxString::Format(N_("ERROR: Malformed %s message from synth (too short)."), awaited));
    EnterError();
}

// --- replies ------------------------------------------------------------------

void CUpdateEngine::OnRpyVersionSpec(const Ctrl::CRpyVersionSpec& reply)
{
    if (awaitingRemoval)
        return;
    // In any other state the reply is ignored, and so is the timer of
    // whatever the engine waits for then.
    if (state == AwaitOSVersion || state == AwaitBootVersion)
        StopTimeout();
    if (state == AwaitOSVersion) {
        if (reply.status == Ctrl::CRpyVersionSpec::kStatusUnknown) {
            progress->ShowStatus(N_("Connected, but unable to get OS version and build."));
            osVersion = osBuild = 0xFFFF;
        } else {
            osVersion = reply.GetVersionNumber();
            osBuild = reply.GetBuildNumber();
        }
        SendQryVersionSpec(kImageUpdate);
    } else if (state == AwaitBootVersion) {
        if (reply.status == Ctrl::CRpyVersionSpec::kStatusUnknown) {
            progress->ShowStatus(N_("Connected, but unable to get boot version and build."));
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
        if (!CheckTransferFits(UsableFrameSize()))
            return;
        if (osVersion != 0xFFFF && osBuild != 0xFFFF)
            ShowCurrentOS(osVersion, osBuild);
        else
            progress->EnableUpdate(true);
    }
}

// Replies in turn: each query has one reply, and a reply counts only while its
// query is outstanding. The engine asks for CRpyVersion and CRpyProtocol only
// within an update, which starts from Idle after the versions of the
// connection have been read; so while Idle or reading those versions, such a
// reply answers nothing asked on this connection. It is a leftover, typically
// the answer to the version query with which a port that closed (a tool that
// was interrupted, or an earlier program) ended its pending read while the
// instrument still owed another answer, and it is dropped. During a step that
// awaits another reply it still stops the update as "State seems broken".
bool CUpdateEngine::IsLeftoverReply() const
{
    return state == Idle || state == AwaitOSVersion || state == AwaitBootVersion;
}

void CUpdateEngine::OnRpyVersion(const Ctrl::CRpyVersion& reply)
{
    if (IsLeftoverReply() || awaitingRemoval)
        return;
    if (state != AwaitMode) {
        OnUnexpectedReply(N_("Unexpected CRpyVersion message. State seems broken (%d)."));
        return;
    }
    StopTimeout();
    if (reply.imageKind == kImageUpdate) {
        SendQryProtocol();
    } else if (rebootCount != 0) {
        progress->ShowMessage(N_("ERROR: Synth is still not in update mode after reboot."));
        EnterError();
    } else {
        SendReqReboot(kImageUpdate);
    }
}

void CUpdateEngine::OnRpyProtocol(const Ctrl::CRpyProtocol& reply)
{
    if (IsLeftoverReply() || awaitingRemoval)
        return;
    if (state != AwaitProtocols) {
        OnUnexpectedReply(N_("Unexpected CRpyProtocol message. State seems broken (%d)."));
        return;
    }
    StopTimeout();
    if (!reply.IsSupported(kImageTransferProtocol)) {
        progress->ShowMessage(N_("ERROR: Instrument does not support IT-protocol."));
        EnterError();
        return;
    }
    useDisplay = reply.IsSupported(kDisplayProtocol) && reply.GetVersion(kDisplayProtocol) == kDisplayVersion;
    state = TransferStarting;
    StartTransfer();
}

void CUpdateEngine::ITProtocolFinished(bool success)
{
    // A transfer given up with the update reports nothing over its text, and
    // while a failed transfer waits for the removal, the removal or the end of
    // the wait decides.
    if (state == Error || awaitingRemoval)
        return;
    if (state != Transferring) {
        progress->ShowMessage(wxString::Format(N_("Unexpected ITProtocolFinished. State seems broken (%d)."), state));
        EnterError();
        return;
    }
    if (success) {
        progress->ShowMessage(N_("Restarting..."));
        SendReqReboot(kImageOS);
    } else {
        // The client has shown why.
        EnterError();
    }
}

// A reply the state does not wait for. After a failure it is a late answer of
// the failed step and is dropped; once the image is in, the restart goes on
// and the reply is only noted for the record, since it is no failure of the
// update; otherwise it stops the update.
void CUpdateEngine::OnUnexpectedReply(const char* format)
{
    if (state == Error)
        return;
    // A running reboot timer keeps guarding its wait.
    const bool rebootWait = state == RestartRequested || state == AwaitRestart;
    if (!rebootWait)
        StopTimeout();
    const wxString text = wxString::Format(format, state);
    if (ImageAcknowledged()) {
        progress->LogNote(text);
        return;
    }
    progress->ShowMessage(text);
    EnterError();
}

void CUpdateEngine::OnTimeout()
{
    if (awaitingRemoval) {
        // The instrument stayed on the bus: the failure was the transfer's
        // own, and it ends the step with its text.
        const Vexa::Port::CPortError error = failure;
        awaitingRemoval = false;
        // A client whose write failed has kept its text back until now.
        if (transfer)
            transfer->ShowWriteFailure();
        ShowPortError(error);
        EnterError();
        return;
    }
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
        progress->ShowMessage(N_("ERROR: Timeout: No reply from synth"));
        return;
    default:
        EnterError();
        progress->ShowMessage(N_("ERROR: Timeout: No reply from synth"));
        return;
    }
}
