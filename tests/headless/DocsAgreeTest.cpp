// velmo-update-cli --help, its manual page and docs/cli.md describe the same
// options: the same names, the same value, the same command they belong to
// and the same default. A new or changed option in one of them fails here
// until the others say the same.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "headless/CommandLine.h"

namespace {

// What an option is, as far as three documents can be compared.
struct Meaning {
    std::string scope;      // "update" for "(update) ...", else ""
    std::string byDefault;  // the default value named, else ""
    bool operator==(const Meaning& other) const { return scope == other.scope && byDefault == other.byDefault; }
};
void PrintTo(const Meaning& meaning, std::ostream* out)
{
    *out << "[scope " << meaning.scope << ", default " << meaning.byDefault << "]";
}
// "-y, --yes", "--image FILE": the option's names and value, as one key.
using Options = std::map<std::string, Meaning>;

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string Squeeze(std::string text)
{
    std::string out;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

Meaning MeaningOf(const std::string& description, const std::regex& byDefault)
{
    Meaning meaning;
    const std::string text = Squeeze(description);
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.rfind("(update)", 0) == 0)
        meaning.scope = "update";
    std::smatch match;
    if (std::regex_search(text, match, byDefault))
        meaning.byDefault = match[1];
    return meaning;
}

// --help: "  -y, --yes       do not ask ...", continued by deeper indented
// lines; the default closes the description as "(5)".
Options FromHelp(const std::string& usage)
{
    Options options;
    bool inOptions = false;
    std::string key, description;
    const std::regex byDefault(R"(\((\d+)\)$)");
    const auto flush = [&] {
        if (!key.empty())
            options[key] = MeaningOf(description, byDefault);
        key.clear();
        description.clear();
    };
    for (const std::string& line : Lines(usage)) {
        if (line == "Options:") {
            inOptions = true;
            continue;
        }
        if (!inOptions)
            continue;
        if (line.empty())
            break;
        if (line.rfind("  -", 0) == 0) {
            flush();
            const std::size_t gap = line.find("  ", 2);
            key = Squeeze(line.substr(2, gap == std::string::npos ? std::string::npos : gap - 2));
            if (gap != std::string::npos)
                description = line.substr(gap);
        } else {
            description += " " + line;
        }
    }
    flush();
    return options;
}

// The manual page: ".TP", then the tag (".BI \-\-wait " SECONDS"", ".BR \-y
// ", " \-\-yes"), then the description up to the next ".TP" or ".SH".
Options FromManual(const std::string& page)
{
    Options options;
    const std::regex byDefault(R"(\(default (\d+))");
    bool inOptions = false, tagNext = false;
    std::string key, description;
    const auto flush = [&] {
        if (!key.empty())
            options[key] = MeaningOf(description, byDefault);
        key.clear();
        description.clear();
    };
    for (std::string line : Lines(page)) {
        if (line.rfind(".SH", 0) == 0) {
            if (inOptions)
                break;
            inOptions = line == ".SH OPTIONS";
            continue;
        }
        if (!inOptions)
            continue;
        if (line == ".TP") {
            flush();
            tagNext = true;
            continue;
        }
        // Drop the font macros, quotes and escapes: the words remain.
        line = std::regex_replace(line, std::regex(R"(^\.(B|I|BI|BR|IR|RB|RI|IB)\s+)"), "");
        line = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), "");
        line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
        line.erase(std::remove(line.begin(), line.end(), '"'), line.end());
        if (tagNext) {
            // ".BR \-y ", " \-\-yes" leaves "-y , --yes".
            key = std::regex_replace(Squeeze(line), std::regex(" ,"), ",");
            tagNext = false;
        } else {
            description += " " + line;
        }
    }
    flush();
    return options;
}

// docs/cli.md: "`-y`, `--yes`" or "`--wait SECONDS`", then ":   " and the
// description on indented lines.
Options FromMarkdown(const std::string& text)
{
    Options options;
    const std::regex byDefault(R"(\(default (\d+))");
    bool inOptions = false;
    std::string key, description;
    const auto flush = [&] {
        if (!key.empty())
            options[key] = MeaningOf(description, byDefault);
        key.clear();
        description.clear();
    };
    for (const std::string& line : Lines(text)) {
        if (line.rfind("## ", 0) == 0) {
            if (inOptions)
                break;
            inOptions = line == "## OPTIONS";
            continue;
        }
        if (!inOptions)
            continue;
        if (line.rfind("`-", 0) == 0) {
            flush();
            key = line;
            key.erase(std::remove(key.begin(), key.end(), '`'), key.end());
            key = Squeeze(key);
        } else if (line.rfind(":   ", 0) == 0 || line.rfind("    ", 0) == 0) {
            description += " " + line.substr(line[0] == ':' ? 1 : 0);
        }
    }
    flush();
    return options;
}

std::string Describe(const Options& options)
{
    std::string text;
    for (const auto& [key, meaning] : options)
        text += "  " + key + " [scope " + meaning.scope + ", default " + meaning.byDefault + "]\n";
    return text;
}

TEST(DocsAgreeTest, HelpManualAndDocumentListTheSameOptions)
{
    const Options help = FromHelp(Headless::UsageText());
    const Options manual = FromManual(ReadText(VELMO_SOURCE_DIR "/packaging/man/velmo-update-cli.1"));
    const Options markdown = FromMarkdown(ReadText(VELMO_SOURCE_DIR "/docs/cli.md"));
    // The parsers found the options at all.
    ASSERT_GE(help.size(), 8u) << Describe(help);
    EXPECT_EQ(help.count("--wait SECONDS"), 1u) << Describe(help);
    EXPECT_EQ(help.at("--wait SECONDS").byDefault, "5");
    EXPECT_EQ(help, manual) << "--help:\n" << Describe(help) << "manual page:\n" << Describe(manual);
    EXPECT_EQ(help, markdown) << "--help:\n" << Describe(help) << "docs/cli.md:\n" << Describe(markdown);
}

// Every option the documents name is one the program takes.
TEST(DocsAgreeTest, EveryDocumentedOptionIsAccepted)
{
    for (const auto& [key, meaning] : FromHelp(Headless::UsageText())) {
        std::vector<std::string> args;
        std::istringstream words(key);
        for (std::string word; words >> word;) {
            if (!word.empty() && word.back() == ',')
                word.pop_back();
            if (word[0] != '-')
                args.push_back(word == "SECONDS" ? "7" : "x");
            else
                args.push_back(word);
            if (word[0] == '-' && key.find(',') != std::string::npos)
                break; // "-y, --yes": the first name is enough
        }
        args.push_back("update");
        Headless::Options options;
        std::string error;
        EXPECT_TRUE(Headless::ParseCommandLine(args, options, error)) << key << ": " << error;
    }
}

} // namespace
