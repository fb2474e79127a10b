#pragma once
// Messages of the control protocol (protocol 7, version 0): which image the
// instrument runs and in which version, which protocols it offers, restarting
// it into another image, starting a code section, and setting its serial
// number.
//
// Every field is a big-endian field of the payload, in declaration order.
// Encode writes a whole frame through the owner's port and returns its length
// in bytes; Decode reads the payload of a received frame (the buffer positioned
// at its first payload bit), consumes the CRC and returns the bytes consumed.

#include <cstdint>

#include "protocol/ProtocolBase.h"

namespace Vexa {
namespace Protocol {
namespace Ctrl {

// Numbering of the instrument's software images.
enum ImageKind : std::uint32_t {
    kImageOS = 0,
    kImageTest = 1,
    kImageUpdate = 4,
};

constexpr std::int32_t kCtrlProtocolId = 7;
constexpr std::int32_t kCtrlProtocolVersion = 0;

// Asks which image the instrument runs. No payload.
class CQryVersion : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 0;
    explicit CQryVersion(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;
};

// The version reply, 14 payload bytes. Only imageKind is interpreted by the
// tool; the other fields are carried as received.
class CRpyVersion : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 1;
    static constexpr std::uint32_t kPayloadSize = 14;
    explicit CRpyVersion(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    std::uint8_t formatMajor = 0;    // 8 bits
    std::uint8_t formatMinor = 0;    // 8 bits
    std::uint16_t productType = 0;   // 16 bits
    std::uint32_t imageKind = 0;     // 8 bits: the image now running (ImageKind)
    std::uint32_t buildType = 0;     // 8 bits
    std::uint16_t versionNumber = 0; // 16 bits
    std::uint16_t buildNumber = 0;   // 16 bits
    std::uint32_t reserved = 0;      // 32 bits
};

// Asks which protocols the instrument offers. No payload.
class CQryProtocol : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 2;
    explicit CQryProtocol(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;
};

// The protocols the instrument offers: on the wire a count byte, then per
// protocol its id byte and its version byte.
class CRpyProtocol : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 3;
    static constexpr int kProtocolCount = 15;
    explicit CRpyProtocol(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    // False and 0 for a protocol id outside 0 to 14.
    bool IsSupported(int n) const { return n >= 0 && n < kProtocolCount && supported[n]; }
    std::int32_t GetVersion(int n) const { return n >= 0 && n < kProtocolCount ? version[n] : 0; }

    bool supported[kProtocolCount] = {};
    std::int32_t version[kProtocolCount] = {};
};

// Restarts the instrument into image imageKind. Only the low 7 bits go on the
// wire, so the byte's top bit is always 0. No reply.
class CReqReboot : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 4;
    explicit CReqReboot(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    std::uint32_t imageKind = 0; // 8 bits
};

// Starts a transferred code section at address. No reply.
class CReqBoot : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 5;
    explicit CReqBoot(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    std::uint32_t address = 0; // 32 bits
};

// Asks for the version of image imageKind.
class CQryVersionSpec : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 6;
    explicit CQryVersionSpec(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    std::uint32_t imageKind = 0; // 8 bits
};

// The version of one image. status 3 means the instrument knows no version for
// it; 0xFFFF in either number means that number is not known.
class CRpyVersionSpec : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 7;
    static constexpr std::uint32_t kStatusUnknown = 3;
    static constexpr std::uint16_t kNumberUnknown = 0xFFFF;
    explicit CRpyVersionSpec(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    // In hundredths: 123 stands for 1.23.
    std::uint16_t GetVersionNumber() const { return versionNumber; }
    std::uint16_t GetBuildNumber() const { return buildNumber; }

    std::uint32_t status = kStatusUnknown;        // 8 bits
    std::uint16_t versionNumber = kNumberUnknown; // 16 bits
    std::uint16_t buildNumber = kNumberUnknown;   // 16 bits
};

// Sets the instrument's serial number.
class CReqSetSerial : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 8;
    explicit CReqSetSerial(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    std::uint32_t serial = 0; // 32 bits
};

// The instrument's answer to CReqSetSerial.
class CAckSetSerial : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 9;
    explicit CAckSetSerial(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    std::uint32_t result = 0; // 8 bits
};

} // namespace Ctrl
} // namespace Protocol
} // namespace Vexa
