// The run log: where it lives, that it stays small, the image's SHA-256 and
// the phases read from the engine's and the transfer client's states.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log/LogProgress.h"
#include "log/RunLog.h"
#include "log/Sha256.h"
#include "log/Text.h"
#include "log/UpdatePhase.h"
#include "transfer/ITProtocol.h"
#include "update/UpdateEngine.h"
#include "usb/USBResult.h"

namespace {

namespace fs = std::filesystem;
using RunLog::UpdatePhase;

std::string Read(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class LogFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velmo-log-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

// The standard test vectors: empty, one block, two blocks of padding, and a
// long input of many blocks.
TEST(Sha256Test, KnownDigests)
{
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20));
        EXPECT_EQ(RunLog::Sha256Hex(reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size()), c.digest);
    }
}

// Fed in pieces of any size, the digest is the one-shot digest.
TEST(Sha256Test, PiecesGiveTheSameDigest)
{
    std::string input;
    for (int i = 0; i < 300; ++i)
        input += static_cast<char>(i * 7);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
    const std::string whole = RunLog::Sha256Hex(bytes, input.size());
    for (std::size_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 200u}) {
        RunLog::CSha256 hash;
        for (std::size_t at = 0; at < input.size(); at += piece)
            hash.Add(bytes + at, std::min(piece, input.size() - at));
        EXPECT_EQ(hash.FinishHex(), whole) << "pieces of " << piece;
    }
}

TEST(RunLogPathTest, StateDirectoryOrHome)
{
    const struct {
        const char* state;
        const char* home;
        const char* path;
    } cases[] = {
        {"/var/tmp/state", "/home/u", "/var/tmp/state/velmo-update/velmo-update.log"},
        {nullptr, "/home/u", "/home/u/.local/state/velmo-update/velmo-update.log"},
        // A relative XDG_STATE_HOME is not a base directory: it is ignored.
        {"relative", "/home/u", "/home/u/.local/state/velmo-update/velmo-update.log"},
        {"", "/home/u", "/home/u/.local/state/velmo-update/velmo-update.log"},
        {nullptr, nullptr, ""},
    };
    const char* savedState = std::getenv("XDG_STATE_HOME");
    const char* savedHome = std::getenv("HOME");
    const std::string keepState = savedState ? savedState : "", keepHome = savedHome ? savedHome : "";
    for (const auto& c : cases) {
        c.state ? setenv("XDG_STATE_HOME", c.state, 1) : unsetenv("XDG_STATE_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        EXPECT_EQ(RunLog::CRunLog::DefaultPath(), c.path) << (c.state ? c.state : "(unset)");
    }
    savedState ? setenv("XDG_STATE_HOME", keepState.c_str(), 1) : unsetenv("XDG_STATE_HOME");
    savedHome ? setenv("HOME", keepHome.c_str(), 1) : unsetenv("HOME");
}

// Runs keep appending to one file; its directory is made as needed; each line
// names the program and the entry.
TEST_F(LogFileTest, RunsAppendToOneFile)
{
    const fs::path path = dir / "deep" / "velmo-update.log";
    {
        RunLog::CRunLog log(path.string(), "first");
        ASSERT_TRUE(log.IsOpen()) << log.GetOpenError();
        log.Write("text", "one");
    }
    {
        RunLog::CRunLog log(path.string(), "second");
        log.Write("error", "three");
    }
    const std::string text = Read(path);
    EXPECT_NE(text.find("first["), std::string::npos);
    EXPECT_NE(text.find("text: one\n"), std::string::npos) << text;
    EXPECT_LT(text.find("text: one"), text.find("second["));
    EXPECT_NE(text.find("error: three\n"), std::string::npos) << text;
}

// Every line of the file is one entry with its head: a text of several lines
// is an entry per line, and no byte of a text (from an instrument or a file)
// can begin a line or drive a terminal that shows the log.
TEST_F(LogFileTest, EachLineIsAnEntryWithItsControlsWrittenOut)
{
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> entries;
    } cases[] = {
        {"two lines", "one\ntwo", {"one", "two"}},
        {"line ends of a file", "line\r\nnext\r\n", {"line", "next"}},
        {"a blank line", "a\n\nb", {"a", "b"}},
        {"nothing", "", {""}},
        {"a title and a cleared screen", "\x1b]0;title\x07\x1b[2J", {"\\x1b]0;title\\x07\\x1b[2J"}},
        {"a lone return and a tab", "back\rover\tthere", {"back\\x0dover\\x09there"}},
        {"DEL and NUL", std::string("a\x7f\0b", 4), {"a\\x7f\\x00b"}},
        {"a C1 control", "\xc2\x9b" "2J", {"\\u009b2J"}},
        {"other text as it is", "caf\xc3\xa9 \xff", {"caf\xc3\xa9 \xff"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "entries.log";
        fs::remove(path);
        {
            RunLog::CRunLog log(path.string(), "test");
            log.Write("text", c.text);
        }
        std::istringstream lines(Read(path));
        std::vector<std::string> entries;
        for (std::string line; std::getline(lines, line);) {
            const std::size_t kind = line.find("] ");
            ASSERT_NE(kind, std::string::npos) << line;
            ASSERT_EQ(line.rfind("20", 0), 0u) << "a line without its time: " << line;
            if (line.compare(kind + 2, 6, "text: ") == 0)
                entries.push_back(line.substr(kind + 8));
        }
        EXPECT_EQ(entries, c.entries);
    }
}

// The console's form of a text: line breaks may stay, every other control
// character is written out; values keep their bytes, UTF-8 or not.
TEST(RunLogTextTest, EscapesAndFormats)
{
    const struct {
        std::string text;
        bool keepLineBreaks;
        std::string escaped;
    } cases[] = {
        {"a\nb", true, "a\nb"},
        {"a\nb", false, "a\\x0ab"},
        {"\x1b[2J\r\x07", true, "\\x1b[2J\\x0d\\x07"},
        {"\xc2\x85\xc2\xa0", true, "\\u0085\xc2\xa0"},
        {"\xc2", true, "\xc2"},
        {"\xff\xfe", false, "\xff\xfe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RunLog::EscapeControls(c.text, c.keepLineBreaks), c.escaped) << c.text;
    EXPECT_EQ(RunLog::FormatText("unknown option %s", std::string("--x\xff")), "unknown option --x\xff");
    EXPECT_EQ(RunLog::FormatText("%s: %s (exit status %d)", "p", wxString("usage"), 2), "p: usage (exit status 2)");
    EXPECT_EQ(RunLog::FormatText("%u bytes", 716292u), "716292 bytes");
    EXPECT_EQ(RunLog::ValidUtf8("a\xff" "b\xc3\xa9"), "a\xef\xbf\xbd" "b\xc3\xa9");
}

// However much is written, in one run or in many, the file and its one
// predecessor stay within their limit plus one entry.
TEST_F(LogFileTest, RotationKeepsItSmall)
{
    const fs::path path = dir / "velmo-update.log";
    constexpr std::uint64_t kLimit = 4096;
    const std::string entry(100, 'x');
    for (int run = 0; run < 20; ++run) {
        RunLog::CRunLog log(path.string(), "run" + std::to_string(run), kLimit);
        for (int i = 0; i < 30; ++i)
            log.Write("text", entry);
        EXPECT_LE(fs::file_size(path), kLimit) << "run " << run;
    }
    ASSERT_TRUE(fs::exists(fs::path(path.string() + ".1")));
    EXPECT_LE(fs::file_size(path.string() + ".1"), kLimit);
    // The newest entries are in the current file.
    EXPECT_NE(Read(path).find("run19["), std::string::npos);
    int files = 0;
    for (const auto& item : fs::directory_iterator(dir)) {
        (void)item;
        ++files;
    }
    EXPECT_EQ(files, 2);
}

// Runs that share the log and meet at its limit lose no entry: rotation
// drops only the oldest entries, never a newer one or a whole log. Two runs
// taking turns entry by entry, four processes writing at once, and a rotated
// name that cannot be replaced (a folder there), which keeps the log and
// every entry in it.
TEST_F(LogFileTest, RunsSharingTheLogLoseNoEntry)
{
    const fs::path path = dir / "velmo-update.log";
    constexpr std::uint64_t kLimit = 2048;
    constexpr int kEntries = 120;
    // The numbers of the entries of `run` in the two files, oldest file first.
    const auto kept = [&](const std::string& run) {
        std::vector<int> numbers;
        for (const fs::path& file : {fs::path(path.string() + ".1"), path}) {
            std::istringstream lines(Read(file));
            for (std::string line; std::getline(lines, line);) {
                const std::size_t at = line.find(" " + run + "[");
                const std::size_t entry = line.find("] text: entry ");
                if (at != std::string::npos && entry != std::string::npos)
                    numbers.push_back(std::stoi(line.substr(entry + 14)));
            }
        }
        return numbers;
    };
    {
        SCOPED_TRACE("two runs taking turns");
        RunLog::CRunLog a(path.string(), "a", kLimit), b(path.string(), "b", kLimit);
        for (int i = 0; i < kEntries; ++i) {
            a.Write("text", "entry " + std::to_string(i));
            b.Write("text", "entry " + std::to_string(i));
        }
        // Here the order of all entries is known: what the files keep is
        // the newest of them, without a gap.
        std::vector<int> order;
        for (int i : kept("a"))
            order.push_back(2 * i);
        for (int i : kept("b"))
            order.push_back(2 * i + 1);
        std::sort(order.begin(), order.end());
        ASSERT_FALSE(order.empty());
        EXPECT_EQ(order.back(), 2 * kEntries - 1);
        for (std::size_t i = 1; i < order.size(); ++i)
            ASSERT_EQ(order[i], order[i - 1] + 1) << "a gap after entry " << order[i - 1] / 2 << " of "
                                                  << (order[i - 1] % 2 ? "b" : "a");
    }
    {
        // All four write about one and a half times the limit together: the
        // log rotates once, and both files together keep every entry.
        SCOPED_TRACE("four processes at once");
        fs::remove(path);
        fs::remove(path.string() + ".1");
        std::vector<pid_t> children;
        for (int run = 0; run < 4; ++run) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                RunLog::CRunLog log(path.string(), "p" + std::to_string(run), 20000);
                for (int i = 0; i < kEntries; ++i)
                    log.Write("text", "entry " + std::to_string(i));
                _exit(0);
            }
            children.push_back(child);
        }
        for (pid_t child : children) {
            int status = 0;
            waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        ASSERT_TRUE(fs::exists(path.string() + ".1"));
        for (int run = 0; run < 4; ++run)
            EXPECT_EQ(kept("p" + std::to_string(run)).size(), std::size_t{kEntries}) << "p" << run;
    }
    {
        SCOPED_TRACE("a folder at the rotated name");
        fs::remove(path);
        fs::remove(path.string() + ".1");
        fs::create_directory(path.string() + ".1");
        {
            RunLog::CRunLog log(path.string(), "d", kLimit);
            for (int i = 0; i < kEntries; ++i)
                log.Write("text", "entry " + std::to_string(i));
        }
        ASSERT_TRUE(fs::is_regular_file(path));
        const std::vector<int> numbers = kept("d");
        ASSERT_EQ(numbers.size(), std::size_t{kEntries});
        EXPECT_EQ(numbers.front(), 0);
        fs::remove_all(path.string() + ".1");
    }
}

// A log that cannot be opened says why and the run goes on.
TEST_F(LogFileTest, UnusablePlaceIsReported)
{
    const fs::path blocker = dir / "file";
    std::ofstream(blocker) << "not a directory";
    RunLog::CRunLog log((blocker / "velmo-update.log").string(), "test");
    EXPECT_FALSE(log.IsOpen());
    EXPECT_FALSE(log.GetOpenError().empty());
    log.Write("text", "goes nowhere");
}

// Something other than a regular file at the log's place is refused at once,
// with a reason, and the run goes on without the file: a FIFO without a
// reader would otherwise hold up the start until something reads it.
TEST_F(LogFileTest, OnlyARegularFileIsALog)
{
    const fs::path fifo = dir / "velmo-update.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* name;
        bool withReader;
    } cases[] = {{"a FIFO nobody reads", false}, {"a FIFO with a reader", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int reader = c.withReader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        auto opened = std::async(std::launch::async, [&] {
            RunLog::CRunLog log(fifo.string(), "test");
            log.Write("text", "goes nowhere");
            return std::make_pair(log.IsOpen(), log.GetOpenError());
        });
        int unblock = -1;
        if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the log waits for a reader";
            // Lets the blocked open go on, so that the test can end.
            unblock = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        }
        const auto [isOpen, error] = opened.get();
        EXPECT_FALSE(isOpen);
        EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
        for (int fd : {reader, unblock}) {
            if (fd >= 0)
                close(fd);
        }
    }
}

// The phase each combination of states means, starting from the phase given.
TEST(UpdatePhaseTest, PhasesFollowTheStates)
{
    const struct {
        const char* name;
        UpdatePhase from;
        std::int32_t engine;
        std::int32_t transfer;
        bool connected;
        UpdatePhase expected;
        bool spaceTaken = false;
    } cases[] = {
        {"asking the mode", UpdatePhase::None, CUpdateEngine::AwaitMode, -1, true, UpdatePhase::Prepare},
        {"reboot requested", UpdatePhase::Prepare, CUpdateEngine::RebootRequested, -1, true, UpdatePhase::Reboot},
        {"gone for the reboot", UpdatePhase::Reboot, CUpdateEngine::AwaitUpdateMode, -1, false, UpdatePhase::Reboot},
        {"back, asking again", UpdatePhase::Reboot, CUpdateEngine::AwaitMode, -1, true, UpdatePhase::Reboot},
        {"asking protocols after reboot", UpdatePhase::Reboot, CUpdateEngine::AwaitProtocols, -1, true,
         UpdatePhase::Reboot},
        // Nothing is erased until the instrument has named the space.
        {"display set-up", UpdatePhase::Reboot, CUpdateEngine::Transferring, CITProtocol::DisplaySetup, true,
         UpdatePhase::Reboot},
        {"asking for the space", UpdatePhase::Prepare, CUpdateEngine::Transferring, CITProtocol::AwaitInfo, true,
         UpdatePhase::Prepare},
        {"asking for the space after a reboot", UpdatePhase::Reboot, CUpdateEngine::Transferring,
         CITProtocol::AwaitInfo, true, UpdatePhase::Reboot},
        {"space refused", UpdatePhase::Reboot, CUpdateEngine::Transferring, CITProtocol::Failed, true,
         UpdatePhase::Reboot},
        {"stopped after the refusal", UpdatePhase::Prepare, CUpdateEngine::Error, CITProtocol::Failed, true,
         UpdatePhase::Prepare},
        {"space taken, about to erase", UpdatePhase::Reboot, CUpdateEngine::Transferring,
         CITProtocol::DisplayFirstProgress, true, UpdatePhase::Erase, true},
        {"failed once the space was taken", UpdatePhase::Reboot, CUpdateEngine::Transferring, CITProtocol::Failed,
         true, UpdatePhase::Erase, true},
        {"stopped once the space was taken", UpdatePhase::Prepare, CUpdateEngine::Error, CITProtocol::Failed, false,
         UpdatePhase::Erase, true},
        {"the last update's space is no update", UpdatePhase::None, CUpdateEngine::AwaitOSVersion,
         CITProtocol::Complete, true, UpdatePhase::None, true},
        {"erasing", UpdatePhase::Prepare, CUpdateEngine::Transferring, CITProtocol::AwaitErase, true,
         UpdatePhase::Erase},
        {"receive text", UpdatePhase::Erase, CUpdateEngine::Transferring, CITProtocol::DisplayReceiveText, true,
         UpdatePhase::Transfer},
        {"sending", UpdatePhase::Erase, CUpdateEngine::Transferring, CITProtocol::AwaitXfrData, true,
         UpdatePhase::Transfer},
        {"transfer failed stays", UpdatePhase::Transfer, CUpdateEngine::Transferring, CITProtocol::Failed, true,
         UpdatePhase::Transfer},
        {"image in, restart next", UpdatePhase::Transfer, CUpdateEngine::Transferring, CITProtocol::Complete, true,
         UpdatePhase::Restart},
        {"restart requested", UpdatePhase::Transfer, CUpdateEngine::RestartRequested, CITProtocol::Complete, true,
         UpdatePhase::Restart},
        {"gone for the restart", UpdatePhase::Restart, CUpdateEngine::AwaitRestart, CITProtocol::Complete, false,
         UpdatePhase::Restart},
        {"back after the restart", UpdatePhase::Restart, CUpdateEngine::AwaitRestart, CITProtocol::Complete, true,
         UpdatePhase::Verify},
        {"stopped keeps the phase", UpdatePhase::Erase, CUpdateEngine::Error, CITProtocol::Failed, false,
         UpdatePhase::Erase},
        {"reading versions is no phase", UpdatePhase::None, CUpdateEngine::AwaitOSVersion, -1, true,
         UpdatePhase::None},
    };
    for (const auto& c : cases) {
        RunLog::PhaseInputs inputs;
        inputs.engineState = c.engine;
        inputs.transferState = c.transfer;
        inputs.connected = c.connected;
        inputs.spaceTaken = c.spaceTaken;
        EXPECT_EQ(RunLog::NextPhase(c.from, inputs), c.expected) << c.name;
    }
}

// The tracker reports each change once, with the phase left, and lists the
// phases passed in order.
TEST(UpdatePhaseTest, TrackerReportsChangesInOrder)
{
    RunLog::CPhaseTracker tracker;
    std::vector<std::string> changes;
    tracker.SetListener([&](UpdatePhase left, UpdatePhase entered, double seconds) {
        EXPECT_GE(seconds, 0.0);
        changes.push_back(std::string(RunLog::PhaseName(left)) + ">" + RunLog::PhaseName(entered));
    });
    tracker.Reset();
    const std::int32_t states[][2] = {
        {CUpdateEngine::AwaitMode, -1},
        {CUpdateEngine::AwaitMode, -1},
        {CUpdateEngine::RebootRequested, -1},
        {CUpdateEngine::Transferring, CITProtocol::AwaitErase},
        {CUpdateEngine::Transferring, CITProtocol::AwaitXfrData},
        {CUpdateEngine::Error, CITProtocol::Failed},
    };
    for (const auto& s : states) {
        RunLog::PhaseInputs inputs;
        inputs.engineState = s[0];
        inputs.transferState = s[1];
        inputs.connected = true;
        tracker.Sample(inputs);
    }
    tracker.Finish();
    tracker.Finish();
    EXPECT_EQ(changes, (std::vector<std::string>{"none>prepare", "prepare>reboot", "reboot>erase", "erase>transfer",
                                                 "transfer>none"}));
    const auto steps = tracker.Steps();
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps.back().phase, UpdatePhase::Transfer);
}


// --- what support reads: times, the host, errors with their codes, the summary --------

std::tm BrokenDown(int year, int yday, int hour, int min)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_yday = yday;
    t.tm_hour = hour;
    t.tm_min = min;
    return t;
}

// The offset comes from the local and UTC times of one instant, not from the
// C library's %z, which is a zone name on some Windows runtimes.
TEST(RunLogTimeTest, OffsetFromUtc)
{
    const struct {
        std::tm local, utc;
        int minutes;
        const char* text;
    } cases[] = {
        {BrokenDown(2024, 10, 12, 0), BrokenDown(2024, 10, 12, 0), 0, "+0000"},
        {BrokenDown(2024, 10, 14, 0), BrokenDown(2024, 10, 12, 0), 120, "+0200"},
        {BrokenDown(2024, 10, 17, 30), BrokenDown(2024, 10, 12, 0), 330, "+0530"},
        {BrokenDown(2024, 10, 7, 0), BrokenDown(2024, 10, 12, 0), -300, "-0500"},
        // Across midnight and across the year's end.
        {BrokenDown(2024, 11, 1, 0), BrokenDown(2024, 10, 23, 0), 120, "+0200"},
        {BrokenDown(2025, 0, 0, 45), BrokenDown(2024, 365, 23, 0), 105, "+0145"},
        {BrokenDown(2024, 365, 20, 0), BrokenDown(2025, 0, 1, 0), -300, "-0500"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RunLog::UtcOffsetMinutes(c.local, c.utc), c.minutes) << c.text;
        EXPECT_EQ(RunLog::FormatUtcOffset(c.minutes), c.text);
    }
}

// Every entry, the first (the host) included, begins with the local time to
// the millisecond and its offset from UTC, read from the zone the process runs in.
TEST_F(LogFileTest, EntriesCarryTheirOffsetFromUtc)
{
    const char* saved = std::getenv("TZ");
    const std::string keep = saved ? saved : "";
    const struct {
        const char* tz;
        const char* offset;
    } zones[] = {{"UTC0", "+0000"}, {"IST-5:30", "+0530"}, {"EST5", "-0500"}};
    for (const auto& zone : zones) {
        setenv("TZ", zone.tz, 1);
        tzset();
        const fs::path path = dir / (std::string(zone.tz).substr(0, 3) + ".log");
        {
            RunLog::CRunLog log(path.string(), "velmo-test");
            log.Write("text", "one");
        }
        std::istringstream lines(Read(path));
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            ++count;
            ASSERT_GE(line.size(), 29u) << line;
            EXPECT_EQ(line.substr(23, 6), std::string(zone.offset) + " ") << line;
            EXPECT_EQ(line[10], 'T') << line;
            EXPECT_EQ(line[19], '.') << line;
        }
        EXPECT_EQ(count, 2) << "the host and the text";
    }
    saved ? setenv("TZ", keep.c_str(), 1) : unsetenv("TZ");
    tzset();
}

// The run's first entry is the host: distribution, system and kernel, the
// toolkit and libusb.
TEST_F(LogFileTest, FirstEntryDescribesTheHost)
{
    const fs::path path = dir / "host.log";
    { RunLog::CRunLog log(path.string(), "velmo-test"); }
    const std::string text = Read(path);
    const std::size_t at = text.find("velmo-test[");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string entry = text.substr(text.find("] ", at) + 2);
    EXPECT_EQ(entry.rfind("host: ", 0), 0u) << entry;
    for (const char* part : {"Linux ", "; wxWidgets 3.", "libusb 1."})
        EXPECT_NE(entry.find(part), std::string::npos) << part << " in " << entry;
    EXPECT_EQ(entry.find("unknown distribution"), std::string::npos) << entry;
}

TEST(RunLogHostTest, DistributionFromOsRelease)
{
    const struct {
        const char* text;
        const char* name;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n", "Debian GNU/Linux 12 (bookworm)"},
        {"NAME='Fedora Linux'\nVERSION=\"40 (Workstation Edition)\"\n", "Fedora Linux 40 (Workstation Edition)"},
        {"NAME=Alpine\n", "Alpine"},
        {"", ""},
        {"garbage without equals", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RunLog::DistributionFromOsRelease(c.text), c.name) << c.text;
}

// An error's entry names its codes: the port's, the USB layer's result and
// system error behind its text, the request that waited, and during the
// transfer the block and the bytes handed to the port.
TEST(RunLogErrorTest, CodesBehindTheTexts)
{
    RunLog::ErrorContext none;
    RunLog::ErrorContext data;
    data.request = "CReqXfrData";
    data.transferring = true;
    data.block = 3;
    data.bytesSent = 98304;
    RunLog::ErrorContext erase;
    erase.request = "CReqErase";
    const std::string writeFailed = Olun::USB::GetUSBErrorText({Olun::USB::kUSBWriteFailed, ENODEV});
    const std::string denied = Olun::USB::GetUSBErrorText({Olun::USB::kUSBOpenFailed, EACCES});
    const struct {
        std::string text;
        RunLog::ErrorContext context;
        std::string codes;
    } cases[] = {
        {"CITProtocol::OnError 20 (" + writeFailed + ")", data,
         "port error 20, USB result 8, system error " + std::to_string(ENODEV) +
             ", request CReqXfrData, block 3, 98304 bytes sent"},
        {"CtrlProtocol::OnError 19 (" + Olun::USB::GetUSBErrorText({Olun::USB::kUSBReadFailed, EIO}) + ")", none,
         "port error 19, USB result 7, system error " + std::to_string(EIO)},
        // The frame codec's own codes have no USB result.
        {"CtrlProtocol::OnError 2 (CRC error)", none, "port error 2"},
        {denied, none, "USB result 1, system error " + std::to_string(EACCES)},
        {"Device already opened by another application", none, "USB result 2, system error 0"},
        {"ERROR: Lost contact with instrument", erase, "request CReqErase"},
        {"ERROR: Sending update data failed at block 3 of 40. Instrument result 5.", data,
         "request CReqXfrData, block 3, 98304 bytes sent"},
        {"Rebooting to update mode...", none, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RunLog::DescribeErrorCodes(c.text, c.context), c.codes) << c.text;
}

// The summary reads the same in the log as on the console, where
// velmo-update-cli prints its lines.
TEST(RunLogSummaryTest, ConsoleLinesAndLogEntry)
{
    RunLog::UpdateSummary summary;
    summary.result = "success";
    summary.product = "Arvik Velmo 4";
    summary.oldVersion = 121;
    summary.oldBuild = 200;
    summary.newVersion = 122;
    summary.newBuild = 214;
    summary.imageSource = "stored";
    summary.imageVersionText = "v1.22";
    summary.imageBytes = 1000;
    summary.sha256 = "ab12";
    summary.seconds = 12.34;
    summary.steps = {{UpdatePhase::Prepare, 0.04}, {UpdatePhase::Transfer, 10.0}};
    EXPECT_EQ(RunLog::SummaryLines(summary), "Summary: success\n"
                                             "  instrument  Arvik Velmo 4\n"
                                             "  old OS      v1.21, build 200\n"
                                             "  new OS      v1.22\n"
                                             "  image       stored, v1.22, 1000 bytes\n"
                                             "  SHA-256     ab12\n"
                                             "  time        12.3 s (prepare 0.0 s, transfer 10.0 s)");
    EXPECT_EQ(RunLog::SummaryLogText(summary),
              "success: Arvik Velmo 4, old OS v1.21, build 200, new OS v1.22, image stored v1.22, 1000 bytes in "
              "12.3 s (prepare 0.0 s, transfer 10.0 s), SHA-256 ab12");
    summary.result = "update-failed";
    summary.newVersion = RunLog::UpdateSummary::kUnknown;
    EXPECT_NE(RunLog::SummaryLines(summary).find("  new OS      unknown\n"), std::string::npos);
}

} // namespace
