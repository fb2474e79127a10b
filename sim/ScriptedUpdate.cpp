/*
 * Generates image containers and plays the host in a complete update of an emulated instrument.
 * RunScriptedUpdate ties a CHost to a fresh ScriptResult and passes it to Run, which works through
 * the phases in order and stops at the first one that fails. CHost sends the requests, checks the
 * reply frames and records the steps and the first failure. What the instrument answers steers the
 * later phases: its protocol list decides whether the display is used, and its flash info gives
 * the address and the erase unit.
 */
#include "sim/ScriptedUpdate.h"

#include <algorithm>
#include <cmath>

#include "sim/Frame.h"
#include "sim/Requests.h"

namespace VelmoSim {

std::vector<std::uint8_t> MakeContainer(std::uint16_t version, std::uint16_t build, std::size_t binSize,
                                        std::uint32_t seed)
{
    // The version fields take the first six bytes of the BIN-file, so a smaller size is raised to
    // 8 and the writes below stay inside the buffer.
    binSize = std::max<std::size_t>(binSize, 8);
    constexpr std::uint32_t kTableBytes = 32;
    std::vector<std::uint8_t> cab(kTableBytes + binSize);
    Vexa::CMsgBuffer b;
    // The message buffer is sized in bits, hence the factor 8.
    b.Init(cab.data(), static_cast<std::uint32_t>(cab.size() * 8));
    // The table is four pairs of offset and size, 4 * 8 = 32 bytes. Entry 0 points just past the
    // table; the loop zeroes the other three.
    b.Write32(kTableBytes);
    b.Write32(static_cast<std::uint32_t>(binSize));
    for (int entry = 1; entry < 4; ++entry) {
        b.Write32(0);
        b.Write32(0);
    }
    b.Write16(version);
    b.Write8(1); // header format
    b.Write8(0);
    b.Write16(build);
    // Xorshift never leaves the state 0, which would fill the file with zeros, so seed 0 is
    // replaced by 1 and gives the same container as seed 1.
    std::uint32_t x = seed ? seed : 1;
    // Skips the six header bytes just written (2 + 1 + 1 + 2); with binSize 8 this fills only
    // bytes 38 and 39.
    for (std::size_t i = kTableBytes + 6; i < cab.size(); ++i) {
        x ^= x << 13; // xorshift32
        x ^= x >> 17;
        x ^= x << 5;
        cab[i] = static_cast<std::uint8_t>(x);
    }
    return cab;
}

namespace {

// The host's end of the link. It keeps references to the instrument and the result, so both must
// outlive it.
class CHost {
public:
    CHost(CInstrument& instrument, ScriptResult& result) : instrument(instrument), result(result) {}

    // Sends a request and expects exactly one reply of the given id.
    bool Ask(const std::string& step, const std::vector<std::uint8_t>& request, std::uint32_t protocol,
             std::uint32_t msgId, std::vector<std::uint8_t>& reply)
    {
        // Recorded before sending, so after a failed exchange the last entry names the step that
        // was under way.
        result.steps.push_back(step);
        instrument.BulkOut(request.data(), request.size());
        if (!instrument.BulkIn(reply))
            return Fail(step + ": no reply");
        FrameHeader h;
        const FrameFault fault = CheckFrame(reply.data(), reply.size(), &h);
        if (fault != FrameFault::None)
            return Fail(step + ": " + FrameFaultText(fault));
        if (h.protocolId != protocol || h.msgId != msgId)
            return Fail(step + ": unexpected reply " + std::to_string(h.protocolId) + "/" + std::to_string(h.msgId));
        return true;
    }
    // Sends a request that has no reply.
    void Tell(const std::string& step, const std::vector<std::uint8_t>& request)
    {
        result.steps.push_back(step);
        instrument.BulkOut(request.data(), request.size());
    }
    // An acknowledgement whose result field (16 or 32 bits) must be 0.
    bool AskAck(const std::string& step, const std::vector<std::uint8_t>& request, std::uint32_t protocol,
                std::uint32_t msgId, bool wideResult = false)
    {
        std::vector<std::uint8_t> reply;
        if (!Ask(step, request, protocol, msgId, reply))
            return false;
        CFrameReader in(reply.data(), reply.size());
        const std::uint32_t value = wideResult ? in.Get32() : in.Get16();
        // A reply too short to hold the result field counts as a refusal, just like a nonzero
        // result.
        if (in.Overrun() || value != 0)
            return Fail(step + ": refused");
        return true;
    }
    bool Reboot(std::uint8_t image)
    {
        Tell("reboot into image " + std::to_string(image), Requests::ReqReboot(image));
        // The reboot request has no reply, so a reboot waiting to be taken is the sign that it was
        // accepted.
        if (!instrument.TakeReboot())
            return Fail("the instrument did not reboot");
        instrument.CompleteReboot();
        return instrument.IsPresent() || Fail("the instrument did not come back");
    }
    // Asks which image is running; a negative value means that no usable answer came.
    int RunningImage()
    {
        std::vector<std::uint8_t> reply;
        if (!Ask("version query", Requests::QryVersion(), Ctrl::kProtocol, Ctrl::kRpyVersion, reply))
            return -1;
        CFrameReader in(reply.data(), reply.size());
        // Reads past the first 32-bit field; the image kind is the byte behind it.
        in.Get32();
        const int kind = in.Get8();
        return in.Overrun() ? -1 : kind;
    }
    bool Fail(const std::string& why)
    {
        // The first reason wins. If the version query after a reboot gets no reply, that text
        // stays even though Run then calls Fail with a more general one.
        if (result.failure.empty())
            result.failure = why;
        return false;
    }

private:
    CInstrument& instrument;
    ScriptResult& result;
};

bool Run(CInstrument& instrument, const std::vector<std::uint8_t>& image, CHost& host)
{
    if (!instrument.IsPresent())
        return host.Fail("no instrument on the bus");

    int kind = host.RunningImage();
    if (kind < 0)
        return false;
    // An instrument that already runs the update image is used as it is, without a reboot.
    if (kind != static_cast<int>(ImageKind::Update)) {
        if (!host.Reboot(static_cast<std::uint8_t>(ImageKind::Update)))
            return false;
        kind = host.RunningImage();
        if (kind != static_cast<int>(ImageKind::Update))
            return host.Fail("not in the update image after the reboot");
    }

    std::vector<std::uint8_t> reply;
    if (!host.Ask("protocol list", Requests::QryProtocol(), Ctrl::kProtocol, Ctrl::kRpyProtocol, reply))
        return false;
    bool transfer = false, display = false;
    {
        CFrameReader in(reply.data(), reply.size());
        const unsigned count = in.Get8();
        for (unsigned i = 0; i < count; ++i) {
            // The two reads happen left to right, so the id byte is taken before the version byte.
            const unsigned id = in.Get8(), version = in.Get8();
            // Id and version must both match: a known protocol in another version counts as
            // absent. The flags accumulate, so the order of the list does not matter.
            transfer |= id == IT::kProtocol && version == IT::kVersion;
            display |= id == UI::kProtocol && version == UI::kVersion;
        }
        // The count comes from the reply itself and may promise more pairs than it holds; the
        // flags are used only once this check has passed.
        if (in.Overrun())
            return host.Fail("protocol list: malformed");
    }
    if (!transfer)
        return host.Fail("no image-transfer protocol");

    bool text = false;
    if (display) {
        if (!host.Ask("display info", Requests::UiQryInfo(), UI::kProtocol, UI::kRpyInfo, reply))
            return false;
        CFrameReader in(reply.data(), reply.size());
        const std::uint32_t error = in.Get32();
        // At most 8 entries of three bytes are read, so a count of 200 still costs 24 reads. An
        // entry whose first byte is 0 means that text can be shown.
        const unsigned count = std::min<unsigned>(in.Get8(), 8);
        for (unsigned i = 0; i < count; ++i) {
            text |= in.Get8() == 0;
            in.Get8();
            in.Get8();
        }
        // An error or a short reply here does not end the update; the display's begin, progress
        // and end messages are left out instead.
        display = !in.Overrun() && error == 0;
        if (display && !host.AskAck("display begin", Requests::UiBegin(), UI::kProtocol, UI::kAckBegin, true))
            return false;
    }

    if (!host.Ask("flash info", Requests::ItQryInfo(), IT::kProtocol, IT::kRpyInfo, reply))
        return false;
    CFrameReader info(reply.data(), reply.size());
    const std::uint16_t entries = info.Get16();
    const std::uint32_t start = info.Get32();
    // This field is not used, but it has to be read to reach the erase unit behind it.
    info.Get32();
    const std::uint32_t eraseUnit = info.Get32();
    // The erase unit is a divisor below, so zero must be stopped here.
    if (info.Overrun() || entries == 0 || eraseUnit == 0)
        return host.Fail("flash info: no space to write into");

    // Rounds up so that a partly filled last unit is erased too: 300032 bytes in units of 65536
    // give 4.58, so 5 units. An empty image gives 0, and the loop with its division by units is
    // not entered.
    const auto units = static_cast<std::uint32_t>(std::ceil(static_cast<double>(image.size()) / eraseUnit));
    if (text)
        host.Tell("display text", Requests::UiText("Erasing...      "));
    for (std::uint32_t unit = 0; unit < units; ++unit) {
        if (display)
            host.Tell("display progress", Requests::UiProgress(static_cast<std::uint8_t>(unit * 15 / units), 1));
        if (!host.AskAck("erase unit " + std::to_string(unit), Requests::ItErase(unit), IT::kProtocol, IT::kAckErase))
            return false;
    }

    if (text)
        host.Tell("display text", Requests::UiText("Receiving...    "));
    const auto size = static_cast<std::uint32_t>(image.size());
    if (!host.AskAck("transfer begin", Requests::ItXfrBegin(start, size), IT::kProtocol, IT::kAckXfrBegin))
        return false;
    // Taken from the emulator's configuration, not asked for over the link.
    const std::uint32_t maxFrame = instrument.GetConfig().identity.maxTransferSize;
    // Keeps the unsigned subtraction below from wrapping and the block at 1 byte or more; a block
    // of 0 would leave the loop standing still. The 4 is the count that ItXfrData puts ahead of
    // the data.
    if (maxFrame <= kSmallestFrame + 4)
        return host.Fail("frames too small for data");
    const std::uint32_t block = std::min<std::uint32_t>(maxFrame - kSmallestFrame - 4, 65536);
    for (std::uint32_t at = 0; at < size; at += block) {
        // The last block carries what is left: 250 bytes in blocks of 100 go out as 100, 100 and
        // 50.
        const std::uint32_t n = std::min(block, size - at);
        if (!host.AskAck("data at " + std::to_string(at), Requests::ItXfrData(image.data() + at, n), IT::kProtocol,
                         IT::kAckXfrData))
            return false;
        // Runs from 65 up to 100: half the data gives 65 + 17 = 82, the last block exactly 100.
        // The 64-bit factor keeps 35 * (at + n) from overflowing for large images.
        if (display)
            host.Tell("display progress",
                      Requests::UiProgress(static_cast<std::uint8_t>(65 + 35ull * (at + n) / size), 1));
    }
    // One sum over the whole image, whatever blocks it was sent in.
    const std::uint16_t sum = Vexa::CalcSum16(image.data(), image.size(), 0);
    if (!host.AskAck("transfer end", Requests::ItXfrEnd(sum), IT::kProtocol, IT::kAckXfrEnd))
        return false;
    // The display's acknowledgements carry a 32-bit result, the transfer protocol's a 16-bit one;
    // hence the last argument.
    if (display && !host.AskAck("display end", Requests::UiEnd(), UI::kProtocol, UI::kAckEnd, true))
        return false;

    if (!host.Reboot(static_cast<std::uint8_t>(ImageKind::OS)))
        return false;
    if (host.RunningImage() != static_cast<int>(ImageKind::OS))
        return host.Fail("not in the OS after the update");

    // The version the instrument reports on the bus must be the image's.
    Vexa::CMsgBuffer cab;
    cab.Init(image.data(), static_cast<std::uint32_t>(image.size() * 8));
    const std::uint32_t binOffset = cab.Read32();
    // Compared in 64 bits, because in 32 bits an offset of 0xFFFFFFFE plus 6 would wrap to 4 and
    // pass. The 6 bytes are the version, two bytes skipped and the build.
    if (std::uint64_t{binOffset} + 6 > image.size())
        return host.Fail("the image has no version header");
    // Positions in the buffer are in bits too: a BIN-file at byte 32 starts at 256.
    cab.SetPos(binOffset * 8);
    const std::uint16_t version = cab.Read16();
    cab.Read16();
    const std::uint16_t build = cab.Read16();
    std::uint8_t word[2] = {};
    // Reads a 16-bit value by a vendor request from device to host (0xC0), low byte first: 130
    // arrives as 82 00 in hex. Anything but two bytes gives -1, which no 16-bit version or build
    // can equal.
    auto vendor = [&](std::uint8_t request) {
        return instrument.ControlIn(0xC0, request, 0, 0, 2, word) == 2 ? word[0] | word[1] << 8 : -1;
    };
    if (vendor(4) != version || vendor(5) != build)
        return host.Fail("the instrument reports version " + std::to_string(vendor(4)) + " build " +
                         std::to_string(vendor(5)) + ", the image has " + std::to_string(version) + " build " +
                         std::to_string(build));
    return true;
}

} // namespace

// The steps taken so far stay in the result when the update fails, so a caller can see how far it
// came.
ScriptResult RunScriptedUpdate(CInstrument& instrument, const std::vector<std::uint8_t>& container)
{
    ScriptResult result;
    CHost host(instrument, result);
    result.ok = Run(instrument, container, host);
    return result;
}

} // namespace VelmoSim
