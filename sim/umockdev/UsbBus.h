#pragma once
// An emulated USB bus with one or more instruments on it, for programs that use
// the real libusb path. The bus is a umockdev testbed: each instrument appears
// in its sysfs with its descriptors, on a port of its own (1-1, 1-2, ...) and
// with a serial of its own; its device node is a pseudo-terminal owned by the
// bus (so a client's poll sees exactly when transfers can be reaped, and sees an
// error when the instrument leaves), and every usbfs request on that node is
// answered here from that instrument's model.
//
// Every operation that concerns one instrument takes its number on the bus,
// counted from 0; the first instrument is the default.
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
        int instruments = 1;        // how many instruments the bus carries
        // Each time an instrument comes onto the bus (plugged in, or back from
        // a reboot), another application holds it this long, as programs on a
        // desktop open a new device for a moment; 0: nobody does.
        int heldAfterPlugMs = 0;
    };

    // Creates the testbed (this sets UMOCKDEV_DIR for programs started later).
    // The process must run under libumockdev-preload, or uevents are lost.
    // Every instrument is made from `config`; the first keeps its serial, each
    // further one has the serial after the one before it.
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
    bool Plug(int unit = 0);
    void Unplug(UnplugOrder order = UnplugOrder::RemovalFirst, int unit = 0);
    bool IsPlugged(int unit = 0) const;
    int InstrumentCount() const { return static_cast<int>(units.size()); }

    // Another application takes or gives back the interface; the node refuses
    // or allows opening. Both take effect for the next request.
    void SetHeldElsewhere(bool held, int unit = 0);
    void SetAccessRefused(bool refused, int unit = 0);
    void SetStuckCancel(bool stuck, int unit = 0);
    // From its next arrival on, another application holds the instrument
    // for `ms` after each arrival (0: nobody does).
    void SetHeldAfterPlug(int ms, int unit = 0);

    // Queues an event packet on the interrupt pipe.
    void QueueEventPacket(const std::uint8_t packet[16], int unit = 0);
    void AddFault(const Fault& fault, int unit = 0);
    void ClearFaults(int unit = 0);

    // Runs `action` on the model under the bus lock.
    void WithInstrument(const std::function<void(CInstrument&)>& action, int unit = 0);
    // A line of "key=value" words describing the instrument and the bus.
    std::string DescribeState(int unit = 0);

    // Called for every plug and unplug (main-context thread), e.g. for logs.
    std::function<void(const std::string&)> onEvent;

private:
    struct Urb;
    struct Client;
    struct Device;
    struct Unit;

    static int HandleIoctlThunk(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    bool HandleIoctl(Device& device, UMockdevIoctlClient* client);
    void HandleSubmit(Device& device, Client& client, UMockdevIoctlClient* ioctlClient, bool claimedByOther);
    void HandleReap(Device& device, Client& client, UMockdevIoctlClient* ioctlClient);
    void HandleControlIoctl(Device& device, UMockdevIoctlClient* ioctlClient);
    int AnswerControl(const Unit& unit, const std::uint8_t* setup, std::uint8_t* data, std::size_t room) const;

    Unit* UnitAt(int unit) const;
    bool AddDevice(Unit& unit);
    void RemoveDevice(Unit& unit, UnplugOrder order = UnplugOrder::RemovalFirst);
    // The open handles see the node fail: their pending transfers end.
    void ClosePipes(Device& device);
    // The removal is announced and the device leaves sysfs.
    void AnnounceRemoval(Unit& unit, Device& device);
    void FinishLeaving(Unit& unit);
    Client& ClientFor(Device& device, UMockdevIoctlClient* client);
    void DropVanishedClients(Device& device);
    // Serves waiting IN transfers from the models, carries out reboots and
    // unplugs the models ask for, and updates the nodes' poll state.
    void Pump();
    void Pump(Unit& unit);
    void ServeInTransfers(Unit& unit, Device& device);
    void UpdatePollState(Device& device);
    std::size_t Reapable(const Device& device) const;
    void ScheduleMain(int delayMs, std::function<void()> action);
    void CheckDeparture(Unit& unit);
    enum class Departure;
    void PlanDeparture(Unit& unit, Departure kind);
    void Depart(Unit& unit, int generation, int serial);
    std::string DeviceDescription(const Unit& unit, const Device& device) const;
    void PointNode(const Unit& unit, const Device& device);
    void Log(const std::string& text) const;

    Options options;
    UMockdevTestbed* testbed = nullptr;
    mutable std::recursive_mutex lock;
    std::vector<std::unique_ptr<Unit>> units;
    int nextDeviceNumber = 2;

    // The instrument left the bus on its own (reboot or unplug fault); the
    // device goes once the replies sent before have been read.
    enum class Departure { None, Reboot, Unplug };
};

} // namespace VelmoSim
