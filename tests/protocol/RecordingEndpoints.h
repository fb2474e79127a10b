/*
 * Turns each decoded message into two traces: its name appended to a list of calls, and a copy
 * held in an optional named after the message. A frame given to the port reaches the protocol base
 * class, which decodes it and calls the matching virtual handler; the overrides generated here do
 * the recording. Errors go into the same list, so their order relative to messages can be checked.
 * Clearing the list does not empty the optionals, so a test that must see a new message resets the
 * optional before it sends the frame.
 */
#pragma once
// Endpoints of the three protocols that log every handler call by message
// name and keep a copy of the last message of each type.

#include <optional>
#include <string>
#include <vector>

#include "protocol/ctrl/CtrlBase.h"
#include "protocol/it/ITBase.h"
#include "protocol/ui/UIBase.h"

namespace ProtocolTest {

// PROTOCOL_TEST_RECORD(QryVersion) yields OnQryVersion(const CQryVersion&), which logs
// "QryVersion", and a field QryVersion of type std::optional<CQryVersion>. The override keyword
// makes a misspelt name fail to compile instead of adding a handler nobody calls. Because emplace
// copies the message, a test can still read it after the handler has returned, until the next
// message of that type replaces it.
#define PROTOCOL_TEST_RECORD(Name)                                                                                     \
    void On##Name(const C##Name& message) override                                                                     \
    {                                                                                                                  \
        calls.push_back(#Name);                                                                                        \
        Name.emplace(message);                                                                                         \
    }                                                                                                                  \
    std::optional<C##Name> Name;

// To be called, an instance must be registered with the port by the test; the constructor here
// only passes the port on to the base class.
class CRecordingCtrl : public Vexa::Protocol::Ctrl::CCtrlBase {
public:
    explicit CRecordingCtrl(Vexa::Port::CPortBase* port) : CCtrlBase(port) {}
    // Only the code is logged, so CPortError{2, 5} and CPortError{2, 0} both appear as "error 2".
    void OnError(const Vexa::Port::CPortError& error) override { calls.push_back("error " + std::to_string(error.code)); }

    // Grows in call order until the test clears it.
    std::vector<std::string> calls;

    using CQryVersion = Vexa::Protocol::Ctrl::CQryVersion;
    using CRpyVersion = Vexa::Protocol::Ctrl::CRpyVersion;
    using CQryProtocol = Vexa::Protocol::Ctrl::CQryProtocol;
    using CRpyProtocol = Vexa::Protocol::Ctrl::CRpyProtocol;
    using CReqReboot = Vexa::Protocol::Ctrl::CReqReboot;
    using CReqBoot = Vexa::Protocol::Ctrl::CReqBoot;
    using CQryVersionSpec = Vexa::Protocol::Ctrl::CQryVersionSpec;
    using CRpyVersionSpec = Vexa::Protocol::Ctrl::CRpyVersionSpec;
    using CReqSetSerial = Vexa::Protocol::Ctrl::CReqSetSerial;
    using CAckSetSerial = Vexa::Protocol::Ctrl::CAckSetSerial;
    // The aliases have to stand above these lines: the macro builds the type name as C##Name, and
    // the types in a member declaration must already be known at that point.
    PROTOCOL_TEST_RECORD(QryVersion)
    PROTOCOL_TEST_RECORD(RpyVersion)
    PROTOCOL_TEST_RECORD(QryProtocol)
    PROTOCOL_TEST_RECORD(RpyProtocol)
    PROTOCOL_TEST_RECORD(ReqReboot)
    PROTOCOL_TEST_RECORD(ReqBoot)
    PROTOCOL_TEST_RECORD(QryVersionSpec)
    PROTOCOL_TEST_RECORD(RpyVersionSpec)
    PROTOCOL_TEST_RECORD(ReqSetSerial)
    PROTOCOL_TEST_RECORD(AckSetSerial)
};

// Works as the control recorder does, but for a protocol whose version the test chooses.
class CRecordingIT : public Vexa::Protocol::IT::CITBase {
public:
    // The version is handed to the base class unchanged, so one test can build endpoints of
    // several versions.
    CRecordingIT(Vexa::Port::CPortBase* port, std::int32_t version) : CITBase(port, version) {}
    void OnError(const Vexa::Port::CPortError& error) override { calls.push_back("error " + std::to_string(error.code)); }

    std::vector<std::string> calls;

    using CQryInfo = Vexa::Protocol::IT::CQryInfo;
    using CRpyInfo = Vexa::Protocol::IT::CRpyInfo;
    using CReqXfrBegin = Vexa::Protocol::IT::CReqXfrBegin;
    using CAckXfrBegin = Vexa::Protocol::IT::CAckXfrBegin;
    using CReqXfrData = Vexa::Protocol::IT::CReqXfrData;
    using CAckXfrData = Vexa::Protocol::IT::CAckXfrData;
    using CReqXfrEnd = Vexa::Protocol::IT::CReqXfrEnd;
    using CAckXfrEnd = Vexa::Protocol::IT::CAckXfrEnd;
    using CReqErase = Vexa::Protocol::IT::CReqErase;
    using CAckErase = Vexa::Protocol::IT::CAckErase;
    using CReqReset = Vexa::Protocol::IT::CReqReset;
    using CAckReset = Vexa::Protocol::IT::CAckReset;
    using CReqChecksum = Vexa::Protocol::IT::CReqChecksum;
    using CRpyChecksum = Vexa::Protocol::IT::CRpyChecksum;
    using CReqMemDump = Vexa::Protocol::IT::CReqMemDump;
    using CAckMemDump = Vexa::Protocol::IT::CAckMemDump;
    using CReqMemWrite = Vexa::Protocol::IT::CReqMemWrite;
    using CAckMemWrite = Vexa::Protocol::IT::CAckMemWrite;
    using CReqUpdRefChecksum = Vexa::Protocol::IT::CReqUpdRefChecksum;
    using CAckUpdRefChecksum = Vexa::Protocol::IT::CAckUpdRefChecksum;
    // A message added to the protocol needs both an alias above and a line here; without the line
    // its handler is not recorded.
    PROTOCOL_TEST_RECORD(QryInfo)
    PROTOCOL_TEST_RECORD(RpyInfo)
    PROTOCOL_TEST_RECORD(ReqXfrBegin)
    PROTOCOL_TEST_RECORD(AckXfrBegin)
    PROTOCOL_TEST_RECORD(ReqXfrData)
    PROTOCOL_TEST_RECORD(AckXfrData)
    PROTOCOL_TEST_RECORD(ReqXfrEnd)
    PROTOCOL_TEST_RECORD(AckXfrEnd)
    PROTOCOL_TEST_RECORD(ReqErase)
    PROTOCOL_TEST_RECORD(AckErase)
    PROTOCOL_TEST_RECORD(ReqReset)
    PROTOCOL_TEST_RECORD(AckReset)
    PROTOCOL_TEST_RECORD(ReqChecksum)
    PROTOCOL_TEST_RECORD(RpyChecksum)
    PROTOCOL_TEST_RECORD(ReqMemDump)
    PROTOCOL_TEST_RECORD(AckMemDump)
    PROTOCOL_TEST_RECORD(ReqMemWrite)
    PROTOCOL_TEST_RECORD(AckMemWrite)
    PROTOCOL_TEST_RECORD(ReqUpdRefChecksum)
    PROTOCOL_TEST_RECORD(AckUpdRefChecksum)
};

// CQryInfo and CRpyInfo also exist in the IT namespace with other contents. The aliases inside the
// class bind the short names to the UI types, which lets both recorders live in one header.
class CRecordingUI : public Vexa::Protocol::UI::CUIBase {
public:
    explicit CRecordingUI(Vexa::Port::CPortBase* port) : CUIBase(port) {}
    void OnError(const Vexa::Port::CPortError& error) override { calls.push_back("error " + std::to_string(error.code)); }

    // Stays empty when a frame is dropped, which is how the tests detect a drop, since the port
    // still returns 0 for it.
    std::vector<std::string> calls;

    using CReqBegin = Vexa::Protocol::UI::CReqBegin;
    using CAckBegin = Vexa::Protocol::UI::CAckBegin;
    using CReqEnd = Vexa::Protocol::UI::CReqEnd;
    using CAckEnd = Vexa::Protocol::UI::CAckEnd;
    using CQryInfo = Vexa::Protocol::UI::CQryInfo;
    using CRpyInfo = Vexa::Protocol::UI::CRpyInfo;
    using CReqText = Vexa::Protocol::UI::CReqText;
    using CReqProgress = Vexa::Protocol::UI::CReqProgress;
    // The generated fields are public like the section they stand in, so tests read them directly,
    // as in ui.ReqText->text.
    PROTOCOL_TEST_RECORD(ReqBegin)
    PROTOCOL_TEST_RECORD(AckBegin)
    PROTOCOL_TEST_RECORD(ReqEnd)
    PROTOCOL_TEST_RECORD(AckEnd)
    PROTOCOL_TEST_RECORD(QryInfo)
    PROTOCOL_TEST_RECORD(RpyInfo)
    PROTOCOL_TEST_RECORD(ReqText)
    PROTOCOL_TEST_RECORD(ReqProgress)
};

#undef PROTOCOL_TEST_RECORD

} // namespace ProtocolTest
