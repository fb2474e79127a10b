/*
 * Models the instrument behind a USB-like interface: BulkOut takes one frame, checks it, applies a
 * matching fault, runs the request and queues the replies, which BulkIn then hands out one by one.
 * All calls work on one State, which also holds the flash, the open transfer and the logs. A
 * reboot request takes the instrument off the bus until CompleteReboot brings it back in the new
 * image. Nothing here sleeps or takes a lock: BulkOut returns the delay for its caller to apply,
 * and calls from several threads must be serialised outside.
 */
#include "sim/Instrument.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "sim/Frame.h"
#include "sim/Trace.h"

namespace VelmoSim {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Contents of flash that was never erased: the old OS, as far as the model is
// concerned. Anything but the erased value 0xFF.
constexpr std::uint8_t kProgrammedByte = 0x00;
constexpr std::uint8_t kErasedByte = 0xFF;

// Fields of the version reply that the tool carries but does not read.
constexpr std::uint8_t kHardwareRevision = 1;
constexpr std::uint8_t kHardwareVariant = 0;
constexpr std::uint32_t kSerialNumber = 42;

// Marks a version or build that is not known, so an image that really carries this version counts
// as unknown too.
constexpr std::uint16_t kUnknown = 0xFFFF;

// Vendor requests (device) and their interface counterparts.
enum VendorRequest : std::uint8_t {
    // ControlIn answers 6 and 9 as interface requests and the others as device requests; the
    // request type decides, not the number alone.
    kReqDeviceWord0 = 0,
    kReqDeviceWord1 = 1,
    kReqImageKind = 2,
    kReqBuildType = 3,
    kReqVersion = 4,
    kReqBuild = 5,
    kReqInterfaceName = 6,
    kReqMaxTransfer = 8,
    kReqInterfaceKind = 9,
};

// The top bit means device to host, 0x40 a vendor request, and the low bits the recipient: 0xC1 is
// 0x80 + 0x40 + 1, an interface.
constexpr std::uint8_t kTypeStandardIn = 0x80;
constexpr std::uint8_t kTypeVendorDeviceIn = 0xC0;
constexpr std::uint8_t kTypeVendorInterfaceIn = 0xC1;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint16_t kLanguageUS = 0x0409;

// USB descriptors are little-endian, unlike the big-endian words of the frames.
void PutLE16(Bytes& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

Bytes StringDescriptor(const std::string& text)
{
    // UTF-16LE of the ASCII text; a descriptor holds at most 126 characters.
    const std::size_t count = std::min<std::size_t>(text.size(), 126);
    Bytes d;
    // The length byte counts these two header bytes as well: 126 characters give 2 + 252 = 254,
    // while 127 would give 256 and wrap to 0.
    d.push_back(static_cast<std::uint8_t>(2 + 2 * count));
    d.push_back(3);
    for (std::size_t i = 0; i < count; ++i) {
        d.push_back(static_cast<std::uint8_t>(text[i]));
        d.push_back(0);
    }
    return d;
}

} // namespace

// What the instrument remembers between calls. `flash` and `erased` have one entry per byte and
// share an index, the offset from geometry.startAddress; an address in a request must have the
// start taken off before it is used on either.
struct CInstrument::State {
    // Members are initialised in the order they are declared, so `config` must stay ahead of
    // `geometry`, which reads the moved-in configuration.
    explicit State(Config c) : config(std::move(c)), geometry(config.flash), created(Clock::now())
    {
        const std::size_t size = std::size_t{geometry.unitCount} * geometry.eraseUnit;
        flash.assign(size, kProgrammedByte);
        erased.assign(size, 0);
    }

    Config config; // runningImage, osVersion and osBuild are the live values
    Flash geometry; // fixed when the instrument is made
    Clock::time_point created;

    // Presence.
    bool plugged = true;
    // Set by a reboot request and cleared by CompleteReboot; in between, the instrument counts as
    // absent even though it is plugged in.
    bool rebooting = false;
    ImageKind rebootTarget = ImageKind::OS;
    // Filled by a reboot request and handed out once, by TakeReboot.
    std::optional<RebootRequest> pendingReboot;
    // Set by the unplug fault but not by Unplug(), so it tells the caller of a removal the caller
    // did not make.
    bool unplugPending = false;
    bool unplugPipesFirst = false;
    // Counts the reboots asked for, not those completed.
    int rebootCount = 0;

    // Pipes.
    std::deque<Bytes> replies;
    std::deque<std::array<std::uint8_t, 16>> events;

    // Flash and the transfer into it.
    Bytes flash;
    Bytes erased; // 1 per byte that was erased and not written since
    // In the order of the requests; a unit erased twice appears twice.
    std::vector<std::uint32_t> erasedUnits;
    struct Transfer {
        bool open = false;
        std::uint32_t address = 0; // offset into flash
        std::uint32_t length = 0;
        // Data blocks carry no address: the next one goes to `address` + `received`.
        std::uint32_t received = 0;
    } transfer;
    // The bytes accepted since the last accepted begin. They outlive the transfer, so the flash
    // can be compared with them later.
    Bytes written;
    std::uint32_t writtenAt = 0; // offset into flash of the last transfer
    bool verified = false;
    // The checksum the tool sent, kept even when it does not match.
    std::uint16_t endChecksum = 0;

    std::vector<DisplayEvent> display;
    std::vector<TraceEntry> trace;

    double Seconds(Clock::time_point at) const { return std::chrono::duration<double>(at - created).count(); }
    std::uint16_t ReportedVersion() const
    {
        // The update image reports the boot version, so a newly written OS version shows here only
        // once the OS runs.
        return config.runningImage == ImageKind::Update ? config.bootVersion : config.osVersion;
    }
    std::uint16_t ReportedBuild() const
    {
        return config.runningImage == ImageKind::Update ? config.bootBuild : config.osBuild;
    }
    // The two conditions are independent: plugging the instrument in during a reboot does not make
    // it present before CompleteReboot.
    bool Present() const { return plugged && !rebooting; }
    std::uint32_t DisplayVersion() const
    {
        // A negative drawn version means none was drawn, and the display mode decides.
        if (config.vary.drawn && config.vary.displayVersion >= 0)
            return static_cast<std::uint32_t>(config.vary.displayVersion);
        return config.display == DisplayMode::Version2 ? 2 : UI::kVersion;
    }
    // The largest frame the running image takes in one transfer.
    std::uint32_t MaxTransfer() const
    {
        // The drawn limit holds in the update image only; the OS keeps the limit of its identity.
        if (config.vary.drawn && config.runningImage == ImageKind::Update)
            return config.vary.maxTransferUpdate;
        return config.identity.maxTransferSize;
    }

    // What a drawn instrument adds to its answers: frames the tool must drop,
    // a lying length word, and delays. Counts the frames it answered.
    std::uint32_t answered = 0;
    std::uint32_t lieMatched = 0;
    void VaryReplies(const FrameHeader& h, std::vector<Bytes>& out, double& delayMs);
    void ReplyVariedInfo(std::vector<Bytes>& out) const;

    // Whether the instrument takes a frame of this protocol and version now.
    bool Accepts(const FrameHeader& h) const;
    Fault* MatchFault(const FrameHeader& h);
    void Handle(CFrameReader& in, std::vector<Bytes>& out);
    void Refuse(const FrameHeader& h, std::vector<Bytes>& out);
    void HandleControl(CFrameReader& in, std::vector<Bytes>& out);
    void HandleTransfer(CFrameReader& in, std::vector<Bytes>& out);
    void ReplyInfo(const Fault::InfoEntry& entry, std::vector<Bytes>& out) const;
    void HandleDisplay(CFrameReader& in, std::vector<Bytes>& out);
    void LeaveBus();
    void TakeVersionFromImage();
};

// Control frames are taken in both images, image transfer and display only in the update image.
// Transfer frames of versions 0 to 2 pass, though the replies carry kVersion; a display frame must
// have exactly the version that is reported.
bool CInstrument::State::Accepts(const FrameHeader& h) const
{
    const bool inUpdate = config.runningImage == ImageKind::Update;
    switch (h.protocolId) {
    case Ctrl::kProtocol: return h.protocolVersion == Ctrl::kVersion;
    case IT::kProtocol: return inUpdate && config.offersImageTransfer && h.protocolVersion <= 2;
    case UI::kProtocol:
        return inUpdate && config.display != DisplayMode::None && h.protocolVersion == DisplayVersion();
    default: return false;
    }
}

// Finds the fault for a frame and counts the frame against each fault it fits. The result points
// into config.faults, so that list must not change while it is in use.
Fault* CInstrument::State::MatchFault(const FrameHeader& h)
{
    Fault* fired = nullptr;
    for (auto& f : config.faults) {
        if (f.protocol >= 0 && static_cast<std::uint32_t>(f.protocol) != h.protocolId)
            continue;
        if (f.msgId >= 0 && static_cast<std::uint32_t>(f.msgId) != h.msgId)
            continue;
        // Counting goes on after a fault has fired, so a fault's count does not depend on its
        // place in the list.
        ++f.matched;
        // The first in the list wins. Occurrence 0 fires on every fitting frame, 3 on the third
        // alone.
        if (!fired && (f.occurrence == 0 || f.occurrence == f.matched))
            fired = &f;
    }
    return fired;
}

void CInstrument::State::Handle(CFrameReader& in, std::vector<Bytes>& out)
{
    switch (in.Header().protocolId) {
    case Ctrl::kProtocol: HandleControl(in, out); break;
    case IT::kProtocol: HandleTransfer(in, out); break;
    case UI::kProtocol: HandleDisplay(in, out); break;
    default: break;
    }
}

// A negative answer in place of carrying the request out. Requests whose
// replies carry no result (the version and protocol queries, reboots, display
// texts and progress) have nothing to refuse with and are handled as usual.
void CInstrument::State::Refuse(const FrameHeader& h, std::vector<Bytes>& out)
{
    if (h.protocolId == IT::kProtocol) {
        switch (h.msgId) {
        case IT::kQryInfo: {
            // An info reply without any space to write into.
            CFrameWriter w(IT::kProtocol, IT::kVersion, IT::kRpyInfo);
            // Three tables, each with a count of 0.
            w.Put16(0).Put16(0).Put16(0);
            out.push_back(w.Finish());
            return;
        }
        case IT::kReqErase:
        case IT::kReqXfrBegin:
        case IT::kReqXfrData:
        case IT::kReqXfrEnd:
            // An acknowledgement's id is its request's plus one, as erase 8 is answered by 9. The
            // word 1 refuses; 0 would accept.
            out.push_back(CFrameWriter(IT::kProtocol, IT::kVersion, h.msgId + 1).Put16(1).Finish());
            return;
        default: return;
        }
    }
    if (h.protocolId == UI::kProtocol) {
        const std::uint32_t version = DisplayVersion();
        switch (h.msgId) {
        case UI::kQryInfo: out.push_back(CFrameWriter(UI::kProtocol, version, UI::kRpyInfo).Put32(1).Put8(0).Finish()); return;
        case UI::kReqBegin:
        case UI::kReqEnd: out.push_back(CFrameWriter(UI::kProtocol, version, h.msgId + 1).Put32(1).Finish()); return;
        default: break;
        }
    }
    // The same answer HandleControl gives for an image whose version it does not know.
    if (h.protocolId == Ctrl::kProtocol && h.msgId == Ctrl::kQryVersionSpec) {
        out.push_back(CFrameWriter(Ctrl::kProtocol, Ctrl::kVersion, Ctrl::kRpyVersionSpec)
                          .Put8(3)
                          .Put16(kUnknown)
                          .Put16(kUnknown)
                          .Finish());
        return;
    }
    // Nothing to refuse with: handled as usual by the caller.
}

void CInstrument::State::HandleControl(CFrameReader& in, std::vector<Bytes>& out)
{
    switch (in.Header().msgId) {
    case Ctrl::kQryVersion: {
        CFrameWriter w(Ctrl::kProtocol, Ctrl::kVersion, Ctrl::kRpyVersion);
        if (config.vary.drawn) {
            // Every field but the image kind is the instrument's own.
            const Variation& v = config.vary;
            w.Put8(v.version0).Put8(v.version1).Put16(v.version2).Put8(static_cast<std::uint8_t>(config.runningImage));
            w.Put8(v.version4).Put16(v.version5).Put16(v.version6).Put32(v.version7);
            out.push_back(w.Finish());
            return;
        }
        // The payload is 1 + 1 + 2 + 1 + 1 + 2 + 2 + 4 = 14 bytes, which is kVersionPayloadBytes.
        w.Put8(kHardwareRevision)
            .Put8(kHardwareVariant)
            .Put16(config.identity.productId)
            .Put8(static_cast<std::uint8_t>(config.runningImage))
            .Put8(config.identity.buildType)
            .Put16(ReportedVersion())
            .Put16(ReportedBuild())
            .Put32(kSerialNumber);
        out.push_back(w.Finish());
        return;
    }
    case Ctrl::kQryProtocol: {
        CFrameWriter w(Ctrl::kProtocol, Ctrl::kVersion, Ctrl::kRpyProtocol);
        // Built on the same conditions as Accepts, so that what is listed here, drawn extras
        // aside, is what the instrument takes. A change to one needs the other.
        std::vector<std::pair<std::uint8_t, std::uint8_t>> offered;
        if (config.runningImage == ImageKind::Update) {
            if (config.offersImageTransfer)
                offered.emplace_back(IT::kProtocol, IT::kVersion);
            if (config.display != DisplayMode::None)
                offered.emplace_back(UI::kProtocol, DisplayVersion());
        }
        offered.emplace_back(Ctrl::kProtocol, Ctrl::kVersion);
        if (config.vary.drawn) {
            for (const auto& extra : config.vary.extraProtocols) {
                // The position is held to the list's present size, so the insertion stays in
                // range. Extras go in one after another, and a later position counts the earlier
                // ones.
                const std::size_t at = std::min<std::size_t>(extra.position, offered.size());
                offered.insert(offered.begin() + static_cast<std::ptrdiff_t>(at), {extra.id, extra.version});
            }
        }
        w.Put8(static_cast<std::uint32_t>(offered.size()));
        for (const auto& [id, version] : offered)
            w.Put8(id).Put8(version);
        out.push_back(w.Finish());
        return;
    }
    case Ctrl::kReqReboot: {
        const std::uint8_t kind = in.Get8();
        // A missing byte reads as 0, which must not be taken for an image kind, so the overrun is
        // tested before `kind` is used.
        if (in.Overrun())
            return;
        // The instrument has an OS and an update image; a request for any other
        // image (a test image, say) is ignored.
        if (kind != static_cast<std::uint8_t>(ImageKind::OS) && kind != static_cast<std::uint8_t>(ImageKind::Update))
            return;
        ImageKind target = static_cast<ImageKind>(kind);
        // The reboot still happens, but the OS comes up again. From the update image the requested
        // target stands.
        if (config.staysInOsAfterReboot && config.runningImage == ImageKind::OS)
            target = ImageKind::OS;
        rebootTarget = target;
        pendingReboot = RebootRequest{target, config.rebootDelayMs};
        if (config.vary.drawn) {
            // The reboot count is still the index of this reboot, 0 for the first, so it must be
            // read before it is raised.
            const Variation::Reboot& r = config.vary.RebootAt(rebootCount);
            pendingReboot = RebootRequest{target, static_cast<double>(r.delayMs), r.pipesFailFirst, r.sameAddress};
        }
        ++rebootCount;
        // No reply is made: the instrument leaving the bus is the only sign that the request was
        // taken. It stays away until CompleteReboot is called.
        rebooting = true;
        LeaveBus();
        return;
    }
    case Ctrl::kQryVersionSpec: {
        const std::uint8_t kind = in.Get8();
        if (in.Overrun())
            return;
        // Status 3 with both values unknown is the answer unless a branch below finds a version.
        // An OS whose image had no readable header ends here too.
        std::uint8_t status = 3;
        std::uint16_t version = kUnknown, build = kUnknown;
        if (kind == static_cast<std::uint8_t>(ImageKind::OS) && config.osVersion != kUnknown) {
            status = 0;
            version = config.osVersion;
            build = config.osBuild;
        } else if (kind == static_cast<std::uint8_t>(ImageKind::Update)) {
            status = 0;
            version = config.bootVersion;
            build = config.bootBuild;
        }
        out.push_back(
            CFrameWriter(Ctrl::kProtocol, Ctrl::kVersion, Ctrl::kRpyVersionSpec).Put8(status).Put16(version).Put16(build).Finish());
        return;
    }
    default: return; // start-at-address and serial numbers are not modelled
    }
}

void CInstrument::State::ReplyInfo(const Fault::InfoEntry& entry, std::vector<Bytes>& out) const
{
    CFrameWriter w(IT::kProtocol, IT::kVersion, IT::kRpyInfo);
    // The count is followed by that many copies of the same entry, then by two empty tables.
    w.Put16(geometry.reportedEntries);
    for (std::uint32_t i = 0; i < geometry.reportedEntries; ++i)
        w.Put32(entry.start).Put32(entry.second).Put32(entry.eraseUnit);
    w.Put16(0).Put16(0);
    out.push_back(w.Finish());
}

// The flash information as drawn: entry 0 names the space, then the other
// entries of the first table, then the other two tables.
void CInstrument::State::ReplyVariedInfo(std::vector<Bytes>& out) const
{
    const Variation& v = config.vary;
    CFrameWriter w(IT::kProtocol, IT::kVersion, IT::kRpyInfo);
    // Entry 0 is written apart from moreEntries but belongs to the same table, hence the 1.
    w.Put16(static_cast<std::uint32_t>(1 + v.moreEntries.size()));
    w.Put32(geometry.startAddress).Put32(v.second).Put32(v.reportedEraseUnit);
    for (const auto* table : {&v.moreEntries, &v.secondTable, &v.thirdTable}) {
        // The first table's count already stands ahead of entry 0; writing it again would shift
        // every field after it.
        if (table != &v.moreEntries)
            w.Put16(static_cast<std::uint32_t>(table->size()));
        for (const auto& e : *table)
            w.Put32(e.start).Put32(e.second).Put32(e.eraseUnit);
    }
    out.push_back(w.Finish());
}

// Called for a drawn instrument when there is at least one reply, which out.front() relies on. The
// false length is set before the strays go in front, so that it falls on the real reply.
// `answered` is the number of frames answered before this one.
void CInstrument::State::VaryReplies(const FrameHeader& h, std::vector<Bytes>& out, double& delayMs)
{
    const Variation& v = config.vary;
    // The increment stands last in the condition, so only frames that fit the protocol and id are
    // counted.
    if (v.breakage == Breakage::LyingLength && h.protocolId == v.lie.protocol && h.msgId == v.lie.msgId &&
        ++lieMatched == v.lie.occurrence) {
        // The length word is off; the CRC matches the bytes as they are, so
        // only the length check can tell.
        Bytes& reply = out.front();
        Vexa::CMsgBuffer b;
        b.Init(reply.data(), static_cast<std::uint32_t>(reply.size() * 8));
        // The sum is signed, so a negative delta works: 20 bytes with a delta of -2 announce 18.
        b.PokeBits(0, static_cast<std::uint32_t>(static_cast<std::int64_t>(reply.size()) + v.lie.delta), 32);
        // Positions are in bits. The CRC covers the length word, so it is computed after that word
        // has changed.
        b.SetPos(static_cast<std::uint32_t>((reply.size() - kCrcBytes) * 8));
        b.Write16(Vexa::CalcCrc16(reply.data(), reply.size() - kCrcBytes, 0xFFFF));
    }
    std::vector<Bytes> ahead;
    for (const auto& stray : v.strays) {
        // `before` is compared with the frames answered so far: 0 places a stray ahead of the
        // first answer.
        if (stray.before != answered)
            continue;
        CFrameWriter w(stray.protocol, stray.version, stray.msgId);
        for (std::uint8_t b : stray.payload)
            w.Put8(b);
        ahead.push_back(w.Finish());
    }
    out.insert(out.begin(), ahead.begin(), ahead.end());
    for (const auto& delay : v.delays) {
        // Several delays for the same answer add up.
        if (delay.before == answered)
            delayMs += delay.ms;
    }
    ++answered;
}

void CInstrument::State::HandleTransfer(CFrameReader& in, std::vector<Bytes>& out)
{
    // A well-formed request that cannot be carried out is acknowledged with 1, while one with
    // missing fields gets no answer at all.
    auto ack = [&out](std::uint32_t msgId, bool ok) {
        out.push_back(CFrameWriter(IT::kProtocol, IT::kVersion, msgId).Put16(ok ? 0 : 1).Finish());
    };
    const std::uint64_t flashSize = flash.size();
    switch (in.Header().msgId) {
    case IT::kQryInfo:
        if (config.vary.drawn)
            ReplyVariedInfo(out);
        else
            ReplyInfo({geometry.startAddress, geometry.reportedSize, geometry.eraseUnit}, out);
        return;
    case IT::kReqErase: {
        const std::uint16_t memory = in.Get16();
        const std::uint16_t region = in.Get16();
        const std::uint32_t unit = in.Get32();
        if (in.Overrun())
            return;
        const bool ok = memory == 0 && region == 0 && unit < geometry.unitCount;
        if (ok) {
            // Unit 3 of 0x10000-byte units starts at offset 0x30000. The marks in `erased` are set
            // along with the bytes, since data blocks look at the marks and not at the flash.
            const std::size_t from = std::size_t{unit} * geometry.eraseUnit;
            std::fill_n(flash.begin() + from, geometry.eraseUnit, kErasedByte);
            std::fill_n(erased.begin() + from, geometry.eraseUnit, 1);
            erasedUnits.push_back(unit);
        }
        ack(IT::kAckErase, ok);
        return;
    }
    case IT::kReqXfrBegin: {
        const std::uint16_t memory = in.Get16();
        const std::uint16_t region = in.Get16();
        const std::uint32_t address = in.Get32();
        const std::uint32_t length = in.Get32();
        if (in.Overrun())
            return;
        // Only the flash space takes a transfer, and the whole of it must fit.
        const std::uint64_t start = geometry.startAddress;
        // The address is compared with the start before the subtraction, which would otherwise
        // wrap below zero. The sum is 64 bits wide, so a large length cannot wrap past the size
        // check.
        const bool ok = memory == 0 && region == 0 && address >= start &&
                        std::uint64_t{address} - start + length <= flashSize;
        // Even a refused begin ends a transfer that was open, but the image and result of the last
        // one are then kept.
        transfer = {};
        if (ok) {
            transfer.open = true;
            transfer.address = static_cast<std::uint32_t>(address - start);
            transfer.length = length;
            writtenAt = transfer.address;
            written.clear();
            verified = false;
        }
        ack(IT::kAckXfrBegin, ok);
        return;
    }
    case IT::kReqXfrData: {
        const std::uint32_t length = in.Get32();
        // A missing length reads as 0 and would pass for an empty block, so the overrun is tested
        // first.
        const std::uint8_t* data = in.Overrun() ? nullptr : in.GetBytes(length);
        if (!data)
            return; // a block that runs past its frame is no request
        // The blocks together may not exceed the announced length. Without an open transfer this
        // is false, and the erase marks are not looked at.
        bool ok = transfer.open && std::uint64_t{transfer.received} + length <= transfer.length;
        // With a transfer at offset 0x20000 and 0x1000 bytes received, the block goes to 0x21000.
        const std::size_t at = std::size_t{transfer.address} + transfer.received;
        // One byte that is not erased refuses the whole block, and the flash stays as it was.
        if (ok)
            ok = std::all_of(erased.begin() + at, erased.begin() + at + length, [](std::uint8_t e) { return e != 0; });
        if (ok) {
            std::copy_n(data, length, flash.begin() + at);
            // Clearing the marks makes a second write to these bytes fail until their unit is
            // erased again.
            std::fill_n(erased.begin() + at, length, 0);
            written.insert(written.end(), data, data + length);
            transfer.received += length;
        }
        ack(IT::kAckXfrData, ok);
        return;
    }
    case IT::kReqXfrEnd: {
        const std::uint16_t checksum = in.Get16();
        if (in.Overrun())
            return;
        bool ok = false;
        // An end without an open transfer is refused and leaves the last checksum and result as
        // they were.
        if (transfer.open) {
            endChecksum = checksum;
            // Verified: every announced byte arrived and their sum matches.
            ok = transfer.received == transfer.length &&
                 Vexa::CalcSum16(written.data(), written.size(), 0) == checksum;
            verified = ok;
            // An image that fails the check leaves the OS version as it was, though its bytes stay
            // in the flash.
            if (ok)
                TakeVersionFromImage();
        }
        // Closed on failure as well, so another attempt has to start with a new begin.
        transfer = {};
        ack(IT::kAckXfrEnd, ok);
        return;
    }
    default: return; // reset, checksums, memory dumps and writes are not modelled
    }
}

// The OS version and build of a verified image: the BIN header at the start of
// entry 0 of the container. An image without a readable header leaves the OS
// unknown.
void CInstrument::State::TakeVersionFromImage()
{
    std::uint16_t version = kUnknown, build = kUnknown;
    // The two words read below, the offset and size of entry 0, take 8 bytes.
    if (written.size() >= 8) {
        Vexa::CMsgBuffer cab;
        cab.Init(written.data(), static_cast<std::uint32_t>(written.size() * 8));
        const std::uint32_t offset = cab.Read32();
        const std::uint32_t size = cab.Read32();
        // An entry with an offset of all ones, or a size of zero or all ones, is taken as empty.
        const bool used = offset != 0xFFFFFFFFu && size != 0 && size != 0xFFFFFFFFu;
        // Three 16-bit words are read from the entry, hence the 6. The wide sum keeps an offset
        // near the top of 32 bits from wrapping into range.
        if (used && size >= 6 && std::uint64_t{offset} + 6 <= written.size()) {
            // SetPos counts bits: an offset of 64 bytes is position 512.
            cab.SetPos(offset * 8);
            version = cab.Read16();
            // Read only to move past the word between version and build.
            cab.Read16();
            build = cab.Read16();
            if (config.wrongVersionAfterUpdate)
                build = static_cast<std::uint16_t>(build + 1);
        }
    }
    // Stored even when nothing was readable, which replaces the earlier version with kUnknown.
    config.osVersion = version;
    config.osBuild = build;
}

void CInstrument::State::HandleDisplay(CFrameReader& in, std::vector<Bytes>& out)
{
    // A silent display still takes and logs what it is sent; it only leaves out the replies to the
    // info, begin and end requests.
    const bool answers = config.display != DisplayMode::Silent;
    const std::uint32_t version = DisplayVersion();
    switch (in.Header().msgId) {
    case UI::kQryInfo: {
        if (!answers)
            return;
        CFrameWriter w(UI::kProtocol, version, UI::kRpyInfo);
        // The mode is tested before the drawn elements, so a drawn instrument in one of the
        // special modes still behaves as that mode says.
        if (config.display == DisplayMode::InfoError) {
            w.Put32(1).Put8(0);
        } else if (config.vary.drawn && config.display == DisplayMode::Normal) {
            w.Put32(0).Put8(static_cast<std::uint32_t>(config.vary.displayElements.size()));
            for (const auto& element : config.vary.displayElements)
                w.Put8(element[0]).Put8(element[1]).Put8(element[2]);
        } else if (config.display == DisplayMode::NoText) {
            w.Put32(0).Put8(1).Put8(1).Put8(2).Put8(0); // a progress bar only
        } else {
            w.Put32(0).Put8(2);
            w.Put8(0).Put8(2).Put8(0); // element 0: a text line that also shows progress
            w.Put8(1).Put8(2).Put8(0); // element 1: a progress bar
        }
        out.push_back(w.Finish());
        return;
    }
    case UI::kReqBegin:
    case UI::kReqEnd: {
        const bool begin = in.Header().msgId == UI::kReqBegin;
        // Logged ahead of the reply, so the log shows the request even when no answer goes out.
        display.push_back({begin ? DisplayEvent::Kind::Begin : DisplayEvent::Kind::End, {}, 0});
        if (answers)
            out.push_back(CFrameWriter(UI::kProtocol, version, in.Header().msgId + 1).Put32(0).Finish());
        return;
    }
    case UI::kReqText: {
        // These bytes are not used, but must be read to bring the cursor to the length word.
        in.Get8(); // element
        in.Get8(); // two parameter bytes
        in.Get8();
        const std::uint32_t length = in.Get32();
        const std::uint8_t* text = in.Overrun() ? nullptr : in.GetBytes(length);
        if (!text)
            return;
        display.push_back({DisplayEvent::Kind::Text, std::string(text, text + length), 0});
        return;
    }
    case UI::kReqProgress: {
        in.Get8();
        in.Get8();
        in.Get8();
        const std::uint8_t value = in.Get8();
        // One test after the last read is enough, since a read past the payload marks the reader.
        if (in.Overrun())
            return;
        display.push_back({DisplayEvent::Kind::Progress, {}, value});
        return;
    }
    default: return;
    }
}

// Whatever was in flight is lost when the instrument leaves the bus; an open
// transfer does not survive it either.
void CInstrument::State::LeaveBus()
{
    // Flash, erase marks, the written image and its result are kept; only the queues and the open
    // transfer go.
    replies.clear();
    events.clear();
    transfer = {};
}

// --- CInstrument -----------------------------------------------------------

CInstrument::CInstrument(Config config) : state(std::make_shared<State>(std::move(config))) {}

const Config& CInstrument::GetConfig() const { return state->config; }
// Changes take effect from the next call on, except those to config.flash: the geometry was copied
// when the instrument was made.
Config& CInstrument::MutableConfig() { return state->config; }

std::vector<std::uint8_t> CInstrument::DeviceDescriptor() const
{
    const Identity& id = state->config.identity;
    const UsbSpeed speed = state->config.vary.speed;
    Bytes d = {18, 1};
    PutLE16(d, speed == UsbSpeed::Super ? 0x0300 : speed == UsbSpeed::Full ? 0x0110 : 0x0200);
    d.push_back(0); // class per interface
    d.push_back(0);
    d.push_back(0);
    d.push_back(speed == UsbSpeed::Super ? 9 : 64); // control endpoint packet size (2^9 at SuperSpeed)
    PutLE16(d, id.vendorId);
    PutLE16(d, id.productId);
    // The device release follows the running image, so the descriptor may differ after a reboot.
    PutLE16(d, state->ReportedVersion());
    d.push_back(kManufacturerString);
    d.push_back(kProductString);
    d.push_back(kExtraString);
    d.push_back(1); // configurations
    return d;
}

std::vector<std::uint8_t> CInstrument::ConfigurationDescriptor() const
{
    const Identity& id = state->config.identity;
    // The fifth byte announces one interface and the ninth is the current in units of 2 mA, 50 for
    // 100 mA.
    Bytes d = {9, 2, 0, 0, 1, 1, 0, 0x80, 50}; // total length filled in below; bus powered, 100 mA
    Bytes iface = {9, 4, id.interfaceNumber, 0, 3, 0xFF, 0, 0, kInterfaceString};
    d.insert(d.end(), iface.begin(), iface.end());
    // Bulk packets are 64 bytes at full speed, 512 at high speed and 1024 at
    // SuperSpeed, where each endpoint has its companion descriptor.
    const UsbSpeed speed = state->config.vary.speed;
    auto endpoint = [&d, speed](std::uint8_t address, std::uint8_t attributes, std::uint16_t packet,
                                std::uint8_t interval) {
        d.insert(d.end(), {7, 5, address, attributes});
        PutLE16(d, packet);
        d.push_back(interval);
        if (speed == UsbSpeed::Super) {
            d.insert(d.end(), {6, 0x30, 0, 0});
            // The last word is the bytes per service interval, which only the interrupt endpoint
            // (attributes 3) fills in.
            PutLE16(d, attributes == 0x03 ? packet : 0);
        }
    };
    const std::uint16_t bulkPacket = speed == UsbSpeed::Full ? 64 : speed == UsbSpeed::High ? 512 : 1024;
    endpoint(0x01, 0x02, bulkPacket, 0);                        // bulk OUT
    endpoint(0x81, 0x02, bulkPacket, 0);                        // bulk IN
    // At full speed the interval is in milliseconds. At the higher speeds 4 means 2^3 = 8
    // microframes of 125 us, so both come to 1 ms.
    endpoint(0x82, 0x03, 16, speed == UsbSpeed::Full ? 1 : 4); // interrupt IN, event packets
    // Must follow the last endpoint: the total is 9 + 9 + 3 * 7 = 39 bytes, or 57 at SuperSpeed
    // with three companions of 6.
    d[2] = static_cast<std::uint8_t>(d.size() & 0xFF);
    d[3] = static_cast<std::uint8_t>(d.size() >> 8);
    return d;
}

// Builds the whole reply first and then copies as much as was asked for. It returns the number of
// bytes, or -1 for a request the instrument does not answer or when it is off the bus.
int CInstrument::ControlIn(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                           std::uint16_t length, std::uint8_t* out) const
{
    if (!state->Present())
        return -1;
    const Identity& id = state->config.identity;
    Bytes reply;
    if (requestType == kTypeStandardIn && request == kGetDescriptor) {
        // The high byte of `value` is the descriptor type and the low byte its index.
        const std::uint8_t type = value >> 8, which = value & 0xFF;
        if (type == 1 && which == 0) {
            reply = DeviceDescriptor();
        } else if (type == 2 && which == 0) {
            reply = ConfigurationDescriptor();
        } else if (type == 3 && which == 0) {
            // String 0 is the list of languages, here a single one; the other strings are given
            // only for that language.
            reply = {4, 3};
            PutLE16(reply, kLanguageUS);
        } else if (type == 3 && index == kLanguageUS) {
            switch (which) {
            case kManufacturerString: reply = StringDescriptor(id.manufacturer); break;
            case kProductString: reply = StringDescriptor(id.product); break;
            case kExtraString: reply = StringDescriptor(id.extraName); break;
            case kInterfaceString: reply = StringDescriptor(id.kindName); break;
            default: return -1;
            }
        } else {
            return -1;
        }
    } else if (requestType == kTypeVendorDeviceIn) {
        std::uint16_t word = 0;
        switch (request) {
        case kReqDeviceWord0: word = id.deviceWord0; break;
        case kReqDeviceWord1: word = id.deviceWord1; break;
        case kReqImageKind: word = static_cast<std::uint16_t>(state->config.runningImage); break;
        case kReqBuildType: word = id.buildType; break;
        case kReqVersion: word = state->ReportedVersion(); break;
        case kReqBuild: word = state->ReportedBuild(); break;
        case kReqMaxTransfer: {
            const std::uint32_t size = state->MaxTransfer();
            // The size goes out as four bytes, lowest first, where the other device requests send
            // two.
            reply = {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                     static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
            break;
        }
        default: return -1;
        }
        // The size request has already built its reply; without this test the unused word would be
        // added to it.
        if (request != kReqMaxTransfer)
            PutLE16(reply, word);
    } else if (requestType == kTypeVendorInterfaceIn) {
        if (index != id.interfaceNumber)
            return -1;
        if (request == kReqInterfaceName)
            reply.assign(id.interfaceName.begin(), id.interfaceName.end());
        else if (request == kReqInterfaceKind)
            PutLE16(reply, id.interfaceKind);
        else
            return -1;
    } else {
        return -1;
    }
    // A host may ask for less than there is, as when it reads 9 bytes of the configuration to
    // learn the total length; it then gets just those 9.
    const std::size_t count = std::min<std::size_t>(reply.size(), length);
    if (count && out)
        std::copy_n(reply.begin(), count, out);
    return static_cast<int>(count);
}

// Carries out one frame at once and returns how long its replies take. They are queued before the
// delay has passed, so the caller has to hold back its reads for that time.
std::chrono::microseconds CInstrument::BulkOut(const std::uint8_t* data, std::size_t length)
{
    State& s = *state;
    if (!s.Present() || !data)
        return std::chrono::microseconds{0}; // nobody on the bus takes it
    // Taken once, so that the request and its replies are timed from the same moment.
    const auto now = Clock::now();
    // Recorded ahead of the checks, so frames that are dropped appear in the trace too.
    s.trace.push_back({s.Seconds(now), TraceEntry::Direction::ToInstrument, Bytes(data, data + length)});

    FrameHeader header;
    std::vector<Bytes> out;
    bool erase = false;
    // Malformed frames, frames larger than the instrument takes in one
    // transfer, and frames of protocols or versions it does not speak now are
    // dropped without an answer.
    if (CheckFrame(data, length, &header) == FrameFault::None && length <= s.MaxTransfer()) {
        // The fault is looked up before Accepts, so a valid frame of a protocol not spoken now
        // still counts towards an occurrence.
        const Fault* fault = s.MatchFault(header);
        auto fires = [fault](Fault::Action a) { return fault && fault->action == a; };
        // The request itself is not carried out. The removal is left for TakeUnplug to report.
        if (fires(Fault::Action::Unplug)) {
            s.plugged = false;
            s.unplugPending = true;
            s.unplugPipesFirst = fault->pipesFailFirst;
            s.LeaveBus();
            return std::chrono::microseconds{0};
        }
        if (s.Accepts(header)) {
            // Set by the request and not by its success, so a refused erase takes as long as one
            // that worked.
            erase = header.protocolId == IT::kProtocol && header.msgId == IT::kReqErase;
            if (fires(Fault::Action::Nack))
                s.Refuse(header, out);
            // Still empty when Refuse had no negative answer to give, and the request is then
            // handled normally.
            if (out.empty()) {
                CFrameReader in(data, length);
                s.Handle(in, out);
            }
            if (fires(Fault::Action::ReplyInfo) && header.protocolId == IT::kProtocol && header.msgId == IT::kQryInfo) {
                out.clear();
                s.ReplyInfo(fault->info, out);
            }
        }
        // Only the answer is lost; a request that was carried out stays carried out.
        if (fires(Fault::Action::NoReply))
            out.clear();
        if (fires(Fault::Action::Twice)) {
            // The count is taken before the loop, which makes the list longer: replies a, b become
            // a, b, a, b.
            const std::size_t count = out.size();
            for (std::size_t i = 0; i < count; ++i)
                out.push_back(out[i]);
        }
        for (auto& reply : out) {
            if (fires(Fault::Action::CorruptCrc)) {
                reply.back() ^= 0xFF;
            } else if (fires(Fault::Action::ShortPayload)) {
                // A reply without payload has nothing to shorten and goes out unchanged.
                if (reply.size() > kSmallestFrame) {
                    // Removes the last payload byte, just ahead of the CRC. A 20-byte reply
                    // becomes 19 bytes, with the length word and CRC made to match, so the frame
                    // check passes and only reading the fields shows the gap.
                    reply.erase(reply.end() - kCrcBytes - 1);
                    Vexa::CMsgBuffer b;
                    b.Init(reply.data(), static_cast<std::uint32_t>(reply.size() * 8));
                    b.PokeBits(0, static_cast<std::uint32_t>(reply.size()), 32);
                    b.SetPos(static_cast<std::uint32_t>((reply.size() - kCrcBytes) * 8));
                    b.Write16(Vexa::CalcCrc16(reply.data(), reply.size() - kCrcBytes, 0xFFFF));
                }
            } else if (fires(Fault::Action::WrongLength)) {
                // One more than the bytes that come; the CRC still matches the
                // bytes, so only the length check can catch it.
                Vexa::CMsgBuffer b;
                b.Init(reply.data(), static_cast<std::uint32_t>(reply.size() * 8));
                b.PokeBits(0, static_cast<std::uint32_t>(reply.size() + 1), 32);
                b.SetPos(static_cast<std::uint32_t>((reply.size() - kCrcBytes) * 8));
                b.Write16(Vexa::CalcCrc16(reply.data(), reply.size() - kCrcBytes, 0xFFFF));
            }
        }
    }

    double variedDelayMs = 0;
    // Runs after the faults, so a reply they removed is not counted as answered and draws no
    // strays.
    if (s.config.vary.drawn && !out.empty())
        s.VaryReplies(header, out, variedDelayMs);

    // How long the link and the instrument take until the replies are ready.
    double micros = variedDelayMs * 1000.0;
    const Timing& t = s.config.timing;
    if (t.enabled) {
        std::size_t bytes = length;
        for (const auto& reply : out)
            bytes += reply.size();
        // One latency for the request and one for each reply: at 125 us, a request with one reply
        // takes 250 us before its bytes are counted.
        micros += t.latencyUs * static_cast<double>(1 + out.size());
        // A rate of zero means the bytes take no time, and is kept out of the division.
        if (t.bytesPerSecond > 0)
            micros += static_cast<double>(bytes) * 1e6 / t.bytesPerSecond;
        if (erase)
            micros += t.erasePerUnitMs * 1000.0;
    }
    if (erase)
        micros += s.config.slowEraseMs * 1000.0; // a slow flash, with or without the timing model
    // Rounded up, so a delay below one microsecond does not become none.
    const auto delay = std::chrono::microseconds{static_cast<std::int64_t>(std::ceil(micros))};

    for (auto& reply : out) {
        // Stamped with the time the reply falls due. The trace takes its copy before the next line
        // moves the bytes away.
        s.trace.push_back({s.Seconds(now + delay), TraceEntry::Direction::FromInstrument, reply});
        s.replies.push_back(std::move(reply));
    }
    return delay;
}

bool CInstrument::BulkIn(std::vector<std::uint8_t>& frame)
{
    // When nothing is waiting, `frame` is left as the caller had it.
    if (state->replies.empty() || !state->Present())
        return false;
    frame = std::move(state->replies.front());
    state->replies.pop_front();
    return true;
}

bool CInstrument::HasBulkIn() const { return state->Present() && !state->replies.empty(); }

// `packet` must point to 16 bytes; the size in the parameter is not checked by the language. A
// packet queued while the instrument is off the bus is dropped.
void CInstrument::QueueEventPacket(const std::uint8_t packet[16])
{
    if (!state->Present())
        return;
    std::array<std::uint8_t, 16> p;
    std::copy_n(packet, 16, p.begin());
    state->events.push_back(p);
}

bool CInstrument::EventIn(std::uint8_t packet[16])
{
    if (state->events.empty() || !state->Present())
        return false;
    std::copy_n(state->events.front().begin(), 16, packet);
    state->events.pop_front();
    return true;
}

bool CInstrument::IsPresent() const { return state->Present(); }

// Hands over a reboot request once and is empty afterwards. It does not end the reboot: the caller
// still has to call CompleteReboot.
std::optional<RebootRequest> CInstrument::TakeReboot()
{
    auto request = state->pendingReboot;
    state->pendingReboot.reset();
    return request;
}

bool CInstrument::TakeUnplug(bool* pipesFailFirst)
{
    const bool unplugged = state->unplugPending;
    state->unplugPending = false;
    // Written on each call that passes a pointer, and false when no removal was waiting.
    if (pipesFailFirst)
        *pipesFailFirst = unplugged && state->unplugPipesFirst;
    return unplugged;
}

void CInstrument::CompleteReboot()
{
    // Without a reboot under way the target may be old, and applying it would switch the image for
    // no reason.
    if (!state->rebooting)
        return;
    state->rebooting = false;
    state->pendingReboot.reset();
    // The image changes here and not at the request. An instrument unplugged in the meantime stays
    // absent until Plug.
    state->config.runningImage = state->rebootTarget;
}

// Does not set unplugPending, since the caller knows of this removal. A reboot under way goes on.
void CInstrument::Unplug()
{
    state->plugged = false;
    state->LeaveBus();
}

void CInstrument::Plug() { state->plugged = true; }

ImageKind CInstrument::GetRunningImage() const { return state->config.runningImage; }
std::uint16_t CInstrument::GetOSVersion() const { return state->config.osVersion; }
std::uint16_t CInstrument::GetOSBuild() const { return state->config.osBuild; }
std::uint16_t CInstrument::GetReportedVersion() const { return state->ReportedVersion(); }
std::uint16_t CInstrument::GetReportedBuild() const { return state->ReportedBuild(); }
// A reference to the live flash, which later frames change; the written image and the erased units
// are returned as copies.
const std::vector<std::uint8_t>& CInstrument::GetFlash() const { return state->flash; }
std::vector<std::uint32_t> CInstrument::GetErasedUnits() const { return state->erasedUnits; }
std::vector<std::uint8_t> CInstrument::GetWrittenImage() const { return state->written; }
bool CInstrument::LastTransferVerified() const { return state->verified; }
// Compares the flash with the bytes of the last transfer, whether or not it was verified. The
// range is checked first, so the comparison stays inside the flash; with nothing written the
// result is true.
bool CInstrument::FlashHoldsWrittenImage() const
{
    const State& s = *state;
    return std::uint64_t{s.writtenAt} + s.written.size() <= s.flash.size() &&
           std::equal(s.written.begin(), s.written.end(), s.flash.begin() + s.writtenAt);
}
std::uint16_t CInstrument::GetLastEndChecksum() const { return state->endChecksum; }
const std::vector<CInstrument::DisplayEvent>& CInstrument::GetDisplayLog() const { return state->display; }
int CInstrument::GetRebootCount() const { return state->rebootCount; }

// A reference to the growing list: a later BulkOut may move its entries, so pointers to them
// should not be kept.
const std::vector<TraceEntry>& CInstrument::GetTrace() const { return state->trace; }

bool CInstrument::WriteTrace(const std::string& path) const { return WriteTraceFile(path, state->trace); }

} // namespace VelmoSim
