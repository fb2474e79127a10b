#include "transfer/ITProtocol.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <wx/utils.h>

#include "i18n/Mark.h"
#include "protocol/MsgBuffer.h"
#include "usb/USBResult.h"

namespace IT = Vexa::Protocol::IT;

namespace {

constexpr std::int32_t kITProtocolVersion = 1;
// Data bytes of a CReqXfrData frame other than the block: its length field.
constexpr std::uint32_t kXfrDataFields = 4;
// Payload of CReqXfrBegin, the largest request of fixed size.
constexpr std::uint32_t kXfrBeginPayload = 12;

// Texts on the instrument's display, 16 characters each.
const char kEraseText[] = "Erasing...      ";
const char kReceiveText[] = "Receiving...    ";

} // namespace

CITProtocol::CITProtocol(Olun::Port::CPortUSBInterface* port, IITFinish* finish, IProgress* progress,
                         std::uint8_t* txBuffer, std::uint32_t txSize, bool useDisplay)
    : CITBase(port, kITProtocolVersion),
      progress(progress),
      finish(finish),
      usbPort(port),
      txBuffer(txBuffer),
      txSize(txSize),
      blockSize(BlockSizeFor(std::min(txSize, port->GetTransportFrameLimit()), port->GetHeaderSize(),
                             port->GetTrailerSize())),
      useDisplay(useDisplay)
{
    if (blockSize > 0)
        blockArray = new std::uint8_t[blockSize];
}

CITProtocol::~CITProtocol()
{
    usbPort->Unregister(this);
    delete[] blockArray;
    delete display;
}

// --- arithmetic -------------------------------------------------------------------

std::uint32_t CITProtocol::BlockSizeFor(std::uint32_t txSize, std::uint32_t headerSize, std::uint32_t trailerSize)
{
    // A CReqXfrData frame is header, length field, data and trailer; it must
    // always fit the transmit array.
    const std::uint64_t overhead = std::uint64_t{headerSize} + trailerSize + kXfrDataFields;
    if (txSize <= overhead)
        return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(txSize - overhead, kMaxBlockSize));
}

std::uint32_t CITProtocol::MinTransmitSize(std::uint32_t headerSize, std::uint32_t trailerSize)
{
    return headerSize + trailerSize + kXfrBeginPayload;
}

std::uint32_t CITProtocol::EraseCountFor(std::uint32_t imageSize, std::uint32_t eraseUnit)
{
    if (eraseUnit == 0)
        return 0;
    const double units = static_cast<double>(imageSize) / static_cast<double>(eraseUnit);
    return static_cast<std::uint32_t>(std::ceil(units));
}

int CITProtocol::ErasePercent(std::uint32_t erased, std::uint32_t count)
{
    return static_cast<std::int32_t>(static_cast<double>(erased) / static_cast<double>(count) * 50);
}

int CITProtocol::EraseDisplayValue(int percent)
{
    return static_cast<std::int32_t>(percent / kEraseDisplayDivisor);
}

int CITProtocol::DataPercent(std::uint32_t sent, std::uint32_t size)
{
    return static_cast<std::int32_t>(static_cast<double>(sent) / static_cast<double>(size) * 50 + 50);
}

int CITProtocol::DataDisplayValue(int percent)
{
    return static_cast<std::int32_t>(percent / kDataDisplayDivisor + kDataDisplayOffset);
}

// --- start ---------------------------------------------------------------------------

bool CITProtocol::BeginTransfer(const std::uint8_t* data, std::uint32_t size)
{
    success = false;
    imageData = data;
    imageSize = size;
    if (data == nullptr || size == 0) {
        // Nothing to erase for and no progress to compute.
        Fail(N_("ERROR: No image to transfer."));
        return false;
    }
    if (blockSize == 0 || txSize < MinTransmitSize(usbPort->GetHeaderSize(), usbPort->GetTrailerSize())) {
        // Requests would not fit the transmit array: nothing is encoded.
        Fail(wxString::Format(N_("ERROR: Messages of %u bytes are too small for the image transfer."), txSize));
        return false;
    }
    if (useDisplay) {
        state = DisplaySetup;
        delete display;
        display = new Olun::Protocol::UI::CUIProtocol(usbPort, this);
        display->SendQryInfo();
        // The display client reports nothing when it fails; this timer lets
        // the transfer go on without the display instead of waiting forever.
        // A query that could not be sent has already failed the client.
        if (state == DisplaySetup)
            StartTimeout(kReplyTimeoutMs);
    } else {
        SendQryInfo();
    }
    return true;
}

// --- sending ---------------------------------------------------------------------------

// The state is set before Send: a send that fails reports through OnError from
// inside Send, which must find the new state; the reply timer then does not
// start for a request that never went out.
template <typename Request>
void CITProtocol::SendRequest(Request& request, State next)
{
    // After a failed write nothing more goes out (a display message sent just
    // before may have been the one that failed).
    if (awaitingRemoval)
        return;
    Vexa::CMsgBuffer buffer;
    buffer.Init(txBuffer, txSize * 8);
    request.Encode(buffer);
    state = next;
    Send(buffer);
    if (state == next && !awaitingRemoval)
        StartTimeout(kReplyTimeoutMs);
}

void CITProtocol::SendQryInfo()
{
    IT::CQryInfo query(this);
    SendRequest(query, AwaitInfo);
}

void CITProtocol::SendErase()
{
    IT::CReqErase request(this);
    request.memory = 0;
    request.region = 0;
    request.unit = eraseIndex;
    SendRequest(request, AwaitErase);
}

void CITProtocol::FirstErase()
{
    progress->ShowMessage(N_("Freeing space for update..."));
    progress->SetProgress(0);
    // Unit 0 is erased even when the image needs no unit at all.
    SendErase();
}

void CITProtocol::StartSending()
{
    progress->ShowMessage(N_("Sending update..."));
    success = false;
    checksum = 0;
    remaining = imageSize;
    position = 0;
    IT::CReqXfrBegin request(this);
    request.memory = 0;
    request.region = 0;
    request.address = startAddress;
    request.length = imageSize;
    SendRequest(request, AwaitXfrBegin);
}

void CITProtocol::ShowDataProgress()
{
    const int percent = DataPercent(imageSize - remaining, imageSize);
    progress->SetProgress(percent);
    if (useDisplay) {
        state = DisplayDataProgress;
        display->SendProgress(DataDisplayValue(percent));
        AfterUIProgress();
    } else {
        SendNextBlock();
    }
}

void CITProtocol::SendNextBlock()
{
    if (remaining > 0) {
        const std::uint32_t n = std::min(blockSize, remaining);
        std::memcpy(blockArray, imageData + position, n);
        // The sums and the position count the block before it is sent.
        checksum += Vexa::CalcSum16(blockArray, n, 0);
        position += n;
        remaining -= n;
        IT::CReqXfrData request(this);
        request.length = n;
        request.data = blockArray;
        SendRequest(request, AwaitXfrData);
    } else {
        IT::CReqXfrEnd request(this);
        request.checksum = checksum & 0xFFFFu;
        SendRequest(request, AwaitXfrEnd);
    }
}

void CITProtocol::EndDisplayUse()
{
    // A display that is not ready, or whose CReqEnd could not be sent, has
    // nothing more to say.
    if (display->SendEnd() != 0 || display->GetState() == Olun::Protocol::UI::CUIProtocol::kStateFailed) {
        ReportFinished(true);
        return;
    }
    // As at the start: a display that never answers must not hold up the
    // restart.
    awaitingDisplayEnd = true;
    StartTimeout(kReplyTimeoutMs);
}

// --- failures ----------------------------------------------------------------------------

void CITProtocol::Fail(const wxString& text)
{
    progress->ShowMessage(text);
    state = Failed;
    StopTimeout();
    awaitingDisplayEnd = false;
    ReportFinished(false);
}

// An event the state does not expect. Before the image is acknowledged it ends
// the transfer; once it is (state 1) the update goes on, and the text is only
// noted for the record: it is no failure of the update; after a failure it is
// dropped.
void CITProtocol::Unexpected(const wxString& text)
{
    if (state == Failed)
        return;
    if (state == Complete) {
        progress->LogNote(text);
        return;
    }
    Fail(text);
}

void CITProtocol::GoOnWithoutDisplay()
{
    if (state != Complete || !awaitingDisplayEnd)
        return;
    StopTimeout();
    DropDisplay();
    ReportFinished(true);
}

// While only the display's answer to CReqEnd is awaited the reply timer
// guards that wait, and a stray image-transfer reply leaves it running.
void CITProtocol::StopReplyTimer()
{
    if (!awaitingDisplayEnd)
        StopTimeout();
}

void CITProtocol::Abandon()
{
    if (state != Complete)
        state = Failed;
    StopTimeout();
    awaitingDisplayEnd = false;
    reported = true;
}

void CITProtocol::ReportFinished(bool ok)
{
    // The engine hears the outcome once: a late event after a failure shows
    // its text but does not report again.
    if (reported)
        return;
    reported = true;
    finish->ITProtocolFinished(ok);
}

void CITProtocol::DropDisplay()
{
    delete display;
    display = nullptr;
    useDisplay = false;
    displayHasText = false;
    awaitingDisplayEnd = false;
}

void CITProtocol::OnReceive(Vexa::CMsgBuffer& buffer, const Vexa::Port::CMsgHeader& header)
{
    if (awaitingRemoval)
        return;
    CITBase::OnReceive(buffer, header);
}

void CITProtocol::OnError(const Vexa::Port::CPortError& error)
{
    if (state == Complete || state == Failed || awaitingRemoval)
        return;
    if (error.code == Olun::USB::kPortBulkWriteFailed) {
        // A failed write is most often the instrument leaving the bus before
        // its removal is known; a display message, which has no reply, is
        // followed at once by the next write, which then fails. The engine
        // waits a bounded time for the removal and shows what it was: lost
        // contact, or this error when the instrument stayed. The client stops
        // where it is, quietly, so that no raw write error stands on the
        // window for the moment before the removal arrives.
        awaitingRemoval = true;
        writeFailure = error;
        StopTimeout();
        awaitingDisplayEnd = false;
        return;
    }
    ShowPortError(error);
}

void CITProtocol::ShowWriteFailure()
{
    if (!awaitingRemoval)
        return;
    awaitingRemoval = false;
    ShowPortError(writeFailure);
}

void CITProtocol::ShowPortError(const Vexa::Port::CPortError& error)
{
    progress->ShowMessage(wxString::Format(N_("CITProtocol::OnError %d (%s)"), int{error.code},
                                           wxString::FromUTF8(GetErrorText(error).c_str())));
    // The same error reaches the engine, which ends the update with its own
    // text: the client stops without reporting.
    state = Failed;
    StopTimeout();
    awaitingDisplayEnd = false;
}

void CITProtocol::OnMalformed(std::int32_t msgId)
{
    struct Awaited {
        std::int32_t msgId;
        State state;
        const char* text;
    };
    // Each reply with the step that waits for it. A refused CAckXfrBegin has
    // a text of its own, which a broken one shows as well.
    static const Awaited awaited[] = {
        {IT::CRpyInfo::kMsgId, AwaitInfo, N_("ERROR: Instrument sent a malformed CRpyInfo message.")},
        {IT::CAckErase::kMsgId, AwaitErase, N_("ERROR: Instrument sent a malformed CAckErase message.")},
        {IT::CAckXfrBegin::kMsgId, AwaitXfrBegin, N_("ERROR: Unable to initiate data transfer.")},
        {IT::CAckXfrData::kMsgId, AwaitXfrData, N_("ERROR: Instrument sent a malformed CAckXfrData message.")},
        {IT::CAckXfrEnd::kMsgId, AwaitXfrEnd, N_("ERROR: Instrument sent a malformed CAckXfrEnd message.")},
    };
    for (const Awaited& a : awaited) {
        if (a.msgId == msgId && a.state == state) {
            // The reply will not come again: the step ends now rather than
            // when its timer runs out.
            Fail(a.text);
            return;
        }
    }
    // Not awaited: dropped like any message that could not be read.
}

void CITProtocol::OnTimeout()
{
    if (state == Failed)
        return;
    if (state == DisplaySetup) {
        // The display never finished setting up: the update goes on without
        // it. Its client goes too, so that a late answer cannot disturb the
        // transfer.
        DropDisplay();
        SendQryInfo();
        return;
    }
    if (state == Complete) {
        // The image is in; only the display's goodbye is missing.
        if (awaitingDisplayEnd) {
            DropDisplay();
            ReportFinished(true);
        }
        return;
    }
    success = false;
    Fail(N_("ERROR: Timeout: No reply from synth"));
}

// --- display answers ---------------------------------------------------------------------

void CITProtocol::OnInfoRecevied(int /*error*/, unsigned count, const Vexa::Protocol::UI::ElementDescriptor* descriptors)
{
    if (awaitingRemoval)
        return;
    displayHasText = false;
    for (unsigned i = 0; i < count; ++i) {
        if (descriptors[i].byte1 == 0) {
            displayHasText = true;
            break;
        }
    }
    if (state != DisplaySetup) {
        Unexpected(wxString::Format(N_("Unexpected OnInfoRecevied. State seems broken (%d)."), state));
        return;
    }
    if (display->SendBegin() != 0) {
        // The display is not ready: go on without it.
        AfterUIBegin(true);
        return;
    }
    if (state == DisplaySetup)
        StartTimeout(kReplyTimeoutMs);
}

void CITProtocol::AfterUIBegin(bool /*failed*/)
{
    if (awaitingRemoval)
        return;
    if (state != DisplaySetup) {
        Unexpected(wxString::Format(N_("Unexpected AfterUIBegin. State seems broken (%d)."), state));
        return;
    }
    SendQryInfo();
}

void CITProtocol::AfterUIEnd(bool /*failed*/)
{
    // Only the answer to the client's own CReqEnd ends the transfer.
    if (state != Complete || !awaitingDisplayEnd)
        return;
    awaitingDisplayEnd = false;
    StopTimeout();
    ReportFinished(true);
}

void CITProtocol::AfterUIText()
{
    if (awaitingRemoval)
        return;
    if (state == DisplayEraseText) {
        state = DisplayFirstProgress;
        display->SendProgress(0);
        AfterUIProgress();
    } else if (state == DisplayReceiveText) {
        StartSending();
    } else {
        Unexpected(wxString::Format(N_("Unexpected AfterUIText. State seems broken (%d)."), state));
    }
}

void CITProtocol::AfterUIProgress()
{
    if (awaitingRemoval)
        return;
    switch (state) {
    case DisplayFirstProgress:
        FirstErase();
        break;
    case DisplayEraseProgress:
        SendErase();
        break;
    case DisplayDataProgress:
        SendNextBlock();
        break;
    default:
        // A send failure of the display message has already stopped the
        // client, and its text stands.
        Unexpected(N_("ERROR: Progress sending failed"));
        break;
    }
}

// --- image-transfer replies ------------------------------------------------------------

void CITProtocol::OnRpyInfo(const IT::CRpyInfo& reply)
{
    StopReplyTimer();
    if (state != AwaitInfo) {
        Unexpected(wxString::Format(N_("Unexpected CRpyInfo message. State seems broken (%d)."), state));
        return;
    }
    const IT::CRpyInfo::Table& table = reply.tables[0];
    // A decoded table that listed more entries than a reply can carry is kept
    // empty with its count aside; one built in memory keeps it as its count.
    const std::uint32_t listed = std::max(table.count, table.declared);
    if (listed > IT::CRpyInfo::kMaxEntries) {
        Fail(wxString::Format(N_("ERROR: Instrument lists %u flash spaces, more than the %u its flash information "
                              "can carry."),
                              unsigned{listed}, unsigned{IT::CRpyInfo::kMaxEntries}));
        return;
    }
    // An empty table names no space to write to.
    if (table.count == 0) {
        Fail(wxString::Format(N_("ERROR: Instrument reports no flash space for the update (%u entries)."),
                              unsigned{table.count}));
        return;
    }
    const IT::CRpyInfo::Entry& space = table.entries[0];
    if (space.eraseUnit == 0) {
        // No number of units would cover the image.
        Fail(N_("ERROR: Instrument reports an erase unit of 0 bytes."));
        return;
    }
    // Nothing is erased for an image that the space cannot take.
    const wxString refusal = CheckSpace(table);
    if (!refusal.empty()) {
        Fail(refusal);
        return;
    }
    startAddress = space.start;
    eraseCount = EraseCountFor(imageSize, space.eraseUnit);
    eraseIndex = 0;
    if (useDisplay && displayHasText) {
        state = DisplayEraseText;
        display->SendText(kEraseText);
        AfterUIText();
    } else if (useDisplay) {
        state = DisplayFirstProgress;
        display->SendProgress(0);
        AfterUIProgress();
    } else {
        FirstErase();
    }
}

// The space is entry 0 of the first table, with a non-zero erase unit. What
// the flash information defines is where the space starts and how large one
// erase unit is; the entry's second field carries nothing the transfer may
// rely on (instruments keep flags or counts there), so it is never read. The
// image is written from the start upwards, so it must end within the 32-bit
// address space; and each unit erased is a whole unit from the start upwards,
// so the units that cover the image must end within it too. Either failing,
// no such space exists, and nothing is erased for it.
wxString CITProtocol::CheckSpace(const IT::CRpyInfo::Table& table) const
{
    const IT::CRpyInfo::Entry& space = table.entries[0];
    constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;
    if (std::uint64_t{space.start} + imageSize > kAddressSpace) {
        return wxString::Format(N_("ERROR: The update of %u bytes does not fit the address space from flash address "
                                "0x%08X."),
                                unsigned{imageSize}, unsigned{space.start});
    }
    const std::uint32_t units = EraseCountFor(imageSize, space.eraseUnit);
    if (std::uint64_t{space.start} + std::uint64_t{units} * space.eraseUnit > kAddressSpace) {
        return wxString::Format(N_("ERROR: The update needs %u erase units of %u bytes from flash address 0x%08X, "
                                "more than the address space holds."),
                                unsigned{units}, unsigned{space.eraseUnit}, unsigned{space.start});
    }
    return {};
}

void CITProtocol::OnAckErase(const IT::CAckErase& ack)
{
    StopReplyTimer();
    if (state != AwaitErase) {
        Unexpected(wxString::Format(N_("Unexpected CAckErase message. State seems broken (%d)."), state));
        return;
    }
    if (ack.result != 0) {
        Fail(wxString::Format(N_("ERROR: Erasing flash unit %u failed. Instrument result %u."), unsigned{eraseIndex},
                              unsigned{ack.result}));
        return;
    }
    eraseIndex += 1;
    if (eraseIndex < eraseCount) {
        const int percent = ErasePercent(eraseIndex, eraseCount);
        progress->SetProgress(percent);
        if (useDisplay) {
            state = DisplayEraseProgress;
            display->SendProgress(EraseDisplayValue(percent));
            AfterUIProgress();
        } else {
            SendErase();
        }
        return;
    }
    progress->SetProgress(50);
    // Give the instrument's flash a moment after the last erase.
    wxMilliSleep(kEraseSettleMs);
    if (useDisplay && displayHasText) {
        state = DisplayReceiveText;
        display->SendText(kReceiveText);
        AfterUIText();
    } else {
        StartSending();
    }
}

void CITProtocol::OnAckXfrBegin(const IT::CAckXfrBegin& ack)
{
    StopReplyTimer();
    if (state != AwaitXfrBegin) {
        Unexpected(wxString::Format(N_("Unexpected CAckXfrBegin message. State seems broken (%d)."), state));
        return;
    }
    if (ack.result != 0) {
        Fail(N_("ERROR: Unable to initiate data transfer."));
        return;
    }
    // The first block follows the positive acknowledgement as every later
    // block follows a positive CAckXfrData.
    state = AwaitXfrData;
    ShowDataProgress();
}

void CITProtocol::OnAckXfrData(const IT::CAckXfrData& ack)
{
    StopReplyTimer();
    if (state != AwaitXfrData) {
        Unexpected(wxString::Format(N_("Unexpected CAckXfrData message. State seems broken (%d)."), state));
        return;
    }
    if (ack.result != 0) {
        // Every block but the last is full: the refused one is the one that
        // ends at the current position.
        const std::uint64_t blocks = (std::uint64_t{imageSize} + blockSize - 1) / blockSize;
        const std::uint64_t block = (std::uint64_t{position} + blockSize - 1) / blockSize;
        Fail(wxString::Format(N_("ERROR: Sending update data failed at block %u of %u. Instrument result %u."),
                              static_cast<unsigned>(block), static_cast<unsigned>(blocks), unsigned{ack.result}));
        return;
    }
    ShowDataProgress();
}

void CITProtocol::OnAckXfrEnd(const IT::CAckXfrEnd& ack)
{
    StopReplyTimer();
    if (state != AwaitXfrEnd) {
        Unexpected(wxString::Format(N_("Unexpected CAckXfrEnd message. State seems broken (%d)."), state));
        return;
    }
    if (ack.result != 0) {
        Fail(wxString::Format(N_("ERROR: Finishing data transfer failed (checksum 0x%04X). Instrument result %u."),
                              unsigned{checksum & 0xFFFFu}, unsigned{ack.result}));
        return;
    }
    state = Complete;
    success = true;
    if (useDisplay)
        EndDisplayUse();
    else
        ReportFinished(true);
}

void CITProtocol::OnAckReset(const IT::CAckReset& /*ack*/)
{
    StopReplyTimer();
}
