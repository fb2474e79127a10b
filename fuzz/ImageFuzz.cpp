// Arbitrary bytes through the container readers: the start-up check, the
// image tool's report of a container, and the BIN-file reader on the bytes
// directly (so that mutations reach the section checks without first having
// to form a valid entry table).

#include "tools/ImageDescription.h"
#include "update/Image.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 0xFFFFFFFFu)
        return 0;
    const auto length = static_cast<std::uint32_t>(size);

    const ImageCheck check = CheckStoredImage(data, length);

    CCabFile cab;
    cab.Parse(data, length);
    const bool tableValid = cab.IsValid();
    // The check and the report must agree on what the window shows.
    std::ostringstream report;
    const ImageCheck described = ImageTool::DescribeImage(data, length, report);
    if (described.ok != check.ok || described.statusText != check.statusText ||
        described.messageText != check.messageText || described.detailText != check.detailText)
        std::abort();
    // A container that passes has a valid table and an entry 0 inside it.
    if (check.ok && (!tableValid || !cab.IsEntryInside(0) || cab.GetEntryOffset(0) == 0))
        std::abort();

    CBinFile bin;
    bin.Parse(data, length);
    int section = -1;
    const BinFailure failure = bin.Check(&section);
    (void)bin.FindCodeAddress();
    (void)bin.CalcHeaderChecksum();
    for (unsigned i = 0; i <= CBinFile::MaxSections; ++i)
        (void)bin.GetSection(i).HasValidTag();
    if ((failure == BinFailure::SectionTag || failure == BinFailure::SectionOutside ||
         failure == BinFailure::SectionChecksum) != (section >= 0))
        std::abort();
    if (section >= static_cast<int>(CBinFile::MaxSections))
        std::abort();
    return 0;
}
