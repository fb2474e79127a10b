/*
 * Turns a seed into a reproducible description of an emulated instrument, optionally with one
 * thing broken, and hands it on as configuration and as text. Draw takes its values from a single
 * CDraw in a fixed order, so adding, removing or moving one draw changes what every later field
 * gets for the same seed. Reset puts named groups back to a plain Config's values but consults the
 * breakage first, so that the broken value survives. ApplyTo hands over the state as it is at that
 * moment, so resets belong before it. Describe prints the fields together with the seed, the
 * breakage and the groups that were reset.
 */
#include "sim/Variation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <sstream>

#include "sim/Draw.h"
#include "sim/Frame.h"
#include "sim/Instrument.h"

namespace VelmoSim {

namespace {

// Which answered frame a delay or a stray goes before: mostly among the
// first, where the queries and the erasing are, the others anywhere in a
// transfer.
std::uint32_t AnsweredFrame(CDraw& draw)
{
    // The wide range includes the narrow one, so frames 0 to 40 come up slightly more often than
    // 60% of the time. Both bounds can be drawn.
    return static_cast<std::uint32_t>(draw.Percent(60) ? draw.Between(0, 40) : draw.Between(0, 3000));
}

// The braces matter: their elements are evaluated from left to right, so the three words go to
// start, second and erase unit in that order. Arguments of an ordinary function call have no such
// order, and a seed could then mean different things under different compilers.
Variation::Entry AnyEntry(CDraw& draw) { return {draw.Word(), draw.Word(), draw.Word()}; }

// Requests of an update whose reply may lie about its length, with how many
// of them every update sends at least, and whether the erasing has begun
// when the reply comes.
struct LieTarget {
    // Draw picks the lying reply from 1 to occurrences. With 3 for the transfer data, the first,
    // second or third such reply can lie; a higher number might never be reached in a short
    // update.
    std::uint32_t protocol, msgId, occurrences;
    // BreaksBeforeErase returns the opposite of this for the request that was picked.
    bool afterErase;
    // Draw offers these entries only when displayVersion is 1, the one display version that is
    // accepted; with another the request might never be sent.
    bool display;
};
// BreaksBeforeErase finds an entry again by its protocol and message id, so a pair may stand here
// only once.
constexpr LieTarget kLieTargets[] = {
    {Ctrl::kProtocol, Ctrl::kQryVersion, 1, false, false},
    {Ctrl::kProtocol, Ctrl::kQryProtocol, 1, false, false},
    {Ctrl::kProtocol, Ctrl::kQryVersionSpec, 2, false, false},
    {IT::kProtocol, IT::kQryInfo, 1, false, false},
    {IT::kProtocol, IT::kReqErase, 1, true, false},
    {IT::kProtocol, IT::kReqXfrBegin, 1, true, false},
    {IT::kProtocol, IT::kReqXfrData, 3, true, false},
    {IT::kProtocol, IT::kReqXfrEnd, 1, true, false},
    {UI::kProtocol, UI::kQryInfo, 1, false, true},
    {UI::kProtocol, UI::kReqBegin, 1, false, true},
};

const char* SpeedName(UsbSpeed speed)
{
    switch (speed) {
    case UsbSpeed::Full: return "full";
    case UsbSpeed::High: return "high";
    case UsbSpeed::Super: return "super";
    }
    return "?";
}

// Escapes the quote and the backslash, so that the closing quote can be told from one inside the
// text: a"b becomes "a\"b". Other characters pass unchanged.
std::string Quoted(const std::string& text)
{
    std::string quoted = "\"";
    for (char c : text)
        quoted += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return quoted + "\"";
}

std::string Hex(std::uint64_t value)
{
    // The longest result is 0x, 16 digits and the terminating zero, 19 characters in all.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

} // namespace

const char* BreakageName(Breakage breakage)
{
    switch (breakage) {
    case Breakage::None: return "none";
    case Breakage::TooManyEntries: return "too-many-entries";
    case Breakage::AddressWraps: return "address-wraps";
    case Breakage::MaxTransferTooSmall: return "max-transfer-too-small";
    case Breakage::EraseUnitZero: return "erase-unit-zero";
    case Breakage::LyingLength: return "lying-length";
    }
    return "?";
}

// The same seed gives the same variation. The fields are drawn first and the breakage is laid over
// them afterwards, so some of its cases depend on values already in place, such as startImage and
// displayVersion.
Variation Variation::Draw(std::uint64_t seed, bool breakOne)
{
    CDraw draw(seed);
    Variation v;
    v.drawn = true;
    v.seed = seed;

    v.version0 = static_cast<std::uint8_t>(draw.Word());
    v.version1 = static_cast<std::uint8_t>(draw.Word());
    v.version2 = static_cast<std::uint16_t>(draw.Word());
    v.version4 = static_cast<std::uint8_t>(draw.Word());
    v.version5 = static_cast<std::uint16_t>(draw.Word());
    v.version6 = static_cast<std::uint16_t>(draw.Word());
    v.version7 = draw.Word();

    // The flash: any erase unit from 256 bytes to 4 MiB, a power of two or
    // not; enough units for the largest image, and a few more; a start from
    // which the whole space lies within the address space.
    v.eraseUnit = draw.LogBetween(256, 4u << 20);
    // Rounds down to a power of two: 5000 has a logarithm of about 12.3, which gives 1 << 12, or
    // 4096. As the drawn range starts at 256, itself a power of two, the result stays within it.
    if (draw.Percent(50))
        v.eraseUnit = 1u << static_cast<unsigned>(std::floor(std::log2(v.eraseUnit)));
    // Kept apart from eraseUnit so that the erase-unit-zero breakage can change what is reported
    // while the flash keeps its real geometry.
    v.reportedEraseUnit = v.eraseUnit;
    // The division rounds up so that a last, partly filled unit counts. For a room of 1000 bytes
    // and units of 256 it gives 1255 / 256 = 4 units, which hold 1024 bytes. Up to three spare
    // units follow.
    v.unitCount = (kImageRoom + v.eraseUnit - 1) / v.eraseUnit + static_cast<std::uint32_t>(draw.Between(0, 3));
    // Worked out in 64 bits because the next line subtracts it from 2^32, which 32 bits cannot
    // hold. The highest start drawn there lets the space end exactly at 2^32: for 0x100000 bytes
    // it is 0xFFF00000.
    const std::uint64_t spaceBytes = std::uint64_t{v.unitCount} * v.eraseUnit;
    std::uint64_t start = draw.Between(0, (std::uint64_t{1} << 32) - spaceBytes);
    // A quarter of the starts lie on an erase unit, a quarter on 4096 bytes and half stay as
    // drawn. Rounding goes down only, for example from 10000 to 8192, so the end of the space
    // cannot move past the address space.
    const auto align = draw.Between(0, 3);
    if (align == 0)
        start -= start % v.eraseUnit;
    else if (align == 1)
        start -= start % 4096;
    v.flashStart = static_cast<std::uint32_t>(start);
    const auto second = draw.Between(0, 3);
    // A quarter each for zero and all ones, the two extremes, and half for an arbitrary word.
    v.second = second == 0 ? 0 : second == 1 ? 0xFFFFFFFFu : draw.Word();
    // These come on top of the entry for the flash itself, which ApplyTo counts separately, so an
    // unbroken first table has 1 to 16 entries.
    v.moreEntries.resize(static_cast<std::size_t>(draw.Between(0, 15)));
    for (auto& e : v.moreEntries)
        e = AnyEntry(draw);
    for (auto* table : {&v.secondTable, &v.thirdTable}) {
        table->resize(static_cast<std::size_t>(draw.Between(0, 16)));
        for (auto& e : *table)
            e = AnyEntry(draw);
    }

    // Each image's maximum transfer on its own; now and then the smallest or
    // the largest there is.
    for (auto* size : {&v.maxTransferOs, &v.maxTransferUpdate}) {
        // One in twenty gets the smallest size, three in twenty (1 to 3) the largest, and the rest
        // a size in between.
        const auto pick = draw.Between(0, 19);
        *size = pick == 0 ? kSmallestUpdateTransfer
                : pick < 4 ? kLargestTransfer
                           : draw.LogBetween(kSmallestUpdateTransfer, kLargestTransfer);
    }

    v.manufacturer = draw.Text(48);
    v.product = draw.Text(48);
    v.serial = draw.Text(32);
    v.kindName = draw.Text(24);
    v.interfaceName = draw.Text(32);
    v.deviceWord0 = static_cast<std::uint16_t>(draw.Word());
    v.deviceWord1 = static_cast<std::uint16_t>(draw.Word());
    v.buildType = static_cast<std::uint16_t>(draw.Between(0, 1));
    v.bootVersion = static_cast<std::uint16_t>(draw.Word());
    v.bootBuild = static_cast<std::uint16_t>(draw.Word());
    v.startImage = draw.Percent(20) ? static_cast<std::uint8_t>(ImageKind::Update) : static_cast<std::uint8_t>(ImageKind::OS);
    const auto speed = draw.Between(0, 9);
    // Three in ten run at full speed, five at high and two at super.
    v.speed = speed < 3 ? UsbSpeed::Full : speed < 8 ? UsbSpeed::High : UsbSpeed::Super;

    const auto display = draw.Between(0, 19);
    // Of the twenty values, 0 to 3 mean no display (-1), 4 to 14 version 1, and 15 to 19 any byte.
    // If that byte happens to be 1, the next step makes it 2, so the last group always stands for
    // a version that is not accepted.
    v.displayVersion = display < 4 ? -1 : display < 15 ? 1 : static_cast<int>(draw.Between(0, 255));
    if (v.displayVersion == 1 && display >= 15)
        v.displayVersion = 2;
    v.displayElements.resize(static_cast<std::size_t>(draw.Between(0, 10)));
    for (auto& element : v.displayElements)
        element = {static_cast<std::uint8_t>(draw.Between(0, 3)), static_cast<std::uint8_t>(draw.Between(0, 3)),
                   static_cast<std::uint8_t>(draw.Word())};

    // Protocols the tool does not use, anywhere in the list, some with ids
    // beyond the port's fifteen.
    static const std::uint8_t kFreeIds[] = {0, 1, 3, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15, 20, 100, 255};
    v.extraProtocols.resize(static_cast<std::size_t>(draw.Between(0, 4)));
    // Each id is drawn on its own, so the same one can appear twice in the list.
    for (auto& p : v.extraProtocols)
        p = {kFreeIds[draw.Between(0, std::size(kFreeIds) - 1)], static_cast<std::uint8_t>(draw.Word()),
             static_cast<std::uint8_t>(draw.Between(0, 7))};

    v.strays.resize(static_cast<std::size_t>(draw.Between(0, 6)));
    for (auto& s : v.strays) {
        s.before = AnsweredFrame(draw);
        static const std::uint32_t kProtocols[] = {Ctrl::kProtocol, IT::kProtocol, UI::kProtocol};
        s.protocol = kProtocols[draw.Between(0, 2)];
        // The message ids each protocol knows (control up to 9, image
        // transfer up to 19, the display up to 7) and the versions it
        // accepts (control 0, image transfer 0 to 2, the display 1).
        const std::uint32_t lastId = s.protocol == Ctrl::kProtocol ? 9 : s.protocol == IT::kProtocol ? 19 : 7;
        auto accepted = [&s](std::uint32_t version) {
            return s.protocol == Ctrl::kProtocol ? version == 0
                   : s.protocol == IT::kProtocol ? version <= 2
                                                 : version == 1;
        };
        // A stray has exactly one thing wrong: either an accepted version with an unknown message
        // id, or a known id with a version that is not accepted. If both were right, it could pass
        // for a genuine message and change the course of the update.
        if (draw.Percent(50)) {
            s.version = s.protocol == Ctrl::kProtocol ? 0 : 1;
            // Half of the unknown ids lie just past the last known one, 10 to 17 for control,
            // where an error at the boundary would show; the others reach up to the largest 32-bit
            // value.
            s.msgId = static_cast<std::uint32_t>(draw.Percent(50) ? draw.Between(lastId + 1, lastId + 8)
                                                                  : draw.Between(lastId + 1, 0xFFFFFFFFu));
        } else {
            // Draws until the version is one the protocol refuses. The loop ends because the small
            // range alone has such versions for each protocol: 1 to 8 for control, 3 to 8 for
            // image transfer, and all but 1 for the display.
            do {
                s.version = draw.Percent(50) ? static_cast<std::uint32_t>(draw.Between(0, 8)) : draw.Word();
            } while (accepted(s.version));
            s.msgId = static_cast<std::uint32_t>(draw.Between(0, lastId));
        }
        s.payload = draw.Bytes(40);
    }

    // At most one delay for each reply.
    v.delays.resize(static_cast<std::size_t>(draw.Between(0, 3)));
    for (std::size_t i = 0; i < v.delays.size(); ++i) {
        auto& d = v.delays[i];
        // A delay of 0 is never drawn, which leaves 0 free to mark a duplicate below. With frames
        // 5, 9 and 5, the third delay gets 0 and is removed after the loop, while the first one
        // for frame 5 stays.
        d = {AnsweredFrame(draw), static_cast<std::uint32_t>(draw.Between(1, kLongestReplyDelayMs))};
        for (std::size_t j = 0; j < i; ++j) {
            if (v.delays[j].before == d.before)
                d.ms = 0;
        }
    }
    v.delays.erase(std::remove_if(v.delays.begin(), v.delays.end(), [](const Delay& d) { return d.ms == 0; }),
                   v.delays.end());

    v.reboots.resize(4);
    for (auto& r : v.reboots) {
        // Mostly up to 1.5 seconds, with 15% of the reboots between that and the longest allowed.
        r.delayMs = static_cast<std::uint32_t>(draw.Percent(85) ? draw.Between(20, 1500)
                                                                : draw.Between(1500, kLongestRebootMs));
        r.pipesFailFirst = draw.Percent(50);
        r.sameAddress = draw.Percent(30);
    }

    // No draw for a breakage has been made yet, so a seed gives the same instrument with and
    // without one, apart from the value that is broken. Draws for sound fields belong above this
    // line.
    if (!breakOne)
        return v;
    // The range must cover the numeric values of the breakages and leave out None. A breakage
    // added to the enumeration needs a higher upper bound here and a case below.
    v.breakage = static_cast<Breakage>(draw.Between(1, 5));
    switch (v.breakage) {
    case Breakage::TooManyEntries:
        // The 15 or fewer entries already drawn stay, and copies of the flash's own entry fill the
        // rest. With that entry itself the table has 17 to 201 entries, at least one more than an
        // unbroken one.
        v.moreEntries.resize(static_cast<std::size_t>(draw.Between(16, 200)), Entry{v.flashStart, v.second, v.eraseUnit});
        break;
    // The start leaves between 1 and 262144 bytes below 2^32, so it lies from 0xFFFC0000 to
    // 0xFFFFFFFF and still fits its 32 bits.
    case Breakage::AddressWraps:
        // Any image of more than 256 KiB would run past the address space.
        v.flashStart = static_cast<std::uint32_t>((std::uint64_t{1} << 32) - draw.Between(1, 256u << 10));
        break;
    case Breakage::MaxTransferTooSmall: {
        // Anything from 0 up to one byte short of the smallest size an update can work with. One
        // image gets it; the other keeps its usable size.
        const auto size = static_cast<std::uint32_t>(draw.Between(0, kSmallestUpdateTransfer - 1));
        // An instrument in its update image from the start never says what
        // its OS takes before the update: the update image's is broken.
        if (v.startImage == static_cast<std::uint8_t>(ImageKind::OS) && draw.Percent(50))
            v.maxTransferOs = size;
        else
            v.maxTransferUpdate = size;
        break;
    }
    case Breakage::EraseUnitZero: v.reportedEraseUnit = 0; break;
    case Breakage::LyingLength: {
        std::vector<LieTarget> targets;
        for (const auto& t : kLieTargets) {
            // Eight of the ten targets do not need the display, so the list to pick from is never
            // empty.
            if (!t.display || v.displayVersion == 1)
                targets.push_back(t);
        }
        const LieTarget& t = targets[draw.Between(0, targets.size() - 1)];
        // The difference is at least 1 in either direction, so the length is always wrong. Small
        // ones, up to 8 bytes, are the more frequent.
        const auto by = static_cast<std::int32_t>(draw.Percent(70) ? draw.Between(1, 8) : draw.Between(9, 100000));
        v.lie = {t.protocol, t.msgId, static_cast<std::uint32_t>(draw.Between(1, t.occurrences)),
                 draw.Percent(50) ? by : -by};
        break;
    }
    case Breakage::None: break;
    }
    return v;
}

// Each name here needs its branch in Reset. A name without one would be accepted and listed as
// reset with nothing changed.
const std::vector<std::string>& Variation::GroupNames()
{
    static const std::vector<std::string> kNames = {
        "version_reply", "flash",   "info_tables", "max_transfer", "texts",   "device_words", "boot",
        "start_image",   "speed",   "display",     "extra_protocols", "strays", "delays",     "reboots",
    };
    return kNames;
}

// Splits the list at commas and appends the names to groups. The caller's own extra names come in
// through more and are accepted too, but Reset does not know them. It stops at the first unknown
// name: "flash,nope,boot" leaves flash in groups, puts nope in bad and returns false.
bool Variation::ParseGroups(const std::string& list, std::vector<std::string>& groups, std::string& bad,
                            const std::vector<std::string>& more)
{
    std::istringstream names(list);
    std::string name;
    while (std::getline(names, name, ',')) {
        const auto& own = GroupNames();
        if (std::find(own.begin(), own.end(), name) == own.end() &&
            std::find(more.begin(), more.end(), name) == more.end()) {
            bad = name;
            return false;
        }
        groups.push_back(name);
    }
    if (groups.empty())
        bad = list;
    return !groups.empty();
}

// Returns false and changes nothing for a name that is not a group. Repeating a reset gives the
// same values again.
bool Variation::Reset(const std::string& group)
{
    const auto& names = GroupNames();
    if (std::find(names.begin(), names.end(), group) == names.end())
        return false;
    // The plain instrument: what it says and does when nothing varies.
    const Config plain;
    const Identity& id = plain.identity;
    const Flash& flash = plain.flash;
    if (group == "version_reply") {
        // Its version reply as it starts in its OS: hardware revision and
        // variant, product type, build type, OS version and build, serial.
        version0 = 1;
        version1 = 0;
        version2 = id.productId;
        version4 = static_cast<std::uint8_t>(id.buildType);
        version5 = plain.osVersion;
        version6 = plain.osBuild;
        version7 = 42;
    } else if (group == "flash") {
        // A space that wraps past the address space or an erase unit of 0
        // is the breakage: it stays.
        if (breakage != Breakage::AddressWraps)
            flashStart = flash.startAddress;
        // The real geometry goes back under any breakage, since the erase unit of 0 lives in
        // reportedEraseUnit alone.
        eraseUnit = flash.eraseUnit;
        unitCount = flash.unitCount;
        second = flash.reportedSize;
        if (breakage != Breakage::EraseUnitZero)
            reportedEraseUnit = flash.eraseUnit;
    } else if (group == "info_tables") {
        // Too many entries in the first table is the breakage: they stay.
        if (breakage != Breakage::TooManyEntries)
            moreEntries.clear();
        secondTable.clear();
        thirdTable.clear();
    } else if (group == "max_transfer") {
        // A maximum transfer too small for an update is the breakage: it stays.
        for (auto* size : {&maxTransferOs, &maxTransferUpdate}) {
            // The breakage makes just one of the two sizes too small. Testing each size by itself
            // keeps that one and still resets the other.
            if (breakage != Breakage::MaxTransferTooSmall || *size >= kSmallestUpdateTransfer)
                *size = id.maxTransferSize;
        }
    } else if (group == "texts") {
        manufacturer = id.manufacturer;
        product = id.product;
        serial = id.extraName;
        kindName = id.kindName;
        interfaceName = id.interfaceName;
    } else if (group == "device_words") {
        deviceWord0 = id.deviceWord0;
        deviceWord1 = id.deviceWord1;
        buildType = id.buildType;
    } else if (group == "boot") {
        bootVersion = plain.bootVersion;
        bootBuild = plain.bootBuild;
    } else if (group == "start_image") {
        startImage = static_cast<std::uint8_t>(plain.runningImage);
    } else if (group == "speed") {
        speed = UsbSpeed::High;
    } else if (group == "display") {
        // Offered at version 1, with a text line that also shows progress
        // and a progress bar.
        displayVersion = 1;
        // Version 1 is also what Draw requires before it lets a display reply lie, so this reset
        // does not take such a lie away.
        displayElements = {{0, 2, 0}, {1, 2, 0}};
    } else if (group == "extra_protocols") {
        extraProtocols.clear();
    } else if (group == "strays") {
        strays.clear();
    } else if (group == "delays") {
        delays.clear();
    } else if (group == "reboots") {
        Reboot reboot;
        reboot.delayMs = static_cast<std::uint32_t>(plain.rebootDelayMs);
        // One entry is enough: RebootAt uses the last one for all later reboots.
        reboots = {reboot};
    }
    if (std::find(resetGroups.begin(), resetGroups.end(), group) == resetGroups.end())
        resetGroups.push_back(group);
    return true;
}

// Tells whether the breakage shows before the flash is touched. For a lie this depends on the
// reply: one to the version query gives true, one to the transfer data false. The other breakages
// count as before the erase, and None gives false.
bool Variation::BreaksBeforeErase() const
{
    if (breakage != Breakage::LyingLength)
        return breakage != Breakage::None;
    for (const auto& t : kLieTargets) {
        if (t.protocol == lie.protocol && t.msgId == lie.msgId)
            return !t.afterErase;
    }
    return false;
}

// An index outside the list gets the nearest entry: with four reboots, index 6 gives the fourth
// and -1 the first. The empty list is handled beforehand because clamp needs a lower bound no
// greater than the upper, which would be -1. The plain entry is static so that the returned
// reference stays valid; a reference into reboots lasts only until that list changes.
const Variation::Reboot& Variation::RebootAt(int index) const
{
    static const Reboot kPlain;
    if (reboots.empty())
        return kPlain;
    return reboots[static_cast<std::size_t>(std::clamp<int>(index, 0, static_cast<int>(reboots.size()) - 1))];
}

// The variation itself goes into the configuration even when it was not drawn; the other settings
// then keep the caller's values. What has no setting of its own below, such as the strays, the
// delays and the extra tables, is handed over through vary alone.
void Variation::ApplyTo(Config& config) const
{
    config.vary = *this;
    if (!drawn)
        return;
    Identity& id = config.identity;
    id.manufacturer = manufacturer;
    id.product = product;
    id.extraName = serial;
    id.kindName = kindName;
    id.interfaceName = interfaceName;
    id.deviceWord0 = deviceWord0;
    id.deviceWord1 = deviceWord1;
    id.buildType = buildType;
    // The OS image's size goes in whichever image the instrument starts in; the update image's is
    // found only in vary.
    id.maxTransferSize = maxTransferOs;
    config.flash.startAddress = flashStart;
    config.flash.eraseUnit = eraseUnit;
    config.flash.unitCount = unitCount;
    config.flash.reportedSize = second;
    // The 1 is the flash's own entry. The largest broken table, 201 entries, fits easily into 16
    // bits.
    config.flash.reportedEntries = static_cast<std::uint16_t>(1 + moreEntries.size());
    config.bootVersion = bootVersion;
    config.bootBuild = bootBuild;
    config.runningImage = static_cast<ImageKind>(startImage);
    // A version that is not accepted still counts as a normal display here; the number itself is
    // in vary.
    config.display = displayVersion < 0 ? DisplayMode::None : DisplayMode::Normal;
    config.rebootDelayMs = RebootAt(0).delayMs;
}

// Gives one line for each topic, in a fixed order, so that two descriptions can be compared line
// by line. A variation that was not drawn gives the single line vary=off.
std::string Variation::Describe() const
{
    if (!drawn)
        return "vary=off\n";
    std::ostringstream out;
    // Writes the count first and then the entries, for example " table2=1 0x1000,0x0,0x200".
    auto entries = [&out](const char* name, const std::vector<Entry>& table) {
        out << " " << name << "=" << table.size();
        for (const auto& e : table)
            out << " " << Hex(e.start) << "," << Hex(e.second) << "," << Hex(e.eraseUnit);
    };
    out << "seed=" << seed << " break=" << BreakageName(breakage);
    if (breakage != Breakage::None)
        out << " before_erase=" << (BreaksBeforeErase() ? 1 : 0);
    for (std::size_t i = 0; i < resetGroups.size(); ++i)
        out << (i == 0 ? " plain=" : ",") << resetGroups[i];
    out << "\n";
    // The byte-sized fields are widened to unsigned because a stream would print them as
    // characters: 65 would come out as A.
    out << "version_reply=" << unsigned{version0} << "," << unsigned{version1} << "," << version2 << ",<image>,"
        << unsigned{version4} << "," << version5 << "," << version6 << "," << version7 << "\n";
    out << "flash_start=" << Hex(flashStart) << " erase_unit=" << eraseUnit << " units=" << unitCount
        << " reported_erase_unit=" << reportedEraseUnit << " second=" << Hex(second) << "\n";
    out << "info";
    entries("more_entries", moreEntries);
    entries("table2", secondTable);
    entries("table3", thirdTable);
    out << "\n";
    out << "max_transfer_os=" << maxTransferOs << " max_transfer_update=" << maxTransferUpdate
        << " speed=" << SpeedName(speed) << " start_image=" << (startImage == 4 ? "update" : "os") << "\n";
    out << "manufacturer=" << Quoted(manufacturer) << " product=" << Quoted(product) << " serial=" << Quoted(serial)
        << " kind_name=" << Quoted(kindName) << " interface_name=" << Quoted(interfaceName) << "\n";
    out << "device_words=" << Hex(deviceWord0) << "," << Hex(deviceWord1) << " build_type=" << buildType
        << " boot_version=" << bootVersion << " boot_build=" << bootBuild << "\n";
    out << "display_version=" << displayVersion << " display_elements=" << displayElements.size();
    for (const auto& e : displayElements)
        out << " " << unsigned{e[0]} << "," << unsigned{e[1]} << "," << unsigned{e[2]};
    out << "\n";
    out << "extra_protocols=" << extraProtocols.size();
    for (const auto& p : extraProtocols)
        out << " " << unsigned{p.id} << "v" << unsigned{p.version} << "@" << unsigned{p.position};
    out << "\n";
    out << "strays=" << strays.size();
    for (const auto& s : strays)
        out << " before" << s.before << ":" << s.protocol << "/v" << s.version << "/id" << s.msgId << "/"
            << s.payload.size() << "B";
    out << "\n";
    // A delay of 250 ms before answered frame 7 reads before7:250ms.
    out << "delays=" << delays.size();
    for (const auto& d : delays)
        out << " before" << d.before << ":" << d.ms << "ms";
    out << "\n";
    out << "reboots=" << reboots.size();
    for (const auto& r : reboots)
        out << " " << r.delayMs << "ms" << (r.pipesFailFirst ? ",pipes-first" : ",removal-first")
            << (r.sameAddress ? ",same-path" : ",new-path");
    out << "\n";
    if (breakage == Breakage::LyingLength)
        out << "lie=" << lie.protocol << ":" << lie.msgId << ":" << lie.occurrence << " by " << lie.delta << "\n";
    return out.str();
}

} // namespace VelmoSim
