#pragma once
// An instrument that varies what an instrument may choose for itself: the
// fields of its replies that the tool carries without reading, the place and
// geometry of its flash, how much it takes in one transfer in each of its
// images, its texts and numbers on the bus, which protocols it lists and at
// which versions, frames it sends that the tool must drop, how long it takes
// to answer and to reboot, its USB speed, how it leaves the bus at a reboot
// and under which path it comes back.
//
// Everything a seed decides is drawn once, into one plain description that
// prints itself; the model only reads that description. The same seed gives
// the same description on every machine, so a seed and its printed draw
// reproduce a failure.
//
// A draw may also break one value beyond what an instrument may say (a table
// of more than 16 entries, a flash space that wraps past the address space, a
// maximum transfer too small for an update, an erase unit of 0, a reply whose
// length word lies), to see that the tool refuses it clearly.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace VelmoSim {

struct Config;

enum class UsbSpeed : std::uint8_t { Full, High, Super };

// The value a draw breaks, if any.
enum class Breakage : std::uint8_t {
    None,
    TooManyEntries,      // the flash information's first table lists more than 16 entries
    AddressWraps,        // the flash space starts so high that the image would wrap past 2^32
    MaxTransferTooSmall, // an image takes transfers too small for an update
    EraseUnitZero,       // the flash information names an erase unit of 0 bytes
    LyingLength,         // one reply's length word differs from its size
};

struct Variation {
    // The longest image the flash must hold, and the bounds of a maximum
    // transfer: the smallest that carries every frame of an update (a
    // transfer begin of 30 bytes) and the largest transfer there is.
    static constexpr std::uint32_t kImageRoom = 2u << 20;
    static constexpr std::uint32_t kSmallestUpdateTransfer = 30;
    static constexpr std::uint32_t kLargestTransfer = 49152;
    // Reply delays stay far below the tool's 20 s reply timeout, reboots far
    // below its one-minute allowance, with room for a loaded machine.
    static constexpr std::uint32_t kLongestReplyDelayMs = 3000;
    static constexpr std::uint32_t kLongestRebootMs = 20000;

    struct Entry {
        std::uint32_t start = 0, second = 0, eraseUnit = 0;
    };
    struct Protocol {
        std::uint8_t id = 0, version = 0;
        std::uint8_t position = 0; // where in the list it goes (clamped to the list's end)
    };
    // A frame sent ahead of the reply to the `before`-th answered frame
    // (counted from 0): of a protocol the tool speaks, but with a message id
    // it does not know or at a version it does not accept.
    struct Stray {
        std::uint32_t before = 0;
        std::uint32_t protocol = 0, version = 0, msgId = 0;
        std::vector<std::uint8_t> payload;
    };
    struct Delay {
        std::uint32_t before = 0; // the reply to that answered frame
        std::uint32_t ms = 0;
    };
    struct Reboot {
        std::uint32_t delayMs = 300;
        bool pipesFailFirst = false; // the transfers fail before the removal is announced
        bool sameAddress = false;    // comes back under the device path it had
    };
    // A reply whose length word is off by `delta`: the reply to the
    // `occurrence`-th frame of that protocol and message id.
    struct Lie {
        std::uint32_t protocol = 0, msgId = 0, occurrence = 1;
        std::int32_t delta = 0;
    };

    bool drawn = false; // false: nothing varies, the instrument is as configured
    std::uint64_t seed = 0;

    // The version reply, in wire order; only the image kind (not drawn) is
    // read by the tool.
    std::uint8_t version0 = 1, version1 = 0;
    std::uint16_t version2 = 35;
    std::uint8_t version4 = 0;
    std::uint16_t version5 = 0, version6 = 0;
    std::uint32_t version7 = 42;

    // The flash space and the flash information: where the space starts, its
    // erase unit and its number of units; what the information says in entry
    // 0 (the erase unit it reports is the space's own unless it is broken).
    std::uint32_t flashStart = 0x30000000, eraseUnit = 65536, unitCount = 32, second = 0;
    std::uint32_t reportedEraseUnit = 65536;
    std::vector<Entry> moreEntries;            // entries after entry 0 of the first table
    std::vector<Entry> secondTable, thirdTable; // the other two tables

    std::uint32_t maxTransferOs = kLargestTransfer, maxTransferUpdate = kLargestTransfer;

    // Texts and numbers on the bus.
    std::string manufacturer, product, serial, kindName, interfaceName;
    std::uint16_t deviceWord0 = 1, deviceWord1 = 2, buildType = 0;
    std::uint8_t interfaceNumber = 0;
    std::uint16_t bootVersion = 105, bootBuild = 17;
    std::uint8_t startImage = 0; // 0 OS, 4 its update image (an update left unfinished)
    UsbSpeed speed = UsbSpeed::High;

    // The display: -1 not offered, otherwise the version it is offered at,
    // and the element descriptors of its info reply (as many as its count).
    int displayVersion = 1;
    std::vector<std::array<std::uint8_t, 3>> displayElements;

    std::vector<Protocol> extraProtocols;
    std::vector<Stray> strays;
    std::vector<Delay> delays;
    std::vector<Reboot> reboots; // one per reboot; the last one repeats

    // What is broken. The broken value itself stands in the fields above
    // (the entries, the start, a maximum transfer, the reported erase unit),
    // or in `lie`.
    Breakage breakage = Breakage::None;
    Lie lie;

    // Draws everything the seed decides; with `breakOne`, also one broken
    // value (which one and how is drawn from the seed as well).
    static Variation Draw(std::uint64_t seed, bool breakOne = false);

    // Whether the broken value is met before the first erase, so that an
    // update refused for it must leave the flash as it was.
    bool BreaksBeforeErase() const;

    // The drawn values come in groups, each of which can be put back to the
    // plain instrument's values (the ones it has when nothing varies, as it
    // starts), to find which of them a failure needs: Reset(group) returns
    // false for a name that is no group. The broken value stays broken
    // whatever is reset. The groups reset so far are listed in the draw's
    // description ("plain=...").
    static const std::vector<std::string>& GroupNames();
    bool Reset(const std::string& group);
    // Adds the names of a list "A,B,..." (as --plain takes it) to `groups`,
    // each one of GroupNames() or of `more` (another model's groups). False
    // for an empty or unknown name, which `bad` then holds, or when `groups`
    // stays empty.
    static bool ParseGroups(const std::string& list, std::vector<std::string>& groups, std::string& bad,
                            const std::vector<std::string>& more = {});
    std::vector<std::string> resetGroups;

    // The reboot of that number (counted from 0).
    const Reboot& RebootAt(int index) const;

    // Sets up `config` as the drawn instrument: its identity, flash, images,
    // display and this description.
    void ApplyTo(Config& config) const;

    // Every drawn value, as lines of "key=value" words.
    std::string Describe() const;
};

const char* BreakageName(Breakage breakage);

} // namespace VelmoSim
