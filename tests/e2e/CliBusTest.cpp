// velmo-update-cli, the program users run without a window, on the emulated
// USB bus: each case starts the bus with the program under it, as a user
// would run it, and reads its JSON events, its exit status and its log.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ShellText.h"
#include "log/Sha256.h"

namespace {

namespace fs = std::filesystem;

// One JSON value of the flat objects the program prints.
struct Value {
    enum Kind { Null, Bool, Number, String } kind = Null;
    bool flag = false;
    double number = 0;
    std::string text;
};
using Event = std::map<std::string, Value>;

// Parses one line holding a flat JSON object; false when it is not one.
bool ParseEvent(const std::string& line, Event& event)
{
    std::size_t at = 0;
    const auto skip = [&] {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
            ++at;
    };
    const auto string = [&](std::string& out) {
        if (at >= line.size() || line[at] != '"')
            return false;
        for (++at; at < line.size() && line[at] != '"'; ++at) {
            if (line[at] != '\\') {
                out += line[at];
                continue;
            }
            if (++at >= line.size())
                return false;
            const char c = line[at];
            if (c == 'u') {
                if (at + 4 >= line.size())
                    return false;
                const unsigned code = static_cast<unsigned>(std::stoul(line.substr(at + 1, 4), nullptr, 16));
                out += code < 0x80 ? std::string(1, static_cast<char>(code)) : std::string("?");
                at += 4;
            } else {
                out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
            }
        }
        if (at >= line.size())
            return false;
        ++at;
        return true;
    };
    skip();
    if (at >= line.size() || line[at++] != '{')
        return false;
    skip();
    if (at < line.size() && line[at] == '}')
        return ++at == line.size();
    for (;;) {
        skip();
        std::string key;
        if (!string(key))
            return false;
        skip();
        if (at >= line.size() || line[at++] != ':')
            return false;
        skip();
        Value value;
        if (at < line.size() && line[at] == '"') {
            value.kind = Value::String;
            if (!string(value.text))
                return false;
        } else if (line.compare(at, 4, "null") == 0) {
            at += 4;
        } else if (line.compare(at, 4, "true") == 0 || line.compare(at, 5, "false") == 0) {
            value.kind = Value::Bool;
            value.flag = line[at] == 't';
            at += value.flag ? 4 : 5;
        } else {
            value.kind = Value::Number;
            std::size_t used = 0;
            try {
                value.number = std::stod(line.substr(at), &used);
            } catch (...) {
                return false;
            }
            at += used;
        }
        if (!event.emplace(key, value).second)
            return false; // a key twice
        skip();
        if (at < line.size() && line[at] == ',') {
            ++at;
            continue;
        }
        if (at < line.size() && line[at] == '}')
            return ++at == line.size();
        return false;
    }
}

using E2E::Quote;
using E2E::ReadText;

struct CliRun {
    int status = -1;
    std::vector<Event> events;
    std::string out, err;

    // The events of one kind, in order.
    std::vector<Event> Of(const std::string& kind) const
    {
        std::vector<Event> found;
        for (const auto& event : events) {
            if (event.at("event").text == kind)
                found.push_back(event);
        }
        return found;
    }
    bool ShowedText(const std::string& start, const std::string& kind = "text") const
    {
        for (const auto& event : Of(kind)) {
            if (event.at("text").text.rfind(start, 0) == 0)
                return true;
        }
        return false;
    }
    std::string Describe() const { return "exit status " + std::to_string(status) + "\n" + out + err; }
};

class CliBusTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velmo-cli-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        work = pattern;
        state = work / "state";
        logPath = state / "velmo-update" / "velmo-update.log";
    }
    void TearDown() override { fs::remove_all(work); }

    // Runs `cli` under a bus started with `bus`; `input` is its standard
    // input. Every line of its standard output must be one JSON object.
    CliRun RunCli(const std::string& bus, const std::string& cli, const std::string& input = "",
                  const std::string& environment = "")
    {
        CliRun run = RunCliReadable(bus, cli, input, environment);
        std::istringstream lines(run.out);
        std::string line;
        while (std::getline(lines, line)) {
            Event event;
            if (!ParseEvent(line, event) || !event.count("event") || event.at("event").kind != Value::String) {
                ADD_FAILURE() << "not a JSON event: " << line;
                continue;
            }
            run.events.push_back(event);
        }
        // Every run opens with "start" and closes with "result", whose exit
        // code is the program's.
        if (run.events.empty()) {
            ADD_FAILURE() << "no events: " << run.Describe();
            return run;
        }
        EXPECT_EQ(run.events.front().at("event").text, "start");
        EXPECT_EQ(run.events.back().at("event").text, "result");
        EXPECT_EQ(run.events.back().at("exit_code").number, run.status);
        return run;
    }

    // Runs `cli` as RunCli does, with `environment` ("NAME=value ...") added
    // to its own, and takes its output as it is.
    CliRun RunCliReadable(const std::string& bus, const std::string& cli, const std::string& input = "",
                          const std::string& environment = "")
    {
        std::ofstream(work / "stdin") << input;
        const std::string command = environment + " XDG_STATE_HOME=" + Quote(state.string()) + " " +
                                    Quote(VELMO_USB_BUS) + " --control " + Quote((work / "control").string()) + " " +
                                    bus + " -- " + Quote(VELMO_CLI) + " " + cli + " <" +
                                    Quote((work / "stdin").string()) + " 2>" + Quote((work / "stderr").string());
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
        return run;
    }

    // The program under its bus, still running: its events are read as they
    // come, and signals go to the program itself (not to the bus).
    struct Running {
        pid_t shell = -1;
        int out = -1;
        std::string pending;
        CliRun run;
    };

    // Starts `cli` under a bus started with `bus`, its standard input from
    // `stdinFd`.
    Running StartCli(const std::string& bus, const std::string& cli, int stdinFd)
    {
        const std::string command = "XDG_STATE_HOME=" + Quote(state.string()) + " exec " + Quote(VELMO_USB_BUS) +
                                    " --control " + Quote((work / "control").string()) + " " + bus +
                                    " -- sh -c 'echo $$ >" + Quote((work / "pid").string()) +
                                    "; exec \"$0\" \"$@\"' " + Quote(VELMO_CLI) + " " + cli + " 2>" +
                                    Quote((work / "stderr").string());
        int ends[2];
        Running running;
        if (pipe(ends) != 0) {
            ADD_FAILURE() << "no pipe";
            return running;
        }
        running.shell = fork();
        if (running.shell == 0) {
            dup2(stdinFd, STDIN_FILENO);
            dup2(ends[1], STDOUT_FILENO);
            close(ends[0]);
            close(ends[1]);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ends[1]);
        running.out = ends[0];
        return running;
    }

    // Reads events until `until` holds (true) or the output ends (false).
    // A program that neither ends nor goes on within a minute is stuck: it
    // is killed and the test fails.
    bool ReadUntil(Running& running, const std::function<bool()>& until)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!until()) {
            pollfd watched{running.out, POLLIN, 0};
            if (poll(&watched, 1, 20) > 0) {
                char chunk[4096];
                const auto n = read(running.out, chunk, sizeof chunk);
                if (n <= 0)
                    return until();
                running.run.out.append(chunk, static_cast<std::size_t>(n));
                running.pending.append(chunk, static_cast<std::size_t>(n));
                for (std::size_t end; (end = running.pending.find('\n')) != std::string::npos;) {
                    Event event;
                    if (ParseEvent(running.pending.substr(0, end), event) && event.count("event"))
                        running.run.events.push_back(event);
                    running.pending.erase(0, end + 1);
                }
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "still running after a minute:\n" << running.run.out << ReadText(work / "stderr");
                kill(CliPid(), SIGKILL);
                return false;
            }
        }
        return true;
    }

    pid_t CliPid() { return static_cast<pid_t>(std::atoi(ReadText(work / "pid").c_str())); }

    // Reads to the end of the output and returns the run with its status.
    CliRun Finish(Running& running)
    {
        ReadUntil(running, [] { return false; });
        close(running.out);
        int status = 0;
        waitpid(running.shell, &status, 0);
        running.run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        running.run.err = ReadText(work / "stderr");
        return running.run;
    }

    // A copy of the stored image with one byte of its OS image changed.
    std::string BrokenImage()
    {
        std::string bytes = ReadText(VELMO_STORED_IMAGE);
        bytes[40] = static_cast<char>(bytes[40] ^ 0x5A);
        const fs::path path = work / "broken.cab";
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    fs::path work, state, logPath;
};

// The whole update, answered yes at the question: the phases in order, the
// progress to 100 with its figures, the engine's texts, and a summary with
// the old and new numbers, the image's size and its SHA-256.
TEST_F(CliBusTest, AWholeUpdateWithJsonEvents)
{
    const fs::path report = work / "report.txt";
    const CliRun run = RunCli("--report " + Quote(report.string()), "--json update", "y\n");
    ASSERT_EQ(run.status, 0) << run.Describe();
    EXPECT_NE(run.err.find("[y/N]"), std::string::npos) << "the question goes to standard error with --json";

    const std::string image = ReadText(VELMO_STORED_IMAGE);
    const std::string sha256 =
        RunLog::Sha256Hex(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
    const auto images = run.Of("image");
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].at("source").text, "stored");
    EXPECT_EQ(images[0].at("sha256").text, sha256);
    EXPECT_TRUE(images[0].at("valid").flag);

    const auto instruments = run.Of("instrument");
    ASSERT_EQ(instruments.size(), 1u);
    EXPECT_EQ(instruments[0].at("os_version").number, 121);
    EXPECT_EQ(instruments[0].at("os_build").number, 200);
    EXPECT_EQ(instruments[0].at("running_image").text, "os");

    std::vector<std::string> phases;
    for (const auto& event : run.Of("phase")) {
        if (event.at("phase").text != "none")
            phases.push_back(event.at("phase").text);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"prepare", "reboot", "erase", "transfer", "restart", "verify"}));

    const auto progress = run.Of("progress");
    ASSERT_FALSE(progress.empty());
    double last = -1;
    for (const auto& event : progress) {
        EXPECT_GE(event.at("percent").number, last);
        last = event.at("percent").number;
        EXPECT_EQ(event.at("total_bytes").number, image.size());
    }
    EXPECT_EQ(last, 100);
    EXPECT_EQ(progress.back().at("bytes").number, image.size());
    EXPECT_EQ(progress.back().at("phase").text, "transfer");
    EXPECT_EQ(progress.back().at("bytes_per_second").kind, Value::Number);

    for (const char* text : {"Rebooting to update mode...", "Freeing space for update...", "Sending update...",
                             "Restarting...", "Waiting for reboot to complete...", "Update completed successfully."})
        EXPECT_TRUE(run.ShowedText(text)) << text;

    const auto summaries = run.Of("summary");
    ASSERT_EQ(summaries.size(), 1u);
    const Event& summary = summaries[0];
    EXPECT_EQ(summary.at("result").text, "success");
    EXPECT_EQ(summary.at("old_version").number, 121);
    EXPECT_EQ(summary.at("old_build").number, 200);
    EXPECT_EQ(summary.at("old_text").text, "v1.21, build 200");
    EXPECT_EQ(summary.at("new_version").number, 122);
    EXPECT_EQ(summary.at("new_build").number, 214);
    EXPECT_EQ(summary.at("new_text").text, "v1.22");
    EXPECT_EQ(summary.at("bytes").number, image.size());
    EXPECT_EQ(summary.at("sha256").text, sha256);
    EXPECT_GT(summary.at("seconds").number, 0);
    EXPECT_EQ(run.events.back().at("result").text, "success");

    const std::string final = ReadText(report);
    EXPECT_NE(final.find("os_version=122 os_build=214"), std::string::npos) << final;
    EXPECT_NE(final.find("verified=1"), std::string::npos) << final;
}

// Each way the run can end has its own exit status, from a matching fault of
// the bus or a matching file.
TEST_F(CliBusTest, ExitStatusForEachOutcome)
{
    const std::string broken = BrokenImage();
    const struct {
        const char* name;
        std::string bus;
        std::string cli;
        std::string input;
        int status;
        const char* result;
        const char* text; // a text the program showed (the window's), or none
        const char* note = nullptr; // the start of a note of the program's own, or none
    } cases[] = {
        {"no instrument", "--unplugged", "--json --yes --wait 1 update", "", 3, "no-instrument", nullptr,
         "No Arvik Velmo 4 found within 1 s."},
        // Connected, but the versions did not come within --wait: not a
        // missing instrument.
        {"OS version not answered", "--fault 7:6:1:noreply", "--json --yes --wait 1 update", "", 1, "update-failed",
         nullptr, "Arvik Velmo 4 is connected, but its versions could not be read within 1 s."},
        {"boot version not answered", "--fault 7:6:2:noreply", "--json --wait 1 list", "", 1, "update-failed", nullptr,
         "Arvik Velmo 4 is connected, but its versions could not be read within 1 s."},
        {"OS version reply short", "--fault 7:6:1:short", "--json --yes --wait 1 update", "", 1, "update-failed",
         nullptr},
        // Answered, but without the versions: list cannot list them.
        {"OS version refused, in list", "--fault 7:6:1:nack", "--json --wait 1 list", "", 1, "update-failed",
         nullptr},
        {"instrument busy", "--busy", "--json --yes update", "", 4, "busy", nullptr},
        {"permission denied", "--deny", "--json --yes update", "", 5, "permission-denied",
         "Unable to open device: Permission denied",
         "The system does not let this user open the Arvik Velmo 4. Install the udev rule 70-velmo.rules"},
        {"list without an instrument", "--unplugged", "--json --wait 1 list", "", 3, "no-instrument", nullptr,
         "Waiting up to 1 s for an Arvik Velmo 4 to be connected"},
        {"--device names the connected instrument", "", "--json --yes update --device 1-1", "", 0, "success",
         "Update completed successfully."},
        {"--device names no connected instrument", "", "--json --yes update --device 9-9", "", 3, "no-instrument",
         nullptr, "No connected Arvik Velmo 4 has the bus path or serial 9-9. Connected:\n  --device 1-1"},
        {"image file invalid", "", "--json --yes update --image " + Quote(broken), "", 6, "image-invalid",
         "ERROR: OS BinFile seems broken. Checksum does not match."},
        {"unplugged in the transfer", "--fault 2:4:3:unplug", "--json --yes update", "", 1, "update-failed",
         "ERROR: Lost contact with instrument"},
        {"wrong version after the update", "--wrong-version", "--json --yes update", "", 7, "verification-failed",
         "ERROR: Update seems to have failed."},
        {"not confirmed", "", "--json update", "n\n", 8, "cancelled", nullptr},
        {"no answer", "", "--json update", "", 8, "cancelled", nullptr},
        {"check of a broken file", "", "--json check " + Quote(broken), "", 6, "image-invalid", nullptr},
        {"check of a missing file", "", "--json check " + Quote((work / "missing.cab").string()), "", 2, "usage",
         nullptr},
        {"check of the stored image", "", "--json check " + Quote(VELMO_STORED_IMAGE), "", 0, "success", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun run = RunCli(c.bus, c.cli, c.input);
        EXPECT_EQ(run.status, c.status) << run.Describe();
        if (!run.events.empty()) {
            EXPECT_EQ(run.events.back().at("result").text, c.result);
        }
        if (c.text) {
            EXPECT_TRUE(run.ShowedText(c.text)) << run.Describe();
            // A failure's text is marked as one.
            for (const auto& event : run.Of("text")) {
                if (c.status != 0 && event.at("text").text == c.text)
                    EXPECT_TRUE(event.at("error").flag) << c.text;
            }
        }
        if (c.note) {
            EXPECT_TRUE(run.ShowedText(c.note, "note")) << run.Describe();
        }
    }
}

// An instrument that does not come back from a reboot leaves the engine
// waiting (a slow restart still completes); the program gives up after
// --reboot-timeout seconds with the window's timeout text, says what state
// the instrument is in and what to do, and sums up.
TEST_F(CliBusTest, EachRebootWaitIsBounded)
{
    const struct {
        const char* name;
        const char* fault;
        const char* phase;
        const char* advice;
    } cases[] = {
        {"reboot into the update image", "--fault 7:4:1:unplug", "reboot",
         "The Arvik Velmo 4 did not come back from its reboot into its update image"},
        {"restart into the new OS", "--fault 7:4:2:unplug", "restart",
         "The Arvik Velmo 4 did not come back from its restart into the new OS v1.22"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun run = RunCli(c.fault, "--json --yes --reboot-timeout 2 update");
        ASSERT_EQ(run.status, 1) << run.Describe();
        EXPECT_TRUE(run.ShowedText("ERROR: Timeout: No reply from synth")) << run.Describe();
        EXPECT_TRUE(run.ShowedText(c.advice, "note")) << run.Describe();
        EXPECT_NE(run.Of("note").back().at("text").text.find("run update again"), std::string::npos);
        const auto summaries = run.Of("summary");
        ASSERT_EQ(summaries.size(), 1u);
        EXPECT_EQ(summaries[0].at("result").text, "update-failed");
        EXPECT_EQ(summaries[0].at("new_version").kind, Value::Null);
        EXPECT_EQ(run.Of("phase").back().at("previous").text, c.phase);
        EXPECT_EQ(run.events.back().at("text").text, "ERROR: Timeout: No reply from synth");
    }
}

// The advice after a failed update tells what the update did: a refusal of
// the instrument's answer about its flash space comes before anything is
// erased, and a failed erase does not.
TEST_F(CliBusTest, AdviceAfterAFailureSaysWhatWasErased)
{
    const struct {
        const char* name;
        const char* bus;
        const char* error;
        const char* advice;
    } cases[] = {
        {"no flash space, after the reboot", "--fault 2:0:1:nack",
         "ERROR: Instrument reports no flash space for the update (0 entries).",
         "The Arvik Velmo 4 may be in its update image (it was asked to reboot into it); nothing has been erased or "
         "written."},
        {"no flash space, in the update image already", "--image update --fault 2:0:1:nack",
         "ERROR: Instrument reports no flash space for the update (0 entries).",
         "Nothing has been erased or written to the Arvik Velmo 4."},
        {"the first erase refused", "--fault 2:8:1:nack", "ERROR: Erasing flash unit 0 failed. Instrument result 1.",
         "The Arvik Velmo 4 is left in its update image without a complete OS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun run = RunCli(c.bus, "--json --yes update");
        ASSERT_EQ(run.status, 1) << run.Describe();
        EXPECT_TRUE(run.ShowedText(c.error)) << run.Describe();
        ASSERT_FALSE(run.Of("note").empty()) << run.Describe();
        const std::string note = run.Of("note").back().at("text").text;
        EXPECT_EQ(note.rfind(c.advice, 0), 0u) << note;
        const std::string log = ReadText(logPath);
        EXPECT_NE(log.find(std::string("advice: ") + c.advice), std::string::npos) << log;
    }
}

// A failed verification still sums up: the instrument's new numbers are the
// ones it reports, which are not the image's.
TEST_F(CliBusTest, VerificationFailureReportsTheNumbersFound)
{
    const CliRun run = RunCli("--wrong-version", "--json --yes update");
    ASSERT_EQ(run.status, 7) << run.Describe();
    const auto summaries = run.Of("summary");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].at("new_version").number, 122);
    EXPECT_EQ(summaries[0].at("new_build").number, 215);
    EXPECT_EQ(summaries[0].at("image_build").number, 214);
}

// SIGINT, SIGTERM and SIGHUP (a dropped remote session) end the run at once
// wherever it waits, input that stays silent included: it sums up, ends with
// status 130 and the log says which signal came and when. One test per case,
// so that a single case can be run on its own, and many times over.
enum class SignalInput { File, SilentPipe, SilentFifo, FifoWithoutWriter };
struct SignalCase {
    const char* name;
    const char* bus;
    const char* cli; // "{fifo}" stands for the FIFO's path
    SignalInput input;
    const char* waitFor; // the phase, or "question", or the first event
    int signal;
    const char* logged;
    bool summary;
};
const SignalCase kSignalCases[] = {
    {"SIGINT in the reboot", "--fault 7:4:1:unplug", "--json --yes update", SignalInput::File, "reboot", SIGINT,
     "error: interrupted in phase reboot by SIGINT", true},
    {"SIGTERM in the reboot", "--fault 7:4:1:unplug", "--json --yes update", SignalInput::File, "reboot", SIGTERM,
     "error: interrupted in phase reboot by SIGTERM", true},
    {"SIGHUP in the restart", "--fault 7:4:2:unplug", "--json --yes update", SignalInput::File, "restart", SIGHUP,
     "error: interrupted in phase restart by SIGHUP", true},
    {"SIGINT at the question on a silent pipe", "", "--json update", SignalInput::SilentPipe, "question", SIGINT,
     "error: interrupted by SIGINT", false},
    {"SIGINT while the image FIFO stays silent", "", "--json --yes update --image {fifo}", SignalInput::SilentFifo,
     "start", SIGINT, "error: interrupted by SIGINT", false},
    {"SIGTERM while the image FIFO has no writer", "", "--json --yes update --image {fifo}",
     SignalInput::FifoWithoutWriter, "start", SIGTERM, "error: interrupted by SIGTERM", false},
};

void PrintTo(const SignalCase& c, std::ostream* out)
{
    *out << c.name;
}

class CliSignalTest : public CliBusTest, public testing::WithParamInterface<SignalCase> {};

TEST_P(CliSignalTest, SignalsEndTheRunAtOnce)
{
    const SignalCase& c = GetParam();
    const fs::path fifo = work / "image.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string cli = c.cli;
    if (const auto at = cli.find("{fifo}"); at != std::string::npos)
        cli.replace(at, 6, Quote(fifo.string()));
    std::ofstream(work / "stdin").close();
    int input = open((work / "stdin").c_str(), O_RDONLY);
    int silent[2] = {-1, -1};
    if (c.input == SignalInput::SilentPipe) {
        ASSERT_EQ(pipe(silent), 0);
        close(input);
        input = silent[0];
    }
    // A writer that never writes.
    const int writer = c.input == SignalInput::SilentFifo ? open(fifo.c_str(), O_RDWR | O_NONBLOCK) : -1;
    Running running = StartCli(c.bus, cli, input);
    close(input);
    const std::string awaited = c.waitFor;
    const bool reached = ReadUntil(running, [&] {
        if (awaited == "question")
            return ReadText(work / "stderr").find("[y/N]") != std::string::npos;
        for (const auto& event : running.run.events) {
            if (awaited == "start" ? event.at("event").text == "start"
                                   : event.at("event").text == "phase" && event.at("phase").text == awaited)
                return true;
        }
        return false;
    });
    EXPECT_TRUE(reached) << running.run.out;
    if (reached)
        kill(CliPid(), c.signal);
    const CliRun run = Finish(running);
    for (int fd : {silent[1], writer}) {
        if (fd >= 0)
            close(fd);
    }
    EXPECT_EQ(run.status, 130) << run.Describe();
    const auto results = run.Of("result");
    EXPECT_TRUE(results.size() == 1 && results[0].at("result").text == "interrupted") << run.Describe();
    EXPECT_EQ(run.Of("summary").size(), c.summary ? 1u : 0u) << run.Describe();
    const std::string log = ReadText(logPath);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find("result: interrupted, exit status 130"), std::string::npos) << log;
}

// The case's name in words, as a test name: "SigintInTheReboot".
std::string SignalCaseName(const testing::TestParamInfo<SignalCase>& info)
{
    std::string name;
    bool upper = true;
    for (const char* at = info.param.name; *at; ++at) {
        const char c = *at;
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            upper = true;
            continue;
        }
        name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                      : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        upper = false;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Signals, CliSignalTest, testing::ValuesIn(kSignalCases), SignalCaseName);

// An image file that is a pipe is read to its end as it comes: the whole
// stored image passes the check with the stored image's SHA-256, a cut one
// fails it.
TEST_F(CliBusTest, AnImageFromAPipe)
{
    const std::string image = ReadText(VELMO_STORED_IMAGE);
    const std::string sha256 =
        RunLog::Sha256Hex(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
    const struct {
        const char* name;
        std::string bytes;
        int status;
    } cases[] = {{"the whole image", image, 0}, {"its first 1000 bytes", image.substr(0, 1000), 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        // The program must not hold the writing end, or the input never ends.
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        Running running = StartCli("", "--json check /dev/stdin", ends[0]);
        close(ends[0]);
        // Larger than the pipe holds: written while the program reads.
        std::thread writer([&] {
            for (std::size_t at = 0; at < c.bytes.size();) {
                const auto n = write(ends[1], c.bytes.data() + at, c.bytes.size() - at);
                if (n <= 0)
                    break;
                at += static_cast<std::size_t>(n);
            }
            close(ends[1]);
        });
        const CliRun run = Finish(running);
        writer.join();
        EXPECT_EQ(run.status, c.status) << run.Describe();
        const auto images = run.Of("image");
        ASSERT_EQ(images.size(), 1u) << run.Describe();
        EXPECT_EQ(images[0].at("valid").flag, c.status == 0);
        if (c.status == 0) {
            EXPECT_EQ(images[0].at("sha256").text, sha256);
            EXPECT_EQ(images[0].at("bytes").number, image.size());
        }
    }
}

TEST_F(CliBusTest, ListShowsTheVersions)
{
    const CliRun run = RunCli("--os-version 305 --os-build 12", "--json list");
    ASSERT_EQ(run.status, 0) << run.Describe();
    const auto instruments = run.Of("instrument");
    ASSERT_EQ(instruments.size(), 1u);
    EXPECT_EQ(instruments[0].at("product").text, "Arvik Velmo 4");
    EXPECT_EQ(instruments[0].at("os_text").text, "v3.05, build 12");
    EXPECT_EQ(instruments[0].at("boot_version").kind, Value::Number);
    // What tells instruments apart: the USB port and the serial.
    EXPECT_EQ(instruments[0].at("bus_path").text, "1-1");
    EXPECT_EQ(instruments[0].at("serial").text, "VELMO4-000042");
}

// In the user's language (German here) the readable output is translated,
// the engine's texts among it; the JSON events and the log stay English.
TEST_F(CliBusTest, ReadableOutputInTheUsersLanguage)
{
    const std::string german = "LANGUAGE=de LANG=de_DE.UTF-8";
    const CliRun shown = RunCliReadable("", "--yes update", "", german);
    ASSERT_EQ(shown.status, 0) << shown.Describe();
    for (const char* text : {"OS-Image: v1.22", "Ihr aktuelles OS ist v1.21, Build 200.",
                             "Das Update wurde erfolgreich abgeschlossen.", "Zusammenfassung: erfolgreich"})
        EXPECT_NE(shown.out.find(text), std::string::npos) << text << "\n" << shown.Describe();
    EXPECT_EQ(shown.out.find("Update completed successfully."), std::string::npos) << shown.Describe();

    const CliRun json = RunCli("", "--json --yes update", "", german);
    ASSERT_EQ(json.status, 0) << json.Describe();
    EXPECT_TRUE(json.ShowedText("Update completed successfully.")) << json.Describe();
    const std::string log = ReadText(logPath);
    for (const char* text : {"text: message: Update completed successfully.", "summary: success: "})
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    EXPECT_EQ(log.find("abgeschlossen"), std::string::npos) << log;

    // A refused command line, with its usage, in German as well.
    const CliRun usage = RunCliReadable("", "lis", "", german);
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("velmo-update-cli: unbekannter Befehl lis"), std::string::npos) << usage.Describe();
    EXPECT_NE(usage.err.find("Aufruf: velmo-update-cli"), std::string::npos) << usage.Describe();
}

// Everything the readable output says is in the user's language: the words
// of the summary, the results, the phases, the image kinds, the stored image
// and the version's build; no English word of the program is left.
TEST_F(CliBusTest, NoEnglishIsLeftInTheReadableOutput)
{
    const struct {
        const char* name;
        const char* environment;
        const char* bus;
        int status;
        std::vector<std::string> shown; // in standard output or error
    } cases[] = {
        {"German, a whole update", "LANGUAGE=de LANG=de_DE.UTF-8", "", 0,
         {"Arvik Velmo 4: OS v1.21, Build 200, Boot v1.05, Build 17 (aktives Image: OS), Busspfad 1-1",
          "[Vorbereitung]", "[Übertragung]", "Zusammenfassung: erfolgreich\n", "  altes OS    v1.21, Build 200\n",
          "  Image       mitgeliefert, v1.22, ", "  Dauer       ", "(Vorbereitung ", ", Prüfung "}},
        {"German, contact lost in the transfer", "LANGUAGE=de LANG=de_DE.UTF-8", "--fault 2:4:3:unplug", 1,
         {"Zusammenfassung: Update fehlgeschlagen\n", "  neues OS    unbekannt\n",
          "velmo-update-cli: Update fehlgeschlagen (Exit-Status 1); Protokoll: "}},
        {"French, a whole update", "LANG=fr_FR.UTF-8", "", 0,
         {"(image OS en cours d'exécution)", "[préparation]", "Bilan", ": succès\n",
          "  image       intégrée, v1.22, ", "(préparation "}},
    };
    // Words of the program's that the translation must have replaced.
    const char* const english[] = {"success", "update-failed", "stored", "unknown", "prepare", "[transfer]",
                                   "transfer 0.", "verify", "Summary", "  time ", "running its", ": os)", ", build "};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun run = RunCliReadable(c.bus, "--yes update", "", c.environment);
        EXPECT_EQ(run.status, c.status) << run.Describe();
        const std::string shown = run.out + run.err;
        for (const std::string& text : c.shown)
            EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << run.Describe();
        const bool french = std::string(c.environment).find("fr_FR") != std::string::npos;
        for (const char* word : english) {
            // French keeps "build" for a version's build.
            if (french && std::string(word) == ", build ")
                continue;
            EXPECT_EQ(shown.find(word), std::string::npos) << word << "\n" << run.Describe();
        }
    }
}

// A catalogue built to make a matcher try every split of a text's values,
// installed next to the program as its language's catalogue: the program
// still shows its texts, translated by the catalogue's other formats, and
// ends at once.
TEST_F(CliBusTest, AHostileCatalogueDoesNotHoldTheProgram)
{
    const fs::path bin = work / "bin", messages = work / "share" / "locale" / "sv" / "LC_MESSAGES";
    fs::create_directories(bin);
    fs::create_directories(messages);
    fs::copy_file(VELMO_CLI, bin / "velmo-update-cli");
    fs::permissions(bin / "velmo-update-cli", fs::perms::owner_exec, fs::perm_options::add);
    std::string hostile = "%s";
    for (int i = 0; i < 14; ++i)
        hostile += " a%s";
    hostile += " c%s b";
    std::ofstream(work / "sv.po") << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                                  << "msgid \"" << hostile << "\"\nmsgstr \"M" << hostile << "\"\n\n"
                                  << "msgid \"unknown command %s\"\nmsgstr \"okänt kommando %s\"\n";
    ASSERT_EQ(std::system(("msgfmt -o " + Quote((messages / "velmo-update.mo").string()) + " " +
                           Quote((work / "sv.po").string()))
                              .c_str()),
              0);
    std::string command;
    for (int i = 0; i < 200; ++i)
        command += " a";
    command += " b";
    // A program held by its catalogue is ended after a minute (status 124).
    const std::string run = "LANGUAGE=sv LANG=de_DE.UTF-8 timeout 60 " + Quote((bin / "velmo-update-cli").string()) +
                            " " + Quote(command) + " 2>" + Quote((work / "stderr").string());
    const int status = std::system(run.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(ReadText(work / "stderr").find("velmo-update-cli: okänt kommando " + command + "\n"), std::string::npos)
        << ReadText(work / "stderr");
}

// A file's name is shown as it stands in every language, even one with ": "
// in it that reads like a text of the program.
TEST_F(CliBusTest, AFileNameIsShownAsItStands)
{
    const fs::path named = work / "ERROR: Lost contact with instrument";
    fs::copy_file(VELMO_STORED_IMAGE, named);
    const fs::path missing = work / "a: b.cab";
    const struct {
        const char* name;
        fs::path file;
        int status;
        const char* before; // in French, before the file's name
        const char* shown;  // and after it
    } cases[] = {
        {"a valid image", named, 0, "", "valide, OS v1.22 (version 122, build 214)"},
        {"a missing file", missing, 2, "impossible d'ouvrir ", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun run = RunCliReadable("", "check " + Quote(c.file.string()), "", "LANG=fr_FR.UTF-8");
        EXPECT_EQ(run.status, c.status) << run.Describe();
        const std::string shown = run.out + run.err;
        const std::size_t at = shown.find(c.before + c.file.string());
        ASSERT_NE(at, std::string::npos) << run.Describe();
        EXPECT_NE(shown.find(c.shown, at + std::strlen(c.before) + c.file.string().size()), std::string::npos)
            << run.Describe();
        EXPECT_EQ(shown.find("ERREUR"), std::string::npos) << run.Describe();
    }
}

// The message box of an instrument held by another application: its
// caption and its text each in the user's language, as the window shows them.
TEST_F(CliBusTest, TheBusyBoxInTheUsersLanguage)
{
    const CliRun run = RunCliReadable("--busy", "--yes update", "", "LANGUAGE=de LANG=de_DE.UTF-8");
    EXPECT_EQ(run.status, 4) << run.Describe();
    EXPECT_NE(run.err.find("Arvik Velmo 4 nicht erreichbar: Das am USB-Anschluss angeschlossene Arvik Velmo 4 ist "
                           "nicht erreichbar."),
              std::string::npos)
        << run.Describe();
    EXPECT_NE(run.err.find("oder starten Sie diese Anwendung neu.\n"), std::string::npos) << run.Describe();
    EXPECT_EQ(run.err.find("neu. nicht erreichbar"), std::string::npos) << run.Describe();
    EXPECT_EQ(run.err.find("Unable"), std::string::npos) << run.Describe();
}

// The question shows the yes of the user's language and takes it; y is
// taken in every language, and another language's yes is not.
TEST_F(CliBusTest, TheQuestionTakesTheYesOfTheUsersLanguage)
{
    const struct {
        const char* environment;
        const char* answer;
        int status;
        const char* asked;
    } cases[] = {
        {"LANGUAGE=de LANG=de_DE.UTF-8", "j\n", 0, "[j/N] "},
        {"LANGUAGE=de LANG=de_DE.UTF-8", "Ja\n", 0, "[j/N] "},
        {"LANGUAGE=de LANG=de_DE.UTF-8", "y\n", 0, "[j/N] "},
        {"LANGUAGE=de LANG=de_DE.UTF-8", "n\n", 8, "[j/N] "},
        {"LANG=fr_FR.UTF-8", "oui\n", 0, "[o/N] "},
        {"LANG=fr_FR.UTF-8", "j\n", 8, "[o/N] "},
        {"LANG=C", "y\n", 0, "finished. [y/N] "},
        {"LANG=C", "j\n", 8, "finished. [y/N] "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.environment) + " " + c.answer);
        const CliRun run = RunCliReadable("", "update", c.answer, c.environment);
        EXPECT_EQ(run.status, c.status) << run.Describe();
        EXPECT_NE(run.out.find(c.asked), std::string::npos) << run.Describe();
    }
    // The log keeps the question in English.
    EXPECT_NE(ReadText(logPath).find("finished. [y/N] "), std::string::npos);
}


// The readable output of an update answered through a pipe, as a person
// reads it: the answer's line ends, each phase's header comes before its
// texts, and each progress line counts its own phase from 0 to 100. An
// unknown option takes one line and a hint, not the whole usage.
TEST_F(CliBusTest, ReadableOutputReadsInOrder)
{
    const CliRun run = RunCliReadable("", "update", "y\n", "LANGUAGE=C LC_ALL=C.UTF-8");
    ASSERT_EQ(run.status, 0) << run.Describe();
    const std::string& out = run.out;
    const std::size_t asked = out.find("[y/N] ");
    ASSERT_NE(asked, std::string::npos) << out;
    EXPECT_EQ(out.compare(asked, 7, "[y/N] \n"), 0) << "what follows the answer runs on:\n" << out;
    const struct {
        const char* header;
        const char* text;
    } phases[] = {
        {"[reboot]\n", "Rebooting to update mode...\n"},
        {"[erase]\n", "Freeing space for update...\n"},
        {"[transfer]\n", "Sending update...\n"},
        {"[restart]\n", "Restarting...\n"},
        {"[verify]\n", "Update completed successfully.\n"},
    };
    for (const auto& phase : phases) {
        SCOPED_TRACE(phase.header);
        const std::size_t header = out.find(phase.header), text = out.find(phase.text);
        ASSERT_NE(header, std::string::npos) << out;
        ASSERT_NE(text, std::string::npos) << out;
        EXPECT_LT(header, text) << out;
    }
    for (const char* phase : {"erase ", "transfer "}) {
        SCOPED_TRACE(phase);
        int last = -1;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(phase, 0) == 0) {
                const int percent = std::atoi(line.c_str() + 8);
                EXPECT_GE(percent, last) << line;
                last = percent;
            }
        }
        EXPECT_EQ(last, 100) << out;
    }

    const CliRun refused = RunCliReadable("", "--force update", "", "LANGUAGE=C LC_ALL=C.UTF-8");
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err,
              "velmo-update-cli: unknown option --force\nvelmo-update-cli --help lists the commands and options.\n");
}

// Texts from the instrument (its descriptor strings) reach the terminal and
// the log with their control characters written out: an escape sequence in
// a serial cannot set the terminal's title or clear its screen, a line break
// in a product name cannot begin a line of its own.
TEST_F(CliBusTest, InstrumentTextsCannotDriveTheTerminalOrTheLog)
{
    const std::string serial = "AB\x1b]0;pwned\x07\x1b[2JCD";
    const std::string product = "Velmo\x1b[31m4\nX\r\x9b" "2J";
    const std::string bus = "--serial " + Quote(serial) + " --product " + Quote(product);
    const struct {
        const char* name;
        const char* cli;
        int status;
    } cases[] = {
        {"list", "list", 0},
        {"update", "--yes update", 0},
        {"update asking first", "update", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(logPath);
        const CliRun run = RunCliReadable(bus, c.cli, "n\n", "LANGUAGE=C LC_ALL=C.UTF-8");
        EXPECT_EQ(run.status, c.status) << run.Describe();
        const std::string log = ReadText(logPath);
        const std::pair<const char*, std::string> places[] = {{"output", run.out + run.err}, {"log", log}};
        for (const auto& [where, text] : places) {
            SCOPED_TRACE(where);
            const auto control = std::find_if(text.begin(), text.end(), [](char byte) {
                const auto b = static_cast<unsigned char>(byte);
                return (b < 0x20 && b != '\n') || b == 0x7f;
            });
            EXPECT_EQ(control, text.end()) << "control byte " << (control == text.end() ? 0 : int(*control)) << "\n"
                                           << text;
            EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
            EXPECT_NE(text.find("AB\\x1b]0;pwned\\x07\\x1b[2JCD"), std::string::npos) << text;
            EXPECT_NE(text.find("Velmo\\x1b[31m4\\x0aX\\x0d\\u009b2J"), std::string::npos) << text;
        }
        // Every line of the log is an entry with its time.
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            EXPECT_EQ(line.rfind("20", 0), 0u) << line;
    }
}

// English output shows what the program was given, byte for byte: a file
// name or a word of the command line that is not UTF-8 is not dropped.
TEST_F(CliBusTest, EnglishOutputKeepsBytesThatAreNotUtf8)
{
    const fs::path odd = work / "os\xff.cab";
    std::ofstream(odd) << "not an image";
    const struct {
        const char* name;
        std::string cli;
        int status;
        std::string shown;
    } cases[] = {
        {"a file that fails the check", "check " + Quote(odd.string()), 6,
         odd.string() + ": ERROR: Resource CAB-file does note validate."},
        {"an unknown option", "--x\xff list", 2, "velmo-update-cli: unknown option --x\xff\n"},
        {"an unknown command", "l\xfft", 2, "velmo-update-cli: unknown command l\xfft\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun run = RunCliReadable("", c.cli, "", "LANGUAGE=C LC_ALL=C.UTF-8");
        EXPECT_EQ(run.status, c.status) << run.Describe();
        EXPECT_NE((run.out + run.err).find(c.shown), std::string::npos) << run.Describe();
    }
}

// An update that stops half-way (the contact lost, or Ctrl-C) says that the
// instrument waits in its update image and that update finishes the job;
// a second update on the same bus, started as the advice says, does.
TEST_F(CliBusTest, AfterAStoppedUpdateUpdateAgainFinishesIt)
{
    const struct {
        const char* name;
        const char* bus;
        int signal;  // sent in the transfer, or 0
        bool replug; // the instrument left the bus and is plugged in again
        int status;
    } cases[] = {
        {"contact lost in the transfer", "--fault 2:4:3:unplug", 0, true, 1},
        {"SIGINT in the transfer", "--timing --link-rate 150000", SIGINT, false, 130},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(work / "pid");
        fs::remove(logPath);
        const fs::path report = work / "report.txt";
        // Both runs under one bus: the first one's status is printed between
        // them as an event of the script's own.
        const fs::path script = work / "twice.sh";
        std::ofstream(script) << "sh -c 'echo $$ >\"$1\"; exec \"$2\" --json --yes update' sh " +
                                     Quote((work / "pid").string()) + " " + Quote(VELMO_CLI) +
                                     "\necho \"{\\\"event\\\":\\\"between\\\",\\\"status\\\":$?}\"\n" +
                                     Quote(VELMO_USB_BUS) + " --send --control " +
                                     Quote((work / "control").string()) + " fault clear >/dev/null\n" +
                                     (c.replug ? Quote(VELMO_USB_BUS) + " --send --control " +
                                                     Quote((work / "control").string()) + " plug >/dev/null\n"
                                               : std::string()) +
                                     Quote(VELMO_CLI) + " --json --yes update\n";
        const std::string command = "XDG_STATE_HOME=" + Quote(state.string()) + " exec " + Quote(VELMO_USB_BUS) +
                                    " --control " + Quote((work / "control").string()) + " --report " +
                                    Quote(report.string()) + " " + c.bus + " -- sh " + Quote(script.string()) +
                                    " 2>" + Quote((work / "stderr").string());
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        Running running;
        running.shell = fork();
        if (running.shell == 0) {
            dup2(ends[1], STDOUT_FILENO);
            close(ends[0]);
            close(ends[1]);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ends[1]);
        running.out = ends[0];
        if (c.signal) {
            const bool reached = ReadUntil(running, [&] {
                for (const auto& event : running.run.events) {
                    if (event.at("event").text == "progress" && event.at("bytes").number > 0)
                        return true;
                }
                return false;
            });
            ASSERT_TRUE(reached) << running.run.out;
            kill(CliPid(), c.signal);
        }
        const CliRun both = Finish(running);

        // The two runs, split at the script's event.
        CliRun first, second;
        bool split = false;
        for (const auto& event : both.events) {
            if (event.at("event").text == "between") {
                first.status = static_cast<int>(event.at("status").number);
                split = true;
            } else {
                (split ? second : first).events.push_back(event);
            }
        }
        ASSERT_TRUE(split) << both.Describe();
        second.status = both.status;
        EXPECT_EQ(first.status, c.status) << both.Describe();
        EXPECT_TRUE(first.ShowedText("The Arvik Velmo 4 is left in its update image without a complete OS", "note"))
            << both.Describe();
        EXPECT_NE(first.Of("note").back().at("text").text.find("run update again to finish installing OS v1.22"),
                  std::string::npos);

        ASSERT_EQ(second.status, 0) << both.Describe();
        const auto instruments = second.Of("instrument");
        ASSERT_EQ(instruments.size(), 1u) << both.Describe();
        EXPECT_EQ(instruments[0].at("running_image").text, "update");
        const auto summaries = second.Of("summary");
        ASSERT_EQ(summaries.size(), 1u);
        EXPECT_EQ(summaries[0].at("result").text, "success");
        EXPECT_EQ(summaries[0].at("new_text").text, "v1.22");
        const std::string final = ReadText(report);
        EXPECT_NE(final.find("os_version=122 os_build=214"), std::string::npos) << final;
        EXPECT_NE(final.find("verified=1"), std::string::npos) << final;
        // The log keeps the advice beside the failure.
        const std::string log = ReadText(logPath);
        EXPECT_NE(log.find("advice: The Arvik Velmo 4 is left in its update image"), std::string::npos) << log;
    }
}

// After one update and one failure the log holds every phase with its time,
// the image's hash, the instrument, each text shown and the error; and a log
// that had grown past its limit was moved aside first.
TEST_F(CliBusTest, TheLogRecordsBothRunsAndStaysSmall)
{
    fs::create_directories(logPath.parent_path());
    std::ofstream(logPath) << std::string(300 * 1024, '#') << "\n";

    ASSERT_EQ(RunCli("", "--json --yes update").status, 0);
    EXPECT_EQ(fs::file_size(logPath.string() + ".1"), 300u * 1024 + 1) << "the full log moves aside whole";
    ASSERT_EQ(RunCli("--fault 2:4:3:unplug", "--json --yes update").status, 1);

    const std::string log = ReadText(logPath);
    EXPECT_LT(log.size(), 256u * 1024);
    const std::string image = ReadText(VELMO_STORED_IMAGE);
    const std::string sha256 =
        RunLog::Sha256Hex(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
    for (const std::string& entry :
         {std::string("run: velmo-update-cli " VELMO_VERSION " (build 124)"), "SHA-256 " + sha256, std::string("instrument: Arvik Velmo 4"),
          std::string("OS v1.21, build 200"), std::string("phase: prepare began"),
          std::string("phase: reboot ended after"), std::string("phase: erase ended after"),
          std::string("phase: transfer ended after"), std::string("phase: restart ended after"),
          std::string("phase: verify began"), std::string("text: message: Update completed successfully."),
          std::string("result: success, exit status 0"),
          std::string("error: message: ERROR: Lost contact with instrument"),
          std::string("result: update-failed, exit status 1")})
        EXPECT_NE(log.find(entry), std::string::npos) << entry << "\n" << log;
    EXPECT_LT(log.find("result: success"), log.find("result: update-failed")) << "the runs in order";
}

} // namespace

// For support, a failed and a successful update each leave in the log the
// host, the instrument's place on the bus and its speed, every error with its
// codes, the result, and the summary the program printed.
TEST_F(CliBusTest, EachUpdateLeavesItsResultSummaryAndHost)
{
    const struct {
        const char* bus;
        int status;
        const char* result;
        const char* error; // an error entry with its codes; none for success
    } cases[] = {
        {"", 0, "success", nullptr},
        {"--fault 2:4:3:unplug", 1, "update-failed", "request CReqXfrData, block "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        fs::remove_all(state);
        const CliRun run = RunCli(c.bus, "--json --yes update");
        ASSERT_EQ(run.status, c.status) << run.Describe();
        const std::string log = ReadText(logPath);
        const auto summaries = run.Of("summary");
        ASSERT_EQ(summaries.size(), 1u) << run.Describe();
        const auto& printed = summaries[0];
        for (const std::string& entry :
             {std::string("host: "), std::string("; wxWidgets 3."), std::string("instrument: Arvik Velmo 4"),
              std::string(", USB path "), std::string(" speed"),
              "result: " + std::string(c.result) + ", exit status " + std::to_string(c.status),
              "summary: " + std::string(c.result) + ": Arvik Velmo 4, old OS " + printed.at("old_text").text +
                  ", new OS " + (c.status == 0 ? printed.at("new_text").text : std::string("unknown")) +
                  ", image stored " + printed.at("image_text").text + ", " +
                  std::to_string(static_cast<long>(printed.at("bytes").number)) + " bytes in ",
              "SHA-256 " + printed.at("sha256").text})
            EXPECT_NE(log.find(entry), std::string::npos) << entry << "\n" << log;
        EXPECT_NE(log.substr(0, log.find('\n')).find("] host: "), std::string::npos) << "the host comes first\n" << log;
        if (c.error)
            EXPECT_NE(log.find(c.error), std::string::npos) << log;
        else
            EXPECT_EQ(log.find("error: "), std::string::npos) << log;
    }
}
