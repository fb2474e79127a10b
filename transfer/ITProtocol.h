#pragma once
// The image-transfer client: erases the instrument's flash space, sends the OS
// image container in blocks and closes the transfer with its 16-bit sum, with
// progress on the window and, when the instrument offers it, on its display.

#include <cstdint>

#include "port/PortInterface.h"
#include "protocol/TimeoutHandler.h"
#include "protocol/it/ITBase.h"
#include "protocol/ui/UIProtocol.h"
#include "transfer/Progress.h"

class CITProtocol : public Vexa::Protocol::IT::CITBase,
                    public Olun::Protocol::UI::IUIFinish,
                    public Olun::CTimeoutHandler {
public:
    // State numbers; they appear in the "State seems broken (%d)." texts.
    enum State : std::int32_t {
        NotStarted = 0,
        Complete = 1,
        Failed = 2,
        DisplaySetup = 3,
        DisplayDataProgress = 4,
        DisplayEraseText = 5,
        DisplayFirstProgress = 6,
        DisplayEraseProgress = 7,
        DisplayReceiveText = 8,
        AwaitInfo = 9,
        AwaitErase = 11,
        AwaitXfrBegin = 12,
        AwaitXfrData = 14,
        AwaitXfrEnd = 15,
    };

    static constexpr int kReplyTimeoutMs = 20000;
    static constexpr int kEraseSettleMs = 50;
    static constexpr std::uint32_t kMaxBlockSize = 65536;
    static constexpr double kEraseDisplayDivisor = 3.3333333333333335;
    static constexpr double kDataDisplayDivisor = 1.4285714285714286;
    static constexpr int kDataDisplayOffset = 30;

    // Nothing is owned but the block array and the display client; the
    // transmit array is the engine's. The owner registers the client on the
    // port (slot 2) right after construction. Blocks are planned for the
    // smaller of the transmit array and the largest frame the port's
    // transport carries.
    CITProtocol(Olun::Port::CPortUSBInterface* port, IITFinish* finish, IProgress* progress, std::uint8_t* txBuffer,
                std::uint32_t txSize, bool useDisplay);
    ~CITProtocol() override;

    // Starts the transfer of the whole container; the bytes must stay valid
    // while the client exists. False when the transfer cannot be carried out
    // at all (no image, or a transmit array too small for the requests): the
    // client then shows why, fails and reports the failure.
    bool BeginTransfer(const std::uint8_t* data, std::uint32_t size);
    // The owner has given the update up: no request, timer or report of the
    // client follows.
    void Abandon();
    // The image has been acknowledged and only the display's answer to its
    // closing request is outstanding, but the display has failed: the
    // transfer is reported complete at once instead of when that wait runs
    // out. Does nothing in any other state.
    void GoOnWithoutDisplay();
    // The engine's wait for the instrument's removal after a failed write has
    // run out with the instrument still there: the write failure was the
    // transfer's own, and the client now shows it and fails. Does nothing
    // unless the client waits for the removal.
    void ShowWriteFailure();

    // Data bytes per CReqXfrData for a transmit array of `txSize` bytes and
    // the port's frame header and trailer sizes, or 0 when it leaves no room
    // for data.
    static std::uint32_t BlockSizeFor(std::uint32_t txSize, std::uint32_t headerSize = 16,
                                      std::uint32_t trailerSize = 2);
    // The smallest transmit array that carries every request of the transfer:
    // a CReqXfrBegin frame (the largest request of fixed size).
    static std::uint32_t MinTransmitSize(std::uint32_t headerSize = 16, std::uint32_t trailerSize = 2);
    // Erase units that cover `imageSize` bytes; 0 for an empty image or an
    // erase unit of 0 (unit 0 is erased all the same).
    static std::uint32_t EraseCountFor(std::uint32_t imageSize, std::uint32_t eraseUnit);
    // Gauge and display values while erasing (after `erased` of `count`
    // units) and while sending (after `sent` of `size` bytes).
    static int ErasePercent(std::uint32_t erased, std::uint32_t count);
    static int EraseDisplayValue(int percent);
    static int DataPercent(std::uint32_t sent, std::uint32_t size);
    static int DataDisplayValue(int percent);

    // Image-transfer messages.
    void OnReqUpdRefChecksum(const Vexa::Protocol::IT::CReqUpdRefChecksum&) override {}
    void OnReqChecksum(const Vexa::Protocol::IT::CReqChecksum&) override {}
    void OnReqMemWrite(const Vexa::Protocol::IT::CReqMemWrite&) override {}
    void OnReqMemDump(const Vexa::Protocol::IT::CReqMemDump&) override {}
    void OnReqReset(const Vexa::Protocol::IT::CReqReset&) override {}
    void OnReqErase(const Vexa::Protocol::IT::CReqErase&) override {}
    void OnReqXfrEnd(const Vexa::Protocol::IT::CReqXfrEnd&) override {}
    void OnReqXfrData(const Vexa::Protocol::IT::CReqXfrData&) override {}
    void OnReqXfrBegin(const Vexa::Protocol::IT::CReqXfrBegin&) override {}
    void OnQryInfo(const Vexa::Protocol::IT::CQryInfo&) override {}
    void OnAckUpdRefChecksum(const Vexa::Protocol::IT::CAckUpdRefChecksum&) override {}
    void OnRpyChecksum(const Vexa::Protocol::IT::CRpyChecksum&) override {}
    void OnAckMemWrite(const Vexa::Protocol::IT::CAckMemWrite&) override {}
    void OnAckMemDump(const Vexa::Protocol::IT::CAckMemDump&) override {}
    void OnAckReset(const Vexa::Protocol::IT::CAckReset& ack) override;
    void OnAckErase(const Vexa::Protocol::IT::CAckErase& ack) override;
    void OnAckXfrEnd(const Vexa::Protocol::IT::CAckXfrEnd& ack) override;
    void OnAckXfrData(const Vexa::Protocol::IT::CAckXfrData& ack) override;
    void OnAckXfrBegin(const Vexa::Protocol::IT::CAckXfrBegin& ack) override;
    void OnRpyInfo(const Vexa::Protocol::IT::CRpyInfo& reply) override;

    // Replies are dropped while the client waits for the instrument's
    // removal after a failed write.
    void OnReceive(Vexa::CMsgBuffer& buffer, const Vexa::Port::CMsgHeader& header) override;
    void OnError(const Vexa::Port::CPortError& error) override;
    // A reply too short for its message: the step that waits for it fails at
    // once, naming the message; any other is dropped.
    void OnMalformed(std::int32_t msgId) override;
    void OnTimeout() override;

    // The display client's answers.
    void AfterUIBegin(bool failed) override;
    void AfterUIEnd(bool failed) override;
    void OnInfoRecevied(int error, unsigned count, const Vexa::Protocol::UI::ElementDescriptor* descriptors) override;
    // Continuations after a display text or progress value has been sent.
    void AfterUIText();
    void AfterUIProgress();

    // What the client knows, for tests and diagnostics.
    std::int32_t GetState() const { return state; }
    bool IsAwaitingRemoval() const { return awaitingRemoval; }
    bool IsSuccess() const { return success; }
    std::uint32_t GetBlockSize() const { return blockSize; }
    std::uint32_t GetEraseCount() const { return eraseCount; }
    std::uint32_t GetChecksum() const { return checksum; }
    // Image bytes handed to the port so far, the block that waits for its
    // acknowledgement included; 0 before the first block.
    std::uint32_t GetPosition() const { return position; }
    bool DisplayHasText() const { return displayHasText; }
    Olun::Protocol::UI::CUIProtocol* GetDisplay() const { return display; }

private:
    // Failures show a text of their own, stop the reply timer and end in
    // state 2, which is final and quiet: the first failure text stands
    // against late events of the failed step. The engine is told of every
    // failure except a port error, which reaches it directly.
    void Fail(const wxString& text);
    // Shows a port error's text and stops: the same error reaches the engine,
    // which ends the update with its own text, so nothing is reported.
    void ShowPortError(const Vexa::Port::CPortError& error);
    void Unexpected(const wxString& text);
    void StopReplyTimer();
    void DropDisplay();
    void ReportFinished(bool ok);
    // The refusal text when the space that the info reply names cannot take
    // the image, or an empty text when it can.
    wxString CheckSpace(const Vexa::Protocol::IT::CRpyInfo::Table& table) const;
    // Encodes a request into the transmit array, enters `next`, sends it and
    // starts the reply timer.
    template <typename Request>
    void SendRequest(Request& request, State next);
    void SendQryInfo();
    void SendErase();
    void FirstErase();
    void StartSending();
    void ShowDataProgress();
    void SendNextBlock();
    void EndDisplayUse();

    IProgress* progress;
    IITFinish* finish;
    Olun::Port::CPortUSBInterface* usbPort;
    std::int32_t state = NotStarted;
    Olun::Protocol::UI::CUIProtocol* display = nullptr;
    std::uint8_t* txBuffer;
    std::uint32_t txSize;
    std::uint8_t* blockArray = nullptr;
    std::uint32_t blockSize;
    bool useDisplay;
    bool displayHasText = false;
    const std::uint8_t* imageData = nullptr;
    std::uint32_t imageSize = 0;
    std::uint32_t position = 0, remaining = 0;
    std::uint32_t checksum = 0;
    std::uint32_t startAddress = 0;
    std::uint32_t eraseCount = 0, eraseIndex = 0;
    bool success = false;
    // Set while the client waits for the display's answer to CReqEnd.
    bool awaitingDisplayEnd = false;
    // The engine has been told the outcome; it is told only once.
    bool reported = false;
    // A write failed: the client has stopped where it was, without a text,
    // and the engine's wait for the instrument's removal decides the outcome.
    bool awaitingRemoval = false;
    Vexa::Port::CPortError writeFailure;
};
