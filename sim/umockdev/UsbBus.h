#pragma once
// An emulated USB bus with one instrument on it, for programs that use the real
// libusb path. The bus is a umockdev testbed: the instrument appears in its
// sysfs with its descriptors, its device node is a pseudo-terminal owned by the
// bus (so a client's poll sees exactly when transfers can be reaped, and sees an
// error when the instrument leaves), and every usbfs request on that node is
// answered here from the instrument model.
//
// Threads: umockdev calls the request handler on its own worker thread; plug,
// unplug and the timers run on the thread that runs the default GLib main
// context. One lock guards the model and every transfer.

#include "sim/Instrument.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace VelmoSim {

class CUsbBus {
public:
    struct Options {
        bool verbose = false;
        bool heldElsewhere = false; // another application holds the interface
        bool accessRefused = false; // the device node refuses opening
        bool stuckCancel = false;   // cancelled transfers never end (a device that hangs)
    };

    // Creates the testbed (this sets UMOCKDEV_DIR for programs started later).
    // The process must run under libumockdev-preload, or uevents are lost.
    CUsbBus(const Config& config, const Options& options);
    ~CUsbBus();
    CUsbBus(const CUsbBus&) = delete;
    CUsbBus& operator=(const CUsbBus&) = delete;

    std::string GetRootDir() const;

    // Main-context thread only. Plug adds the instrument (a new device address
    // each time, like a real bus) and announces it. Unplug takes it away in one
    // of two orders: announcing the removal first, then ending every open
    // handle's transfers and removing it; or, as a real bus does, failing the
    // handles' transfers at once (and every later request) and announcing the
    // removal kRemovalAnnounceDelayMs later.
    enum class UnplugOrder { RemovalFirst, PipesFirst };
    static constexpr int kRemovalAnnounceDelayMs = 100;
    bool Plug();
    void Unplug(UnplugOrder order = UnplugOrder::RemovalFirst);
    bool IsPlugged() const;

    // Another application takes or gives back the interface; the node refuses
    // or allows opening. Both take effect for the next request.
    void SetHeldElsewhere(bool held);
    void SetAccessRefused(bool refused);
    void SetStuckCancel(bool stuck);

    // Queues an event packet on the interrupt pipe.
    void QueueEventPacket(const std::uint8_t packet[16]);
    void AddFault(const Fault& fault);
    void ClearFaults();

    // Runs `action` on the model under the bus lock.
    void WithInstrument(const std::function<void(CInstrument&)>& action);
    // A line of "key=value" words describing the instrument and the bus.
    std::string DescribeState();

    // Called for every plug and unplug (main-context thread), e.g. for logs.
    std::function<void(const std::string&)> onEvent;

private:
    struct Urb;
    struct Client;
    struct Device;

    static int HandleIoctlThunk(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    bool HandleIoctl(Device& device, UMockdevIoctlClient* client);
    void HandleSubmit(Device& device, Client& client, UMockdevIoctlClient* ioctlClient, bool claimedByOther);
    void HandleReap(Device& device, Client& client, UMockdevIoctlClient* ioctlClient);
    void HandleControlIoctl(Device& device, UMockdevIoctlClient* ioctlClient);
    int AnswerControl(const std::uint8_t* setup, std::uint8_t* data, std::size_t room) const;

    bool AddDevice();
    void RemoveDevice(UnplugOrder order = UnplugOrder::RemovalFirst);
    // The open handles see the node fail: their pending transfers end.
    void ClosePipes(Device& device);
    // The removal is announced and the device leaves sysfs.
    void AnnounceRemoval(Device& device);
    void FinishLeaving();
    Client& ClientFor(Device& device, UMockdevIoctlClient* client);
    void DropVanishedClients(Device& device);
    // Serves waiting IN transfers from the model, carries out reboots and
    // unplugs the model asks for, and updates the node's poll state.
    void Pump();
    void ServeInTransfers(Device& device);
    void UpdatePollState(Device& device);
    std::size_t Reapable(const Device& device) const;
    void ScheduleMain(int delayMs, std::function<void()> action);
    void CheckDeparture();
    enum class Departure;
    void PlanDeparture(Departure kind);
    void Depart(int generation, int serial);
    std::string DeviceDescription(const Device& device) const;
    void PointNode(const Device& device);
    void Log(const std::string& text) const;

    Config config;
    Options options;
    std::unique_ptr<CInstrument> instrument;
    UMockdevTestbed* testbed = nullptr;
    mutable std::recursive_mutex lock;

    std::vector<std::shared_ptr<Device>> devices; // every generation; the last may be plugged
    std::shared_ptr<Device> current;               // plugged in now, or none
    std::shared_ptr<Device> leaving;               // pipes failed, removal not announced yet
    int nextDeviceNumber = 2;

    // Model replies become readable at this time (timing model).
    std::chrono::steady_clock::time_point repliesReadyAt{};
    bool pumpScheduled = false;
    // The instrument left the bus on its own (reboot or unplug fault); the
    // device goes once the replies sent before have been read.
    enum class Departure { None, Reboot, Unplug };
    Departure departure = Departure::None;
    UnplugOrder departureOrder = UnplugOrder::RemovalFirst;
    double rebootDelayMs = 0;
    bool departureScheduled = false; // the latest time to go is planned
    bool departingNow = false;       // going at once is planned
    int departureSerial = 0;         // counts departures, for what was planned for them
    // Counts plugs and unplugs by hand; a departure or a return planned
    // before one of them is dropped.
    int plugGeneration = 0;
};

} // namespace VelmoSim
