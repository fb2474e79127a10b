// The identity query of the device manager (driver name, string descriptors,
// interface number, interface kind and name, maximum transfer size, version
// and the other vendor requests) on the emulator backend, with an instrument
// whose texts and sizes come from the input and a platform in front of the
// emulator that answers any control transfer, driver name, string index or
// interface number from the input instead: with a failure, with fuzzed bytes,
// or with a byte count larger than was asked for.
//
// Checked: nothing is read or written outside the buffers (the address
// sanitizer), the texts stay within their descriptors' room, and a device
// whose answers all come from the emulator is described exactly by its
// identity.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <wx/init.h>

#include "usb/Callbacks.h"
#include "usb/USBMan.h"
#include "usb/platform/emulator/EmulatorPlatform.h"

namespace {

using namespace Olun::USB;

class CInput {
public:
    void Reset(const std::uint8_t* d, std::size_t n)
    {
        data = d;
        size = n;
        at = 0;
    }
    bool Empty() const { return at >= size; }
    std::uint8_t Byte() { return at < size ? data[at++] : 0; }
    std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() << 8 | Byte()); }
    std::uint32_t Long() { return std::uint32_t{Word()} << 16 | Word(); }
    std::string Text(bool printable)
    {
        std::string text;
        for (std::size_t n = Byte(); n > 0 && !Empty(); --n) {
            const std::uint8_t c = Byte();
            text.push_back(static_cast<char>(printable ? 0x20 + c % 0x5F : c));
        }
        return text;
    }

private:
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
};

CInput input;
bool overridden = false; // some answer of this run came from the input

// The emulator backend with the identity answers taken from the input when it
// says so (mode byte: 0 to 3 the emulator, 4 a failure, 5 to 7 the input).
class CFuzzPlatform : public IPlatform {
public:
    explicit CFuzzPlatform(std::shared_ptr<CEmulatorPlatform> bus) : bus(std::move(bus)) {}

    PlatformStatus ListDevices(InterfaceClass cls, std::vector<std::string>& paths) override
    {
        return bus->ListDevices(cls, paths);
    }
    void SetNotificationSink(INotificationSink* sink) override { bus->SetNotificationSink(sink); }
    PlatformStatus WatchesDevices() override { return bus->WatchesDevices(); }
    OpenResult Open(const std::string& path, OpenMode mode) override { return bus->Open(path, mode); }
    PlatformStatus Close(DeviceHandle handle) override { return bus->Close(handle); }
    PlatformStatus GetDriverName(DeviceHandle handle, std::string& name) override
    {
        const std::uint8_t mode = Mode();
        if (mode == 4)
            return PlatformStatus::Fail(5);
        if (mode >= 5) {
            name = input.Text(false);
            return PlatformStatus::Ok();
        }
        return bus->GetDriverName(handle, name);
    }
    PlatformStatus GetStringIndex(DeviceHandle handle, StringKind kind, std::uint8_t& index) override
    {
        const std::uint8_t mode = Mode();
        if (mode == 4)
            return PlatformStatus::Fail(5);
        if (mode >= 5) {
            index = input.Byte();
            return PlatformStatus::Ok();
        }
        return bus->GetStringIndex(handle, kind, index);
    }
    PlatformStatus GetInterfaceNumber(DeviceHandle handle, std::uint16_t& number) override
    {
        const std::uint8_t mode = Mode();
        if (mode == 4)
            return PlatformStatus::Fail(5);
        if (mode >= 5) {
            number = input.Word();
            return PlatformStatus::Ok();
        }
        return bus->GetInterfaceNumber(handle, number);
    }
    PlatformStatus FetchEventPacket(DeviceHandle handle, std::uint8_t* packet, std::size_t& returned) override
    {
        return bus->FetchEventPacket(handle, packet, returned);
    }
    PlatformStatus RegisterEventSignal(DeviceHandle handle, ISignal& signal) override
    {
        return bus->RegisterEventSignal(handle, signal);
    }
    PlatformStatus UnregisterEventSignal(DeviceHandle handle, ISignal& signal) override
    {
        return bus->UnregisterEventSignal(handle, signal);
    }
    // A platform writes at most wLength bytes, as a real one does, but the
    // count it reports may be anything.
    PlatformStatus ControlTransfer(DeviceHandle handle, const std::uint8_t* setup, std::uint8_t* data,
                                   std::size_t& returned) override
    {
        const std::uint8_t mode = Mode();
        if (mode == 4)
            return PlatformStatus::Fail(32);
        if (mode >= 5) {
            const std::size_t length = static_cast<std::size_t>(setup[6] | (setup[7] << 8));
            returned = input.Word();
            for (std::size_t i = 0; i < std::min(returned, length); ++i)
                data[i] = input.Byte();
            return PlatformStatus::Ok();
        }
        return bus->ControlTransfer(handle, setup, data, returned);
    }
    PlatformStatus StartRead(DeviceHandle handle, std::uint8_t* buffer, std::size_t size,
                             TransferRecord& record) override
    {
        return bus->StartRead(handle, buffer, size, record);
    }
    PlatformStatus StartWrite(DeviceHandle handle, const std::uint8_t* data, std::size_t length,
                              TransferRecord& record) override
    {
        return bus->StartWrite(handle, data, length, record);
    }
    TransferResult GetTransferResult(DeviceHandle handle, TransferRecord& record, bool wait) override
    {
        return bus->GetTransferResult(handle, record, wait);
    }
    PlatformStatus CancelTransfers(DeviceHandle handle) override { return bus->CancelTransfers(handle); }
    std::unique_ptr<ICompletionQueue> CreateCompletionQueue(PlatformStatus& status) override
    {
        return bus->CreateCompletionQueue(status);
    }
    std::unique_ptr<ISignal> CreateSignal(bool manualReset) override { return bus->CreateSignal(manualReset); }
    SignalWait WaitForSignals(ISignal* const* signals, std::size_t count) override
    {
        return bus->WaitForSignals(signals, count);
    }
    std::string GetErrorText(std::uint32_t systemError) override { return bus->GetErrorText(systemError); }

private:
    static std::uint8_t Mode()
    {
        const std::uint8_t mode = input.Byte() % 8;
        if (mode >= 4)
            overridden = true;
        return mode;
    }

    std::shared_ptr<CEmulatorPlatform> bus;
};

class CCallback : public IFactoryCallback {
public:
    void OnDeviceArrival(std::int32_t) override {}
    void OnDeviceRemoval(std::int32_t) override {}
    void OnDeviceError(std::int32_t, const USBResult&) override {}
    void OnGeneralError(const USBResult&) override {}
};

struct Bus {
    std::shared_ptr<CEmulatorPlatform> emulator = std::make_shared<CEmulatorPlatform>();
    CCallback callback;
    std::unique_ptr<CUSBMan> manager;
    int device = -1;
    Bus()
    {
        device = emulator->AddInstrument();
        manager = std::make_unique<CUSBMan>(&callback, 20, std::make_shared<CFuzzPlatform>(emulator));
    }
};

std::string Text(const wxString& text) { return std::string(text.mb_str(wxConvISO8859_1)); }

void Expect(bool same, const char* field)
{
    if (!same) {
        std::fprintf(stderr, "the record's %s is not the instrument's\n", field);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wxInitialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Bus bus;
    if (size > 8192)
        return 0;
    input.Reset(data, size);
    overridden = false;

    const std::uint8_t flags = input.Byte();
    const bool printable = flags & 1;
    VelmoSim::Identity identity;
    identity.maxTransferSize = input.Long();
    identity.interfaceNumber = input.Byte();
    identity.productId = input.Word();
    identity.manufacturer = input.Text(printable);
    identity.product = input.Text(printable);
    identity.extraName = input.Text(printable);
    identity.kindName = input.Text(printable);
    identity.interfaceName = input.Text(printable);
    bus.emulator->WithInstrument(bus.device, [&](VelmoSim::CInstrument& instrument) {
        instrument.MutableConfig().identity = identity;
        return 0;
    });

    const std::int32_t interfaceClass = static_cast<std::int32_t>(flags >> 1) % 5; // 4 is no class at all
    Olun::Port::USBDeviceInfo record;
    const int result = bus.manager->QueryDeviceCapabilities(bus.emulator->GetPath(bus.device), interfaceClass, record);

    // A string read into 255 bytes holds at most 127 characters (offsets 2
    // to 254); the interface name is at most the 255 bytes of its reply.
    for (const wxString* text : {&record.manufacturer, &record.productName, &record.kindName, &record.extraName})
        if (text->length() > 127)
            std::abort();
    if (record.interfaceName.length() > 255)
        std::abort();

    // All answers from the emulator, texts that fit: the record is the
    // instrument's identity.
    const auto fits = [](const std::string& text) { return text.size() <= 126; };
    if (result == 0 && !overridden && printable && interfaceClass == 3 && fits(identity.manufacturer) &&
        fits(identity.product) && fits(identity.extraName) && fits(identity.kindName) &&
        identity.interfaceName.size() <= 255) {
        // Nothing the instrument reports sizes a frame beyond the transfer
        // buffers.
        Expect(record.maxTransferSize ==
                   std::min<std::uint32_t>(identity.maxTransferSize, static_cast<std::uint32_t>(kTransferBufferSize)),
               "maximum transfer size");
        Expect(record.productType == identity.productId, "product type");
        Expect(record.interfaceNumber == identity.interfaceNumber, "interface number");
        Expect(Text(record.manufacturer) == identity.manufacturer, "manufacturer");
        Expect(Text(record.productName) == identity.product, "product name");
        Expect(Text(record.extraName) == identity.extraName, "extra name");
        Expect(Text(record.kindName) == identity.kindName, "interface text");
        Expect(Text(record.interfaceName) == identity.interfaceName, "interface name");
    }
    return 0;
}
