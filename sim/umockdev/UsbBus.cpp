/*
 * Puts emulated USB instruments into a umockdev testbed, so that programs using libudev and libusb
 * find them in sysfs and reach them through usbfs requests answered here. Plugging builds a pseudo
 * terminal, a node, a request handler and a sysfs record; after that, requests arrive in
 * HandleIoctl, which feeds the instrument model and ends in Pump. Pump hands model replies to
 * waiting IN transfers, sets the node's poll state and starts planned departures, while finished
 * transfers queue until the client reaps them. One recursive mutex is held by requests, plugging
 * calls and scheduled actions. Delayed replies, late removal notices and reboots need a running
 * GLib main loop, because ScheduleMain attaches them to the default context.
 */
#include "sim/umockdev/UsbBus.h"

#include <umockdev.h>

#include <sys/ioctl.h> // before linux/usbdevice_fs.h, which uses its macros
#include <linux/usbdevice_fs.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <sstream>

namespace VelmoSim {

namespace {

// What the emulated usbfs offers. Without REAP_AFTER_DISCONNECT, libusb ends
// every pending transfer of a handle with "no device" as soon as the node
// reports an error, which is what a real unplug looks like to the tool.
constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER;

// Bit 7 of an endpoint address gives the direction: 0x01 is endpoint 1 away from the host, 0x81
// and 0x82 are endpoints 1 and 2 towards it. HandleSubmit refuses bulk and interrupt transfers to
// other endpoints.
constexpr std::uint8_t kBulkOut = 0x01;
constexpr std::uint8_t kBulkIn = 0x81;
constexpr std::uint8_t kEventIn = 0x82;
constexpr int kHighSpeed = 3; // USB_SPEED_HIGH, the answer to GET_SPEED

// A read-only file that refuses opening for writing even to root: the node
// points here while the bus refuses access.
constexpr const char* kRefusingFile = "/proc/sys/kernel/osrelease";

// Where the instruments sit in sysfs: bus 1, one port each from port 1 on.
constexpr const char* kBusSysPath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-";

// The serial of the instrument after one whose serial is `serial`: its
// trailing number one higher, with as many digits ("VELMO4-000042" ->
// "VELMO4-000043"); a serial without a trailing number gets "-2", "-3", ...
std::string NextSerial(const std::string& serial, int step) {
    std::size_t digits = serial.size();
    // Walks back over the trailing digits. For "VELMO4-000042" it stops at index 7, so the digit
    // in "VELMO4" stays part of the prefix and the number has a width of 6.
    while (digits > 0 && serial[digits - 1] >= '0' && serial[digits - 1] <= '9')
        --digits;
    // The constructor passes steps from 1 on, so the second instrument gets "-2" and the first
    // keeps the bare serial.
    if (digits == serial.size())
        return serial + "-" + std::to_string(step + 1);
    const std::string number = std::to_string(std::stoull(serial.substr(digits)) + static_cast<unsigned>(step));
    // Parsing drops the leading zeros, so the old width is filled up again: 43 has two digits and
    // gets four zeros. A number that outgrows its width gets no padding and lengthens the serial,
    // as "A99" becomes "A100".
    const std::size_t width = serial.size() - digits;
    return serial.substr(0, digits) + std::string(number.size() < width ? width - number.size() : 0, '0') + number;
}

// Drops the bus's reference when it goes out of scope.
struct DataRef {
    UMockdevIoctlData* data = nullptr;
    explicit DataRef(UMockdevIoctlData* data) : data(data) {}
    ~DataRef() {
        if (data)
            g_object_unref(data);
    }
    // A copy would drop the same reference twice.
    DataRef(const DataRef&) = delete;
    DataRef& operator=(const DataRef&) = delete;
};

// Follows the pointer stored at `offset` in `parent` and fetches `length` bytes of the client's
// memory behind it. The caller owns the returned reference and must drop it, through DataRef or
// Urb::Release. Changes made to the data are carried back to the client when a request is
// completed. Null means the memory could not be read.
UMockdevIoctlData* Resolve(UMockdevIoctlData* parent, std::size_t offset, std::size_t length) {
    GError* error = nullptr;
    UMockdevIoctlData* child = umockdev_ioctl_data_resolve(parent, offset, length, &error);
    if (error) {
        std::fprintf(stderr, "velmo-usb-bus: cannot read the client's memory: %s\n", error->message);
        g_error_free(error);
        return nullptr;
    }
    return child;
}

// The sysfs speed attribute, in Mbit/s.
const char* Speed(VelmoSim::UsbSpeed speed) {
    switch (speed) {
    case VelmoSim::UsbSpeed::Full: return "12";
    case VelmoSim::UsbSpeed::High: return "480";
    case VelmoSim::UsbSpeed::Super: return "5000";
    }
    return "480";
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (auto byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Faults that have acted so far (each one acts on its occurrence, or on every
// match with occurrence 0).
int FaultsFired(const std::vector<Fault>& faults) {
    // With occurrence 3, two matches count 0 and five matches count 1; with occurrence 0, five
    // matches count 5.
    int fired = 0;
    for (const auto& fault : faults)
        fired += fault.occurrence == 0 ? fault.matched : (fault.matched >= fault.occurrence ? 1 : 0);
    return fired;
}

const char* ImageName(ImageKind kind) {
    switch (kind) {
    case ImageKind::OS:
        return "os";
    case ImageKind::Test:
        return "test";
    case ImageKind::Update:
        return "update";
    }
    return "unknown";
}

} // namespace

// One submitted transfer. It is copied freely between the queues and has no destructor, so the
// copies share the same two references: exactly one of them may call Release, and moving an entry
// means copying it and then erasing the old one without releasing it.
struct CUsbBus::Urb {
    UMockdevIoctlData* urb = nullptr;    // the client's usbdevfs_urb, resolved
    UMockdevIoctlData* buffer = nullptr; // its buffer, resolved at submission (OUT and control)
    std::uint8_t type = 0;
    std::uint8_t endpoint = 0;
    int length = 0;
    // 0 or a negative errno, in the form usbfs reports it in the URB.
    int status = 0;
    int actual = 0;
    std::vector<std::uint8_t> in; // bytes for the host, written into the buffer when reaped

    // Clears the pointers as well, so releasing the same entry again does nothing. A bulk or
    // interrupt IN transfer has no buffer reference here, hence the separate tests.
    void Release() {
        if (buffer)
            g_object_unref(buffer);
        if (urb)
            g_object_unref(urb);
        buffer = urb = nullptr;
    }
    // The URB's address in the client's own memory, by which the client names the transfer when it
    // cancels it.
    unsigned long ClientAddress() const { return urb ? urb->client_addr : 0; }
};

// What one client of the node has under way: its claim on the interface and its transfers. The
// reference in `ioctl` is taken in ClientFor and is not touched by ReleaseAll; whoever removes the
// client from the list has to drop it.
struct CUsbBus::Client {
    UMockdevIoctlClient* ioctl = nullptr; // referenced
    std::deque<Urb> waiting;              // IN transfers the instrument has not answered yet
    std::deque<Urb> done;                 // finished, to be reaped in this order
    bool claimed = false;

    void ReleaseAll() {
        for (auto& urb : waiting)
            urb.Release();
        for (auto& urb : done)
            urb.Release();
        waiting.clear();
        done.clear();
        claimed = false;
    }
};

// One stay on the bus, from AddDevice to RemoveDevice. It remains in Unit::devices after leaving,
// because its request handler holds a plain pointer to it and late requests must still find `gone`
// set.
struct CUsbBus::Device {
    CUsbBus* bus = nullptr;
    Unit* unit = nullptr;
    int number = 0;
    std::string node;    // /dev/bus/usb/001/NNN
    std::string ptyName; // the slave the node points at
    int master = -1;
    int slave = -1;
    bool gone = false;
    bool outputOn = false; // the node polls writable: something can be reaped
    UMockdevIoctlBase* handler = nullptr;
    std::vector<std::unique_ptr<Client>> clients;
};

// One instrument on the bus: its model, its port, what is done to it, and
// every device it has been on the bus as.
struct CUsbBus::Unit {
    int index = 0;
    std::string sysPath;
    Config config;
    std::unique_ptr<CInstrument> instrument;
    // While set, new claims fail as busy, as if another program had the interface.
    bool heldElsewhere = false;
    bool accessRefused = false;
    // Cancelling a transfer then reports success but leaves the transfer waiting.
    bool stuckCancel = false;
    // Another application holds it this long after each arrival, and until
    // then after the last one.
    int heldAfterPlugMs = 0;
    std::chrono::steady_clock::time_point heldUntil{};

    std::vector<std::shared_ptr<Device>> devices; // every generation; the last may be plugged
    std::shared_ptr<Device> current;               // plugged in now, or none
    std::shared_ptr<Device> leaving;               // pipes failed, removal not announced yet

    // Model replies become readable at this time (timing model).
    std::chrono::steady_clock::time_point repliesReadyAt{};
    // A timer for repliesReadyAt is already running; keeps further pumps from adding more timers
    // for the same wait.
    bool pumpScheduled = false;
    // Planned but not yet carried out. Plug and Unplug reset it, and so does Depart when it acts.
    Departure departure = Departure::None;
    UnplugOrder departureOrder = UnplugOrder::RemovalFirst;
    double rebootDelayMs = 0;
    bool returnsUnderSamePath = false; // the device number it comes back with after the reboot
    bool departureScheduled = false; // the latest time to go is planned
    bool departingNow = false;       // going at once is planned
    int departureSerial = 0;         // counts departures, for what was planned for them
    // Counts plugs and unplugs by hand; a departure or a return planned
    // before one of them is dropped.
    int plugGeneration = 0;
};

CUsbBus::CUsbBus(const Config& config, const Options& options) : options(options) {
    // Zero or a negative count still gives one instrument. Index 0 sits on port 1, index 1 on port
    // 2, and so on.
    for (int i = 0; i < std::max(1, options.instruments); ++i) {
        auto unit = std::make_unique<Unit>();
        unit->index = i;
        unit->sysPath = kBusSysPath + std::to_string(i + 1);
        unit->config = config;
        // The first instrument keeps the configured serial; the others count up from it, so that
        // programs can tell them apart by the serial attribute.
        if (i > 0)
            unit->config.identity.extraName = NextSerial(config.identity.extraName, i);
        unit->instrument = std::make_unique<CInstrument>(unit->config);
        unit->heldElsewhere = options.heldElsewhere;
        unit->accessRefused = options.accessRefused;
        unit->stuckCancel = options.stuckCancel;
        unit->heldAfterPlugMs = options.heldAfterPlugMs;
        units.push_back(std::move(unit));
    }
    testbed = umockdev_testbed_new();
}

CUsbBus::~CUsbBus() {
    for (auto& unit : units) {
        // A device whose pipes have failed may still be waiting for its removal notice, which has
        // to go out while the testbed exists.
        FinishLeaving(*unit);
        if (unit->current)
            RemoveDevice(*unit);
        for (auto& device : unit->devices) {
            for (auto& client : device->clients) {
                // RemoveDevice lets go of the transfers but keeps the clients listed, so their
                // references are dropped here, for past devices as well as the latest one.
                client->ReleaseAll();
                g_object_unref(client->ioctl);
            }
            device->clients.clear();
            if (device->handler)
                g_object_unref(device->handler);
        }
    }
    if (testbed)
        g_object_unref(testbed);
}

// The instrument of that number; out of range, none.
CUsbBus::Unit* CUsbBus::UnitAt(int unit) const {
    return unit >= 0 && unit < static_cast<int>(units.size()) ? units[static_cast<std::size_t>(unit)].get() : nullptr;
}

std::string CUsbBus::GetRootDir() const {
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    std::string text = root ? root : "";
    g_free(root);
    return text;
}

void CUsbBus::Log(const std::string& text) const {
    if (options.verbose)
        std::fprintf(stderr, "velmo-usb-bus: %s\n", text.c_str());
}

// --- plugging ---------------------------------------------------------------

bool CUsbBus::Plug(int which) {
    // The mutex is recursive, so code run under it, such as onEvent or the action given to
    // WithInstrument, can call back into the bus from the same thread.
    std::lock_guard<std::recursive_mutex> guard(lock);
    Unit* unit = UnitAt(which);
    if (!unit)
        return false;
    ++unit->plugGeneration; // a reboot still waiting to come back is overtaken
    unit->departure = Departure::None;
    FinishLeaving(*unit); // one device at a time in sysfs
    if (!unit->instrument->IsPresent())
        unit->instrument->Plug();
    if (!unit->instrument->IsPresent())
        unit->instrument->CompleteReboot(); // plugged in again while it was rebooting
    // Already on the bus: nothing is announced again, but a departure that was planned for the
    // device has been called off above.
    if (unit->current)
        return true;
    return AddDevice(*unit);
}

void CUsbBus::Unplug(UnplugOrder order, int which) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    Unit* unit = UnitAt(which);
    if (!unit)
        return;
    // Makes a scheduled departure or a return from a reboot drop out when its timer fires, so an
    // instrument unplugged while rebooting stays away until Plug is called.
    ++unit->plugGeneration;
    unit->departure = Departure::None;
    if (unit->instrument->IsPresent())
        unit->instrument->Unplug();
    if (unit->current)
        RemoveDevice(*unit, order);
}

bool CUsbBus::IsPlugged(int which) const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const Unit* unit = UnitAt(which);
    return unit && unit->current != nullptr;
}

// Sets up the terminal, the node and the request handler before the sysfs record, since a program
// may open the node as soon as the record announces it. Returns false if the terminal, the handler
// or the record cannot be made.
bool CUsbBus::AddDevice(Unit& unit) {
    auto device = std::make_shared<Device>();
    device->bus = this;
    device->unit = &unit;
    // After a reboot that keeps the address, the last device's number is used again, and with it
    // the same node path. The flag serves one arrival and is cleared below, so later arrivals get
    // a fresh number.
    if (unit.returnsUnderSamePath && !unit.devices.empty()) {
        device->number = unit.devices.back()->number;
    } else {
        device->number = nextDeviceNumber;
        // Counts up to 127, the highest USB device address, and starts again at 2, so the wrap
        // does not hand out 1, which the root hub usually has.
        nextDeviceNumber = nextDeviceNumber >= 127 ? 2 : nextDeviceNumber + 1;
    }
    unit.returnsUnderSamePath = false;
    char node[64];
    std::snprintf(node, sizeof(node), "/dev/bus/usb/001/%03d", device->number);
    device->node = node;

    char ptyName[256] = {};
    // The node leads to a terminal because tcflow can switch whether its slave end polls writable,
    // which is the sign to libusb that a transfer can be reaped. Closing the master end later
    // makes the client's open handle report an error.
    if (openpty(&device->master, &device->slave, ptyName, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "velmo-usb-bus: openpty failed: %s\n", std::strerror(errno));
        return false;
    }
    device->ptyName = ptyName;
    // Programs this bus starts later must not inherit the ends, or closing them
    // here would not end the client's view of the device.
    fcntl(device->master, F_SETFD, FD_CLOEXEC);
    fcntl(device->slave, F_SETFD, FD_CLOEXEC);
    termios modes{};
    if (tcgetattr(device->slave, &modes) == 0) {
        // Raw mode turns off echo and line processing, so the terminal adds nothing of its own to
        // what the client sees when polling.
        cfmakeraw(&modes);
        tcsetattr(device->slave, TCSANOW, &modes);
    }
    // Output starts stopped to agree with outputOn being false. UpdatePollState acts on changes
    // alone, so the flag and the terminal must start in step.
    tcflow(device->slave, TCOOFF); // nothing to reap yet

    PointNode(unit, *device);

    device->handler = umockdev_ioctl_base_new();
    // The signal carries a plain pointer. The entry in unit.devices keeps the Device alive for
    // requests that come in after it has left the bus.
    g_signal_connect(device->handler, "handle-ioctl", G_CALLBACK(HandleIoctlThunk), device.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, device->node.c_str(), device->handler, &error)) {
        std::fprintf(stderr, "velmo-usb-bus: cannot attach to %s: %s\n", device->node.c_str(),
                     error ? error->message : "?");
        g_clear_error(&error);
        close(device->master);
        close(device->slave);
        return false;
    }
    unit.devices.push_back(device);
    // Set before the announcement, because Pump serves transfers only for the current device and a
    // client may submit some as soon as it hears of the arrival.
    unit.current = device;
    // The hold starts before the device is announced, so a program that reacts at once already
    // finds the interface busy.
    if (unit.heldAfterPlugMs > 0)
        unit.heldUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(unit.heldAfterPlugMs);
    // Adding the description announces the device ("add" uevent) once its
    // attributes and descriptors are all in place.
    if (!umockdev_testbed_add_from_string(testbed, DeviceDescription(unit, *device).c_str(), &error)) {
        std::fprintf(stderr, "velmo-usb-bus: cannot add the device: %s\n", error ? error->message : "?");
        g_clear_error(&error);
        RemoveDevice(unit);
        return false;
    }
    Log("plugged in as " + device->node);
    if (onEvent)
        onEvent("plugged " + device->node);
    return true;
}

// Takes the current device off the bus in one of two orders; without a current device it does
// nothing. With RemovalFirst everything happens before the call returns. Otherwise the pipes fail
// now, and the removal notice follows from the main loop or from the next FinishLeaving, whichever
// comes first.
void CUsbBus::RemoveDevice(Unit& unit, UnplugOrder order) {
    auto device = unit.current;
    if (!device)
        return;
    // Cleared first, so that neither Pump nor a callback from the steps below still takes the
    // device for plugged in.
    unit.current.reset();
    device->gone = true; // every further request fails with "no device"
    // The transfers are not finished one by one; the client ends them itself once the node reports
    // an error. What is dropped here are the references to the client's memory.
    for (auto& client : device->clients)
        client->ReleaseAll();
    if (order == UnplugOrder::RemovalFirst) {
        // The removal is announced first, then every open handle sees the
        // node fail (its pending transfers end), then the device goes from
        // sysfs.
        umockdev_testbed_uevent(testbed, unit.sysPath.c_str(), "remove");
        ClosePipes(*device);
        AnnounceRemoval(unit, *device);
        return;
    }
    // A real unplug: the transfers fail at once, the system tells of the
    // removal only after it has noticed.
    ClosePipes(*device);
    unit.leaving = device;
    Log("pipes of " + device->node + " failed");
    // The action keeps the device alive and compares it with `leaving` when it runs. If Plug has
    // announced this removal in the meantime, or another device is leaving by then, it does
    // nothing.
    Unit* leavingUnit = &unit;
    ScheduleMain(kRemovalAnnounceDelayMs, [this, leavingUnit, device] {
        std::lock_guard<std::recursive_mutex> guard(lock);
        if (leavingUnit->leaving == device)
            FinishLeaving(*leavingUnit);
    });
}

// Closing the master hangs up the terminal, which the client notices on its open slave end. The
// descriptors are set to -1 so that a second call cannot close an unrelated file that got the same
// number, and UpdatePollState tests for that value too.
void CUsbBus::ClosePipes(Device& device) {
    if (device.master >= 0)
        close(device.master);
    if (device.slave >= 0)
        close(device.slave);
    device.master = device.slave = -1;
}

// Announces a removal that was put off, and does nothing if there is none. `leaving` is emptied
// before the announcement, so a callback that comes back here does not announce the device twice.
void CUsbBus::FinishLeaving(Unit& unit) {
    auto device = std::move(unit.leaving);
    unit.leaving.reset();
    if (!device)
        return;
    umockdev_testbed_uevent(testbed, unit.sysPath.c_str(), "remove");
    AnnounceRemoval(unit, *device);
}

// The last part of both removal orders. Callers send the "remove" event before it, while the sysfs
// entry still exists.
void CUsbBus::AnnounceRemoval(Unit& unit, Device& device) {
    GError* error = nullptr;
    if (!umockdev_testbed_detach_ioctl(testbed, device.node.c_str(), &error))
        g_clear_error(&error);
    umockdev_testbed_remove_device(testbed, unit.sysPath.c_str());
    // The link was made by PointNode and not by umockdev, so it has to be removed by hand.
    unlink((GetRootDir() + device.node).c_str());
    Log("unplugged " + device.node);
    if (onEvent)
        onEvent("unplugged " + device.node);
}

// Makes or replaces the node, a symbolic link below the testbed's root. The new link is built
// under a temporary name and renamed over the old one, so a program opening the node during the
// switch gets either the old target or the new one and never a missing file.
void CUsbBus::PointNode(const Unit& unit, const Device& device) {
    std::string path = GetRootDir() + device.node;
    std::string dir = path.substr(0, path.rfind('/'));
    g_mkdir_with_parents(dir.c_str(), 0755);
    std::string temporary = path + ".new";
    // A leftover temporary link would make symlink fail.
    unlink(temporary.c_str());
    const std::string target = unit.accessRefused ? kRefusingFile : device.ptyName;
    if (symlink(target.c_str(), temporary.c_str()) != 0 || rename(temporary.c_str(), path.c_str()) != 0)
        std::fprintf(stderr, "velmo-usb-bus: cannot make %s: %s\n", path.c_str(), std::strerror(errno));
}

void CUsbBus::SetHeldElsewhere(bool held, int which) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // A claim already granted stays valid; the setting is looked at when a client claims, or when
    // it submits a transfer without a claim.
    if (Unit* unit = UnitAt(which))
        unit->heldElsewhere = held;
}

void CUsbBus::SetStuckCancel(bool stuck, int which) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (Unit* unit = UnitAt(which))
        unit->stuckCancel = stuck;
}

void CUsbBus::SetHeldAfterPlug(int ms, int which) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Takes effect with the next arrival; a hold that is already running keeps its end time.
    if (Unit* unit = UnitAt(which))
        unit->heldAfterPlugMs = ms;
}

void CUsbBus::SetAccessRefused(bool refused, int which) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    Unit* unit = UnitAt(which);
    if (!unit)
        return;
    unit->accessRefused = refused;
    // Repointing the link affects later opens. Handles that are already open keep the terminal
    // they were opened on.
    if (unit->current)
        PointNode(*unit, *unit->current);
}

std::string CUsbBus::DeviceDescription(const Unit& unit, const Device& device) const {
    const Identity& id = unit.config.identity;
    auto descriptors = unit.instrument->DeviceDescriptor();
    auto configuration = unit.instrument->ConfigurationDescriptor();
    // The sysfs "descriptors" file holds the device descriptor followed directly by the
    // configuration descriptor, and libusb parses it in that order.
    descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());
    char vendor[8], product[8];
    std::snprintf(vendor, sizeof(vendor), "%04x", id.vendorId);
    std::snprintf(product, sizeof(product), "%04x", id.productId);
    // Device number 5 on bus 1 has minor 4, so its dev attribute reads 189:4.
    const int minor = device.number - 1; // bus 1: minors count from 0

    // A text attribute may hold any byte: all but printable ASCII go in as
    // octal escapes, which the record format decodes.
    const auto attribute = [](const std::string& value) {
        std::string escaped;
        // The unsigned type matters: as a negative char, a byte from 0x80 up would be printed with
        // far more than three octal digits. A UTF-8 "é" comes out as \303\251 and a backslash as
        // \134.
        for (const unsigned char c : value) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            escaped += c < 0x20 || c >= 0x7f || c == '\\' ? std::string(octal) : std::string(1, static_cast<char>(c));
        }
        return escaped;
    };
    // Attribute values end with a newline, as the kernel's do; libudev and
    // libusb read them that way. There is no "N:" line: umockdev would make the
    // node a plain file in place of the bus's own.
    std::ostringstream text;
    // Builds one umockdev record: P is the path without "/sys", E are udev properties, A are text
    // attributes, H is a binary attribute in hex, and the empty line ends it. The attributes end
    // in a written-out \n followed by a real line break; the first belongs to the value, the
    // second to the record. DEVNUM keeps the node's three digits ("005"), while devnum is plain
    // (5).
    text << "P: " << unit.sysPath.substr(4) << "\n"
         << "E: SUBSYSTEM=usb\n"
         << "E: DEVTYPE=usb_device\n"
         << "E: DRIVER=usb\n"
         << "E: DEVNAME=" << device.node << "\n"
         << "E: BUSNUM=001\n"
         << "E: DEVNUM=" << device.node.substr(device.node.size() - 3) << "\n"
         << "E: MAJOR=189\n"
         << "E: MINOR=" << minor << "\n"
         << "E: PRODUCT=" << std::hex << id.vendorId << "/" << id.productId << "/100" << std::dec << "\n"
         << "E: TYPE=0/0/0\n"
         << "E: ID_VENDOR_ID=" << vendor << "\n"
         << "E: ID_MODEL_ID=" << product << "\n"
         << "A: busnum=1\\n\n"
         << "A: devnum=" << device.number << "\\n\n"
         << "A: dev=189:" << minor << "\\n\n"
         << "A: speed=" << Speed(unit.config.vary.speed) << "\\n\n"
         << "A: idVendor=" << vendor << "\\n\n"
         << "A: idProduct=" << product << "\\n\n"
         << "A: bcdDevice=0100\\n\n"
         << "A: bDeviceClass=00\\n\n"
         << "A: bConfigurationValue=1\\n\n"
         << "A: bNumConfigurations=1\\n\n"
         << "A: bNumInterfaces= 1\\n\n"
         << "A: bMaxPacketSize0=64\\n\n"
         << "A: manufacturer=" << attribute(id.manufacturer) << "\\n\n"
         << "A: product=" << attribute(id.product) << "\\n\n"
         << "A: serial=" << attribute(id.extraName) << "\\n\n"
         << "H: descriptors=" << Hex(descriptors) << "\n"
         << "\n";
    return text.str();
}

// --- usbfs requests ------------------------------------------------------------

int CUsbBus::HandleIoctlThunk(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* device) {
    auto* d = static_cast<Device*>(device);
    // TRUE tells umockdev that the request has been dealt with here.
    return d->bus->HandleIoctl(*d, client) ? TRUE : FALSE;
}

// Finds the entry of a umockdev client, or adds one on its first request.
CUsbBus::Client& CUsbBus::ClientFor(Device& device, UMockdevIoctlClient* ioctlClient) {
    for (auto& client : device.clients) {
        if (client->ioctl == ioctlClient)
            return *client;
    }
    auto client = std::make_unique<Client>();
    client->ioctl = ioctlClient;
    // The reference keeps the object's address from being reused while it is listed; otherwise a
    // new client could be taken for an old one and inherit its claim.
    g_object_ref(ioctlClient);
    device.clients.push_back(std::move(client));
    // Clients are held by pointer, so this reference stays valid when the list grows. It ends when
    // DropVanishedClients removes the client.
    return *device.clients.back();
}

// umockdev does not report closed clients; a client is dropped (its claim
// given back, its transfers forgotten) the next time anyone asks.
void CUsbBus::DropVanishedClients(Device& device) {
    auto& clients = device.clients;
    for (auto it = clients.begin(); it != clients.end();) {
        // ReleaseAll comes first, and with the entry goes its claim, so a program that was killed
        // does not block the next one.
        if (!umockdev_ioctl_client_get_connected((*it)->ioctl)) {
            (*it)->ReleaseAll();
            g_object_unref((*it)->ioctl);
            it = clients.erase(it);
        } else {
            ++it;
        }
    }
}

// Answers one usbfs request. Each path through it must complete the request exactly once, either
// here or in the helper it calls. A device that has left the bus answers everything with ENODEV.
bool CUsbBus::HandleIoctl(Device& device, UMockdevIoctlClient* ioctlClient) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const unsigned long request = umockdev_ioctl_client_get_request(ioctlClient);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(ioctlClient);
    if (device.gone) {
        umockdev_ioctl_client_complete(ioctlClient, -1, ENODEV);
        return true;
    }
    // Has to come before ClientFor, because it can delete entries of the list and because claims
    // of vanished clients must not count below.
    DropVanishedClients(device);
    Client& client = ClientFor(device, ioctlClient);
    // The request number itself encodes the size of its argument, for example 4 bytes for a claim.
    const std::size_t argSize = _IOC_SIZE(request);
    Unit& unit = *device.unit;
    const Config& config = unit.config;

    // The client's own claim is left out, so claiming the interface twice succeeds. An unset
    // heldUntil is the clock's epoch, which has passed, and so holds nothing.
    auto claimedByOther = [&] {
        if (unit.heldElsewhere || std::chrono::steady_clock::now() < unit.heldUntil)
            return true;
        for (auto& other : device.clients) {
            if (other.get() != &client && other->claimed)
                return true;
        }
        return false;
    };
    auto readUnsigned = [&](unsigned& value) {
        DataRef data(Resolve(arg, 0, argSize));
        if (!data.data || data.data->data_len < 4)
            return false;
        std::memcpy(&value, data.data->data, 4);
        return true;
    };

    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        DataRef data(Resolve(arg, 0, argSize));
        if (!data.data) {
            umockdev_ioctl_client_complete(ioctlClient, -1, EFAULT);
            break;
        }
        std::memcpy(data.data->data, &kCapabilities, sizeof(kCapabilities));
        umockdev_ioctl_client_complete(ioctlClient, 0, 0);
        break;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM: {
        // With no kernel driver on the interface, claiming it "after
        // disconnecting the driver" is a plain claim; the interface number
        // comes first in both requests.
        unsigned number = 0;
        // The order decides the answer: a wrong interface number gives ENOENT even while someone
        // else holds the interface.
        if (!readUnsigned(number))
            umockdev_ioctl_client_complete(ioctlClient, -1, EFAULT);
        else if (number != config.identity.interfaceNumber)
            umockdev_ioctl_client_complete(ioctlClient, -1, ENOENT);
        else if (claimedByOther())
            umockdev_ioctl_client_complete(ioctlClient, -1, EBUSY);
        else {
            client.claimed = true;
            umockdev_ioctl_client_complete(ioctlClient, 0, 0);
        }
        break;
    }
    case USBDEVFS_RELEASEINTERFACE: {
        unsigned number = 0;
        // Releasing without holding the claim is an error. Transfers that are still waiting stay
        // queued after a release.
        if (!readUnsigned(number) || number != config.identity.interfaceNumber || !client.claimed) {
            umockdev_ioctl_client_complete(ioctlClient, -1, EINVAL);
        } else {
            client.claimed = false;
            umockdev_ioctl_client_complete(ioctlClient, 0, 0);
        }
        break;
    }
    case USBDEVFS_SETINTERFACE: {
        DataRef data(Resolve(arg, 0, argSize));
        usbdevfs_setinterface setting{};
        if (data.data && static_cast<std::size_t>(data.data->data_len) >= sizeof(setting))
            std::memcpy(&setting, data.data->data, sizeof(setting));
        // The interface has no alternate setting besides 0.
        const bool ok = data.data && setting.interface == config.identity.interfaceNumber && setting.altsetting == 0;
        umockdev_ioctl_client_complete(ioctlClient, ok ? 0 : -1, ok ? 0 : EINVAL);
        break;
    }
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
        // These succeed without touching the model: claims, waiting transfers and replies not yet
        // read stay as they are.
        umockdev_ioctl_client_complete(ioctlClient, 0, 0);
        break;
    case USBDEVFS_GET_SPEED:
        umockdev_ioctl_client_complete(ioctlClient, kHighSpeed, 0);
        break;
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
        // No kernel driver is bound to the interface.
        umockdev_ioctl_client_complete(ioctlClient, -1, ENODATA);
        break;
    case USBDEVFS_CONTROL:
        HandleControlIoctl(device, ioctlClient);
        break;
    case USBDEVFS_SUBMITURB: {
        // Bulk and interrupt transfers claim the interface on the fly, as the
        // kernel does; another holder makes them fail.
        HandleSubmit(device, client, ioctlClient, claimedByOther());
        break;
    }
    case USBDEVFS_DISCARDURB: {
        // Here the argument is itself the URB's address in the client, so it is read directly and
        // not followed like the pointers of other requests.
        unsigned long address = 0;
        if (arg && arg->data_len >= static_cast<gint>(sizeof(address)))
            std::memcpy(&address, arg->data, sizeof(address));
        // The search covers waiting transfers only. One that has already finished cannot be
        // cancelled: the client gets EINVAL and reaps the real result.
        auto it = std::find_if(client.waiting.begin(), client.waiting.end(),
                               [address](const Urb& urb) { return urb.ClientAddress() == address; });
        if (it == client.waiting.end()) {
            umockdev_ioctl_client_complete(ioctlClient, -1, EINVAL);
        } else if (unit.stuckCancel) {
            // Accepted, but the transfer stays where it is until data or
            // the removal ends it.
            umockdev_ioctl_client_complete(ioctlClient, 0, 0);
        } else {
            // A cancelled transfer still has to be reaped; it goes through the done queue with
            // -ENOENT, the status usbfs gives a discarded URB.
            it->status = -ENOENT;
            it->actual = 0;
            client.done.push_back(*it);
            client.waiting.erase(it);
            umockdev_ioctl_client_complete(ioctlClient, 0, 0);
        }
        break;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        // libusb reaps only without waiting, when the node polls writable; a
        // waiting reap is answered the same way.
        HandleReap(device, client, ioctlClient);
        break;
    default:
        Log("unhandled request " + std::to_string(request));
        umockdev_ioctl_client_complete(ioctlClient, -1, ENOTTY);
        break;
    }
    // Runs after each request, since it may have produced replies, added a transfer that can be
    // served at once, or changed what can be reaped. Reaping the last reply can also release a
    // planned departure.
    Pump();
    return true;
}

// Takes in one URB. Control and OUT transfers are carried out at once and queued as done, while IN
// transfers wait for ServeInTransfers. Success means that the transfer was accepted; its own
// outcome appears when it is reaped.
void CUsbBus::HandleSubmit(Device& device, Client& client, UMockdevIoctlClient* ioctlClient, bool claimedByOther) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(ioctlClient);
    UMockdevIoctlData* urbData = Resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!urbData) {
        umockdev_ioctl_client_complete(ioctlClient, -1, EFAULT);
        return;
    }
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    Urb entry;
    entry.urb = urbData;
    entry.type = urb->type;
    entry.endpoint = urb->endpoint;
    entry.length = urb->buffer_length;
    // Failures from here on must go through this, because nothing else would drop the references
    // that `entry` holds.
    auto refuse = [&](int error) {
        entry.Release();
        umockdev_ioctl_client_complete(ioctlClient, -1, error);
    };
    // Tested before the length is used as an unsigned size, where a negative value would become
    // huge.
    if (entry.length < 0)
        return refuse(EINVAL);

    // Control transfers need no claim, so they finish before the claim check further down.
    if (entry.type == USBDEVFS_URB_TYPE_CONTROL) {
        if (entry.length < 8)
            return refuse(EINVAL);
        entry.buffer = Resolve(urbData, offsetof(usbdevfs_urb, buffer), entry.length);
        if (!entry.buffer)
            return refuse(EFAULT);
        const std::uint8_t* setup = entry.buffer->data;
        // The setup packet's length field is little-endian in bytes 6 and 7, and the data shares
        // the buffer with the 8 setup bytes. A request for 255 bytes with a 26-byte buffer
        // therefore gets at most 18.
        const std::size_t wanted = std::min<std::size_t>(setup[6] | (setup[7] << 8), entry.length - 8);
        if (setup[0] & 0x80) {
            entry.in.resize(wanted);
            const int count = AnswerControl(*device.unit, setup, entry.in.data(), wanted);
            if (count < 0) {
                entry.in.clear();
                entry.status = -EPIPE; // stall
            } else {
                entry.in.resize(count);
                entry.actual = count;
            }
        } else {
            entry.actual = static_cast<int>(wanted); // no OUT requests are modelled; they succeed
        }
        client.done.push_back(entry);
        umockdev_ioctl_client_complete(ioctlClient, 0, 0);
        return;
    }

    const bool bulk = entry.type == USBDEVFS_URB_TYPE_BULK;
    const bool interrupt = entry.type == USBDEVFS_URB_TYPE_INTERRUPT;
    // Endpoint and transfer type must match: a bulk transfer to 0x82 is refused like one to an
    // unknown endpoint.
    if (!(bulk && (entry.endpoint == kBulkOut || entry.endpoint == kBulkIn)) &&
        !(interrupt && entry.endpoint == kEventIn))
        return refuse(ENOENT);
    if (!client.claimed) {
        if (claimedByOther)
            return refuse(EBUSY);
        client.claimed = true;
    }

    if (entry.endpoint == kBulkOut) {
        // An empty OUT transfer succeeds without reaching the model.
        if (entry.length > 0) {
            entry.buffer = Resolve(urbData, offsetof(usbdevfs_urb, buffer), entry.length);
            if (!entry.buffer)
                return refuse(EFAULT);
            Unit& unit = *device.unit;
            const auto delay = unit.instrument->BulkOut(entry.buffer->data, entry.length);
            // The ready time never moves back: if replies are due in 50 ms and this message asks
            // for 10 ms, they remain due in 50 ms.
            unit.repliesReadyAt = std::max(unit.repliesReadyAt, std::chrono::steady_clock::now() + delay);
            // The departure is only noted here. The Pump at the end of HandleIoctl schedules it,
            // so this transfer is completed normally and the replies to it can still be read.
            if (auto reboot = unit.instrument->TakeReboot()) {
                PlanDeparture(unit, Departure::Reboot);
                unit.rebootDelayMs = reboot->delayMs;
                unit.departureOrder = reboot->pipesFailFirst ? UnplugOrder::PipesFirst : UnplugOrder::RemovalFirst;
                unit.returnsUnderSamePath = reboot->sameAddress;
            }
            bool pipesFirst = false;
            // Comes after the reboot, so an unplug reported for the same message replaces it and
            // the instrument does not come back by itself.
            if (unit.instrument->TakeUnplug(&pipesFirst)) {
                PlanDeparture(unit, Departure::Unplug);
                unit.departureOrder = pipesFirst ? UnplugOrder::PipesFirst : UnplugOrder::RemovalFirst;
            }
        }
        entry.actual = entry.length;
        client.done.push_back(entry);
    } else {
        client.waiting.push_back(entry);
    }
    umockdev_ioctl_client_complete(ioctlClient, 0, 0);
}

// Hands the oldest finished transfer back to the client: the data into its buffer, status and
// length into its URB, and the URB's address as the result.
void CUsbBus::HandleReap(Device& device, Client& client, UMockdevIoctlClient* ioctlClient) {
    (void)device;
    if (client.done.empty()) {
        umockdev_ioctl_client_complete(ioctlClient, -1, EAGAIN);
        return;
    }
    // The entry has left the queue, so this copy now owns the references and has to release them
    // on either way out.
    Urb entry = client.done.front();
    client.done.pop_front();
    auto* urb = reinterpret_cast<usbdevfs_urb*>(entry.urb->data);
    if (!entry.in.empty()) {
        if (entry.type == USBDEVFS_URB_TYPE_CONTROL) {
            // The answer goes behind the 8 setup bytes. It fits, because HandleSubmit limited it
            // to the buffer length less 8.
            std::memcpy(entry.buffer->data + 8, entry.in.data(), entry.in.size());
        } else {
            // Only the bytes that arrived are brought over, not the whole
            // 48 KiB buffer of every read.
            DataRef buffer(Resolve(entry.urb, offsetof(usbdevfs_urb, buffer), entry.in.size()));
            if (buffer.data)
                std::memcpy(buffer.data->data, entry.in.data(), entry.in.size());
            else
                entry.status = -EFAULT;
        }
    }
    urb->status = entry.status;
    urb->actual_length = entry.actual;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(ioctlClient);
    DataRef slot(Resolve(arg, 0, sizeof(void*)));
    if (!slot.data) {
        entry.Release();
        umockdev_ioctl_client_complete(ioctlClient, -1, EFAULT);
        return;
    }
    // Gives the client the address of the URB it submitted, by which it recognises the transfer.
    umockdev_ioctl_data_set_ptr(slot.data, 0, entry.urb);
    entry.Release();
    umockdev_ioctl_client_complete(ioctlClient, 0, 0);
}

// The synchronous form of a control transfer. It rebuilds the 8-byte setup packet so that
// AnswerControl can serve both forms; the 16-bit fields are split low byte first, so a wValue of
// 0x0200 becomes 00 02.
void CUsbBus::HandleControlIoctl(Device& device, UMockdevIoctlClient* ioctlClient) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(ioctlClient);
    DataRef transfer(Resolve(arg, 0, sizeof(usbdevfs_ctrltransfer)));
    if (!transfer.data) {
        umockdev_ioctl_client_complete(ioctlClient, -1, EFAULT);
        return;
    }
    usbdevfs_ctrltransfer control{};
    std::memcpy(&control, transfer.data->data, sizeof(control));
    const std::uint8_t setup[8] = {control.bRequestType,
                                   control.bRequest,
                                   static_cast<std::uint8_t>(control.wValue),
                                   static_cast<std::uint8_t>(control.wValue >> 8),
                                   static_cast<std::uint8_t>(control.wIndex),
                                   static_cast<std::uint8_t>(control.wIndex >> 8),
                                   static_cast<std::uint8_t>(control.wLength),
                                   static_cast<std::uint8_t>(control.wLength >> 8)};
    // Requests towards the device are not passed to the model; they report all their bytes as
    // taken.
    if (!(control.bRequestType & 0x80)) {
        umockdev_ioctl_client_complete(ioctlClient, control.wLength, 0);
        return;
    }
    // There is no buffer to fetch, so the model is asked just for acceptance or refusal.
    if (control.wLength == 0) {
        const int count = AnswerControl(*device.unit, setup, nullptr, 0);
        umockdev_ioctl_client_complete(ioctlClient, count < 0 ? -1 : 0, count < 0 ? EPIPE : 0);
        return;
    }
    DataRef data(Resolve(transfer.data, offsetof(usbdevfs_ctrltransfer, data), control.wLength));
    if (!data.data) {
        umockdev_ioctl_client_complete(ioctlClient, -1, EFAULT);
        return;
    }
    const int count = AnswerControl(*device.unit, setup, data.data->data, control.wLength);
    // On success the return value of the request is the number of bytes delivered; a refusal
    // appears as EPIPE, the errno for a stall.
    umockdev_ioctl_client_complete(ioctlClient, count < 0 ? -1 : count, count < 0 ? EPIPE : 0);
}

// Decodes a setup packet and asks the model. Returns the number of bytes written to `data`, or a
// negative value for a stall. `data` may be null only when `room` is 0.
int CUsbBus::AnswerControl(const Unit& unit, const std::uint8_t* setup, std::uint8_t* data, std::size_t room) const {
    CInstrument* instrument = unit.instrument.get();
    const std::uint8_t type = setup[0];
    const std::uint8_t request = setup[1];
    const std::uint16_t value = static_cast<std::uint16_t>(setup[2] | (setup[3] << 8));
    const std::uint16_t index = static_cast<std::uint16_t>(setup[4] | (setup[5] << 8));
    const std::uint16_t length = static_cast<std::uint16_t>(std::min<std::size_t>(room, 0xFFFF));
    // With no room the model still gets a valid pointer, to one spare byte.
    std::vector<std::uint8_t> scratch(length ? 0 : 1);
    int count = instrument->ControlIn(type, request, value, index, length, data ? data : scratch.data());
    // Standard device request 6 is GET_DESCRIPTOR, and the high byte of its value is the
    // descriptor type, 2 for configuration. This steps in only if the model refused. The answer is
    // cut to the requested length, so a program that first asks for 9 bytes gets the first 9.
    if (count < 0 && type == 0x80 && request == 6 && (value >> 8) == 2) {
        // The configuration descriptor, for programs that ask the device
        // rather than sysfs.
        const auto configuration = instrument->ConfigurationDescriptor();
        count = static_cast<int>(std::min<std::size_t>(configuration.size(), length));
        if (count > 0)
            std::memcpy(data, configuration.data(), count);
    }
    return count;
}

// --- serving transfers ----------------------------------------------------------

std::size_t CUsbBus::Reapable(const Device& device) const {
    std::size_t count = 0;
    for (const auto& client : device.clients)
        count += client->done.size();
    return count;
}

void CUsbBus::UpdatePollState(Device& device) {
    if (device.gone || device.slave < 0)
        return;
    // All clients share one terminal, so a finished transfer of one makes the node writable for
    // the others too; a client with nothing of its own then gets EAGAIN from its reap.
    const bool on = Reapable(device) > 0;
    if (on != device.outputOn) {
        tcflow(device.slave, on ? TCOON : TCOOFF);
        device.outputOn = on;
    }
}

// Matches what the model has to say with waiting IN transfers, client by client and in the order
// of submission. One transfer takes one event packet or one reply frame; transfers for which
// nothing is ready stay in place.
void CUsbBus::ServeInTransfers(Unit& unit, Device& device) {
    CInstrument* instrument = unit.instrument.get();
    const auto now = std::chrono::steady_clock::now();
    for (auto& client : device.clients) {
        for (auto it = client->waiting.begin(); it != client->waiting.end();) {
            bool served = false;
            if (it->endpoint == kEventIn) {
                std::uint8_t packet[16];
                if (instrument->EventIn(packet)) {
                    it->in.assign(packet, packet + std::min(16, it->length));
                    it->actual = static_cast<int>(it->in.size());
                    // A buffer too small for the packet gets its beginning and an overflow status:
                    // with a length of 8, eight bytes arrive with -EOVERFLOW.
                    it->status = it->length < 16 ? -EOVERFLOW : 0;
                    served = true;
                }
            } else if (instrument->HasBulkIn()) {
                if (now < unit.repliesReadyAt) {
                    if (!unit.pumpScheduled) {
                        unit.pumpScheduled = true;
                        // The conversion cuts off fractions, so one millisecond is added: 2.7 ms
                        // left gives a timer of 3 ms. Without it the timer could fire before the
                        // replies are ready.
                        const auto wait =
                            std::chrono::duration_cast<std::chrono::milliseconds>(unit.repliesReadyAt - now).count() +
                            1;
                        Unit* waiting = &unit;
                        ScheduleMain(static_cast<int>(wait), [this, waiting] {
                            std::lock_guard<std::recursive_mutex> guard(lock);
                            waiting->pumpScheduled = false;
                            Pump(*waiting);
                        });
                    }
                } else {
                    std::vector<std::uint8_t> frame;
                    instrument->BulkIn(frame);
                    const std::size_t count = std::min<std::size_t>(frame.size(), it->length);
                    it->in.assign(frame.begin(), frame.begin() + count);
                    it->actual = static_cast<int>(count);
                    // A frame longer than the buffer is cut to it and flagged: 600 bytes into a
                    // 512-byte read deliver 512 with -EOVERFLOW.
                    it->status = frame.size() > count ? -EOVERFLOW : 0;
                    served = true;
                }
            }
            if (served) {
                client->done.push_back(*it);
                it = client->waiting.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void CUsbBus::Pump() {
    for (auto& unit : units)
        Pump(*unit);
}

void CUsbBus::Pump(Unit& unit) {
    // The order matters: serving fills the done queues, the poll state follows from them, and the
    // departure check needs to know whether replies are still unread.
    if (unit.current) {
        ServeInTransfers(unit, *unit.current);
        UpdatePollState(*unit.current);
    }
    CheckDeparture(unit);
}

void CUsbBus::CheckDeparture(Unit& unit) {
    if (unit.departure == Departure::None || !unit.current)
        return;
    // The instrument goes as soon as the tool has read what it said before
    // leaving; a tool that never reads does not keep it on the bus for more
    // than half a second.
    const bool drained = !unit.instrument->HasBulkIn() && Reapable(*unit.current) == 0;
    // Each of the two timers is planned once per departure. With a reply unread the 500 ms one
    // starts; if the client reaps it after 20 ms, the immediate one is added and wins, and the
    // later one finds nothing left to do in Depart.
    if (drained ? unit.departingNow : unit.departureScheduled)
        return;
    (drained ? unit.departingNow : unit.departureScheduled) = true;
    const int generation = unit.plugGeneration;
    const int serial = unit.departureSerial;
    Unit* going = &unit;
    // Even without a delay this goes through the main loop, so the device is not removed in the
    // middle of the request that led here.
    ScheduleMain(drained ? 0 : 500, [this, going, generation, serial] { Depart(*going, generation, serial); });
}

// Replaces a departure that is still pending. The new serial disarms its timers, and clearing both
// flags lets CheckDeparture plan again.
void CUsbBus::PlanDeparture(Unit& unit, Departure kind) {
    unit.departure = kind;
    ++unit.departureSerial; // what was planned for an earlier departure is dropped
    unit.departingNow = unit.departureScheduled = false;
}

// Runs from a timer and so takes the lock itself. It acts only if there was no plugging by hand
// and no newer departure since it was planned.
void CUsbBus::Depart(Unit& unit, int generation, int serial) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (generation != unit.plugGeneration || serial != unit.departureSerial || unit.departure == Departure::None)
        return;
    const bool reboot = unit.departure == Departure::Reboot;
    unit.departure = Departure::None;
    RemoveDevice(unit, unit.departureOrder);
    if (reboot) {
        Unit* returning = &unit;
        // The reboot time counts from the departure. Plugging or unplugging by hand in the
        // meantime changes the generation and cancels this return.
        ScheduleMain(static_cast<int>(unit.rebootDelayMs), [this, returning, generation] {
            std::lock_guard<std::recursive_mutex> guard(lock);
            if (generation != returning->plugGeneration)
                return;
            // The device it was is gone from the bus before it comes back.
            FinishLeaving(*returning);
            // The reboot is completed before AddDevice, because the sysfs record is built from the
            // descriptors the instrument has at that moment.
            returning->instrument->CompleteReboot();
            if (!returning->current)
                AddDevice(*returning);
        });
    }
}

// Runs an action once on whichever thread iterates the default GLib context; a delay of zero or
// less means as soon as that loop is idle. The action is not called under the lock and must take
// it itself.
void CUsbBus::ScheduleMain(int delayMs, std::function<void()> action) {
    auto* heap = new std::function<void()>(std::move(action));
    GSource* source = delayMs > 0 ? g_timeout_source_new(static_cast<guint>(delayMs)) : g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, nullptr);
    // The context holds its own reference, so the source stays alive until it has fired.
    g_source_unref(source);
}

// --- the model ----------------------------------------------------------------

void CUsbBus::QueueEventPacket(const std::uint8_t packet[16], int which) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (Unit* unit = UnitAt(which)) {
        unit->instrument->QueueEventPacket(packet);
        // Delivers the packet at once if an event transfer is already waiting.
        Pump(*unit);
    }
}

void CUsbBus::AddFault(const Fault& fault, int which) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (Unit* unit = UnitAt(which))
        unit->instrument->MutableConfig().faults.push_back(fault);
}

void CUsbBus::ClearFaults(int which) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Also brings faults_fired in DescribeState back to 0, as it is counted from this list.
    if (Unit* unit = UnitAt(which))
        unit->instrument->MutableConfig().faults.clear();
}

// The action runs under the bus's lock, so no request can interfere with it. The pump afterwards
// passes on replies the action may have caused.
void CUsbBus::WithInstrument(const std::function<void(CInstrument&)>& action, int which) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (Unit* unit = UnitAt(which)) {
        action(*unit->instrument);
        Pump(*unit);
    }
}

// Gives one line of key=value pairs for an instrument, or an empty string if there is none of that
// number.
std::string CUsbBus::DescribeState(int which) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    Unit* unit = UnitAt(which);
    if (!unit)
        return "";
    CInstrument* instrument = unit->instrument.get();
    const std::shared_ptr<Device>& current = unit->current;
    std::ostringstream text;
    const auto written = instrument->GetWrittenImage();
    // Programs that have the instrument open for transfers keep a bulk read
    // waiting on it.
    int reading = 0;
    if (current) {
        // Without this, a program that has closed its handle would still count as reading.
        DropVanishedClients(*current);
        for (const auto& client : current->clients) {
            // Counts clients and not transfers: a program with several bulk reads queued adds one.
            if (std::any_of(client->waiting.begin(), client->waiting.end(),
                            [](const Urb& urb) { return urb.endpoint == kBulkIn; }))
                ++reading;
        }
    }
    text << "plugged=" << (current ? 1 : 0) << " node=" << (current ? current->node : std::string("-"))
         << " port=1-" << unit->index + 1 << " serial=" << unit->config.identity.extraName
         << " reading=" << reading
         << " image=" << ImageName(instrument->GetRunningImage()) << " os_version=" << instrument->GetOSVersion()
         << " os_build=" << instrument->GetOSBuild() << " reported_version=" << instrument->GetReportedVersion()
         << " reported_build=" << instrument->GetReportedBuild() << " reboots=" << instrument->GetRebootCount()
         << " erased_units=" << instrument->GetErasedUnits().size() << " written_bytes=" << written.size()
         << " verified=" << (instrument->LastTransferVerified() ? 1 : 0)
         << " flash_holds_written=" << (instrument->FlashHoldsWrittenImage() ? 1 : 0)
         << " display_events=" << instrument->GetDisplayLog().size() << " frames=" << instrument->GetTrace().size()
         << " faults_fired=" << FaultsFired(instrument->GetConfig().faults);
    return text.str();
}

} // namespace VelmoSim
