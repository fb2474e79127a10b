// Feeds each input, as one received transfer, to Receive of a port whose
// slots hold a control endpoint, an image-transfer endpoint and the display
// client: once as it is, for the frame checks, and once with its length word
// and CRC made to fit, so that mutated headers and payloads reach the
// decoders. The handlers read every field they are given, byte strings
// included, so a decoder that hands out anything outside the frame is caught
// by the address sanitizer. The display client is run through the input in
// each of its states, so its reply handling sees every frame too. Every
// implementation of the frame CRC and of the data sum is run on the input as
// well, at every start offset within a 16-byte block, and must agree with the
// bitwise definition.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <wx/init.h>

#include "port/PortUSBBase.h"
#include "protocol/Checksum.h"
#include "protocol/ctrl/CtrlBase.h"
#include "protocol/it/ITBase.h"
#include "protocol/ui/UIProtocol.h"

namespace {

using namespace Vexa;

volatile std::uint32_t sink;

void Touch(std::uint32_t value) { sink = sink + value; }

void TouchBytes(const std::uint8_t* data, std::uint32_t length)
{
    for (std::uint32_t i = 0; i < length; ++i)
        Touch(data[i]);
}

class CFuzzPort : public Port::CPortUSBBase {
public:
    std::int32_t Send(Protocol::CProtocolBase*, CMsgBuffer& buffer) override
    {
        TouchBytes(buffer.GetData(), buffer.GetPos() / 8);
        return 1;
    }
    void SendSync(Protocol::CProtocolBase* endpoint, CMsgBuffer& buffer) override { Send(endpoint, buffer); }
    std::string GetPortErrorText(const Port::CPortError&) const override { return "fuzz port"; }
};

class CCtrlSink : public Protocol::Ctrl::CCtrlBase {
public:
    using CCtrlBase::CCtrlBase;
    void OnReqSetSerial(const Protocol::Ctrl::CReqSetSerial& m) override { Touch(m.serial); }
    void OnQryVersionSpec(const Protocol::Ctrl::CQryVersionSpec& m) override { Touch(m.imageKind); }
    void OnReqBoot(const Protocol::Ctrl::CReqBoot& m) override { Touch(m.address); }
    void OnReqReboot(const Protocol::Ctrl::CReqReboot& m) override { Touch(m.imageKind); }
    void OnQryProtocol(const Protocol::Ctrl::CQryProtocol&) override {}
    void OnQryVersion(const Protocol::Ctrl::CQryVersion&) override {}
    void OnAckSetSerial(const Protocol::Ctrl::CAckSetSerial& m) override { Touch(m.result); }
    void OnRpyVersionSpec(const Protocol::Ctrl::CRpyVersionSpec& m) override
    {
        Touch(m.status + m.GetVersionNumber() + m.GetBuildNumber());
    }
    void OnRpyProtocol(const Protocol::Ctrl::CRpyProtocol& m) override
    {
        for (int n = 0; n < 16; ++n)
            Touch(static_cast<std::uint32_t>(m.IsSupported(n) + m.GetVersion(n)));
    }
    void OnRpyVersion(const Protocol::Ctrl::CRpyVersion& m) override
    {
        Touch(m.formatMajor + m.formatMinor + m.productType + m.imageKind + m.buildType + m.versionNumber +
              m.buildNumber + m.reserved);
    }
};

class CITSink : public Protocol::IT::CITBase {
public:
    using CITBase::CITBase;
    void OnReqUpdRefChecksum(const Protocol::IT::CReqUpdRefChecksum&) override {}
    void OnReqChecksum(const Protocol::IT::CReqChecksum& m) override { Touch(m.memory + m.region + m.address + m.length); }
    void OnReqMemWrite(const Protocol::IT::CReqMemWrite& m) override
    {
        Touch(m.memory + m.region + m.address + m.extra);
        TouchBytes(m.data, m.length);
    }
    void OnReqMemDump(const Protocol::IT::CReqMemDump& m) override { Touch(m.memory + m.region + m.address + m.length); }
    void OnReqReset(const Protocol::IT::CReqReset&) override {}
    void OnReqErase(const Protocol::IT::CReqErase& m) override { Touch(m.memory + m.region + m.unit); }
    void OnReqXfrEnd(const Protocol::IT::CReqXfrEnd& m) override { Touch(m.checksum); }
    void OnReqXfrData(const Protocol::IT::CReqXfrData& m) override { TouchBytes(m.data, m.length); }
    void OnReqXfrBegin(const Protocol::IT::CReqXfrBegin& m) override { Touch(m.memory + m.region + m.address + m.length); }
    void OnQryInfo(const Protocol::IT::CQryInfo&) override {}
    void OnAckUpdRefChecksum(const Protocol::IT::CAckUpdRefChecksum& m) override { Touch(m.result); }
    void OnRpyChecksum(const Protocol::IT::CRpyChecksum& m) override { Touch(m.result + m.checksum); }
    void OnAckMemWrite(const Protocol::IT::CAckMemWrite& m) override { Touch(m.result + m.length); }
    void OnAckMemDump(const Protocol::IT::CAckMemDump& m) override
    {
        Touch(m.result);
        TouchBytes(m.data, m.length);
    }
    void OnAckReset(const Protocol::IT::CAckReset& m) override { Touch(m.result); }
    void OnAckErase(const Protocol::IT::CAckErase& m) override { Touch(m.result); }
    void OnAckXfrEnd(const Protocol::IT::CAckXfrEnd& m) override { Touch(m.result); }
    void OnAckXfrData(const Protocol::IT::CAckXfrData& m) override { Touch(m.result); }
    void OnAckXfrBegin(const Protocol::IT::CAckXfrBegin& m) override { Touch(m.result); }
    void OnRpyInfo(const Protocol::IT::CRpyInfo& m) override
    {
        for (const auto& table : m.tables)
            for (std::uint32_t i = 0; i < table.count; ++i)
                Touch(table.entries[i].start + table.entries[i].second + table.entries[i].eraseUnit);
    }
};

class CFinishSink : public Olun::Protocol::UI::IUIFinish {
public:
    explicit CFinishSink(Olun::Protocol::UI::CUIProtocol*& client) : client(client) {}
    void AfterUIBegin(bool failed) override { Touch(failed); }
    void AfterUIEnd(bool failed) override { Touch(failed); }
    void OnInfoRecevied(int error, unsigned count, const Protocol::UI::ElementDescriptor* descriptors) override
    {
        Touch(static_cast<std::uint32_t>(error));
        for (unsigned i = 0; i < count; ++i)
            Touch(descriptors[i].byte1 + descriptors[i].byte2 + descriptors[i].byte3);
        // What the image-transfer client does next.
        if (client) {
            client->SendText("Erasing...      ");
            client->SendProgress(42);
        }
    }

private:
    Olun::Protocol::UI::CUIProtocol*& client;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The display client's reply timer needs the toolkit's timer support.
    wxInitialize();
    return 0;
}

// One transfer through the port, with the display client in states 1 (ready),
// 2, 3 and 4 (each of its requests outstanding).
static void ReceiveInEveryState(const std::vector<std::uint8_t>& transfer)
{
    CFuzzPort port;
    CCtrlSink ctrl(&port);
    CITSink it(&port, 1);
    port.Register(&ctrl);
    port.Register(&it);

    for (int state = 1; state <= 4; ++state) {
        Olun::Protocol::UI::CUIProtocol* current = nullptr;
        CFinishSink finish(current);
        Olun::Protocol::UI::CUIProtocol client(&port, &finish);
        current = &client;
        if (state == 2)
            client.SendQryInfo();
        else if (state == 3)
            client.SendBegin();
        else if (state == 4)
            client.SendEnd();

        CMsgBuffer buffer;
        buffer.Init(transfer.data(), static_cast<std::uint32_t>(transfer.size() * 8));
        const int result = port.Receive(buffer);
        if (result != 0)
            port.NotifyError(Port::CPortError{result, 0});
    }

    port.Unregister(&it);
    port.Unregister(&ctrl);
}

// The initial value comes from the input's first two bytes, so the fuzzer
// varies it too.
static void CompareChecksums(const std::vector<std::uint8_t>& input)
{
    using namespace Vexa::Checksum;
    const std::uint16_t init = input.size() >= 2 ? static_cast<std::uint16_t>(input[0] << 8 | input[1]) : 0xFFFF;
    for (std::size_t offset = 0; offset < 16 && offset <= input.size(); ++offset) {
        const std::uint8_t* bytes = input.data() + offset;
        const std::size_t count = input.size() - offset;
        const std::uint16_t crc = Crc16Bitwise(bytes, count, init);
        if (Crc16Bytewise(bytes, count, init) != crc || Crc16Slice8(bytes, count, init) != crc ||
            Crc16Clmul(bytes, count, init) != crc || CalcCrc16(bytes, count, init) != crc)
            __builtin_trap();
        const std::uint16_t sum = Sum16Bytewise(bytes, count, init);
        if (Sum16Wide(bytes, count, init) != sum || CalcSum16(bytes, count, init) != sum)
            __builtin_trap();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 1u << 20)
        return 0;
    // Copies of exactly the input's size: a read past the frame is a read
    // past the allocation.
    std::vector<std::uint8_t> transfer(data, data + size);
    CompareChecksums(transfer);
    ReceiveInEveryState(transfer);

    if (size >= Port::kMinFrameSize) {
        const auto n = static_cast<std::uint32_t>(size);
        for (int i = 0; i < 4; ++i)
            transfer[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
        const std::uint16_t crc = CalcCrc16(transfer.data(), size - 2, 0xFFFF);
        transfer[size - 2] = static_cast<std::uint8_t>(crc >> 8);
        transfer[size - 1] = static_cast<std::uint8_t>(crc);
        ReceiveInEveryState(transfer);
    }
    return 0;
}
