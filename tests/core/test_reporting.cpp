/*
 * Checks the text forms of byte buffers and elapsed times.
 */
#include "core/Reporting.h"

#include <gtest/gtest.h>

TEST(HexBytes, TwoUpperCaseDigitsAndASpacePerByte)
{
    const std::uint8_t bytes[] = {0x00, 0xAB, 0xFF};
    EXPECT_EQ(HexBytes(bytes, 3), "00 AB FF ");
    EXPECT_EQ(HexBytes(bytes, 1), "00 ");
    EXPECT_EQ(HexBytes(bytes, 0), "");
    // A negative count gives empty text, like zero.
    EXPECT_EQ(HexBytes(bytes, -4), "");
}

TEST(ElapsedText, DropsTheThousandthsDigit)
{
    // Digits are cut, not rounded: 999 ms gives 0.99, not 1.00.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {12345, "12.34 s"}, {999, "0.99 s"}, {60000, "60.00 s"}, {7, "0.00 s"}, {1005, "1.00 s"}, {100, "0.10 s"},
    };
    for (const auto& [ms, text] : cases)
        EXPECT_EQ(ElapsedText(ms), text) << ms;
}

TEST(ElapsedText, ATickCounterWrapBetweenTheReadingsDoesNoHarm)
{
    const std::uint32_t start = 0xFFFFFF00u;
    const std::uint32_t end = 0x00000100u;  // 512 ms later, after the wrap
    // Unsigned subtraction works modulo 2^32, so 0x100 - 0xFFFFFF00 is 0x200, or 512.
    EXPECT_EQ(ElapsedText(end - start), "0.51 s");
}
