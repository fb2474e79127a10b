#pragma once
// Helpers of the protocol tests: a port that records the frames it is asked to
// send, frame building and hex conversion.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "port/PortUSBBase.h"
#include "protocol/ProtocolBase.h"

namespace ProtocolTest {

using Bytes = std::vector<std::uint8_t>;

// "00 00 00 12 ..." (blanks and commas ignored) to bytes.
Bytes Hex(const std::string& text);
std::string ToHex(const Bytes& bytes);

// A complete frame: length word, protocol id, version, message id, payload and
// a correct CRC.
Bytes MakeFrame(std::uint32_t protocolId, std::uint32_t version, std::uint32_t msgId, const Bytes& payload = {});

// The frame with its CRC computed afresh (after a test changed its bytes).
Bytes WithCrc(Bytes frame);

// Encodes a message into a dirty transmit array, from a position that is not
// 0, and returns the frame bytes Encode reports.
Bytes Encode(Vexa::Protocol::CMsgBase& message);

// A frame codec port that sends nothing: it keeps a copy of every frame, and
// can be told to fail the next sends the way a port whose transfer cannot
// start does (every endpoint's OnError, then -1).
class CRecordingPort : public Vexa::Port::CPortUSBBase {
public:
    std::vector<Bytes> sent;
    bool failSends = false;
    Vexa::Port::CPortError sendError{6, 0};

    std::int32_t Send(Vexa::Protocol::CProtocolBase* endpoint, Vexa::CMsgBuffer& buffer) override;
    void SendSync(Vexa::Protocol::CProtocolBase* endpoint, Vexa::CMsgBuffer& buffer) override;
    std::string GetPortErrorText(const Vexa::Port::CPortError& error) const override;

    // Receive over exactly these bytes.
    int ReceiveBytes(const Bytes& transfer);

private:
    std::int32_t nextWriteId = 1;
};

// An endpoint of any protocol number that logs what reaches it ("7:open",
// "7:receive", "7:error 3", ...) into a log it may share with others.
class CProbeEndpoint : public Vexa::Protocol::CProtocolBase {
public:
    CProbeEndpoint(Vexa::Port::CPortBase* port, std::int32_t id, std::vector<std::string>* log)
        : CProtocolBase(port, 0), id(id), log(log)
    {
    }

    void OnReceive(Vexa::CMsgBuffer& buffer, const Vexa::Port::CMsgHeader& header) override;
    void OnPortOpen() override { Log("open"); }
    void OnPortClose() override { Log("close"); }
    void OnError(const Vexa::Port::CPortError& error) override { Log("error " + std::to_string(error.code)); }
    std::int32_t GetProtocolId() const override { return id; }

    Vexa::Port::CMsgHeader lastHeader;
    std::uint32_t lastPosition = 0;

private:
    void Log(const std::string& what) { log->push_back(std::to_string(id) + ":" + what); }

    std::int32_t id;
    std::vector<std::string>* log;
};

} // namespace ProtocolTest
