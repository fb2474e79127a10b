/*
 * Builds complete request frames as byte vectors: each function starts a frame writer with a
 * protocol, a version and a message id, appends the payload fields in wire order and returns the
 * finished bytes. No state is kept between calls, so the caller is the one who keeps the requests
 * in order.
 */
#pragma once
// The tool's side of the link at frame level: the requests a host sends to the
// instrument, built directly with the frame writer. Used by the scripted
// update and by the emulator's tests; the tool itself has its own messages.

#include <cstdint>
#include <string>
#include <vector>

#include "sim/Frame.h"

namespace VelmoSim {
namespace Requests {

using Bytes = std::vector<std::uint8_t>;

inline Bytes QryVersion() { return CFrameWriter(Ctrl::kProtocol, Ctrl::kVersion, Ctrl::kQryVersion).Finish(); }
inline Bytes QryProtocol() { return CFrameWriter(Ctrl::kProtocol, Ctrl::kVersion, Ctrl::kQryProtocol).Finish(); }
inline Bytes ReqReboot(std::uint8_t imageKind)
{
    // The mask clears bit 7, so 0x81 goes out as 0x01; QryVersionSpec sends its byte unmasked.
    return CFrameWriter(Ctrl::kProtocol, Ctrl::kVersion, Ctrl::kReqReboot).Put8(imageKind & 0x7F).Finish();
}
inline Bytes QryVersionSpec(std::uint8_t imageKind)
{
    return CFrameWriter(Ctrl::kProtocol, Ctrl::kVersion, Ctrl::kQryVersionSpec).Put8(imageKind).Finish();
}

inline Bytes ItQryInfo(std::uint32_t version = IT::kVersion)
{
    return CFrameWriter(IT::kProtocol, version, IT::kQryInfo).Finish();
}
inline Bytes ItErase(std::uint32_t unit, std::uint16_t memory = 0, std::uint16_t region = 0)
{
    // On the wire the unit comes last, although it is the first parameter.
    return CFrameWriter(IT::kProtocol, IT::kVersion, IT::kReqErase).Put16(memory).Put16(region).Put32(unit).Finish();
}
inline Bytes ItXfrBegin(std::uint32_t address, std::uint32_t length, std::uint16_t memory = 0)
{
    return CFrameWriter(IT::kProtocol, IT::kVersion, IT::kReqXfrBegin)
        .Put16(memory)
        .Put16(0)
        .Put32(address)
        .Put32(length)
        .Finish();
}
inline Bytes ItXfrData(const std::uint8_t* data, std::uint32_t length)
{
    // The size given to the writer covers the 32-bit count and the data: 104 for 100 data bytes.
    return CFrameWriter(IT::kProtocol, IT::kVersion, IT::kReqXfrData, 4 + length)
        .Put32(length)
        .PutBytes(data, length)
        .Finish();
}
inline Bytes ItXfrEnd(std::uint16_t checksum)
{
    return CFrameWriter(IT::kProtocol, IT::kVersion, IT::kReqXfrEnd).Put16(checksum).Finish();
}

inline Bytes UiQryInfo(std::uint32_t version = UI::kVersion)
{
    return CFrameWriter(UI::kProtocol, version, UI::kQryInfo).Finish();
}
inline Bytes UiBegin(std::uint32_t version = UI::kVersion)
{
    return CFrameWriter(UI::kProtocol, version, UI::kReqBegin).Finish();
}
inline Bytes UiEnd(std::uint32_t version = UI::kVersion)
{
    return CFrameWriter(UI::kProtocol, version, UI::kReqEnd).Finish();
}
inline Bytes UiText(const std::string& text)
{
    // The length field counts the text's bytes without a terminator, 16 for "Erasing..." padded
    // with six spaces.
    return CFrameWriter(UI::kProtocol, UI::kVersion, UI::kReqText)
        .Put8(0)
        .Put8(0)
        .Put8(0)
        .Put32(static_cast<std::uint32_t>(text.size()))
        .PutText(text)
        .Finish();
}
inline Bytes UiProgress(std::uint8_t value, std::uint8_t param1 = 0)
{
    // The value is the last of four bytes and param1 the second: UiProgress(15, 1) carries 0, 1,
    // 0, 15.
    return CFrameWriter(UI::kProtocol, UI::kVersion, UI::kReqProgress).Put8(0).Put8(param1).Put8(0).Put8(value).Finish();
}

} // namespace Requests
} // namespace VelmoSim
