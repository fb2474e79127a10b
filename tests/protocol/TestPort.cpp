/*
 * Builds and captures frames as plain byte vectors, so tests can compare them as hex text.
 * Outgoing messages go through Encode or the recording port's Send, which copy the bytes up to the
 * buffer's position; incoming bytes go through ReceiveBytes into the real receive code and end at
 * a probe's OnReceive.
 */
#include "tests/protocol/TestPort.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace ProtocolTest {

Bytes Hex(const std::string& text)
{
    Bytes out;
    // Holds the first digit of a pair, or -1 when none is pending: "47" stores 4, then emits 4 <<
    // 4 | 7 = 0x47.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ',')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw std::invalid_argument("not a hex digit in: " + text);
        const int nibble = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd number of hex digits in: " + text);
    return out;
}

std::string ToHex(const Bytes& bytes)
{
    std::string out;
    // Room for a blank, two digits and the terminator.
    char cell[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(cell, sizeof cell, i ? " %02X" : "%02X", bytes[i]);
        out += cell;
    }
    return out;
}

static void Put32(Bytes& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The frame must already hold two bytes for the CRC; with fewer, size() - 2 would wrap around.
Bytes WithCrc(Bytes frame)
{
    const std::uint16_t crc = Vexa::CalcCrc16(frame.data(), frame.size() - 2, 0xFFFF);
    frame[frame.size() - 2] = static_cast<std::uint8_t>(crc >> 8);
    frame[frame.size() - 1] = static_cast<std::uint8_t>(crc);
    return frame;
}

Bytes MakeFrame(std::uint32_t protocolId, std::uint32_t version, std::uint32_t msgId, const Bytes& payload)
{
    Bytes frame;
    // 18 = 16 header bytes plus 2 CRC bytes.
    Put32(frame, static_cast<std::uint32_t>(payload.size() + 18));
    Put32(frame, protocolId);
    Put32(frame, version);
    Put32(frame, msgId);
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(0);
    frame.push_back(0);
    return WithCrc(frame);
}

Bytes Encode(Vexa::Protocol::CMsgBase& message)
{
    static std::uint8_t transmit[65536];
    for (std::size_t i = 0; i < sizeof transmit; ++i)
        transmit[i] = static_cast<std::uint8_t>(0xA5 ^ i);
    Vexa::CMsgBuffer buffer;
    buffer.Init(transmit, sizeof transmit * 8);
    // Not a multiple of 8, so Encode must set its own start.
    buffer.SetPos(1237);
    const std::int32_t length = message.Encode(buffer);
    if (length < 0 || static_cast<std::uint32_t>(length) != buffer.GetPos() / 8)
        throw std::logic_error("Encode returned a length other than its position");
    return Bytes(transmit, transmit + length);
}

std::int32_t CRecordingPort::Send(Vexa::Protocol::CProtocolBase*, Vexa::CMsgBuffer& buffer)
{
    if (failSends) {
        // Endpoints hear of the failure before the caller gets -1.
        NotifyError(sendError);
        return -1;
    }
    sent.emplace_back(buffer.GetData(), buffer.GetData() + buffer.GetPos() / 8);
    // Failed sends use up no id.
    return nextWriteId++;
}

void CRecordingPort::SendSync(Vexa::Protocol::CProtocolBase* endpoint, Vexa::CMsgBuffer& buffer)
{
    Send(endpoint, buffer);
}

std::string CRecordingPort::GetPortErrorText(const Vexa::Port::CPortError& error) const
{
    return "recording port error " + std::to_string(error.code);
}

int CRecordingPort::ReceiveBytes(const Bytes& transfer)
{
    Vexa::CMsgBuffer buffer;
    buffer.Init(transfer.data(), static_cast<std::uint32_t>(transfer.size() * 8));
    return Receive(buffer);
}

void CProbeEndpoint::OnReceive(Vexa::CMsgBuffer& buffer, const Vexa::Port::CMsgHeader& header)
{
    lastHeader = header;
    // Taken before anything is read, so it shows where the port left the buffer.
    lastPosition = buffer.GetPos();
    Log("receive " + std::to_string(header.msgId));
}

} // namespace ProtocolTest
