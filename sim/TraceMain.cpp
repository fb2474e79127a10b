// velmo-trace: runs one complete update of an emulated instrument at frame
// level and writes the frame trace, or checks a trace file.
//
//   velmo-trace [options] <trace-file>   run the update, write its trace
//   velmo-trace --check <trace-file>     check every frame of a trace
//
// Options of a run:
//   --image <file>          the OS image container to send (default: a small
//                           generated one, version 1.30 build 5)
//   --from os|update        the image the instrument starts in (default os)
//   --display normal|none|notext|error
//   --max-transfer <bytes>  the instrument's largest frame (default 49152)
//
// Exit status: 0 done (or the trace is sound), 1 the update or the check
// failed, 2 wrong usage or a file that cannot be read or written.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/Instrument.h"
#include "sim/ScriptedUpdate.h"
#include "sim/Trace.h"

namespace {

int Usage()
{
    std::fprintf(stderr,
                 "usage: velmo-trace [--image <file>] [--from os|update] [--display normal|none|notext|error]\n"
                 "                   [--max-transfer <bytes>] <trace-file>\n"
                 "       velmo-trace --check <trace-file>\n");
    return 2;
}

int Check(const std::string& path)
{
    const VelmoSim::TraceCheck check = VelmoSim::CheckTraceFile(path);
    for (const auto& problem : check.problems)
        std::printf("%s\n", problem.c_str());
    std::printf("%zu frames (%zu to the instrument, %zu from it), %zu with problems\n", check.frames,
                check.toInstrument, check.fromInstrument, check.problems.size());
    if (check.frames == 0)
        std::printf("no frames\n");
    return check.Ok() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--check")
        return Check(args[1]);

    VelmoSim::Config config;
    std::string imagePath, tracePath;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--image" && hasValue) {
            imagePath = args[++i];
        } else if (a == "--from" && hasValue) {
            const std::string v = args[++i];
            if (v == "os")
                config.runningImage = VelmoSim::ImageKind::OS;
            else if (v == "update")
                config.runningImage = VelmoSim::ImageKind::Update;
            else
                return Usage();
        } else if (a == "--display" && hasValue) {
            const std::string v = args[++i];
            if (v == "normal")
                config.display = VelmoSim::DisplayMode::Normal;
            else if (v == "none")
                config.display = VelmoSim::DisplayMode::None;
            else if (v == "notext")
                config.display = VelmoSim::DisplayMode::NoText;
            else if (v == "error")
                config.display = VelmoSim::DisplayMode::InfoError;
            else
                return Usage();
        } else if (a == "--max-transfer" && hasValue) {
            char* end = nullptr;
            const unsigned long v = std::strtoul(args[++i].c_str(), &end, 10);
            if (!end || *end || v == 0 || v > 0xFFFFFFFFul)
                return Usage();
            config.identity.maxTransferSize = static_cast<std::uint32_t>(v);
        } else if (!a.empty() && a[0] != '-' && tracePath.empty()) {
            tracePath = a;
        } else {
            return Usage();
        }
    }
    if (tracePath.empty())
        return Usage();

    std::vector<std::uint8_t> image;
    if (imagePath.empty()) {
        image = VelmoSim::MakeContainer(130, 5, 300000);
    } else {
        std::ifstream file(imagePath, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "velmo-trace: cannot read %s\n", imagePath.c_str());
            return 2;
        }
        image.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    VelmoSim::CInstrument instrument(config);
    const VelmoSim::ScriptResult result = VelmoSim::RunScriptedUpdate(instrument, image);
    if (!instrument.WriteTrace(tracePath)) {
        std::fprintf(stderr, "velmo-trace: cannot write %s\n", tracePath.c_str());
        return 2;
    }
    std::printf("%zu steps, %zu frames written to %s\n", result.steps.size(), instrument.GetTrace().size(),
                tracePath.c_str());
    if (!result.ok) {
        std::printf("update failed: %s\n", result.failure.c_str());
        return 1;
    }
    std::printf("update done: the instrument reports version %u build %u\n", instrument.GetReportedVersion(),
                instrument.GetReportedBuild());
    return 0;
}
