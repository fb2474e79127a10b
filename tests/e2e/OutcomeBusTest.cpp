// How an update ends, as a user of velmo-update-cli meets it on the emulated
// USB bus: what the instrument's replies say (its flash information, stray or
// broken replies, where it is after its restart) and what the program then
// shows, writes to its log and exits with. Each case starts its own bus with
// the program under it.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ShellText.h"

namespace {

namespace fs = std::filesystem;

using E2E::Quote;
using E2E::ReadText;

// The string value of `key` in one line of the program's JSON output, or ""
// when the line has none.
std::string JsonString(const std::string& line, const std::string& key)
{
    const std::string start = "\"" + key + "\":\"";
    const std::size_t at = line.find(start);
    if (at == std::string::npos)
        return "";
    std::string value;
    for (std::size_t i = at + start.size(); i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            value += line[i] == 'n' ? '\n' : line[i];
        } else {
            value += line[i];
        }
    }
    return value;
}

struct Shown {
    std::string text;
    bool error;
};

struct CliRun {
    int status = -1;
    std::string out, err, report, log;

    // The window's texts the program showed, in order.
    std::vector<Shown> Texts() const
    {
        std::vector<Shown> texts;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            if (JsonString(line, "event") == "text")
                texts.push_back({JsonString(line, "text"), line.find("\"error\":true") != std::string::npos});
        }
        return texts;
    }
    bool Showed(const std::string& text) const
    {
        for (const auto& shown : Texts()) {
            if (shown.text == text)
                return true;
        }
        return false;
    }
    std::vector<std::string> Errors() const
    {
        std::vector<std::string> errors;
        for (const auto& shown : Texts()) {
            if (shown.error)
                errors.push_back(shown.text);
        }
        return errors;
    }
    // The notes of the program's own ("advice", ...), in order.
    std::vector<std::string> Notes() const
    {
        std::vector<std::string> notes;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            if (JsonString(line, "event") == "note")
                notes.push_back(JsonString(line, "text"));
        }
        return notes;
    }
    // The last line of the output with an event of `kind`.
    std::string Last(const std::string& kind) const
    {
        std::istringstream lines(out);
        std::string line, last;
        while (std::getline(lines, line)) {
            if (JsonString(line, "event") == kind)
                last = line;
        }
        return last;
    }
    // One "key=value" of the instrument's final state.
    std::string State(const std::string& key) const
    {
        std::istringstream words(report);
        std::string word;
        while (words >> word) {
            if (word.rfind(key + "=", 0) == 0)
                return word.substr(key.size() + 1);
        }
        return "";
    }
    std::string Describe() const { return "exit status " + std::to_string(status) + "\n" + out + err + "\n" + report; }
};

class OutcomeBusTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velmo-outcome-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        work = pattern;
    }
    void TearDown() override { fs::remove_all(work); }

    // Runs velmo-update-cli with `cli` under a bus started with `bus`. With
    // `plugWhen`, the instrument is plugged in again once the bus's state
    // line matches that pattern (grep), as a user would plug the cable back
    // in (given up after half a minute).
    CliRun Run(const std::string& bus, const std::string& cli, const std::string& plugWhen = "")
    {
        const fs::path state = work / "state", report = work / "report.txt";
        fs::remove_all(state);
        fs::remove(report);
        std::string plugger;
        if (!plugWhen.empty()) {
            const std::string send = Quote(VELMO_USB_BUS) + " --send --control " + Quote((work / "control").string());
            plugger = "(i=0; until " + send + " state 2>/dev/null | grep -q " + Quote(plugWhen) +
                      "; do [ $i -ge 600 ] && exit 1; i=$((i+1)); sleep 0.05; done; " + send +
                      " plug) >/dev/null 2>&1 & ";
        }
        const std::string command = plugger + "XDG_STATE_HOME=" + Quote(state.string()) + " " + Quote(VELMO_USB_BUS) +
                                    " --control " + Quote((work / "control").string()) + " --report " +
                                    Quote(report.string()) + " " + bus + " -- " + Quote(VELMO_CLI) + " " + cli +
                                    " </dev/null 2>" + Quote((work / "stderr").string());
        CliRun run;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) {
            ADD_FAILURE() << "cannot start " << command;
            return run;
        }
        char chunk[4096];
        std::size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
            run.out.append(chunk, n);
        const int status = pclose(pipe);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.err = ReadText(work / "stderr");
        run.report = ReadText(report);
        run.log = ReadText(state / "velmo-update" / "velmo-update.log");
        return run;
    }

    // A copy of the stored image whose OS image is numbered `version` and
    // `build` (both lie outside the header checksum, so the copy still
    // passes every other check).
    std::string Renumbered(std::uint16_t version, std::uint16_t build)
    {
        std::string bytes = ReadText(VELMO_STORED_IMAGE);
        // Entry 0, the OS image, starts at the offset in the first word.
        const std::size_t bin = static_cast<std::size_t>(static_cast<unsigned char>(bytes[0]) << 24 |
                                                         static_cast<unsigned char>(bytes[1]) << 16 |
                                                         static_cast<unsigned char>(bytes[2]) << 8 |
                                                         static_cast<unsigned char>(bytes[3]));
        bytes[bin] = static_cast<char>(version >> 8);
        bytes[bin + 1] = static_cast<char>(version);
        bytes[bin + 4] = static_cast<char>(build >> 8);
        bytes[bin + 5] = static_cast<char>(build);
        const fs::path path = work / "renumbered.cab";
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    fs::path work;
};

// The flash information names where the update goes and how large one erase
// unit is; its second field is the instrument's own and refuses nothing.
// What those fields alone show cannot work is refused before the first erase,
// on every attempt.
TEST_F(OutcomeBusTest, FlashInformation)
{
    const struct {
        const char* name;
        const char* info; // start, second, erase unit
        int status;
        const char* text;
    } cases[] = {
        {"flags in the second field", "0x30000000,0x10000,0x10000", 0, "Update completed successfully."},
        {"a count of units in the second field", "0x30000000,32,0x10000", 0, "Update completed successfully."},
        {"a second field of all ones", "0x30000000,0xFFFFFFFF,0x10000", 0, "Update completed successfully."},
        {"the image wraps past the address space", "0xFFFF0000,0,0x10000", 1,
         "ERROR: The update of 716292 bytes does not fit the address space from flash address 0xFFFF0000."},
        {"an erase unit larger than the space left", "0xFFF00000,0,0x200000", 1,
         "ERROR: The update needs 1 erase units of 2097152 bytes from flash address 0xFFF00000, more than the "
         "address space holds."},
        {"an erase unit of all ones", "0x30000000,0,0xFFFFFFFF", 1,
         "ERROR: The update needs 1 erase units of 4294967295 bytes from flash address 0x30000000, more than the "
         "address space holds."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun run = Run(std::string("--fault 2:0:0:info=") + c.info, "--yes --json update");
        EXPECT_EQ(run.status, c.status) << run.Describe();
        EXPECT_TRUE(run.Showed(c.text)) << run.Describe();
        if (c.status == 0) {
            EXPECT_EQ(run.State("verified"), "1");
            EXPECT_TRUE(run.Errors().empty()) << run.Describe();
            continue;
        }
        EXPECT_EQ(run.Errors(), std::vector<std::string>{c.text});
        EXPECT_EQ(run.State("erased_units"), "0") << "erased for a space that cannot take the update";
        EXPECT_EQ(run.State("written_bytes"), "0");
    }
}

// An image numbered 65535 (an instrument's word for an unknown version or
// build) could be written but never verified: the check refuses it, and
// update sends nothing.
TEST_F(OutcomeBusTest, ImageNumbersThatCanNeverBeVerified)
{
    const struct {
        const char* name;
        std::uint16_t version, build;
    } cases[] = {
        {"version and build", 65535, 65535},
        {"build alone", 122, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = Renumbered(c.version, c.build);
        const std::string text = "ERROR: OS image has version " + std::to_string(c.version) + ", build " +
                                 std::to_string(c.build) +
                                 ". 65535 stands for an unknown version or build, so the update could never be "
                                 "verified.";
        const CliRun check = Run("", "--json check " + Quote(file));
        EXPECT_EQ(check.status, 6) << check.Describe();
        EXPECT_EQ(JsonString(check.Last("result"), "text"), text) << check.Describe();
        const CliRun update = Run("", "--yes --json update --image " + Quote(file));
        EXPECT_EQ(update.status, 6) << update.Describe();
        EXPECT_EQ(JsonString(update.Last("result"), "text"), text) << update.Describe();
        EXPECT_EQ(update.State("reboots"), "0");
        EXPECT_EQ(update.State("written_bytes"), "0");
    }
}

// Cut off just after the restart request (the last acknowledgement has come),
// the instrument comes back in its update image with that image's numbers:
// the program says where it is and advises the run that finishes the update,
// which then completes.
TEST_F(OutcomeBusTest, BackInTheUpdateImageAfterTheRestart)
{
    const CliRun run = Run("--fault 7:4:2:unplug", "--yes --json update", "plugged=0 .*verified=1");
    EXPECT_EQ(run.status, 7) << run.Describe();
    const std::string text =
        "ERROR: Arvik Velmo 4 is still in its update image after the restart; its new OS has not started.";
    EXPECT_EQ(run.Errors(), std::vector<std::string>{text}) << run.Describe();
    EXPECT_EQ(run.Notes(), std::vector<std::string>{
                               "The Arvik Velmo 4 came back from its restart still in its update image; the new OS did "
                               "not start. Keep it connected (or connect it again) and run update again to finish "
                               "installing OS v1.22."});
    EXPECT_EQ(run.State("image"), "update");
    EXPECT_EQ(run.State("verified"), "1");

    const CliRun again = Run("--image update", "--yes --json update");
    EXPECT_EQ(again.status, 0) << again.Describe();
    EXPECT_TRUE(again.Showed("Update completed successfully."));
    EXPECT_EQ(again.State("os_version"), "122");
}

// After the last acknowledgement only the display's answer to its closing
// request is outstanding. A broken answer is the display's failure, which the
// update goes on without, and a reply that answers nothing asked is no
// failure either: the update completes with no error shown, and the log keeps
// each as a note.
TEST_F(OutcomeBusTest, AfterTheLastAcknowledgementNothingIsAnErrorOfTheUpdate)
{
    const struct {
        const char* name;
        const char* fault;
        const char* note;
    } cases[] = {
        {"the display's closing answer with a wrong CRC", "6:2:1:crc", "CtrlProtocol::OnError 2 (Message CRC error)"},
        {"the display's closing answer with a wrong length", "6:2:1:length",
         "CtrlProtocol::OnError 3 (Buffer size error)"},
        {"the last acknowledgement twice", "2:6:1:twice", "Unexpected CAckXfrEnd message. State seems broken (1)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun run = Run(std::string("--fault ") + c.fault, "--yes --json update");
        EXPECT_EQ(run.status, 0) << run.Describe();
        EXPECT_EQ(run.Errors(), std::vector<std::string>{}) << run.Describe();
        EXPECT_TRUE(run.Showed("Update completed successfully.")) << run.Describe();
        EXPECT_EQ(run.State("verified"), "1");
        EXPECT_NE(run.log.find(std::string("note: ") + c.note), std::string::npos) << run.log;
    }
}

// The instrument leaves on a display message, which has no reply; the next
// write fails before its removal is known. The program waits for the removal
// and reports the lost contact alone: no raw write error stands before it.
TEST_F(OutcomeBusTest, LeavingOnADisplayMessageIsALostContact)
{
    for (const char* fault : {"6:7:5:unplug-pipes-first", "6:6:1:unplug-pipes-first", "6:7:20:unplug-pipes-first",
                              "6:7:5:unplug"}) {
        SCOPED_TRACE(fault);
        const CliRun run = Run(std::string("--fault ") + fault, "--yes --json update");
        EXPECT_EQ(run.status, 1) << run.Describe();
        EXPECT_EQ(run.Errors(), std::vector<std::string>{"ERROR: Lost contact with instrument"}) << run.Describe();
        EXPECT_EQ(JsonString(run.Last("result"), "text"), "ERROR: Lost contact with instrument");
        EXPECT_EQ(run.log.find("OnError 20"), std::string::npos) << run.log;
        // The log keeps what the USB layer said, for support. With the
        // pipes failing first the write fails before the removal is known;
        // otherwise either may come first.
        const bool pipesFirst = std::string(fault).find("pipes-first") != std::string::npos;
        EXPECT_NE(run.log.find(pipesFirst ? "note: lost contact after a failed transfer: USB result 20 (Bulk pipe "
                                            "write failed: No such device), system error 19"
                                          : "note: lost contact"),
                  std::string::npos)
            << run.log;
    }
}

// An instrument that reports 65535 for its OS build does not know it: the
// number is never printed as a version, even with a known version number.
TEST_F(OutcomeBusTest, AnUnknownBuildIsNotPrintedAsANumber)
{
    const CliRun run = Run("--os-version 121 --os-build 65535", "--yes --json update");
    EXPECT_EQ(run.status, 0) << run.Describe();
    for (const auto& shown : run.Texts())
        EXPECT_EQ(shown.text.find("65535"), std::string::npos) << shown.text;
    EXPECT_FALSE(run.Showed("Your current OS is v1.21, build 65535."));
    EXPECT_NE(run.Last("instrument").find("\"os_text\":null"), std::string::npos) << run.Last("instrument");
    EXPECT_TRUE(run.Showed("Update completed successfully."));
}

} // namespace
