// The simulated operator's swap of a board, on a manual clock.
#include "core/EventQueueLoop.h"
#include "device/DeviceTables.h"
#include "sim/SimBackend.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Swap : testing::Test {
    EventQueueLoop loop{EventQueueLoop::Clock::Manual};
    SimBackend sim{loop};
    SimHandle board = sim.AddTarget(DefaultTargetConfig(TargetMode::ExtDownload, 0,
                                                        BuiltInDeviceTables().DeviceTable[0].VendorID,
                                                        BuiltInDeviceTables().DeviceTable[0].ProductID));

    std::string SerialSeen()
    {
        for (const HidInterfaceInfo& info : sim.Scan())
            return info.Serial;
        return "(none)";
    }
};

TEST_F(Swap, TheBoardIsOutAtOnceAndAnotherInLater)
{
    sim.SwapBoard(board, 100, "B2");
    EXPECT_FALSE(sim.IsPlugged(board));
    EXPECT_EQ(SerialSeen(), "(none)");
    loop.Advance(99);
    EXPECT_FALSE(sim.IsPlugged(board));
    loop.Advance(1);
    EXPECT_TRUE(sim.IsPlugged(board));
    EXPECT_EQ(SerialSeen(), "B2");
}

TEST_F(Swap, WithoutASerialTheSameBoardComesBack)
{
    const std::string before = SerialSeen();
    sim.SwapBoard(board, 50);
    loop.Advance(50);
    EXPECT_TRUE(sim.IsPlugged(board));
    EXPECT_EQ(SerialSeen(), before);
}

// A board already out is put in all the same.
TEST_F(Swap, ABoardAlreadyOutIsPutIn)
{
    sim.Unplug(board);
    sim.SwapBoard(board, 10, "B3");
    loop.Advance(10);
    EXPECT_TRUE(sim.IsPlugged(board));
    EXPECT_EQ(SerialSeen(), "B3");
}

}  // namespace
