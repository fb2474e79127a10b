#pragma once
// A model of the instrument's side of the link, for tests, benchmarks and the
// demo: its USB identity, its two images with reboots, the control,
// image-transfer and display protocols, its flash and its display, faults on
// request, a trace of every frame, and an optional timing model.
//
// The model has no clock and no threads of its own. A host attaches it to a
// transport (the loopback port, the emulator backend of the USB layer, or an
// emulated USB bus) and drives it: it hands over every bulk OUT transfer, takes
// the replies, and carries out the reboots and unplugs the model asks for. A
// model is not thread-safe; a host that calls it from several threads holds a
// lock of its own around every call.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/Variation.h"

namespace VelmoSim {

enum class ImageKind : std::uint8_t { OS = 0, Test = 1, Update = 4 };

// What the instrument says about itself on the USB bus.
struct Identity {
    std::uint16_t vendorId = 0xF055;
    std::uint16_t productId = 35; // the product type that the tool selects
    std::uint16_t deviceWord0 = 0x0001;
    std::uint16_t deviceWord1 = 0x0002;
    std::uint16_t buildType = 0;     // 0 release, 1 debug
    std::uint16_t interfaceKind = 0; // 0 main, 1 trace, 2 DSP monitor
    std::uint8_t interfaceNumber = 0;
    std::uint32_t maxTransferSize = 49152;
    std::string manufacturer = "Skarvo Audio AB"; // string index 1
    std::string product = "Arvik Velmo 4";        // string index 2
    std::string extraName = "VELMO4-000042";      // string index 3
    std::string kindName = "Control";             // string index 4, the interface's text
    std::string interfaceName = "Velmo Control";  // vendor interface request 6
};

// String descriptor indices of the texts above.
enum StringIndex : std::uint8_t { kManufacturerString = 1, kProductString = 2, kExtraString = 3, kInterfaceString = 4 };

// The flash space the image goes into. Its geometry is fixed when the
// instrument is made. Flash that was never erased holds 0x00 (the old OS);
// an erased unit holds 0xFF, and each of its bytes can be written once until
// the unit is erased again.
struct Flash {
    std::uint32_t startAddress = 0x30000000;
    std::uint32_t eraseUnit = 65536;
    std::uint32_t unitCount = 32; // 2 MiB
    // What the info reply says beyond the start and the erase unit: the
    // second field of the space's entry (0 by default; its meaning is the
    // instrument's own, such as a size, a count of units or flags), and how
    // many entries its first table lists (each a copy of the space's entry;
    // above 16 more than the reply can carry).
    std::uint32_t reportedSize = 0;
    std::uint16_t reportedEntries = 1;
};

// What the display reports in its info reply.
enum class DisplayMode {
    Normal,    // protocol 6 version 1, one text element and a progress bar
    None,      // protocol 6 not offered
    Version2,  // offered with version 2 (the tool must not use it)
    InfoError, // offered, but its info reply carries an error
    NoText,    // offered, with no element that shows text
    Silent,    // offered, but never answers
};

// A fault fires when a well-formed frame from the tool matches protocol and
// message id (-1: any) for the `occurrence`-th time (1 = the first match; 0 =
// every match). Each fault counts its own matches; when several fire on one
// frame, the first in the list acts.
struct Fault {
    enum class Action {
        NoReply,     // the request is carried out but never answered
        CorruptCrc,  // the reply goes out with a wrong CRC
        WrongLength, // the reply's length word is one too large (its CRC matches its bytes)
        // The request is refused and not carried out: acknowledgements carry
        // result 1, the display's info reply error 1, the flash info reply no
        // space, the version-spec reply status 3. Requests whose replies carry
        // no result (version and protocol queries, reboots, display texts and
        // progress) are handled as usual.
        Nack,
        Unplug, // the instrument leaves the bus instead of carrying the request out
        // The reply goes out one payload byte short; its length word and CRC
        // match its bytes, so only the message's decoder can tell. A reply
        // without payload goes out as it is.
        ShortPayload,
        // The flash info reply names the space `info` describes instead of
        // the instrument's own; the flash itself stays as it is. Other frames
        // are handled as usual.
        ReplyInfo,
        // Every reply goes out twice: the second copy answers nothing asked.
        Twice,
    };
    // With ReplyInfo: the entry fields the reply lists.
    struct InfoEntry {
        std::uint32_t start = 0, second = 0, eraseUnit = 0;
    };
    int protocol = -1;
    int msgId = -1;
    int occurrence = 1;
    Action action = Action::NoReply;
    // With Unplug: how a host that models the USB bus lets the instrument go.
    // A real unplug fails the open transfers at once and the system announces
    // the removal only afterwards; false announces the removal first.
    bool pipesFailFirst = false;
    InfoEntry info = {};
    int matched = 0; // frames that matched so far; kept by the instrument
};

// Optional timing: how long the instrument and the link take. Off by default.
struct Timing {
    bool enabled = false;
    double erasePerUnitMs = 20.0;
    double bytesPerSecond = 40e6; // high-speed USB bulk
    double latencyUs = 125.0;     // one microframe per transfer
};

// Also the instrument's live state: runningImage, osVersion and osBuild change
// with reboots and verified transfers, and GetConfig shows the current values.
struct Config {
    Identity identity;
    Flash flash;
    ImageKind runningImage = ImageKind::OS;
    std::uint16_t osVersion = 121, osBuild = 200;   // 0xFFFF: no OS known
    std::uint16_t bootVersion = 105, bootBuild = 17;
    DisplayMode display = DisplayMode::Normal;
    bool offersImageTransfer = true;
    bool staysInOsAfterReboot = false;
    bool wrongVersionAfterUpdate = false; // reports build + 1 after an update
    double rebootDelayMs = 300;
    double slowEraseMs = 0; // extra time per erase unit before its reply, with or without the timing model
    std::vector<Fault> faults;
    Timing timing;
    // What a seed drew for the instrument (Variation::ApplyTo sets the
    // fields above from it as well); not drawn: nothing varies.
    Variation vary;
};

struct TraceEntry {
    enum class Direction { ToInstrument, FromInstrument };
    double seconds; // since the model was created
    Direction direction;
    std::vector<std::uint8_t> bytes;
};

struct RebootRequest {
    ImageKind image;
    double delayMs;
    // How a host that models the USB bus lets the instrument go and come
    // back: the transfers failing before the removal is announced, and the
    // device path it had.
    bool pipesFailFirst = false;
    bool sameAddress = false;
};

class CInstrument {
public:
    explicit CInstrument(Config config = {});

    const Config& GetConfig() const;
    Config& MutableConfig(); // faults and modes may change between steps

    // --- USB identity -----------------------------------------------------
    // A control transfer with a data stage towards the host (standard device
    // descriptor 0x0100 with 18 bytes, string descriptors 0x03ii with language
    // 0x0409 (index 0: the language list), vendor device requests 0 to 5 and 8
    // (type 0xC0), vendor interface requests 6 and 9 (type 0xC1)). Writes at
    // most wLength bytes to `out` and returns their number, or -1 for a request
    // the device does not know (a stall).
    int ControlIn(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                  std::uint16_t length, std::uint8_t* out) const;
    // The device descriptor and the configuration descriptor (one interface,
    // bulk OUT 0x01, bulk IN 0x81, interrupt IN 0x82 with 16-byte packets), as
    // a USB device returns them.
    std::vector<std::uint8_t> DeviceDescriptor() const;
    std::vector<std::uint8_t> ConfigurationDescriptor() const;

    // --- bulk and event pipes -------------------------------------------------
    // One bulk OUT transfer (one frame) from the tool. Replies are queued for
    // BulkIn; the return value is when they are ready (zero without the timing
    // model and a slow erase). Every transfer taken while present is traced.
    // Malformed frames, frames larger than maxTransferSize, and frames of a
    // protocol or version the running image does not speak (image transfer and
    // display only in the update image; control at version 0, image transfer
    // at versions 0 to 2, the display at the version it offers) go unanswered.
    // While away from the bus nothing is taken.
    std::chrono::microseconds BulkOut(const std::uint8_t* data, std::size_t length);
    // Takes the next reply frame, if any.
    bool BulkIn(std::vector<std::uint8_t>& frame);
    bool HasBulkIn() const;
    // Event packets (16 bytes each) waiting on the interrupt pipe.
    void QueueEventPacket(const std::uint8_t packet[16]);
    bool EventIn(std::uint8_t packet[16]);

    // --- presence: reboots and unplugs ---------------------------------------
    bool IsPresent() const; // on the bus (false while rebooting or unplugged)
    // After a reboot request: the image to come back in and after how long.
    // The instrument has left the bus; the host removes the device, waits, and
    // calls CompleteReboot, then adds the device again. A request for an image
    // the instrument does not have (anything but OS and Update) is ignored;
    // with staysInOsAfterReboot an instrument running its OS comes back in it.
    // Replies, event packets and an open transfer do not survive leaving the
    // bus.
    std::optional<RebootRequest> TakeReboot();
    // After an Unplug fault: true once; the host removes the device, in the
    // order `pipesFailFirst` (when given) receives from the fault.
    bool TakeUnplug(bool* pipesFailFirst = nullptr);
    void CompleteReboot();
    // Plugging in and out by hand. A plugged-in instrument runs the image it
    // ran before (an interrupted update leaves it in its update image).
    void Unplug();
    void Plug();

    // --- state the tests look at ---------------------------------------------
    ImageKind GetRunningImage() const;
    std::uint16_t GetOSVersion() const;
    std::uint16_t GetOSBuild() const;
    // Reported on the USB bus for the running image (vendor requests 4 and 5).
    std::uint16_t GetReportedVersion() const;
    std::uint16_t GetReportedBuild() const;
    const std::vector<std::uint8_t>& GetFlash() const; // unitCount * eraseUnit bytes, 0xFF when erased
    std::vector<std::uint32_t> GetErasedUnits() const; // in the order they were erased
    std::vector<std::uint8_t> GetWrittenImage() const; // the bytes of the last transfer
    // Verified: every byte announced at its begin arrived and the end sum
    // matched; the OS version and build then come from the image's BIN header
    // (0xFFFF when the image has none that can be read).
    bool LastTransferVerified() const;
    // The bytes of the last transfer stand in the flash where it began.
    bool FlashHoldsWrittenImage() const;
    std::uint16_t GetLastEndChecksum() const;
    struct DisplayEvent {
        enum class Kind { Begin, Text, Progress, End } kind;
        std::string text;
        int value = 0;
    };
    const std::vector<DisplayEvent>& GetDisplayLog() const;
    int GetRebootCount() const;

    // --- trace -----------------------------------------------------------
    const std::vector<TraceEntry>& GetTrace() const;
    // One line per frame: seconds, direction ("->" to the instrument, "<-"
    // from it), length, and the bytes in hex. Returns false when the file
    // cannot be written.
    bool WriteTrace(const std::string& path) const;

private:
    struct State;
    std::shared_ptr<State> state;
};

} // namespace VelmoSim
