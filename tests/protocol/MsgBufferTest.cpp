#include <gtest/gtest.h>
#include "protocol/MsgBuffer.h"
using namespace Vexa;
TEST(CalcCrc16, CheckValue)
{
    const auto* s = reinterpret_cast<const std::uint8_t*>("123456789");
    EXPECT_EQ(CalcCrc16(s, 9, 0xFFFF), 0x29B1);
}
