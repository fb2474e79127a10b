#include "protocol/it/ITMessages.h"

#include <algorithm>
#include <cstring>

namespace Vexa {
namespace Protocol {
namespace IT {
namespace {

std::int32_t FrameBytes(const CMsgBuffer& buffer) { return static_cast<std::int32_t>(buffer.GetPos() / 8); }

// Writes `length` bytes of a byte string. The result is that of one Write8 per
// byte; a byte-aligned string is copied in one go. Bytes that do not fit the
// storage are dropped (the buffer records the overrun) and the position moves
// on as if they had been written. A missing string is written as zeros, so
// the frame still matches its length field.
void WriteBytes(CMsgBuffer& buffer, const std::uint8_t* data, std::uint32_t length)
{
    const std::uint32_t start = buffer.GetPos();
    const std::uint32_t fit = std::min(length, buffer.BytesLeft());
    if (data && start % 8 == 0) {
        std::memmove(buffer.GetData() + start / 8, data, fit);
        buffer.SetPos(start + fit * 8);
    } else {
        for (std::uint32_t i = 0; i < fit; ++i)
            buffer.Write8(data ? data[i] : 0);
    }
    if (fit < length) {
        buffer.Write8(0);
        buffer.SetPos(start + length * 8);
    }
}

// Points into the received frame; nullptr (and the buffer's overrun mark) when
// the string runs past the end of the frame.
const std::uint8_t* ReadBytes(CMsgBuffer& buffer, std::uint32_t length) { return buffer.TakeBytes(length); }

} // namespace

std::int32_t CQryInfo::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CQryInfo::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

// A table whose count exceeds the 16 entries a table can hold is sent as its
// count alone, which is how the decoder reads such a table.
std::int32_t CRpyInfo::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    for (const Table& table : tables) {
        buffer.Write16(table.count);
        if (table.count > kMaxEntries)
            continue;
        for (std::uint32_t i = 0; i < table.count; ++i) {
            buffer.Write32(table.entries[i].start);
            buffer.Write32(table.entries[i].second);
            buffer.Write32(table.entries[i].eraseUnit);
        }
    }
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

// A table whose count exceeds 16 has none of its entries read: the next
// table's count follows right after it. Such a table cannot be held, so it is
// kept as an empty table (count 0, entries cleared); readers that go by the
// count never look past the entries a table holds. The count itself is kept
// as `declared`, so that a reader can tell such a table from an empty one.
std::int32_t CRpyInfo::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    for (Table& table : tables) {
        table = Table{};
        const std::uint32_t count = buffer.Read16();
        table.declared = count;
        if (count > kMaxEntries)
            continue;
        table.count = count;
        for (std::uint32_t i = 0; i < count; ++i) {
            table.entries[i].start = buffer.Read32();
            table.entries[i].second = buffer.Read32();
            table.entries[i].eraseUnit = buffer.Read32();
        }
    }
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqXfrBegin::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    buffer.Write16(memory);
    buffer.Write16(region);
    buffer.Write32(address);
    buffer.Write32(length);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqXfrBegin::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    memory = buffer.Read16();
    region = buffer.Read16();
    address = buffer.Read32();
    length = buffer.Read32();
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CAckBase::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, msgId);
    buffer.Write16(result);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CAckBase::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, msgId, nullptr);
    result = buffer.Read16();
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqXfrData::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    buffer.Write32(length);
    WriteBytes(buffer, data, length);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqXfrData::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    length = buffer.Read32();
    data = ReadBytes(buffer, length);
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqXfrEnd::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    buffer.Write16(checksum);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqXfrEnd::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    checksum = buffer.Read16();
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqErase::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    buffer.Write16(memory);
    buffer.Write16(region);
    buffer.Write32(unit);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqErase::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    memory = buffer.Read16();
    region = buffer.Read16();
    unit = buffer.Read32();
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqReset::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqReset::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqChecksum::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    buffer.Write8(memory);
    buffer.Write8(region);
    buffer.Write32(address);
    buffer.Write32(length);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqChecksum::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    memory = buffer.Read8();
    region = buffer.Read8();
    address = buffer.Read32();
    length = buffer.Read32();
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CRpyChecksum::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    buffer.Write8(result);
    buffer.Write32(checksum);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CRpyChecksum::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    result = buffer.Read8();
    checksum = buffer.Read32();
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqMemDump::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    buffer.Write16(memory);
    buffer.Write16(region);
    buffer.Write32(address);
    buffer.Write32(length);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqMemDump::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    memory = buffer.Read16();
    region = buffer.Read16();
    address = buffer.Read32();
    length = buffer.Read32();
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CAckMemDump::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    buffer.Write16(result);
    buffer.Write32(length);
    WriteBytes(buffer, data, length);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CAckMemDump::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    result = buffer.Read16();
    length = buffer.Read32();
    data = ReadBytes(buffer, length);
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

bool CReqMemWrite::HasExtra() const { return owner->GetProtocolVersion() >= 1; }

std::int32_t CReqMemWrite::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    buffer.Write16(memory);
    buffer.Write16(region);
    buffer.Write32(address);
    if (HasExtra())
        buffer.Write32(extra);
    buffer.Write32(length);
    WriteBytes(buffer, data, length);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqMemWrite::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    memory = buffer.Read16();
    region = buffer.Read16();
    address = buffer.Read32();
    if (HasExtra())
        extra = buffer.Read32();
    length = buffer.Read32();
    data = ReadBytes(buffer, length);
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CAckMemWrite::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    buffer.Write16(result);
    buffer.Write32(length);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CAckMemWrite::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    result = buffer.Read16();
    length = buffer.Read32();
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqUpdRefChecksum::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqUpdRefChecksum::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

} // namespace IT
} // namespace Protocol
} // namespace Vexa
