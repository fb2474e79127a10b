/*
 * Turns each display message into a frame and back. Every Encode and Decode pair passes the same
 * fields in the same order between its header and trailer calls, so a layout change must be made
 * on both sides. Messages with a variable part put the count ahead of the items, and both
 * directions cap how many items they touch so that the fixed arrays are never overrun.
 */
#include "protocol/ui/UIMessages.h"

#include <algorithm>

namespace Vexa {
namespace Protocol {
namespace UI {
namespace {

// The buffer position counts bits, so a position of 96 gives 12 bytes. Callers take it after the
// trailer, so that the trailer is included.
std::int32_t FrameBytes(const CMsgBuffer& buffer) { return static_cast<std::int32_t>(buffer.GetPos() / 8); }

} // namespace

std::int32_t CReqBegin::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqBegin::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CAckBegin::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    // The field starts at 1, so an ack encoded without setting it reports failure; success has to
    // be set explicitly.
    buffer.Write32(result);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CAckBegin::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    result = buffer.Read32();
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqEnd::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqEnd::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CAckEnd::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    buffer.Write32(result);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CAckEnd::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    result = buffer.Read32();
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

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

// The count goes out as given (its low 8 bits), followed by at most 8
// descriptors; a receiver takes a count above 8 as 8, as Decode does.
std::int32_t CRpyInfo::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    buffer.Write32(error);
    buffer.Write8(count);
    // The cap keeps the loop inside the array: a count of 10 is followed by 8 descriptors, 24
    // bytes.
    const std::uint32_t n = std::min(count, kMaxDescriptors);
    for (std::uint32_t i = 0; i < n; ++i) {
        buffer.Write8(descriptors[i].byte1);
        buffer.Write8(descriptors[i].byte2);
        buffer.Write8(descriptors[i].byte3);
    }
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CRpyInfo::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    error = buffer.Read32();
    // Clamping before the loop bounds the array index: a received 12 becomes 8. Entries from count
    // onwards keep their earlier values, so readers must stop at count.
    count = std::min<std::uint32_t>(buffer.Read8(), kMaxDescriptors);
    for (std::uint32_t i = 0; i < count; ++i) {
        descriptors[i].byte1 = buffer.Read8();
        descriptors[i].byte2 = buffer.Read8();
        descriptors[i].byte3 = buffer.Read8();
    }
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqText::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    buffer.Write8(element);
    buffer.Write8(param1);
    buffer.Write8(param2);
    // The number sent is counted from the text itself, and any length the caller set is
    // overwritten. "abc" gives 3, and a text without a terminator in its first 33 characters gives
    // 33.
    std::uint32_t n = 0;
    while (n < kMaxSentLength && text[n] != '\0')
        ++n;
    length = n;
    buffer.Write32(n);
    // The cast keeps characters above 127 as their byte value where char is signed.
    for (std::uint32_t i = 0; i < n; ++i)
        buffer.Write8(static_cast<unsigned char>(text[i]));
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqText::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    element = buffer.Read8();
    param1 = buffer.Read8();
    param2 = buffer.Read8();
    length = buffer.Read32();
    // Only the copy is capped; the field keeps the received number. A received 40 leaves length at
    // 40 with 32 characters in the text, so use the terminator to find its end.
    const std::uint32_t n = std::min(length, kMaxReceivedLength);
    for (std::uint32_t i = 0; i < n; ++i)
        text[i] = static_cast<char>(buffer.Read8());
    text[n] = '\0';
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqProgress::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    buffer.Write8(element);
    buffer.Write8(param1);
    buffer.Write8(param2);
    buffer.Write8(value);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqProgress::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    element = buffer.Read8();
    param1 = buffer.Read8();
    param2 = buffer.Read8();
    value = buffer.Read8();
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

} // namespace UI
} // namespace Protocol
} // namespace Vexa
