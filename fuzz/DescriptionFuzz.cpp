// Arbitrary text as an image description for velmo-image build: the parser
// and the builder must refuse what they cannot build with a text naming the
// line, never crash, never build more than their limit, and give the same
// bytes for the same text. What they build goes through the report as well.

#include "tools/ImageDescription.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::uint8_t> image;
    std::string error;
    if (!ImageTool::BuildImage(text, "fuzz", image, error)) {
        if (!image.empty() || error.rfind("fuzz:", 0) != 0)
            std::abort();
        return 0;
    }
    if (!error.empty() || image.size() > ImageTool::MaxBuildSize)
        std::abort();
    std::vector<std::uint8_t> again;
    if (!ImageTool::BuildImage(text, "fuzz", again, error) || again != image)
        std::abort();
    std::ostringstream report;
    ImageTool::DescribeImage(image.data(), static_cast<std::uint32_t>(image.size()), report);
    return 0;
}
