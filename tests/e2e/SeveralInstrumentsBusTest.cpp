// velmo-update-cli on the emulated USB bus with other programs at work: an
// instrument that another program opens for a moment each time it comes onto
// the bus, list runs during an update, several instruments on one bus, and
// two programs that update two instruments at once. Each case starts its own
// bus with a shell script under it, as users run the programs.
//
// umockdev (0.17) names the socket that carries its uevents to a program
// after the descriptor number of that program's netlink socket, so two
// programs whose descriptors are numbered alike would share one socket and
// only the later would hear of devices coming and going. The scripts start
// each further program with a few descriptors taken, which numbers its
// sockets apart; real systems have no such limit.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string Quote(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The "key=value" words of one line of the bus's report.
std::map<std::string, std::string> Words(const std::string& line)
{
    std::map<std::string, std::string> words;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        const std::size_t equals = word.find('=');
        if (equals != std::string::npos)
            words[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return words;
}

// What one program under the bus printed and how it ended.
struct Program {
    int status = -1;
    std::string out;

    bool Said(const std::string& text) const { return out.find(text) != std::string::npos; }
};

class SeveralInstrumentsBusTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velmo-several-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        work = pattern;
    }
    void TearDown() override { fs::remove_all(work); }

    // The command that runs velmo-update-cli as program `name` (its output
    // in name.out, its status in name.status; the script runs in the work
    // folder, and the name may use the script's variables); `shift` takes a
    // few descriptors first (see above).
    static std::string Cli(const std::string& name, const std::string& arguments, bool shift = false)
    {
        return "XDG_STATE_HOME=\"state-" + name + "\" " + Quote(VELMO_CLI) + " " + arguments + " </dev/null >\"" +
               name + ".out\" 2>&1" + (shift ? " 3</dev/null 4</dev/null 5</dev/null 6</dev/null" : "") +
               "; echo $? >\"" + name + ".status\"";
    }

    // A command for the bus the script runs under.
    static std::string BusCommand(const std::string& command)
    {
        return Quote(VELMO_USB_BUS) + " --send " + command + " >/dev/null";
    }

    // Runs `script` under a bus started with `options`; the bus's report has
    // one line per instrument.
    void RunBus(const std::string& options, const std::string& script)
    {
        const fs::path file = work / "script.sh";
        std::ofstream(file) << "cd " << Quote(work.string()) << "\n" << script << "\n";
        const std::string command = Quote(VELMO_USB_BUS) + " --control " + Quote((work / "control").string()) +
                                    " --report " + Quote((work / "report").string()) + " " + options +
                                    " -- sh " + Quote(file.string()) + " >" + Quote((work / "bus.out").string()) +
                                    " 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << ReadText(work / "bus.out");
        std::istringstream lines(ReadText(work / "report"));
        std::string line;
        instruments.clear();
        while (std::getline(lines, line))
            instruments.push_back(Words(line));
    }

    Program Result(const std::string& name) const
    {
        Program program;
        program.out = ReadText(work / (name + ".out"));
        const std::string status = ReadText(work / (name + ".status"));
        program.status = status.empty() ? -1 : std::atoi(status.c_str());
        return program;
    }

    // The instrument took the image and came back with it; untouched: it
    // never rebooted and nothing was written into it.
    void ExpectUpdated(std::size_t unit) const
    {
        ASSERT_LT(unit, instruments.size());
        const auto& state = instruments[unit];
        EXPECT_EQ(state.at("verified"), "1") << "instrument " << unit + 1;
        EXPECT_EQ(state.at("os_version"), "122") << "instrument " << unit + 1;
        EXPECT_EQ(state.at("reboots"), "2") << "instrument " << unit + 1;
        EXPECT_EQ(state.at("image"), "os") << "instrument " << unit + 1;
    }
    void ExpectUntouched(std::size_t unit) const
    {
        ASSERT_LT(unit, instruments.size());
        const auto& state = instruments[unit];
        EXPECT_EQ(state.at("reboots"), "0") << "instrument " << unit + 1;
        EXPECT_EQ(state.at("written_bytes"), "0") << "instrument " << unit + 1;
        EXPECT_EQ(state.at("os_version"), "121") << "instrument " << unit + 1;
    }

    fs::path work;
    std::vector<std::map<std::string, std::string>> instruments;
};

// ---- an instrument that another program opens when it comes back ------------------

struct HeldCase {
    const char* name;
    const char* busOptions;
    const char* before; // bus commands before the update starts
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class HeldAtArrival : public SeveralInstrumentsBusTest, public testing::WithParamInterface<HeldCase> {};

// Each time the instrument comes back from a reboot (into its update image,
// then into its new OS) another program has it open for a while: the update
// waits for it to be free and goes on, however long that takes within its
// wait.
TEST_P(HeldAtArrival, TheUpdateTakesItsInstrumentBackAfterEachReboot)
{
    const HeldCase& c = GetParam();
    std::string script;
    if (*c.before)
        script += BusCommand(c.before) + "\n";
    script += Cli("update", "update --yes --reboot-timeout 10");
    RunBus(c.busOptions, script);

    const Program update = Result("update");
    EXPECT_EQ(update.status, 0) << update.out;
    EXPECT_TRUE(update.Said("Update completed successfully.")) << update.out;
    ExpectUpdated(0);
}

INSTANTIATE_TEST_SUITE_P(Table, HeldAtArrival,
                         testing::Values(
                             // Shorter than the port's retry: nobody hears of it.
                             HeldCase{"ForAMomentAtEveryArrival", "--held-after-plug 400", ""},
                             // Longer: it is said, and the update still completes.
                             HeldCase{"LongerAfterEachReboot", "", "held-after-plug 1500"}),
                         [](const testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

// list runs again and again while an update goes on: the update completes,
// and each list either shows the instrument, or says that another
// application holds it, or that there is none (while it reboots).
TEST_F(SeveralInstrumentsBusTest, ListRunsDuringAnUpdate)
{
    const std::string script = "(" + Cli("update", "update --yes --reboot-timeout 10") +
                               ") & updating=$!\n"
                               "n=0\n"
                               "while kill -0 $updating 2>/dev/null; do\n"
                               "  n=$((n+1))\n  " +
                               Cli("list$n", "list --wait 1", true) +
                               "\ndone\n"
                               "wait $updating\n"
                               "echo $n >lists\n";
    RunBus("", script);

    const Program update = Result("update");
    EXPECT_EQ(update.status, 0) << update.out;
    ExpectUpdated(0);
    const int lists = std::atoi(ReadText(work / "lists").c_str());
    EXPECT_GE(lists, 1);
    for (int n = 1; n <= lists; ++n) {
        const Program list = Result("list" + std::to_string(n));
        EXPECT_TRUE(list.status == 0 || list.status == 3 || list.status == 4) << list.status << "\n" << list.out;
    }
}

// ---- several instruments on one bus -------------------------------------------------

TEST_F(SeveralInstrumentsBusTest, ListShowsEachInstrumentWithItsPlaceAndSerial)
{
    RunBus("--instruments 2", Cli("list", "list"));
    const Program list = Result("list");
    EXPECT_EQ(list.status, 0) << list.out;
    EXPECT_TRUE(list.Said("bus path 1-1, serial VELMO4-000042")) << list.out;
    EXPECT_TRUE(list.Said("bus path 1-2, serial VELMO4-000043")) << list.out;
    ASSERT_EQ(instruments.size(), 2u);
    ExpectUntouched(0);
    ExpectUntouched(1);
}

struct ChoiceCase {
    const char* name;
    const char* arguments;
    int status;
    int updated; // the instrument (from 0) that took the image; -1: none
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class Choice : public SeveralInstrumentsBusTest, public testing::WithParamInterface<ChoiceCase> {};

// With two instruments connected, update takes the one --device names, by
// its place on the bus or by its serial, and leaves the other alone; without
// --device it does not guess.
TEST_P(Choice, UpdatesOnlyTheNamedInstrument)
{
    const ChoiceCase& c = GetParam();
    RunBus("--instruments 2", Cli("update", std::string("update --yes ") + c.arguments));
    const Program update = Result("update");
    EXPECT_EQ(update.status, c.status) << update.out;
    ASSERT_EQ(instruments.size(), 2u);
    for (int unit = 0; unit < 2; ++unit) {
        if (unit == c.updated)
            ExpectUpdated(static_cast<std::size_t>(unit));
        else
            ExpectUntouched(static_cast<std::size_t>(unit));
    }
    if (c.updated < 0) {
        EXPECT_TRUE(update.Said("--device 1-1")) << update.out;
        EXPECT_TRUE(update.Said("--device 1-2")) << update.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Choice,
                         testing::Values(ChoiceCase{"ByBusPath", "--device 1-2", 0, 1},
                                         ChoiceCase{"BySerial", "--device VELMO4-000042", 0, 0},
                                         ChoiceCase{"WithoutDevice", "", 2, -1},
                                         ChoiceCase{"NamingNone", "--device 1-7 --wait 2", 3, -1}),
                         [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

// The other instrument is unplugged while one is updated: the update goes on
// with its own instrument to the end.
TEST_F(SeveralInstrumentsBusTest, TheOtherInstrumentLeavesDuringAnUpdate)
{
    const std::string script = "(" + Cli("update", "update --yes --device 1-2 --reboot-timeout 10") +
                               ") & updating=$!\n"
                               "sleep 0.5\n" +
                               BusCommand("instrument 1 unplug") +
                               "\n"
                               "wait $updating\n";
    RunBus("--instruments 2", script);
    const Program update = Result("update");
    EXPECT_EQ(update.status, 0) << update.out;
    ASSERT_EQ(instruments.size(), 2u);
    EXPECT_EQ(instruments[0].at("plugged"), "0");
    ExpectUntouched(0);
    ExpectUpdated(1);
}

// Two programs, each updating one of two instruments, at the same time: both
// complete, each with its own instrument.
TEST_F(SeveralInstrumentsBusTest, TwoProgramsUpdateTwoInstrumentsAtOnce)
{
    const std::string script = "(" + Cli("first", "update --yes --device 1-1 --reboot-timeout 10") + ") & one=$!\n(" +
                               Cli("second", "update --yes --device VELMO4-000043 --reboot-timeout 10", true) +
                               ") & two=$!\n"
                               "wait $one\nwait $two\n";
    RunBus("--instruments 2", script);
    for (const char* name : {"first", "second"}) {
        const Program program = Result(name);
        EXPECT_EQ(program.status, 0) << name << "\n" << program.out;
        EXPECT_TRUE(program.Said("Update completed successfully.")) << name << "\n" << program.out;
    }
    ExpectUpdated(0);
    ExpectUpdated(1);
}

} // namespace
