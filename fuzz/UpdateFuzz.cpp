// The update engine, the image-transfer client and the display client driven
// together through the loopback port and the emulated instrument. The first
// bytes of an input make the instrument (maximum frame size, flash geometry,
// display, image it runs, faults on chosen requests) and the port's transport
// frame limit; the rest is a sequence
// of steps: turns of the event loop, Update presses, plug and unplug, port
// errors, failed sends, expired reply timers, new faults and forged frames.
//
// Checked after every step and at the end:
// - "Update completed successfully." only when the instrument acknowledged
//   the end of a transfer since the last Update press, holds exactly the
//   image, and reports the image's version and build (unless a forged frame
//   stood in for the instrument);
// - no frame leaves a transmit array it overran;
// - when everything has settled, an engine that is still busy has a reply
//   timer running or waits for the port to open or close.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include "protocol/MsgBuffer.h"
#include "protocol/ui/UIProtocol.h"
#include "sim/LoopbackPort.h"
#include "tools/ImageDescription.h"
#include "transfer/ITProtocol.h"
#include "update/UpdateEngine.h"

namespace {

constexpr std::uint16_t kVersion = 122, kBuild = 214;
const char* const kCompleted = "Update completed successfully.";

class CInput {
public:
    CInput(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
    bool Empty() const { return at >= size; }
    std::uint8_t Byte() { return at < size ? data[at++] : 0; }
    std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() << 8 | Byte()); }
    template <typename T, std::size_t N> T Pick(const T (&values)[N]) { return values[Byte() % N]; }
    std::vector<std::uint8_t> Bytes(std::size_t n)
    {
        std::vector<std::uint8_t> out;
        while (n-- > 0 && !Empty())
            out.push_back(Byte());
        return out;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

[[noreturn]] void Violated(const char* what, int engineState, int transferState)
{
    std::fprintf(stderr, "invariant violated: %s (engine state %d, transfer state %d)\n", what, engineState,
                 transferState);
    std::abort();
}

// The image: a valid container whose code section has the given size.
const std::vector<std::uint8_t>& Image(std::uint32_t codeSize)
{
    static std::vector<std::vector<std::uint8_t>> images(8);
    static const std::uint32_t sizes[] = {0, 1, 100, 1001, 1002, 2003, 4000, 9000};
    for (std::size_t i = 0; i < 8; ++i)
        if (sizes[i] == codeSize) {
            if (images[i].empty()) {
                std::string error;
                const std::string text = "entry 0\nbin version=" + std::to_string(kVersion) +
                                         " build=" + std::to_string(kBuild) + "\nsection tag=CODE size=" +
                                         std::to_string(codeSize) + "\n";
                if (!ImageTool::BuildImage(text, "fuzz", images[i], error))
                    std::abort();
            }
            return images[i];
        }
    std::abort();
}

class CProgress : public IProgress {
public:
    std::function<void(const std::string&)> onMessage;
    void SetProgress(int percent) override
    {
        if (percent < 0 || percent > 100)
            Violated("a progress value outside 0 to 100", -1, -1);
    }
    void ShowMessage(const wxString& text) override { onMessage(std::string(text.utf8_str())); }
    void ShowStatus(const wxString&) override {}
    void ShowVersion(const wxString&) override {}
    void EnableUpdate(bool) override {}
};

// The loopback port, watched: every frame is checked against its transmit
// array before the port sees it.
class CWatchedPort : public VelmoSim::CLoopbackPort {
public:
    using CLoopbackPort::CLoopbackPort;
    std::int32_t Send(Vexa::Protocol::CProtocolBase* endpoint, Vexa::CMsgBuffer& buffer) override
    {
        Check(buffer);
        return CLoopbackPort::Send(endpoint, buffer);
    }
    void SendSync(Vexa::Protocol::CProtocolBase* endpoint, Vexa::CMsgBuffer& buffer) override
    {
        Check(buffer);
        CLoopbackPort::SendSync(endpoint, buffer);
    }

private:
    static void Check(const Vexa::CMsgBuffer& buffer)
    {
        if (buffer.GetPos() > buffer.GetSize())
            Violated("a frame runs past its transmit array", -1, -1);
    }
};

void Pump(int waitMs)
{
    wxTheApp->ProcessPendingEvents();
    if (auto* loop = wxEventLoopBase::GetActive())
        loop->DispatchTimeout(waitMs);
    wxTheApp->ProcessPendingEvents();
}

// Turns of the event loop until the port has nothing left to deliver and no
// reboot under way (a reboot takes a millisecond of real time), or a bound.
void Settle(CWatchedPort& port)
{
    for (int i = 0; i < 400 && !(port.IsIdle() && !wxTheApp->HasPendingEvents()); ++i)
        Pump(port.IsIdle() ? 0 : 1);
}

VelmoSim::Config MakeConfig(CInput& in)
{
    static const std::uint32_t frameSizes[] = {0, 1, 17, 18, 19, 22, 23, 24, 40, 64, 1024, 1025, 4096, 49152, 65558, 70000};
    static const std::uint32_t eraseUnits[] = {1, 7, 64, 1000, 1024, 4096, 65536};
    static const std::uint32_t unitCounts[] = {0, 1, 2, 5, 16, 64};
    static const VelmoSim::DisplayMode displays[] = {
        VelmoSim::DisplayMode::Normal,  VelmoSim::DisplayMode::None,   VelmoSim::DisplayMode::Version2,
        VelmoSim::DisplayMode::InfoError, VelmoSim::DisplayMode::NoText, VelmoSim::DisplayMode::Silent};

    VelmoSim::Config config;
    const std::uint8_t frame = in.Byte();
    // Any size the instrument may report, up to 2^32 - 1: the engine plans
    // its frames within what the port's transport carries.
    config.identity.maxTransferSize =
        frame < 0xF0 ? frameSizes[frame % 16] : (frame == 0xFF ? 0xFFFFFFFFu : in.Word());
    config.flash.eraseUnit = in.Pick(eraseUnits);
    config.flash.unitCount = in.Pick(unitCounts);
    config.display = in.Pick(displays);
    const std::uint8_t flags = in.Byte();
    config.runningImage = flags & 1 ? VelmoSim::ImageKind::Update : VelmoSim::ImageKind::OS;
    config.offersImageTransfer = !(flags & 2);
    config.staysInOsAfterReboot = flags & 4;
    config.wrongVersionAfterUpdate = flags & 8;
    if (flags & 16) {
        config.osVersion = kVersion;
        config.osBuild = kBuild;
    }
    config.rebootDelayMs = 1;
    return config;
}

VelmoSim::Fault MakeFault(CInput& in)
{
    static const int protocols[] = {-1, 2, 6, 7};
    static const VelmoSim::Fault::Action actions[] = {
        VelmoSim::Fault::Action::NoReply, VelmoSim::Fault::Action::CorruptCrc, VelmoSim::Fault::Action::WrongLength,
        VelmoSim::Fault::Action::Nack, VelmoSim::Fault::Action::Unplug};
    VelmoSim::Fault fault;
    fault.protocol = in.Pick(protocols);
    fault.msgId = static_cast<int>(in.Byte() % 21) - 1;
    fault.occurrence = in.Byte() % 5;
    fault.action = in.Pick(actions);
    return fault;
}

// Whether the instrument has acknowledged the end of a transfer with result 0
// in its trace from entry `from` on.
bool EndAcknowledged(const VelmoSim::CInstrument& instrument, std::size_t from)
{
    const auto& trace = instrument.GetTrace();
    for (std::size_t i = from; i < trace.size(); ++i) {
        const auto& b = trace[i].bytes;
        if (trace[i].direction != VelmoSim::TraceEntry::Direction::FromInstrument || b.size() < 20)
            continue;
        const auto word = [&](std::size_t at) {
            return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
        };
        // An acknowledgement's result is its first 16 bits of payload.
        if (word(4) == 2 && word(12) == 7 && b[16] == 0 && b[17] == 0)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wxInitialize();
    static wxEventLoop loop;
    wxEventLoopBase::SetActive(&loop);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096)
        return 0;
    CInput in(data, size);
    static const std::uint32_t codeSizes[] = {0, 1, 100, 1001, 1002, 2003, 4000, 9000};
    const std::vector<std::uint8_t>& image = Image(in.Pick(codeSizes));
    VelmoSim::Config config = MakeConfig(in);
    for (int n = in.Byte() % 4; n > 0; --n)
        config.faults.push_back(MakeFault(in));

    {
        CWatchedPort port(config, false);
        static const std::uint32_t transportLimits[] = {49152, 18, 1024, 65558};
        port.SetTransportFrameLimit(in.Pick(transportLimits));
        CProgress progress;
        CUpdateEngine engine(&progress, &port);
        bool forged = false;
        std::size_t traceAtPress = 0;
        auto states = [&] {
            return std::make_pair(int{engine.GetState()}, engine.GetTransfer() ? int{engine.GetTransfer()->GetState()} : -1);
        };
        progress.onMessage = [&](const std::string& text) {
            if (text != kCompleted || forged)
                return;
            const VelmoSim::CInstrument& instrument = port.GetInstrument();
            if (!EndAcknowledged(instrument, traceAtPress))
                Violated("success without an acknowledged end of transfer", states().first, states().second);
            if (!instrument.LastTransferVerified() || instrument.GetWrittenImage() != image)
                Violated("success without the whole image in the instrument", states().first, states().second);
            if (instrument.GetReportedVersion() != kVersion || instrument.GetReportedBuild() != kBuild)
                Violated("success with another version in the instrument", states().first, states().second);
        };
        if (!engine.ValidateImage(image.data(), static_cast<std::uint32_t>(image.size())))
            std::abort();
        port.Plug();

        while (!in.Empty()) {
            switch (in.Byte() % 12) {
            case 0:
            case 1:
                Pump(0);
                break;
            case 2:
                Settle(port);
                break;
            case 3: {
                // A refused press leaves the update under way as it was.
                const std::size_t traced = port.GetInstrument().GetTrace().size();
                if (engine.StartUpdate(image.data(), static_cast<std::uint32_t>(image.size())))
                    traceAtPress = traced;
                break;
            }
            case 4:
                port.Plug();
                break;
            case 5:
                port.Unplug();
                break;
            case 6: {
                static const std::int32_t codes[] = {1, 2, 3, 4, 5, 6, 7, 19, 20, 21, 22, 0, -1};
                port.InjectError(in.Pick(codes), in.Byte());
                break;
            }
            case 7:
                port.FailNextSend(in.Byte());
                break;
            case 8: {
                // A reply timer expires, as the event loop would do it.
                Olun::CTimeoutHandler* timer = nullptr;
                const int which = in.Byte() % 3;
                if (which == 0)
                    timer = &engine;
                else if (engine.GetTransfer())
                    timer = which == 1 ? static_cast<Olun::CTimeoutHandler*>(engine.GetTransfer())
                                       : engine.GetTransfer()->GetDisplay();
                if (timer && timer->IsRunning()) {
                    timer->Stop();
                    timer->OnTimeout();
                }
                break;
            }
            case 9:
                port.GetInstrument().MutableConfig().faults.push_back(MakeFault(in));
                break;
            case 10: {
                // A frame the instrument did not send, with its length and
                // CRC made to fit unless the input says otherwise.
                const std::uint8_t how = in.Byte();
                std::vector<std::uint8_t> frame = in.Bytes(in.Byte() % 64);
                if ((how & 1) && frame.size() >= 18) {
                    const auto n = static_cast<std::uint32_t>(frame.size());
                    for (int i = 0; i < 4; ++i)
                        frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
                    const std::uint16_t crc = Vexa::CalcCrc16(frame.data(), frame.size() - 2, 0xFFFF);
                    frame[frame.size() - 2] = static_cast<std::uint8_t>(crc >> 8);
                    frame[frame.size() - 1] = static_cast<std::uint8_t>(crc);
                }
                if (!port.IsConnected())
                    break;
                forged = true;
                Vexa::CMsgBuffer buffer;
                buffer.Init(frame.data(), static_cast<std::uint32_t>(frame.size() * 8));
                const int result = port.Receive(buffer);
                if (result != 0)
                    port.NotifyError({result, 0});
                break;
            }
            case 11:
                Pump(1);
                break;
            }
        }

        // Everything that was under way ends or waits for something that
        // will come: a reply timer, or the port opening or closing.
        Settle(port);
        if (engine.IsBusy()) {
            const CITProtocol* transfer = engine.GetTransfer();
            const bool timer = engine.IsRunning() || (transfer && transfer->IsRunning()) ||
                               (transfer && transfer->GetDisplay() && transfer->GetDisplay()->IsRunning());
            const int state = engine.GetState();
            const bool awaitingOpen = (state == CUpdateEngine::AwaitUpdateMode || state == CUpdateEngine::AwaitRestart) &&
                                      !port.IsConnected();
            const bool awaitingClose =
                (state == CUpdateEngine::RebootRequested || state == CUpdateEngine::RestartRequested) &&
                port.IsConnected();
            if (!timer && !awaitingOpen && !awaitingClose)
                Violated("busy with no reply timer running and no port event to come", states().first,
                         states().second);
        }
    }
    // Deliveries still queued for handlers that are gone.
    wxTheApp->DeletePendingEvents();
    return 0;
}
