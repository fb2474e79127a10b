#pragma once
// Messages of the image-transfer protocol (protocol 2): erasing the
// instrument's flash space and writing an image into it, plus the memory
// dump, memory write, checksum and reset messages of the same protocol.
//
// Every payload field is unsigned and big-endian, in declaration order, with
// the wire width given beside it. Encode writes a whole frame through the
// owner's port and returns its length in bytes; Decode reads the payload of a
// received frame (the buffer positioned at its first payload bit), consumes
// the CRC and returns the bytes consumed. A decoded byte string (`data`) points
// into the received frame and is valid only while the handler runs.

#include <cstdint>

#include "protocol/ProtocolBase.h"

namespace Vexa {
namespace Protocol {
namespace IT {

constexpr std::int32_t kITProtocolId = 2;

// Asks where the image goes. No payload.
class CQryInfo : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 0;
    explicit CQryInfo(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;
};

// Three memory tables, each a 16-bit count and that many entries of three
// 32-bit fields. A table holds at most 16 entries.
class CRpyInfo : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 1;
    static constexpr int kTableCount = 3;
    static constexpr std::uint32_t kMaxEntries = 16;

    struct Entry {
        std::uint32_t start = 0;     // start address of the space
        std::uint32_t second = 0;    // carried, never read: its meaning is the instrument's own
        std::uint32_t eraseUnit = 0; // size in bytes of one erase unit
    };
    struct Table {
        std::uint32_t count = 0; // 16 bits
        Entry entries[kMaxEntries];
        // The count as received. Above kMaxEntries it is more than the table
        // can hold: the table is then kept empty (count 0) and only this
        // tells how many entries the instrument listed. Not encoded.
        std::uint32_t declared = 0;
    };

    explicit CRpyInfo(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    Table tables[kTableCount];
};

// Opens a transfer of length bytes to address.
class CReqXfrBegin : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 2;
    explicit CReqXfrBegin(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    std::uint32_t memory = 0;  // 16 bits
    std::uint16_t region = 0;  // 16 bits
    std::uint32_t address = 0; // 32 bits
    std::uint32_t length = 0;  // 32 bits
};

// Base of the acknowledgements that carry only a result: one encoder and one
// decoder for all of them, differing only in the message id of the header.
class CAckBase : public CMsgBase {
public:
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    std::int32_t GetMsgId() const { return msgId; }

    std::uint32_t result = 0; // 16 bits; 0 success, anything else failure

protected:
    CAckBase(CProtocolBase* owner, std::int32_t msgId) : CMsgBase(owner), msgId(msgId) {}

private:
    std::int32_t msgId;
};

class CAckXfrBegin : public CAckBase {
public:
    static constexpr std::int32_t kMsgId = 3;
    explicit CAckXfrBegin(CProtocolBase* owner) : CAckBase(owner, kMsgId) {}
};

// One block of the image: length, then length bytes of data.
class CReqXfrData : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 4;
    explicit CReqXfrData(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    std::uint32_t length = 0;              // 32 bits
    const std::uint8_t* data = nullptr;    // length bytes
};

class CAckXfrData : public CAckBase {
public:
    static constexpr std::int32_t kMsgId = 5;
    explicit CAckXfrData(CProtocolBase* owner) : CAckBase(owner, kMsgId) {}
};

// Closes a transfer with the 16-bit byte sum of all its data.
class CReqXfrEnd : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 6;
    explicit CReqXfrEnd(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    std::uint32_t checksum = 0; // 16 bits
};

class CAckXfrEnd : public CAckBase {
public:
    static constexpr std::int32_t kMsgId = 7;
    explicit CAckXfrEnd(CProtocolBase* owner) : CAckBase(owner, kMsgId) {}
};

// Erases erase unit `unit` of the addressed space.
class CReqErase : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 8;
    explicit CReqErase(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    std::uint32_t memory = 0; // 16 bits
    std::uint16_t region = 0; // 16 bits
    std::uint32_t unit = 0;   // 32 bits
};

class CAckErase : public CAckBase {
public:
    static constexpr std::int32_t kMsgId = 9;
    explicit CAckErase(CProtocolBase* owner) : CAckBase(owner, kMsgId) {}
};

class CReqReset : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 10;
    explicit CReqReset(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;
};

class CAckReset : public CAckBase {
public:
    static constexpr std::int32_t kMsgId = 11;
    explicit CAckReset(CProtocolBase* owner) : CAckBase(owner, kMsgId) {}
};

class CReqChecksum : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 12;
    explicit CReqChecksum(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    std::uint32_t memory = 0;  // 8 bits
    std::uint16_t region = 0;  // 8 bits
    std::uint32_t address = 0; // 32 bits
    std::uint32_t length = 0;  // 32 bits
};

class CRpyChecksum : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 13;
    explicit CRpyChecksum(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    std::uint32_t result = 0;   // 8 bits
    std::uint32_t checksum = 0; // 32 bits
};

class CReqMemDump : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 14;
    explicit CReqMemDump(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    std::uint32_t memory = 0;  // 16 bits
    std::uint16_t region = 0;  // 16 bits
    std::uint32_t address = 0; // 32 bits
    std::uint32_t length = 0;  // 32 bits
};

class CAckMemDump : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 15;
    explicit CAckMemDump(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    std::uint32_t result = 0;           // 16 bits
    std::uint32_t length = 0;           // 32 bits
    const std::uint8_t* data = nullptr; // length bytes
};

// extra is on the wire only when the owning endpoint speaks version 1 or
// higher; encoder and decoder both go by the endpoint's own version.
class CReqMemWrite : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 16;
    explicit CReqMemWrite(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    std::uint32_t memory = 0;           // 16 bits
    std::uint16_t region = 0;           // 16 bits
    std::uint32_t address = 0;          // 32 bits
    std::uint32_t extra = 0;            // 32 bits, version 1 and higher
    std::uint32_t length = 0;           // 32 bits
    const std::uint8_t* data = nullptr; // length bytes

private:
    bool HasExtra() const;
};

class CAckMemWrite : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 17;
    explicit CAckMemWrite(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;

    std::uint32_t result = 0; // 16 bits
    std::uint32_t length = 0; // 32 bits
};

class CReqUpdRefChecksum : public CMsgBase {
public:
    static constexpr std::int32_t kMsgId = 18;
    explicit CReqUpdRefChecksum(CProtocolBase* owner) : CMsgBase(owner) {}
    std::int32_t Encode(CMsgBuffer& buffer) override;
    std::int32_t Decode(CMsgBuffer& buffer) override;
};

class CAckUpdRefChecksum : public CAckBase {
public:
    static constexpr std::int32_t kMsgId = 19;
    explicit CAckUpdRefChecksum(CProtocolBase* owner) : CAckBase(owner, kMsgId) {}
};

} // namespace IT
} // namespace Protocol
} // namespace Vexa
