/*
 * Turns each control message into a frame and back. An Encode writes the header with the class's
 * message id, then the fields, then the trailer; the matching Decode takes the same steps with
 * reads and stores the values in the object's own fields. The two share no table of the layout, so
 * a field added, widened or moved in one has to change in the other as well. Neither checks values
 * or reports a failure through its return value, which is just the buffer position in bytes.
 */
#include "protocol/ctrl/CtrlMessages.h"

namespace Vexa {
namespace Protocol {
namespace Ctrl {
namespace {

// The buffer counts its position in bits, so 80 bits give 10 bytes. It is called after the trailer
// so that the trailer is part of the result.
std::int32_t FrameBytes(const CMsgBuffer& buffer) { return static_cast<std::int32_t>(buffer.GetPos() / 8); }

} // namespace

std::int32_t CQryVersion::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CQryVersion::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

// The widths add up to 1+1+2+1+1+2+2+4 = 14 bytes, which kPayloadSize has to match.
std::int32_t CRpyVersion::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    buffer.Write8(formatMajor);
    buffer.Write8(formatMinor);
    buffer.Write16(productType);
    buffer.Write8(imageKind);
    buffer.Write8(buildType);
    buffer.Write16(versionNumber);
    buffer.Write16(buildNumber);
    buffer.Write32(reserved);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CRpyVersion::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    formatMajor = buffer.Read8();
    formatMinor = buffer.Read8();
    productType = buffer.Read16();
    imageKind = buffer.Read8();
    buildType = buffer.Read8();
    versionNumber = buffer.Read16();
    buildNumber = buffer.Read16();
    reserved = buffer.Read32();
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CQryProtocol::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CQryProtocol::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

// With protocols 2 and 7 supported in versions 1 and 0, the payload is 02 02 01 07 00: the count,
// then the pairs in ascending id order.
std::int32_t CRpyProtocol::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    // The count is known only after the list; a placeholder byte is written
    // first and overwritten in place.
    const std::uint32_t countPos = buffer.GetPos();
    buffer.Write8(0);
    std::uint32_t count = 0;
    for (int n = 0; n < kProtocolCount; ++n) {
        if (!supported[n])
            continue;
        buffer.Write8(static_cast<std::uint32_t>(n));
        // Only the low byte is sent, so a version of 0x102 would arrive as 2.
        buffer.Write8(static_cast<std::uint32_t>(version[n]) & 0xFFu);
        ++count;
    }
    // At most 15 pairs are counted, so 8 bits suffice. This comes before the trailer because the
    // payload must be final when the frame is closed.
    buffer.PokeBits(countPos, count, 8);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CRpyProtocol::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    // Only the flags are cleared. An id missing from the list keeps its earlier version value, so
    // a version means something only where supported is true.
    for (auto& flag : supported)
        flag = false;
    const unsigned count = buffer.Read8();
    // The received count sets the number of rounds, up to 255, so that the whole list is consumed
    // before the trailer is read.
    for (unsigned i = 0; i < count; ++i) {
        const unsigned n = buffer.Read8();
        const std::int32_t v = buffer.Read8();
        // Entries for protocol ids the port cannot carry are read and skipped;
        // a later entry for the same id overwrites an earlier one.
        if (n < static_cast<unsigned>(kProtocolCount)) {
            supported[n] = true;
            version[n] = v;
        }
    }
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqReboot::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    // An imageKind of 0x84 goes out as 0x04. Decode does not mask and keeps all 8 bits.
    buffer.Write8(imageKind & 0x7Fu);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqReboot::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    imageKind = buffer.Read8();
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqBoot::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    buffer.Write32(address);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqBoot::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    address = buffer.Read32();
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CQryVersionSpec::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    // Unlike in CReqReboot, the value is not masked to 7 bits here.
    buffer.Write8(imageKind);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CQryVersionSpec::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    imageKind = buffer.Read8();
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

// Both numbers are written whatever the status, so the payload is always 5 bytes; an untouched
// object sends 03 FF FF FF FF.
std::int32_t CRpyVersionSpec::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    buffer.Write8(status);
    buffer.Write16(versionNumber);
    buffer.Write16(buildNumber);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CRpyVersionSpec::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    status = buffer.Read8();
    versionNumber = buffer.Read16();
    buildNumber = buffer.Read16();
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqSetSerial::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    // Most significant byte first: 0x01020304 is sent as 01 02 03 04.
    buffer.Write32(serial);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CReqSetSerial::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    serial = buffer.Read32();
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CAckSetSerial::Encode(CMsgBuffer& buffer)
{
    WriteHeader(buffer, kMsgId);
    buffer.Write8(result);
    WriteTrailer(buffer);
    return FrameBytes(buffer);
}

std::int32_t CAckSetSerial::Decode(CMsgBuffer& buffer)
{
    ReadHeader(buffer, kMsgId, nullptr);
    // The byte is stored as received; judging it is left to the handler.
    result = buffer.Read8();
    ReadTrailer(buffer);
    return FrameBytes(buffer);
}

} // namespace Ctrl
} // namespace Protocol
} // namespace Vexa
