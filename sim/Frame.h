#pragma once
// Frames as the instrument reads and writes them, built and checked with the
// bit buffer and the CRC of the wire format, independently of the tool's
// message classes: a 16-byte header (length, protocol id, protocol version,
// message id; big-endian 32-bit words), the payload, and a big-endian CRC-16
// over everything before it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/MsgBuffer.h"

namespace VelmoSim {

constexpr std::uint32_t kHeaderBytes = 16;
constexpr std::uint32_t kCrcBytes = 2;
constexpr std::uint32_t kSmallestFrame = kHeaderBytes + kCrcBytes;

// Protocol numbers and the message ids the instrument speaks.
namespace Ctrl {
constexpr std::uint32_t kProtocol = 7;
constexpr std::uint32_t kVersion = 0;
enum : std::uint32_t {
    kQryVersion = 0,
    kRpyVersion = 1,
    kQryProtocol = 2,
    kRpyProtocol = 3,
    kReqReboot = 4,
    kReqBoot = 5,
    kQryVersionSpec = 6,
    kRpyVersionSpec = 7,
    kReqSetSerial = 8,
    kAckSetSerial = 9,
};
constexpr std::uint32_t kVersionPayloadBytes = 14;
} // namespace Ctrl

namespace IT {
constexpr std::uint32_t kProtocol = 2;
constexpr std::uint32_t kVersion = 1;
enum : std::uint32_t {
    kQryInfo = 0,
    kRpyInfo = 1,
    kReqXfrBegin = 2,
    kAckXfrBegin = 3,
    kReqXfrData = 4,
    kAckXfrData = 5,
    kReqXfrEnd = 6,
    kAckXfrEnd = 7,
    kReqErase = 8,
    kAckErase = 9,
};
} // namespace IT

namespace UI {
constexpr std::uint32_t kProtocol = 6;
constexpr std::uint32_t kVersion = 1;
enum : std::uint32_t {
    kReqBegin = 0,
    kAckBegin = 1,
    kReqEnd = 2,
    kAckEnd = 3,
    kQryInfo = 4,
    kRpyInfo = 5,
    kReqText = 6,
    kReqProgress = 7,
};
} // namespace UI

struct FrameHeader {
    std::uint32_t length = 0;
    std::uint32_t protocolId = 0;
    std::uint32_t protocolVersion = 0;
    std::uint32_t msgId = 0;
};

// Builds one frame: the header words first, then payload fields appended in
// order, then Finish() stores the length word and appends the CRC.
class CFrameWriter {
public:
    CFrameWriter(std::uint32_t protocolId, std::uint32_t protocolVersion, std::uint32_t msgId,
                 std::size_t payloadCapacity = 64);

    CFrameWriter& Put8(std::uint32_t value);
    CFrameWriter& Put16(std::uint32_t value);
    CFrameWriter& Put32(std::uint32_t value);
    CFrameWriter& PutBytes(const std::uint8_t* bytes, std::size_t count);
    CFrameWriter& PutText(const std::string& text);

    std::vector<std::uint8_t> Finish();

private:
    void Reserve(std::size_t more);

    std::vector<std::uint8_t> bytes;
    Vexa::CMsgBuffer buffer;
};

// Why a received transfer is not a frame.
enum class FrameFault { None, TooShort, LengthMismatch, BadCrc };
const char* FrameFaultText(FrameFault fault);

// Checks the length word against the byte count and the CRC against the bytes.
FrameFault CheckFrame(const std::uint8_t* data, std::size_t size, FrameHeader* header = nullptr);

// Reads the payload of a frame that passed CheckFrame. Reads never go past the
// payload (the CRC is not payload): a field that would is read as 0 and marks
// the reader, so a short payload is recognised as malformed.
class CFrameReader {
public:
    CFrameReader(const std::uint8_t* frame, std::size_t size);

    const FrameHeader& Header() const { return header; }
    std::uint8_t Get8() { return buffer.Read8(); }
    std::uint16_t Get16() { return buffer.Read16(); }
    std::uint32_t Get32() { return buffer.Read32(); }
    // Pointer to `count` payload bytes at the cursor, or nullptr (and the
    // reader marked) when they are not all there.
    const std::uint8_t* GetBytes(std::uint32_t count);
    std::uint32_t PayloadLeft() const;
    bool Overrun() const { return buffer.HasOverrun(); }

private:
    FrameHeader header;
    Vexa::CMsgBuffer buffer;
    std::uint32_t payloadEnd = 0; // bytes up to the CRC
};

} // namespace VelmoSim
