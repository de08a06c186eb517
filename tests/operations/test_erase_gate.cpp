// The gate of a Download before its erase pass, on a simulated target: when
// it is called, what it reads, what its change of the image writes, and a
// gate that stops the run or is aborted while it waits erases nothing.
#include "operations/Commands.h"
#include "operations/EraseGate.h"

#include "SimRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

constexpr std::uint16_t Field = 0xEF00;

class EraseGateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FillTestImage(S().FlashImage);
        S().PreloadedTitle = "preloaded";
        rig.Ui.Checked[Control::CheckBoxVerify] = true;
        for (int k = 0; k < 8; ++k)
            rig.Target().Flash()[Field + k] = static_cast<std::uint8_t>(0xA0 + k);  // what an earlier flash left
        before = rig.Target().Flash();
        rig.ClearSeen();
    }
    Session& S() { return rig.S(); }
    int Sent(std::uint8_t command) { return CountCommand(rig.Target(), command); }
    bool Logged(const std::string& text, Colour colour)
    {
        return std::any_of(rig.Ui.Log.begin(), rig.Ui.Log.end(),
                           [&](const LoggedLine& l) { return l.Text == text && l.Colour == colour; });
    }

    SimRig rig{{ExtTarget()}, ExtDownload};
    TargetFlash before{};
};

// Called once, after the init and before the first erase; it reads the
// board's flash with the read command and its change of the image is what
// the passes write and verify.
TEST_F(EraseGateTest, TheGateReadsTheBoardAndItsImageIsWhatIsWritten)
{
    int calls = 0;
    FlashBuffer seen{};
    S().BeforeErase = [&](EraseGateBoard& board) {
        ++calls;
        EXPECT_GT(Sent(CmdInit), 0) << "the gate came before the init";
        EXPECT_EQ(Sent(CmdEraseBlock), 0) << "the gate came after an erase";
        const int reads = Sent(CmdRead);
        EXPECT_TRUE(board.ReadFlash(Field, 70, seen));  // two read commands: 57 bytes and 13
        EXPECT_EQ(Sent(CmdRead), reads + 2);
        std::copy_n("QZ000042", 8, board.Image().begin() + Field);
        return std::string();
    };
    ButtonDownloadClick(S(), false);
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(rig.Ui.Results.back(), "Download Success.");
    for (int k = 0; k < 70; ++k)
        EXPECT_EQ(seen[Field + k], before[Field + k]) << "byte " << k;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rig.Target().Flash().data()) + Field, 8), "QZ000042");
    EXPECT_EQ(S().FlashImage[Field], 'Q') << "the run's image is not the gate's";
}

// A gate that says no ends the run before the erase pass: nothing erased or
// written, the reason in the log, the download failed.
TEST_F(EraseGateTest, AGateThatStopsTheRunErasesNothing)
{
    S().BeforeErase = [](EraseGateBoard&) { return std::string("already passed in this job"); };
    ButtonDownloadClick(S(), false);
    EXPECT_EQ(rig.Ui.Results.back(), "Download Fail!");
    ASSERT_FALSE(rig.Ui.Outcomes.empty());
    EXPECT_EQ(rig.Ui.Outcomes.back().End, CommandEnd::Failed);
    EXPECT_TRUE(Logged("already passed in this job", Colour::Red));
    EXPECT_EQ(Sent(CmdEraseBlock), 0);
    EXPECT_EQ(Sent(CmdWrite), 0);
    EXPECT_TRUE(rig.Target().Flash() == before);
}

// Abort while the gate waits: the wait ends, and nothing is erased.
TEST_F(EraseGateTest, AnAbortWhileTheGateWaitsErasesNothing)
{
    bool waited = false;
    S().BeforeErase = [&](EraseGateBoard& board) {
        rig.Loop.PostDelayed(500, [&] { BitBtn1Click(S()); });
        waited = !board.WaitUntil([] { return false; });
        return std::string();
    };
    ButtonDownloadClick(S(), false);
    EXPECT_TRUE(waited) << "the wait did not end at the abort";
    EXPECT_EQ(rig.Ui.Results.back(), "F/W Update Abort.");
    EXPECT_EQ(Sent(CmdEraseBlock), 0);
    EXPECT_TRUE(rig.Target().Flash() == before);
}

// The board pulled while the gate waits: the wait ends, and the run fails
// with nothing erased.
TEST_F(EraseGateTest, ABoardPulledWhileTheGateWaitsEndsTheWait)
{
    bool waited = false;
    S().BeforeErase = [&](EraseGateBoard& board) {
        rig.Loop.PostDelayed(500, [&] { rig.Sim->Unplug(rig.Handles[0]); });
        waited = !board.WaitUntil([] { return false; });
        return std::string();
    };
    ButtonDownloadClick(S(), false);
    EXPECT_TRUE(waited) << "the wait did not end when the board left";
    EXPECT_EQ(rig.Ui.Results.back(), "Download Fail!");
    EXPECT_TRUE(rig.Target().Flash() == before);
}

}  // namespace
