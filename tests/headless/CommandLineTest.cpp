// velmo-update-cli's command line and the JSON text of its events.

#include <gtest/gtest.h>

#include "headless/CommandLine.h"
#include "headless/Json.h"

namespace {

using Headless::Command;

// Splits a test line into the words a shell would pass, without a program name in front. Only
// spaces separate words and quotes mean nothing here, so a table row cannot hold an argument that
// is empty or contains a space. An empty line gives an empty vector.
std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    // The added space ends the last word, so one push inside the loop is enough. Without it "list"
    // would give no words and "update --yes" would lose its option.
    for (char c : line + " ") {
        if (c == ' ') {
            // Leading or repeated spaces leave `word` empty here and add nothing to the result.
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

TEST(CommandLineTest, ValidCommandLines)
{
    const struct {
        const char* line;
        Command command;
        bool json, yes, verbose;
        const char* image;
        // Has no default, so each row states it: 5 where the line gives no --wait.
        int wait;
        // This and `device` may be left off the end of a row, which then expects the values given
        // here. A row that names a device must therefore spell out 180 first.
        int rebootTimeout = 180;
        const char* device = "";
    } cases[] = {
        {"list", Command::List, false, false, false, "", 5},
        {"--json list", Command::List, true, false, false, "", 5},
        {"update", Command::Update, false, false, false, "", 5},
        {"update --yes --json -v", Command::Update, true, true, true, "", 5},
        {"-y update --image os.cab", Command::Update, false, true, false, "os.cab", 5},
        {"update --image=os.cab --wait=30", Command::Update, false, false, false, "os.cab", 30},
        {"update --wait 0", Command::Update, false, false, false, "", 0},
        {"update --reboot-timeout 2", Command::Update, false, false, false, "", 5, 2},
        {"update --reboot-timeout=3600 --wait=7", Command::Update, false, false, false, "", 7, 3600},
        {"update --device 1-4.2", Command::Update, false, false, false, "", 5, 180, "1-4.2"},
        {"--device=VELMO4-000042 update --image os.cab", Command::Update, false, false, false, "os.cab", 5, 180,
         "VELMO4-000042"},
        {"check some.cab", Command::Check, false, false, false, "some.cab", 5},
        {"--json check some.cab", Command::Check, true, false, false, "some.cab", 5},
        // Help and version win over everything else on the line.
        {"update --help", Command::Help, false, false, false, "", 5},
        {"--version bogus", Command::Version, false, false, false, "", 5},
        // After "--" every word is a word, one that begins with "-" too.
        {"check -- -image.cab", Command::Check, false, false, false, "-image.cab", 5},
        {"--json -- check --help", Command::Check, true, false, false, "--help", 5},
        {"update --image=a.cab --", Command::Update, false, false, false, "a.cab", 5},
        {"-- list", Command::List, false, false, false, "", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // New for each row, so no value carries over from the line before, and fields the line
        // does not set show the parser's own defaults.
        Headless::Options options;
        std::string error;
        ASSERT_TRUE(Headless::ParseCommandLine(Words(c.line), options, error)) << error;
        EXPECT_EQ(options.command, c.command);
        EXPECT_EQ(options.json, c.json);
        EXPECT_EQ(options.yes, c.yes);
        EXPECT_EQ(options.verbose, c.verbose);
        EXPECT_EQ(options.imageFile, c.image);
        EXPECT_EQ(options.waitSeconds, c.wait);
        EXPECT_EQ(options.rebootTimeoutSeconds, c.rebootTimeout);
        EXPECT_EQ(options.device, c.device);
    }
}

// Installing a file takes the explicit option: a file name after update is
// refused rather than guessed at.
TEST(CommandLineTest, InvalidCommandLines)
{
    // The number rows sit just outside the accepted range: --reboot-timeout refuses 0 and 3601,
    // while the table above accepts 2 and 3600. Zero is valid for --wait only. In the last row the
    // first "--" ends the options and the second counts as a plain word, so check gets two file
    // names.
    const char* const lines[] = {
        "",
        "install",
        "update os.cab",
        "list extra",
        "check",
        "check a.cab b.cab",
        "check --image a.cab a.cab",
        "list --image a.cab",
        "update --image",
        "update --image=",
        "update --wait",
        "update --wait -1",
        "update --wait 5s",
        "update --wait 99999",
        "update --reboot-timeout",
        "update --reboot-timeout 0",
        "update --reboot-timeout 3601",
        "update --reboot-timeout 2m",
        "update --force",
        "update --device",
        "update --device=",
        "list --device 1-1",
        "check --device 1-1 a.cab",
        "--json=1 list",
        // Options end at "--".
        "list -- --json",
        "update -- --image a.cab",
        "check a.cab -- --",
    };
    for (const char* line : lines) {
        Headless::Options options;
        std::string error;
        EXPECT_FALSE(Headless::ParseCommandLine(Words(line), options, error)) << line;
        // A refusal must come with a message, but its wording is left open.
        EXPECT_FALSE(error.empty()) << line;
    }
}

TEST(JsonTest, StringsAreEscaped)
{
    const struct {
        std::string text;
        const char* json;
    } cases[] = {
        {"Update completed successfully.", "\"Update completed successfully.\""},
        {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
        {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        // Bytes that are not UTF-8 (a stray continuation, a truncated
        // sequence, an overlong form) never reach the output as they are.
        {"a\x80z", "\"a\\ufffdz\""},
        {"a\xe2\x82", "\"a\\ufffd\\ufffd\""},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Headless::JsonString(c.text), c.json) << c.text;
}

TEST(JsonTest, ObjectsKeepTheirOrderAndTypes)
{
    Headless::CJsonObject object;
    // Keys must come out in the order of these calls. The whole number 50 gets no decimal point,
    // and 1234.5678 is rounded to 1234.568.
    object.Add("event", "progress").Add("percent", 50).Add("rate", 1234.5678).AddBool("error", false);
    // 0.0 / 0.0 yields NaN, which JSON cannot express as a number, so the text must hold null,
    // just as for AddNull.
    object.AddNull("eta").Add("nan", 0.0 / 0.0);
    EXPECT_EQ(object.Text(),
              "{\"event\":\"progress\",\"percent\":50,\"rate\":1234.568,\"error\":false,\"eta\":null,\"nan\":null}");
    EXPECT_EQ(Headless::CJsonObject().Text(), "{}");
}

} // namespace
