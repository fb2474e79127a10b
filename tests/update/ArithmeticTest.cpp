// The image-transfer client's sizes and progress values, from its own
// arithmetic.

#include <gtest/gtest.h>

#include "transfer/ITProtocol.h"

namespace {

struct BlockCase {
    std::uint32_t txSize;
    std::uint32_t blockSize;
};

TEST(ITArithmetic, BlockSizeFillsTheTransmitArrayUpTo64KiB)
{
    const BlockCase cases[] = {
        {1024, 1002}, {65557, 65535}, {65558, 65536}, {65559, 65536}, {1u << 20, 65536}, {0xFFFFFFFFu, 65536},
        {23, 1},      {22, 0},        {18, 0},        {0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CITProtocol::BlockSizeFor(c.txSize), c.blockSize) << "transmit size " << c.txSize;
    // The smallest array that carries a CReqXfrBegin frame.
    EXPECT_EQ(CITProtocol::MinTransmitSize(), 30u);
}

struct EraseCase {
    std::uint32_t imageSize;
    std::uint32_t eraseUnit;
    std::uint32_t count;
};

TEST(ITArithmetic, EraseCountCoversTheImage)
{
    const EraseCase cases[] = {
        {4 * 4096, 4096, 4},        // exactly k units
        {4 * 4096 + 1, 4096, 5},    // one byte more
        {100, 4096, 1},             // smaller than one unit
        {716292, 65536, 11},        // the stored image on a 64 KiB flash
        {0, 4096, 0},               // nothing to erase for
        {1000, 0, 0},               // a unit of 0 bytes never divides
        {0xFFFFFFFFu, 1, 0xFFFFFFFFu},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CITProtocol::EraseCountFor(c.imageSize, c.eraseUnit), c.count)
            << c.imageSize << " bytes in units of " << c.eraseUnit;
}

TEST(ITArithmetic, TenEraseUnitsOnGaugeAndDisplay)
{
    const int gauge[] = {5, 10, 15, 20, 25, 30, 35, 40, 45};
    const int display[] = {1, 3, 4, 6, 7, 9, 10, 12, 13};
    for (std::uint32_t erased = 1; erased < 10; ++erased) {
        const int percent = CITProtocol::ErasePercent(erased, 10);
        EXPECT_EQ(percent, gauge[erased - 1]) << erased;
        EXPECT_EQ(CITProtocol::EraseDisplayValue(percent), display[erased - 1]) << erased;
    }
    // The display never shows more than 15 while erasing.
    EXPECT_EQ(CITProtocol::EraseDisplayValue(50), 15);
}

TEST(ITArithmetic, ThousandBytesInBlocksOf300OnGaugeAndDisplay)
{
    struct Case {
        std::uint32_t sent;
        int gauge;
        int display;
    };
    const Case cases[] = {{0, 50, 65}, {300, 65, 75}, {600, 80, 86}, {900, 95, 96}, {1000, 100, 100}};
    for (const auto& c : cases) {
        EXPECT_EQ(CITProtocol::DataPercent(c.sent, 1000), c.gauge) << c.sent;
        EXPECT_EQ(CITProtocol::DataDisplayValue(c.gauge), c.display) << c.sent;
    }
}

} // namespace
