/*
 * Runs the erase, write and verify passes against a simulated target and judges them by the
 * commands it recorded, the log and the progress bar. RegionWalk covers undisturbed runs in two
 * modes: which addresses are visited, in what steps and with which data. PassTest and the classes
 * built on it use the larger region and disturb a pass with a target fault, changed flash or a
 * stop request. Much turns on the session's captures, which outlive a pass: data from an earlier
 * run must not stand in for a reply that never came.
 */
#include "operations/Passes.h"

#include "SimRig.h"
#include "operations/Commands.h"
#include "device/FlashRegion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct RegionCase {
    const char* Name;
    TargetConfig (*Target)();
    int Mode;
    int EraseBlocks;
    // Chunks of 57 bytes only; the shorter last one is described by the two fields below, so a
    // pass sends FullChunks + 1 commands.
    int FullChunks;
    std::uint16_t LastChunkAddress;
    int LastChunkLength;
};

void PrintTo(const RegionCase& c, std::ostream* os) { *os << c.Name; }

class RegionWalk : public ::testing::TestWithParam<RegionCase> {
protected:
    RegionWalk() : rig({GetParam().Target()}, GetParam().Mode) { FillTestImage(rig.S().FlashImage); }

    FlashRegionInfo Region() const { return RegionForMode(GetParam().Mode); }

    SimRig rig;
};

TEST_P(RegionWalk, EraseSendsOneCommandPerBlockFromTheRegionStart)
{
    const RegionCase& c = GetParam();
    EXPECT_TRUE(ErasePass(rig.S(), Region()));

    const auto erases = OfCommand(PassCommands(rig.Target()), CmdEraseBlock);
    ASSERT_EQ(static_cast<int>(erases.size()), c.EraseBlocks);
    for (int k = 0; k < c.EraseBlocks; ++k) {
        // Blocks are 0x1000 bytes apart: in Ext the eighth, k = 7, starts at 0xF000.
        EXPECT_EQ(PacketAddress(erases[k].data()), 0x8000 + 0x1000 * k);
        EXPECT_EQ(erases[k][PacketField::Length], 0);
    }
    // The bar counts bytes of the region, not commands.
    EXPECT_EQ(rig.Ui.ProgressMax, Region().Length);
    EXPECT_EQ(rig.Ui.ProgressPosition, Region().Length);
}

// Write and verify send the same chunks: 57 bytes each, the last one shorter,
// contiguous, carrying the image bytes, never past the region.
void ExpectChunks(const std::vector<CommandPacket>& chunks, const RegionCase& c, const FlashBuffer& image)
{
    ASSERT_EQ(static_cast<int>(chunks.size()), c.FullChunks + 1);
    // Wider than an address because it ends one past the region, which is 0x10000 in Ext.
    // Following it from chunk to chunk rules out gaps, overlaps and a changed order.
    std::uint32_t next = 0x8000;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const int length = chunks[i][PacketField::Length];
        const std::uint16_t address = PacketAddress(chunks[i].data());
        ASSERT_EQ(address, next) << "chunk " << i;
        // The last chunk is told from the others by its position only, so a short chunk anywhere
        // else fails here.
        ASSERT_EQ(length, i + 1 < chunks.size() ? 57 : c.LastChunkLength) << "chunk " << i;
        for (int k = 0; k < length; ++k)
            ASSERT_EQ(chunks[i][PacketField::Data + k], image[address + k]) << "chunk " << i << " byte " << k;
        next += length;
    }
    EXPECT_EQ(PacketAddress(chunks.back().data()), c.LastChunkAddress);
}

TEST_P(RegionWalk, WriteThenVerifyWalkTheRegionInChunksAndPass)
{
    const RegionCase& c = GetParam();
    const FlashRegionInfo region = Region();
    ASSERT_TRUE(ErasePass(rig.S(), region));
    // Drops the lines of the erase, so that the first log entry below is the caption of the write
    // pass.
    rig.Ui.ClearLog();

    EXPECT_TRUE(WritePass(rig.S(), region));
    EXPECT_TRUE(VerifyPass(rig.S(), region));

    const auto packets = PassCommands(rig.Target());
    ExpectChunks(OfCommand(packets, CmdWrite), c, rig.S().FlashImage);
    ExpectChunks(OfCommand(packets, CmdRead), c, rig.S().FlashImage);
    const std::string pass = std::string(region.Caption) + "Pass.";
    // Two, because write and verify both report under the caption of the region.
    EXPECT_EQ(CountLines(rig.Ui, pass), 2);
    EXPECT_EQ(rig.Ui.Log.front().Text, region.Caption);
    EXPECT_EQ(rig.Ui.Log.front().Colour, Colour::Blue);
    EXPECT_EQ(rig.Ui.Log[1].Text, std::string(30, '-'));
    EXPECT_EQ(rig.Ui.Log[rig.Ui.Log.size() - 2].Colour, Colour::Green);
    EXPECT_EQ(rig.Ui.ProgressPosition, region.Length);
}

// The last chunk starts at 0x8000 plus the full chunks: 574 * 57 = 0x7FCE gives 0xFFCE with 50
// bytes left, and 503 * 57 = 0x6FFF gives 0xEFFF with a single byte left.
INSTANTIATE_TEST_SUITE_P(
    Modes, RegionWalk,
    ::testing::Values(RegionCase{"Ext", ExtTarget, ExtDownload, 8, 574, 0xFFCE, 50},
                      RegionCase{"BootLoader", BootLoaderTarget, BootLoaderMode, 7, 503, 0xEFFF, 1}),
    [](const auto& info) { return std::string(info.param.Name); });

class PassTest : public ::testing::Test {
protected:
    PassTest() : rig({ExtTarget()}, ExtDownload)
    {
        FillTestImage(rig.S().FlashImage);
        region = RegionForMode(ExtDownload);
    }

    // A fault on the nth command from now on.
    void FaultOnNext(int n, FaultKind kind, std::uint8_t value = 0)
    {
        // The fault position is counted on the target's running exchange count, hence the sum.
        // Call this directly before the pass under test, since any exchange in between uses up
        // part of n. The command field is 0 here, and the tests use it for erase, write and read
        // alike.
        rig.Target().MutableConfig().Faults.push_back({kind, rig.Target().ExchangeCount() + n, 0, value, 0});
    }

    int Sent(std::uint8_t command) { return CountCommand(rig.Target(), command); }

    SimRig rig;
    // A copy for each test, which may change it, as the next test does with the length.
    FlashRegionInfo region;
};

TEST_F(PassTest, RegionOfLengthZeroSendsNothing)
{
    region.Length = 0;
    // An empty region counts as success for each of the three passes, not as an error.
    EXPECT_TRUE(ErasePass(rig.S(), region));
    EXPECT_TRUE(WritePass(rig.S(), region));
    EXPECT_TRUE(VerifyPass(rig.S(), region));
    EXPECT_TRUE(rig.Target().Commands().empty());
}

TEST_F(PassTest, FailedEraseEndsThePassAfterThatBlock)
{
    FaultOnNext(2, FaultKind::Status, 4);
    EXPECT_FALSE(ErasePass(rig.S(), region));
    EXPECT_EQ(Sent(CmdEraseBlock), 2);
    // Two blocks of 0x1000: the bar also moves on for the block that failed.
    EXPECT_EQ(rig.Ui.ProgressPosition, 0x2000);
}

// What a failed write command leaves in the verdict depends on whether its
// echo arrived: a reply without it must never pass on the data of an earlier
// run, and the report shows no bytes that were never read.
enum class ChunkReport { None, Dump, NoData };

struct WriteFaultCase {
    const char* Name;
    FaultKind Kind;
    // A status for Status, the command byte of the reply for OtherCommand, and 0 for the other
    // kinds.
    std::uint8_t Value;
    // The ending of the log line, which can differ from the result of the pass: with a matching
    // echo the line says "Pass." although WritePass returns false.
    const char* Verdict;
    ChunkReport Report;
};

void PrintTo(const WriteFaultCase& c, std::ostream* os) { *os << c.Name; }

class WriteFault : public PassTest, public ::testing::WithParamInterface<WriteFaultCase> {};

TEST_P(WriteFault, EndsThePassAfterTheFailedChunk)
{
    const WriteFaultCase& c = GetParam();
    // A first run leaves a matching echo of every chunk in the capture.
    ASSERT_TRUE(WritePass(rig.S(), region));
    // Forgets the commands of the first run, so that Sent counts only those of the second; the
    // capture in the session keeps its old echoes on purpose.
    rig.Target().ClearRecords();
    rig.Ui.ClearLog();
    FaultOnNext(3, c.Kind, c.Value);

    EXPECT_FALSE(WritePass(rig.S(), region));

    EXPECT_EQ(Sent(CmdWrite), 3);
    EXPECT_EQ(CountLines(rig.Ui, std::string("(EXT) Write to Flash...") + c.Verdict), 1);
    // The third chunk covers 0x8072-0x80AA.
    EXPECT_EQ(AnyLineStartsWith(rig.Ui, "[R]8072: "), c.Report == ChunkReport::Dump);
    EXPECT_EQ(AnyLineStartsWith(rig.Ui, "[W]8072: "), c.Report == ChunkReport::Dump);
    EXPECT_EQ(CountLines(rig.Ui, "No data came back for 8072 ~ 80AA!"), c.Report == ChunkReport::NoData ? 1 : 0);
    if (c.Report == ChunkReport::NoData) {
        const auto line = std::find_if(rig.Ui.Log.begin(), rig.Ui.Log.end(),
                                       [](const LoggedLine& l) { return StartsWith(l.Text, "No data came back"); });
        EXPECT_EQ(line->Colour, Colour::Red);
        // Old echoes from the first run would make the groups agree and produce such lines.
        EXPECT_FALSE(AnyLineStartsWith(rig.Ui, "[W-R]"));
    }
    EXPECT_NE(rig.Ui.ProgressPosition, region.Length);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WriteFault,
    ::testing::Values(WriteFaultCase{"StatusWithEcho", FaultKind::Status, 1, "Pass.", ChunkReport::None},
                      WriteFaultCase{"BadChecksumWithEcho", FaultKind::BadChecksum, 0, "Pass.", ChunkReport::None},
                      WriteFaultCase{"NoReply", FaultKind::NoReply, 0, "Fail!", ChunkReport::NoData},
                      WriteFaultCase{"EchoOfAnotherAddress", FaultKind::WrongAddress, 0, "Fail!", ChunkReport::NoData},
                      WriteFaultCase{"ReplyOfAnotherCommand", FaultKind::OtherCommand, CmdRead, "Fail!",
                                     ChunkReport::NoData},
                      WriteFaultCase{"TargetStalls", FaultKind::Stall, 0, "Fail!", ChunkReport::NoData},
                      WriteFaultCase{"TargetUnplugged", FaultKind::Unplug, 0, "Fail!", ChunkReport::NoData}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(PassTest, VerifyReplyThatNeverCameIsADifferenceNotStaleData)
{
    ASSERT_TRUE(ErasePass(rig.S(), region));
    ASSERT_TRUE(WritePass(rig.S(), region));
    // This complete verify fills the read capture with matching data, which the unanswered read
    // below must not be judged by.
    ASSERT_TRUE(VerifyPass(rig.S(), region));
    rig.Ui.ClearLog();
    // The second read covers 0x8000 + 57 = 0x8039 up to 0x8071, the range named in the expected
    // line.
    FaultOnNext(2, FaultKind::NoReply);

    EXPECT_FALSE(VerifyPass(rig.S(), region));

    EXPECT_EQ(CountLines(rig.Ui, "(EXT) Write to Flash...Fail!"), 1);
    EXPECT_EQ(CountLines(rig.Ui, "No Response!"), 1);
    EXPECT_EQ(CountLines(rig.Ui, "No data came back for 8039 ~ 8071!"), 1);
    EXPECT_FALSE(AnyLineStartsWith(rig.Ui, "[S]8039: "));
    EXPECT_FALSE(AnyLineStartsWith(rig.Ui, "[R]8039: "));
}

TEST_F(PassTest, VerifyReplyThatCameWithWrongDataIsDumpedAsBefore)
{
    ASSERT_TRUE(ErasePass(rig.S(), region));
    ASSERT_TRUE(WritePass(rig.S(), region));
    // Flipping a bit guarantees a difference whatever the image holds. Address 0x8040 is byte 7 of
    // the chunk at 0x8039, in its first group, so the dump carries the address 8039.
    rig.Target().Flash()[0x8040] ^= 0x01;
    rig.Ui.ClearLog();

    EXPECT_FALSE(VerifyPass(rig.S(), region));

    EXPECT_TRUE(AnyLineStartsWith(rig.Ui, "[S]8039: "));
    EXPECT_TRUE(AnyLineStartsWith(rig.Ui, "[R]8039: "));
    EXPECT_FALSE(AnyLineStartsWith(rig.Ui, "No data came back"));
}

struct VerifyStopCase {
    const char* Name;
    bool VerifyOnly;
    bool FaultOnFifth;  // no reply to the fifth read
    int ReadsSent;
};

void PrintTo(const VerifyStopCase& c, std::ostream* os) { *os << c.Name; }

class VerifyStop : public PassTest, public ::testing::WithParamInterface<VerifyStopCase> {};

// The target's flash is erased, so every chunk differs and answers "Verify Error!".
TEST_P(VerifyStop, VerifyOnlyGoesOnThroughDifferencesButNotThroughOtherFailures)
{
    const VerifyStopCase& c = GetParam();
    rig.Ui.Checked[Control::CheckBoxVerifyOnly] = c.VerifyOnly;
    if (c.FaultOnFifth)
        FaultOnNext(5, FaultKind::NoReply);

    EXPECT_FALSE(VerifyPass(rig.S(), region));

    // 575 is the whole region, 574 full chunks and the short one; 5 ends at the unanswered read; 1
    // ends at the first difference.
    EXPECT_EQ(Sent(CmdRead), c.ReadsSent);
    EXPECT_EQ(CountLines(rig.Ui, "(EXT) Write to Flash...Fail!"), 1);
    // Groups that agree are logged with "[S-R]", which does not start with "[S]", so only dumped
    // groups count. A full chunk has four groups and can add up to four.
    const int dumps = static_cast<int>(std::count_if(rig.Ui.Log.begin(), rig.Ui.Log.end(),
                                                     [](const LoggedLine& l) { return StartsWith(l.Text, "[S]"); }));
    EXPECT_GE(dumps, c.ReadsSent);  // every chunk reported, one or more groups each
}

INSTANTIATE_TEST_SUITE_P(Rules, VerifyStop,
                         ::testing::Values(VerifyStopCase{"VerifyOnlyRunsToTheLastChunk", true, false, 575},
                                           VerifyStopCase{"VerifyOnlyStopsOnNoReply", true, true, 5},
                                           VerifyStopCase{"PlainVerifyStopsOnTheFirstDifference", false, false, 1}),
                         [](const auto& info) { return std::string(info.param.Name); });

struct StopCase {
    const char* Name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*Stop)(SimRig& rig);
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.Name; }

class StopRequest : public PassTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopRequest, EndsThePassAfterTheCommandInHandWithTheBarFull)
{
    int writes = 0;
    rig.Ui.OnLogLine = [&](const LoggedLine& line) {
        // The caption starts with "(EXT)" and is not counted. The request is made from inside the
        // log call of the tenth write, so it arrives at a fixed point in the middle of the pass
        // without any timing. The hook refers to the local counter and is good only while this
        // test body runs.
        if (StartsWith(line.Text, "Write ") && ++writes == 10)
            GetParam().Stop(rig);
    };

    // A stop is not a failure: the pass returns true and logs "Pass.".
    EXPECT_TRUE(WritePass(rig.S(), region));

    EXPECT_EQ(Sent(CmdWrite), 10);
    EXPECT_EQ(CountLines(rig.Ui, "(EXT) Write to Flash...Pass."), 1);
    // The bar is at its end although ten chunks are just 570 of 32768 bytes.
    EXPECT_EQ(rig.Ui.ProgressPosition, region.Length);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, StopRequest,
    ::testing::Values(StopCase{"Abort", [](SimRig& rig) { BitBtn1Click(rig.S()); }},
                      StopCase{"Shutdown", [](SimRig& rig) { rig.Loop.Terminate(); }}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
