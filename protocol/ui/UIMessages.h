#pragma once
// Messages of the display protocol (protocol 6, version 1): texts and a
// progress value on the instrument's own display.
//
// Every payload field is unsigned and big-endian, in declaration order, with
// the wire width given beside it; in memory every number is 32 bits wide.
// Encode writes a whole frame through the owner's port and returns its length
// in bytes; Decode reads the payload of a received frame (the buffer
// positioned at its first payload bit), consumes the CRC and returns the bytes
// consumed.

#include <cstdint>

#include "protocol/ProtocolBase.h"

namespace Vexa {
namespace Protocol {
namespace UI {

constexpr std::int32_t kUIProtocolId = 6;
constexpr std::int32_t kUIProtocolVersion = 1;

// One element of the instrument's display, three bytes on the wire. byte1 0
// marks an element that shows text; byte2 above 1 makes progress requests
// carry param1 1.
struct ElementDescriptor {
    std::uint32_t byte1 = 0;
    std::uint32_t byte2 = 0;
    std::uint32_t byte3 = 0;
};

// Opens the display for the tool. No payload.
class CReqBegin : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 0;
    explicit CReqBegin(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;
};

class CAckBegin : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 1;
    explicit CAckBegin(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    std::uint32_t result = 1; // 32 bits; 0 success
};

// Ends the tool's use of the display. No payload.
class CReqEnd : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 2;
    explicit CReqEnd(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;
};

class CAckEnd : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 3;
    explicit CAckEnd(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    std::uint32_t result = 1; // 32 bits; 0 success
};

// Asks for the display's elements. No payload.
class CQryInfo : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 4;
    explicit CQryInfo(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;
};

// The display's elements: error, an 8-bit count and that many descriptors. At
// most 8 descriptors are held; a larger received count is taken as 8.
class CRpyInfo : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 5;
    static constexpr std::uint32_t kMaxDescriptors = 8;
    explicit CRpyInfo(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    std::uint32_t error = 1; // 32 bits; 0 success
    std::uint32_t count = 0; // 8 bits
    ElementDescriptor descriptors[kMaxDescriptors];
};

// A text for one display element: at most 33 characters, sent without a
// terminator after their count.
class CReqText : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 6;
    static constexpr std::uint32_t kMaxSentLength = 33;
    static constexpr std::uint32_t kMaxReceivedLength = 32;
    explicit CReqText(CProtocolBase* owner) : CMsgBase(owner) {}

    // Writes the characters of `text` before its terminator, at most 33, and
    // sets `length` to their number.
    std::int32_t Encode(CMsgBuffer& buffer) override;
    // Keeps at most the first 32 received characters, followed by a
    // terminator; characters beyond 32 are not consumed.
    std::int32_t Decode(CMsgBuffer& buffer) override;

    std::uint32_t element = 0; // 8 bits
    std::uint32_t param1 = 0;  // 8 bits
    std::uint32_t param2 = 0;  // 8 bits
    std::uint32_t length = 0;  // 32 bits
    char text[kMaxSentLength + 1] = {};
};

// A progress value, 0 to 100, for one display element.
class CReqProgress : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 7;
    explicit CReqProgress(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    std::uint32_t element = 0; // 8 bits
    std::uint32_t param1 = 0;  // 8 bits
    std::uint32_t param2 = 0;  // 8 bits
    std::uint32_t value = 0;   // 8 bits
};

} // namespace UI
} // namespace Protocol
} // namespace Vexa
