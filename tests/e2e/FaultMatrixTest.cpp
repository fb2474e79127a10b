// The fault matrix: every request of the update procedure (control, image
// transfer and display) meets every fault the instrument can show (no reply,
// a bad CRC, a wrong length, a negative acknowledgement, a reply too short for
// its message, and an unplug in both orders a bus can report it), through the real path (update engine, USB port,
// device manager, libusb) on the emulated USB bus. Each cell checks the text
// the window is left with, the engine's state and the Update button, that no
// reply timer is left running once the failure has been shown, and that after
// unplugging and plugging in the instrument again a second Update completes
// and verifies. An instrument that left to reboot and never came back leaves
// the engine waiting for it; its return then ends that wait. Runs under
// velmo-usb-bus, all cells in this one process.
//
// Built for Windows, the same cells run through the shipped program's own
// system calls (the Windows backend, SetupAPI, overlapped reads and writes on
// its completion port) under Wine against the kernel-mode driver stand-in,
// under velmo-kbus-host: no reply (a read that stays pending) and an unplug
// (transfers that fail, then the removal) for every request, the faults
// whose handling reaches the system's calls. A reply with a bad CRC, a wrong
// length, a negative acknowledgement or too short is a reply like any other
// to the system and is read by the same code on both: those cells run on
// Linux. A device on Windows always fails its transfers before its removal
// is announced: the cells of the other order are the emulated bus's alone,
// as is the interrupted update (its replies need the bus's timing model at
// run time).
//
// Reply timers are never waited for: once the tool has been quiet for a
// second, the timers running then are expired to stand for the time passing;
// a timer that such a timeout starts (the next request's, the wait for a
// reboot or for a removal) gets its own quiet second first, as the instrument
// may well answer within it.
//
// A second suite interrupts an update while the instrument still owes an
// answer and runs the next update with a new tool, as a user does after
// stopping the program.

#include "sim/Frame.h"
#include "tests/e2e/BusFixture.h"
#include "tests/e2e/HeadlessUpdate.h"
#include "tools/ImageDescription.h"
#include "transfer/ITProtocol.h"
#ifdef _WIN32
#include "usb/platform/windows/WindowsPlatform.h"
#else
#include "usb/platform/libusb/LibusbPlatform.h"
#endif

#include <wx/stopwatch.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using E2E::Bus;
using E2E::BusState;

namespace {

namespace Ctrl = VelmoSim::Ctrl;
namespace IT = VelmoSim::IT;
namespace UI = VelmoSim::UI;

constexpr int kUpdateTimeoutMs = 30000;
// How long a cell waits for the tool to move on its own before the running
// timers are taken to have expired.
constexpr int kQuietMs = 1000;
// How long an instrument that was plugged in again may take until the tool
// offers the update (it takes well under a second).
constexpr int kReplugMs = 3000;

// A small image (two erase units, three data blocks) with the stored image's
// version, so that every loop of the transfer runs more than once.
constexpr std::uint16_t kImageVersion = 122, kImageBuild = 214;
const char* const kImageDescription = "entry 0\n"
                                      "bin version=122 format=1 build=214\n"
                                      "section tag=CODE size=130000 address=0x30000400 seed=0x4D58\n";

constexpr const char* kDone = "Update completed successfully.";
constexpr const char* kTimeout = "ERROR: Timeout: No reply from synth";
constexpr const char* kLost = "ERROR: Lost contact with instrument";

// One request of the procedure: which frame the fault waits for.
struct Request {
    const char* name;
    std::uint32_t protocol;
    std::uint32_t msgId;
    int occurrence; // counted from the press of Update
};

enum class FaultKind { NoReply, BadCrc, WrongLength, Nack, ShortReply, UnplugPipesFirst, UnplugRemovalFirst };

const char* FaultAction(FaultKind kind) {
    switch (kind) {
    case FaultKind::NoReply: return "noreply";
    case FaultKind::BadCrc: return "crc";
    case FaultKind::WrongLength: return "length";
    case FaultKind::Nack: return "nack";
    case FaultKind::ShortReply: return "short";
    case FaultKind::UnplugPipesFirst: return "unplug-pipes-first";
    case FaultKind::UnplugRemovalFirst: return "unplug";
    }
    return "?";
}

bool IsUnplug(FaultKind kind) { return kind == FaultKind::UnplugPipesFirst || kind == FaultKind::UnplugRemovalFirst; }

// What a cell ends with: the last text shown once it has settled and the
// engine's state then. A state other than Idle and Error is a wait for an
// instrument that left to reboot: the engine still takes it back when it
// returns.
struct Outcome {
    const char* text;
    std::int32_t state;
};

bool Waits(const Outcome& outcome) { return outcome.state != CUpdateEngine::Idle && outcome.state != CUpdateEngine::Error; }

// A text that tells of a failure.
bool IsFailureText(const std::string& text) {
    return text.rfind("ERROR: ", 0) == 0 || text.find("::OnError ") != std::string::npos;
}

struct Cell {
    Request request;
    FaultKind fault;
    Outcome outcome;
};

// One line per cell in test reports.
void PrintTo(const Cell& cell, std::ostream* out) {
    *out << cell.request.name << " with " << FaultAction(cell.fault);
}

std::string CellName(const testing::TestParamInfo<Cell>& info) {
    std::string name = std::string(info.param.request.name) + "_" + FaultAction(info.param.fault);
    for (auto& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

std::vector<Cell> Cells();

class FaultMatrix : public testing::TestWithParam<Cell> {
protected:
    static void SetUpTestSuite() {
#ifdef _WIN32
        platform = std::make_shared<Olun::USB::CWindowsPlatform>();
#else
        platform = std::make_shared<Olun::USB::CLibusbPlatform>();
#endif
        std::string error;
        image = std::make_unique<std::vector<std::uint8_t>>();
        buildError = ImageTool::BuildImage(kImageDescription, "matrix", *image, error) ? "" : error;
        cellsRun = 0;
        wholeRun.Start();
    }
    static void TearDownTestSuite() {
        // A shard of the matrix runs a part of its cells.
        std::printf("fault matrix: %zu of %zu cells in %.1f s\n", cellsRun, Cells().size(),
                    wholeRun.Time() / 1000.0);
        image.reset();
        platform.reset();
    }

    void SetUp() override {
        ++cellsRun;
        ASSERT_EQ(buildError, "");
        Bus("fault clear");
        ASSERT_FALSE(E2E::ResetBus(*platform).empty()) << "the instrument did not show up";
        tool = std::make_unique<E2E::CHeadlessUpdate>(platform);
        ASSERT_TRUE(tool->Engine().ValidateImage(Image(), ImageSize())) << Shown();
        ASSERT_TRUE(WaitUntilReady(0)) << Shown();
    }
    void TearDown() override {
        tool.reset();
        Bus("fault clear");
    }

    const std::uint8_t* Image() const { return image->data(); }
    std::uint32_t ImageSize() const { return static_cast<std::uint32_t>(image->size()); }

    std::string Shown() const {
        std::string text = "the tool showed:";
        for (const auto& line : tool->Lines())
            text += "\n  " + line;
        return text;
    }

    bool WaitUntilReady(int before, int timeoutMs = kUpdateTimeoutMs) {
        return TestSupport::PumpUntil(
            [&] { return tool->timesEnabled > before && tool->updateEnabled && !tool->Engine().IsBusy(); },
            timeoutMs);
    }

    // The reply timers of the engine, the transfer client and its display
    // client that are running now.
    std::vector<Olun::CTimeoutHandler*> RunningTimers() {
        std::vector<Olun::CTimeoutHandler*> timers{&tool->Engine()};
        if (CITProtocol* transfer = tool->Engine().GetTransfer()) {
            timers.push_back(transfer);
            if (auto* display = transfer->GetDisplay())
                timers.push_back(display);
        }
        std::vector<Olun::CTimeoutHandler*> running;
        for (auto* timer : timers) {
            if (timer->IsRunning())
                running.push_back(timer);
        }
        return running;
    }
    // Lets the timers running now run out; returns how many did. A timer
    // that a timeout starts (the wait for a reboot, or for the removal that
    // follows a failed transfer) is not among them: it gets its own quiet
    // time first (Settle), as the instrument may still answer within it.
    int ExpireTimers() {
        int expired = 0;
        const auto running = RunningTimers();
        for (auto* timer : running) {
            // The list is looked at again each time: a timeout may delete
            // clients or stop other timers.
            const auto now = RunningTimers();
            if (std::find(now.begin(), now.end(), timer) == now.end())
                continue;
            timer->StopTimeout();
            timer->OnTimeout();
            ++expired;
            TestSupport::PumpPending();
        }
        return expired;
    }

    // Pumps until the engine is no longer busy. A tool that waits quietly
    // for a while has its running timers expired, as if their time had
    // passed; one that waits with no timer running is left waiting.
    void Settle() {
        for (int round = 0; round < 8; ++round) {
            std::size_t lines = tool->Lines().size();
            std::int32_t state = tool->Engine().GetState();
            wxStopWatch quiet;
            TestSupport::PumpUntil(
                [&] {
                    if (tool->Lines().size() != lines || tool->Engine().GetState() != state) {
                        lines = tool->Lines().size();
                        state = tool->Engine().GetState();
                        quiet.Start();
                    }
                    return !tool->Engine().IsBusy() || quiet.Time() > kQuietMs;
                },
                kUpdateTimeoutMs);
            if (!tool->Engine().IsBusy() || ExpireTimers() == 0)
                return;
        }
    }

    static std::shared_ptr<Olun::USB::IPlatform> platform;
    static std::unique_ptr<std::vector<std::uint8_t>> image;
    static std::string buildError;
    static wxStopWatch wholeRun;
    static std::size_t cellsRun;
    std::unique_ptr<E2E::CHeadlessUpdate> tool;
};

std::shared_ptr<Olun::USB::IPlatform> FaultMatrix::platform;
std::unique_ptr<std::vector<std::uint8_t>> FaultMatrix::image;
std::string FaultMatrix::buildError;
wxStopWatch FaultMatrix::wholeRun;
std::size_t FaultMatrix::cellsRun = 0;

TEST_P(FaultMatrix, FailsClearlyAndTheNextUpdateWorks) {
    const Cell& cell = GetParam();
    ASSERT_EQ(BusState("image"), "os") << "each cell starts with the instrument in its OS";
    const std::string fault = std::to_string(cell.request.protocol) + ":" + std::to_string(cell.request.msgId) + ":" +
                              std::to_string(cell.request.occurrence) + ":" + FaultAction(cell.fault);
    Bus("fault " + fault);

    // The window disables the button when it is pressed.
    tool->updateEnabled = false;
    const int offered = tool->timesEnabled;
    ASSERT_TRUE(tool->Engine().StartUpdate(Image(), ImageSize())) << Shown();

    if (IsUnplug(cell.fault)) {
        ASSERT_TRUE(TestSupport::PumpUntil([&] { return BusState("plugged") == "0"; }, kUpdateTimeoutMs));
        TestSupport::PumpUntil([&] { return !tool->Port().IsConnected(); }, kUpdateTimeoutMs);
    }
    Settle();
    const std::string text = tool->LastLine();
    const std::int32_t state = tool->Engine().GetState();
    // The button is offered again only by a completed update (as "Done") or
    // by a new connection.
    const bool button = tool->updateEnabled || tool->updatesDone > 0;
    // Whatever is left to time out runs out now.
    const int stale = ExpireTimers();
    TestSupport::PumpPending();
    const Outcome& expected = cell.outcome;
    EXPECT_EQ(text, expected.text) << Shown();
    EXPECT_EQ(state, expected.state) << Shown();
    EXPECT_EQ(button, text == kDone) << Shown();
    // Nothing is left running once the outcome is shown, and a timer that
    // was would change nothing.
    EXPECT_EQ(stale, 0) << Shown();
    EXPECT_EQ(tool->LastLine(), text) << Shown();
    EXPECT_EQ(tool->Engine().GetState(), state);
    EXPECT_EQ(tool->Engine().IsBusy(), Waits(expected)) << Shown();
    const std::size_t linesBeforeReplug = tool->Lines().size();

    // The user unplugs the instrument and plugs it in again (twice at most,
    // for an instrument that came back where the tool did not expect it), and
    // presses Update again.
    for (int replug = 0; replug < 2 && !(tool->timesEnabled > offered && tool->updateEnabled); ++replug) {
        if (BusState("plugged") == "1") {
            Bus("unplug");
            TestSupport::PumpUntil([&] { return !tool->Port().IsConnected(); }, kUpdateTimeoutMs);
        }
        Bus("fault clear");
        const int before = tool->timesEnabled;
        Bus("plug");
        if (!WaitUntilReady(before, kReplugMs))
            Settle();
    }
    ASSERT_TRUE(tool->updateEnabled && !tool->Engine().IsBusy()) << Shown();
    if (Waits(expected)) {
        // The engine still waited for the instrument: its return ends that
        // wait with a verified update or with a failure that says what it
        // found.
        const auto& lines = tool->Lines();
        const bool ledOn = std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(linesBeforeReplug), lines.end(),
                                       [](const std::string& line) {
                                           return line == kDone || (IsFailureText(line) && line != kTimeout);
                                       });
        EXPECT_TRUE(ledOn) << Shown();
    }
    const int done = tool->updatesDone;
    tool->updateEnabled = false;
    ASSERT_TRUE(tool->Engine().StartUpdate(Image(), ImageSize())) << Shown();
    ASSERT_TRUE(TestSupport::PumpUntil(
        [&] { return tool->updatesDone > done || tool->Engine().GetState() == CUpdateEngine::Error; },
        kUpdateTimeoutMs))
        << Shown();
    EXPECT_EQ(tool->LastLine(), "Update completed successfully.") << Shown();
    EXPECT_EQ(BusState("verified"), "1");
    EXPECT_EQ(BusState("os_version"), std::to_string(kImageVersion));
    EXPECT_EQ(BusState("os_build"), std::to_string(kImageBuild));
    EXPECT_EQ(BusState("image"), "os");
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, testing::ValuesIn(Cells()), CellName);

#ifndef _WIN32
// --- an interrupted update -------------------------------------------------------

// The program is stopped (SIGINT or SIGTERM) in the middle of the transfer: it
// closes its port while the instrument still owes the answer to the last
// request, and the close's version query, which ends the port's pending read,
// is answered after it. That answer is still waiting when the next run opens
// the instrument. The next run reads the versions, offers the update, and the
// update completes.
class InterruptedUpdate : public FaultMatrix {
protected:
    static void TearDownTestSuite() {
        image.reset();
        platform.reset();
    }
    void TearDown() override {
        Bus("timing off");
        FaultMatrix::TearDown();
    }
};

TEST_F(InterruptedUpdate, TheNextRunUpdates) {
    const struct {
        const char* name;
        std::int32_t transferState; // the client's state when the program stops
    } cases[] = {
        {"Erasing", CITProtocol::AwaitErase},
        {"Sending", CITProtocol::AwaitXfrData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replies take time, as on a real link (an erase unit 20 ms, a data
        // block about 0.1 s), so that the program stops while one is owed.
        Bus("timing 400000");
        tool->updateEnabled = false;
        ASSERT_TRUE(tool->Engine().StartUpdate(Image(), ImageSize())) << Shown();
        ASSERT_TRUE(TestSupport::PumpUntil(
            [&] {
                const CITProtocol* transfer = tool->Engine().GetTransfer();
                return transfer && transfer->GetState() == c.transferState;
            },
            kUpdateTimeoutMs))
            << Shown();
        // The program ends as it does on SIGINT or SIGTERM: engine, port
        // (which closes the device), factory.
        tool.reset();
        Bus("timing off");
        ASSERT_EQ(BusState("image"), "update");

        // The next run.
        tool = std::make_unique<E2E::CHeadlessUpdate>(platform);
        ASSERT_TRUE(tool->Engine().ValidateImage(Image(), ImageSize())) << Shown();
        ASSERT_TRUE(WaitUntilReady(0, kReplugMs)) << Shown();
        for (const auto& line : tool->Lines())
            EXPECT_EQ(line.find("State seems broken"), std::string::npos) << Shown();
        tool->updateEnabled = false;
        ASSERT_TRUE(tool->Engine().StartUpdate(Image(), ImageSize())) << Shown();
        ASSERT_TRUE(TestSupport::PumpUntil(
            [&] { return tool->updatesDone > 0 || tool->Engine().GetState() == CUpdateEngine::Error; },
            kUpdateTimeoutMs))
            << Shown();
        EXPECT_EQ(tool->LastLine(), kDone) << Shown();
        EXPECT_EQ(BusState("verified"), "1");
        EXPECT_EQ(BusState("image"), "os");
    }
}

#endif

// --- the table ---------------------------------------------------------------

std::vector<Cell> Cells() {
    using E = CUpdateEngine;
    const Outcome done{kDone, E::Idle};
    const Outcome timeout{kTimeout, E::Error};
    const Outcome crc{"CtrlProtocol::OnError 2 (Message CRC error)", E::Error};
    const Outcome length{"CtrlProtocol::OnError 3 (Buffer size error)", E::Error};
    const Outcome lost{kLost, E::Error};
    // The instrument left to reboot and never came back: the allowance ran
    // out, and the engine still waits for it.
    const Outcome notBackToUpdate{kTimeout, E::AwaitUpdateMode};
    const Outcome notBackToOS{kTimeout, E::AwaitRestart};
    const Outcome shortVersion{"ERROR: Malformed CRpyVersion message from synth (too short).", E::Error};

    const struct Row {
        Request request;
        Outcome noReply, badCrc, wrongLength, nack, shortReply, unplugPipesFirst, unplugRemovalFirst;
    } rows[] = {
        // Control requests. The queries' replies carry no result, so a
        // negative acknowledgement changes nothing; the reboot requests get
        // no reply at all. A reply too short to read ends its step at once.
        {{"CQryVersion", Ctrl::kProtocol, Ctrl::kQryVersion, 1}, timeout, crc, length, done, shortVersion, lost, lost},
        {{"CReqReboot_update", Ctrl::kProtocol, Ctrl::kReqReboot, 1}, done, done, done, done, done, notBackToUpdate,
         notBackToUpdate},
        {{"CQryVersion_in_update_image", Ctrl::kProtocol, Ctrl::kQryVersion, 2}, timeout, crc, length, done,
         shortVersion, lost, lost},
        {{"CQryProtocol", Ctrl::kProtocol, Ctrl::kQryProtocol, 1}, timeout, crc, length, done,
         {"ERROR: Malformed CRpyProtocol message from synth (too short).", E::Error}, lost, lost},
        // Display requests: a display that refuses, does not answer, or
        // whose answer cannot be read, is done without; texts and progress
        // values get no reply.
        {{"UI_CQryInfo", UI::kProtocol, UI::kQryInfo, 1}, done, crc, length, done, done, lost, lost},
        {{"UI_CReqBegin", UI::kProtocol, UI::kReqBegin, 1}, done, crc, length, done, done, lost, lost},
        {{"UI_CReqText", UI::kProtocol, UI::kReqText, 1}, done, done, done, done, done, lost, lost},
        {{"UI_CReqProgress", UI::kProtocol, UI::kReqProgress, 1}, done, done, done, done, done, lost, lost},
        // Image-transfer requests, the erase and the data in the middle of
        // their loops.
        {{"IT_CQryInfo", IT::kProtocol, IT::kQryInfo, 1}, timeout, crc, length,
         {"ERROR: Instrument reports no flash space for the update (0 entries).", E::Error},
         {"ERROR: Instrument sent a malformed CRpyInfo message.", E::Error}, lost, lost},
        {{"IT_CReqErase", IT::kProtocol, IT::kReqErase, 2}, timeout, crc, length,
         {"ERROR: Erasing flash unit 1 failed. Instrument result 1.", E::Error},
         {"ERROR: Instrument sent a malformed CAckErase message.", E::Error}, lost, lost},
        {{"IT_CReqXfrBegin", IT::kProtocol, IT::kReqXfrBegin, 1}, timeout, crc, length,
         {"ERROR: Unable to initiate data transfer.", E::Error}, {"ERROR: Unable to initiate data transfer.", E::Error},
         lost, lost},
        {{"IT_CReqXfrData", IT::kProtocol, IT::kReqXfrData, 2}, timeout, crc, length,
         {"ERROR: Sending update data failed at block 2 of 3. Instrument result 1.", E::Error},
         {"ERROR: Instrument sent a malformed CAckXfrData message.", E::Error}, lost, lost},
        {{"IT_CReqXfrEnd", IT::kProtocol, IT::kReqXfrEnd, 1}, timeout, crc, length,
         {"ERROR: Finishing data transfer failed (checksum 0x2316). Instrument result 1.", E::Error},
         {"ERROR: Instrument sent a malformed CAckXfrEnd message.", E::Error}, lost, lost},
        // The image is in and acknowledged: the display's end is not worth
        // failing the update for.
        {{"UI_CReqEnd", UI::kProtocol, UI::kReqEnd, 1}, done, done, done, done, done, lost, lost},
        {{"CReqReboot_OS", Ctrl::kProtocol, Ctrl::kReqReboot, 2}, done, done, done, done, done, notBackToOS,
         notBackToOS},
    };
    std::vector<Cell> cells;
    for (const auto& row : rows) {
        cells.push_back({row.request, FaultKind::NoReply, row.noReply});
#ifndef _WIN32
        cells.push_back({row.request, FaultKind::BadCrc, row.badCrc});
        cells.push_back({row.request, FaultKind::WrongLength, row.wrongLength});
        cells.push_back({row.request, FaultKind::Nack, row.nack});
        cells.push_back({row.request, FaultKind::ShortReply, row.shortReply});
#endif
        cells.push_back({row.request, FaultKind::UnplugPipesFirst, row.unplugPipesFirst});
#ifndef _WIN32
        cells.push_back({row.request, FaultKind::UnplugRemovalFirst, row.unplugRemovalFirst});
#endif
    }
    return cells;
}

} // namespace
