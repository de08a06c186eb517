/*
 * Checks the start, length, erase block size and caption that RegionForMode gives for five mode
 * numbers; -1 and 7 get the same region as 0.
 */
#include "device/FlashRegion.h"

#include <gtest/gtest.h>

#include <string>

TEST(FlashRegion, EachModeGivesItsRegion)
{
    struct Case {
        int mode;
        std::int32_t length;
        std::string caption;
    } cases[] = {
        {-1, 0x8000, "(EXT) Write to Flash..."},
        {0, 0x8000, "(EXT) Write to Flash..."},
        {1, 0x7000, "(BL) Write to Flash..."},
        {2, 0x7000, "(OB) Write to Flash..."},
        {7, 0x8000, "(EXT) Write to Flash..."},
    };
    for (const auto& c : cases) {
        const FlashRegionInfo region = RegionForMode(c.mode);
        EXPECT_EQ(region.Length, c.length) << c.mode;
        EXPECT_EQ(region.StartAddress, 0x8000) << c.mode;
        EXPECT_EQ(region.EraseBlockSize, 4096) << c.mode;
        EXPECT_EQ(region.Caption, c.caption) << c.mode;
    }
    // The boot-loader and On Board regions end just below the boot loader.
    const auto onBoard = RegionForMode(2);
    // 0x8000 + 0x7000 - 1 = 0xEFFF is the last address inside; mode 0 with length 0x8000 would
    // reach 0xFFFF.
    EXPECT_EQ(onBoard.StartAddress + onBoard.Length - 1, 0xEFFF);
}
