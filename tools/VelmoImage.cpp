// velmo-image: builds OS image containers from a text description and checks
// them the way the update tool does at start-up.
//
//   velmo-image build [--check] <description> -o <container>
//   velmo-image check [--quiet] <container>
//   velmo-image --version
//
// Exit status: 0 success; 1 the container fails the start-up check; 2 usage,
// description or file error.

#include "tools/ImageDescription.h"
#include "tools/InputFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Shared by both commands: check returns it for a failing container, and build returns it only
// with --check, when the container was built but not written.
constexpr int ExitFailedCheck = 1;
constexpr int ExitError = 2;

// The caller picks the stream: std::cout when help was asked for, std::cerr when the arguments
// were wrong, so that error text stays out of redirected output.
void Usage(std::ostream& out)
{
    out << "usage: velmo-image build [--check] <description> -o <container>\n"
           "       velmo-image check [--quiet] <container>\n"
           "       velmo-image --version\n"
           "\n"
           "build  writes the OS image container described by a text file (format: velmo-image(1));\n"
           "       with --check, only a container that passes the start-up check is written.\n"
           "check  prints the entry table, the OS image's header and sections and the result of\n"
           "       the start-up check; for a failing container the texts the window would show.\n"
           "       Exit status 1 when the check fails, 2 on a usage or file error.\n";
}

// Works in memory until the container is complete, and checked if asked, so a bad description or a
// failed check leaves an existing output file untouched.
int Build(const std::vector<std::string>& args)
{
    std::string input, output;
    bool check = false;
    // For "--check a.txt -o b.img", index 0 sets the flag, 1 becomes the input, and 2 takes b.img
    // and moves i to 3. An -o with nothing after it, a second input, an empty argument or an
    // unknown option ends in the usage text.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--check")
            check = true;
        else if (args[i] == "-o" && i + 1 < args.size())
            output = args[++i];
        else if (input.empty() && !args[i].empty() && args[i][0] != '-')
            input = args[i];
        else {
            Usage(std::cerr);
            return ExitError;
        }
    }
    if (input.empty() || output.empty()) {
        Usage(std::cerr);
        return ExitError;
    }
    std::string text, error;
    if (!ImageTool::ReadTextFile(input, ImageTool::MaxDescriptionSize, text, error)) {
        // The error text already names the file, so only the program name is put in front.
        std::cerr << "velmo-image: " << error << "\n";
        return ExitError;
    }
    std::vector<std::uint8_t> image;
    if (!ImageTool::BuildImage(text, input, image, error)) {
        std::cerr << "velmo-image: " << error << "\n";
        return ExitError;
    }
    if (check) {
        std::ostringstream report;
        // The report is collected in memory and printed only on failure; a passing build shows
        // just its size line. The cast loses nothing, because the builder stops at MaxBuildSize,
        // 256 MiB.
        if (!ImageTool::DescribeImage(image.data(), static_cast<std::uint32_t>(image.size()), report).ok) {
            std::cerr << report.str() << "velmo-image: " << input << " describes a container that fails the check; "
                      << output << " not written\n";
            return ExitFailedCheck;
        }
    }
    // Written to a temporary name first, so that an interrupted build never
    // leaves a partial container behind under the real name.
    const std::string temporary = output + ".tmp";
    {
        // The inner block closes the stream before the rename; Windows would refuse to rename a
        // file that is still open.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        // A failed open shows up here too, since the stream then stays in its failed state.
        if (!out) {
            std::cerr << "velmo-image: cannot write " << temporary << "\n";
            return ExitError;
        }
    }
    // Replaces an existing output at once, on Windows too (where a plain
    // rename refuses an existing target).
    std::error_code renamed;
    // With the error_code argument a failure is returned instead of thrown, so the temporary file
    // can still be removed below.
    std::filesystem::rename(std::filesystem::u8path(temporary), std::filesystem::u8path(output), renamed);
    if (renamed) {
        std::cerr << "velmo-image: cannot rename " << temporary << " to " << output << ": " << renamed.message()
                  << "\n";
        std::remove(temporary.c_str());
        return ExitError;
    }
    std::cout << output << ": " << image.size() << " bytes\n";
    return 0;
}

int Check(const std::vector<std::string>& args)
{
    bool quiet = false;
    std::string input;
    for (const std::string& arg : args) {
        if (arg == "--quiet")
            quiet = true;
        else if (input.empty() && !arg.empty() && arg[0] != '-')
            input = arg;
        else {
            Usage(std::cerr);
            return ExitError;
        }
    }
    if (input.empty()) {
        Usage(std::cerr);
        return ExitError;
    }
    // Owns the bytes that GetData points to, so it must outlive the call to DescribeImage.
    ImageTool::CContainerFile file;
    std::string error;
    if (!file.Open(input, error)) {
        std::cerr << "velmo-image: " << error << "\n";
        return ExitError;
    }
    std::ostringstream report;
    // The two sizes differ when a pipe holds more bytes than its entry table addresses: the rest
    // is counted but not kept.
    const ImageCheck check = ImageTool::DescribeImage(file.GetData(), file.GetSize(), file.GetFileSize(), report);
    if (!quiet || !check.ok)
        std::cout << report.str();
    return check.ok ? 0 : ExitFailedCheck;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        Usage(std::cerr);
        return ExitError;
    }
    const std::string command = argv[1];
    // With argc 2 both pointers are equal and the list is empty, which the commands answer with
    // the usage text.
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "build")
        return Build(args);
    if (command == "check")
        return Check(args);
    if (command == "--version") {
        // The literals are joined at compile time, so VELMO_VERSION must expand to a string
        // literal.
        std::cout << "velmo-image " VELMO_VERSION "\n";
        return 0;
    }
    if (command == "--help" || command == "-h" || command == "help") {
        Usage(std::cout);
        return 0;
    }
    Usage(std::cerr);
    return ExitError;
}
