// Download with blank chunks skipped and with update: what is sent, what the
// flash holds afterwards (compared whole), the counts and the stage times.
#include "operations/Commands.h"

#include "SimRig.h"
#include "device/FlashRegion.h"
#include "operations/Passes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

constexpr std::uint8_t OldData = 0x3C;  // what the board held before: must never survive under a skipped chunk

// A 12 KB firmware at the region start; the rest of the image is blank.
void Firmware12K(FlashBuffer& image)
{
    FillTestImage(image);
    std::fill(image.begin() + 0xB000, image.end(), std::uint8_t{0xFF});
}

void FullImage(FlashBuffer& image)
{
    FillTestImage(image);
}

TargetFlash Filled(std::uint8_t value)
{
    TargetFlash flash;
    flash.fill(value);
    return flash;
}

// The region of the image over old data.
TargetFlash Holding(const FlashBuffer& image)
{
    TargetFlash flash = Filled(OldData);
    std::copy(image.begin() + 0x8000, image.end(), flash.begin() + 0x8000);
    return flash;
}

void ExpectFlash(const TargetFlash& flash, const TargetFlash& expected)
{
    for (std::uint32_t a = 0; a < 0x10000; ++a)
        ASSERT_EQ(flash[a], expected[a]) << std::hex << "address " << a;
}

// The cases' actions reach into the fixture, so it is open to them.
class OptionsTest : public ::testing::Test {
public:
    void Make(void (*image)(FlashBuffer&), DownloadSettings options)
    {
        rig = std::make_unique<SimRig>(std::vector<TargetConfig>{ExtTarget()}, ExtDownload);
        image(S().FlashImage);
        S().PreloadedTitle = "preloaded";
        S().Download = options;
        rig->Ui.Checked[Control::CheckBoxVerify] = true;
        rig->ClearSeen();
    }
    Session& S() { return rig->S(); }
    TargetModel& Target() { return rig->Target(); }
    std::size_t Sent(std::uint8_t command) { return OfCommand(PassCommands(Target()), command).size(); }

    // Calls act once, when the nth log line starting with prefix appears.
    void OnNthLine(std::string prefix, int n, std::function<void()> act)
    {
        auto seen = std::make_shared<int>(0);
        rig->Ui.OnLogLine = [=](const LoggedLine& line) {
            if (StartsWith(line.Text, prefix) && ++*seen == n)
                act();
        };
    }

    std::unique_ptr<SimRig> rig;
};

// ---- whole runs, one case per row ----

struct RunCase {
    const char* Name;
    void (*Image)(FlashBuffer&);
    DownloadSettings Options;
    // The board before the run, from the image.
    std::function<TargetFlash(const FlashBuffer&)> Board;
    // Something done to the run on its way (abort, unplug, a fault).
    std::function<void(OptionsTest&)> During;
    const char* Result;
    std::size_t Erases, Writes, Reads;
    // The board after the run, from the image and the board before.
    std::function<TargetFlash(const FlashBuffer&, const TargetFlash&)> After;
    DownloadCounts Counts;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.Name; }

TargetFlash RegionIsImage(const FlashBuffer& image, const TargetFlash&)
{
    return Holding(image);
}

TargetFlash Unchanged(const FlashBuffer&, const TargetFlash& before)
{
    return before;
}

// The first blocks erased and the first chunks written, as an abort leaves them.
auto ErasedAndWritten(int blocks, int chunks)
{
    return [=](const FlashBuffer& image, const TargetFlash& before) {
        TargetFlash flash = before;
        std::fill_n(flash.begin() + 0x8000, 0x1000 * blocks, std::uint8_t{0xFF});
        std::copy_n(image.begin() + 0x8000, 57 * chunks, flash.begin() + 0x8000);
        return flash;
    };
}

TargetFlash OldBoard(const FlashBuffer&)
{
    return Filled(OldData);
}

TargetFlash SameImage(const FlashBuffer& image)
{
    return Holding(image);
}

// The image with one byte other in the block at 0xA000.
TargetFlash OneBlockOther(const FlashBuffer& image)
{
    TargetFlash flash = Holding(image);
    flash[0xA800] ^= 0x01;
    return flash;
}

void Nothing(OptionsTest&) {}

// Every read reply from the update's verify pass on comes back corrupted:
// the full download that follows cannot succeed either.
void CorruptReadsFromTheVerify(OptionsTest& t)
{
    t.OnNthLine("Read...", 1, [&t] { t.Target().MutableConfig().Faults.push_back({FaultKind::Corrupt, 0, CmdRead}); });
}

// The first read of the update's verify comes back corrupted, once.
void CorruptFirstVerifyRead(OptionsTest& t)
{
    t.OnNthLine("Read...", 1, [&t] {
        t.Target().MutableConfig().Faults.push_back({FaultKind::Corrupt, t.Target().ExchangeCount() + 1, CmdRead});
    });
}

auto AbortAt(const char* prefix, int n)
{
    return [=](OptionsTest& t) { t.OnNthLine(prefix, n, [&t] { BitBtn1Click(t.S()); }); };
}

auto UnplugAt(const char* prefix, int n)
{
    return [=](OptionsTest& t) {
        t.OnNthLine(prefix, n, [&t] { t.rig->Loop.Post([&t] { t.rig->Sim->Unplug(t.rig->Handles[0]); }); });
    };
}

// The caption "Read for update..." is the first line starting with "Read ".
constexpr DownloadSettings SkipBlank{true, false};
constexpr DownloadSettings Update{false, true};

// Read for update: a block of 4096 bytes is 72 chunks (71 of 57, one of 49),
// and a block that differs is read up to its first difference only.
const RunCase RunCases[] = {
    // 12 KB at 0x8000: the chunks from 0xB000 up (359 of 575) are blank; the
    // chunk across 0xB000 is not. The old data must be gone from them all.
    {"SkipBlankAfterASuccessfulErase", Firmware12K, SkipBlank, OldBoard, Nothing, "Download Success.", 8, 216, 575,
     RegionIsImage, {0, 8, 216, 359, 575, false}},
    // A failed erase: no write, the blocks before it erased, nothing else changed.
    {"SkipBlankWithAFailedErase", Firmware12K, SkipBlank, OldBoard,
     [](OptionsTest& t) { t.Target().MutableConfig().Faults.push_back({FaultKind::Status, 0, CmdEraseBlock, 4}); },
     "Download Fail!", 1, 0, 0, ErasedAndWritten(1, 0), {0, 0, 0, 0, 0, false}},
    {"UpdateOnABoardHoldingTheImage", FullImage, Update, SameImage, Nothing, "Download Success.", 0, 0, 8 * 72,
     RegionIsImage, {8, 0, 0, 0, 576, false}},
    // 0xA800 is in the 36th chunk of its block; the block is erased, written
    // and read back, 72 chunks each.
    {"UpdateWithOneBlockChanged", FullImage, Update, OneBlockOther, Nothing, "Download Success.", 1, 72,
     7 * 72 + 36 + 72, RegionIsImage, {7, 1, 72, 0, 612, false}},
    // Blank board: one read per block, then the whole region as one run.
    {"UpdateWithEveryBlockChanged", FullImage, Update, OldBoard, Nothing, "Download Success.", 8, 575, 8 + 575,
     RegionIsImage, {0, 8, 575, 0, 583, false}},
    // The update's read-back differs once: a full download follows and decides.
    {"UpdateReadBackDiffersOnce", FullImage, Update, OneBlockOther, CorruptFirstVerifyRead, "Download Success.",
     1 + 8, 72 + 575, 7 * 72 + 36 + 1 + 575, RegionIsImage, {7, 9, 647, 0, 1116, true}},
    // It keeps differing: the full download fails, and no second one follows.
    {"UpdateReadBackAlwaysDiffers", FullImage, Update, OneBlockOther, CorruptReadsFromTheVerify, "Download Fail!",
     1 + 8, 72 + 575, 7 * 72 + 36 + 1 + 1, RegionIsImage, {7, 9, 647, 0, 542, true}},
    {"UpdateAbortInTheReadForUpdate", FullImage, Update, OneBlockOther, AbortAt("Read ", 6), "F/W Update Abort.", 0,
     0, 5, Unchanged, {0, 0, 0, 0, 5, false}},
    {"UpdateAbortInTheWrite", FullImage, Update, OldBoard, AbortAt("Write ", 5), "F/W Update Abort.", 8, 5, 8,
     ErasedAndWritten(8, 5), {0, 8, 5, 0, 8, false}},
    {"UpdateUnplugInTheWrite", FullImage, Update, OldBoard, UnplugAt("Write ", 5), "Download Fail!", 8, 6, 8,
     ErasedAndWritten(8, 6), {0, 8, 6, 0, 8, false}},
};

class DownloadWithOptions : public OptionsTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(DownloadWithOptions, LeavesTheFlashAsExpected)
{
    const RunCase& c = GetParam();
    Make(c.Image, c.Options);
    Target().Flash() = c.Board(S().FlashImage);
    const TargetFlash before = Target().Flash();
    c.During(*this);

    ButtonDownloadClick(S(), false);

    EXPECT_EQ(rig->Ui.ResultText, c.Result);
    EXPECT_EQ(Sent(CmdEraseBlock), c.Erases);
    EXPECT_EQ(Sent(CmdWrite), c.Writes);
    EXPECT_EQ(Sent(CmdRead), c.Reads);
    ExpectFlash(Target().Flash(), c.After(S().FlashImage, before));
    const DownloadCounts& n = S().Counts;
    EXPECT_EQ(n.BlocksKept, c.Counts.BlocksKept);
    EXPECT_EQ(n.BlocksErased, c.Counts.BlocksErased);
    EXPECT_EQ(n.ChunksWritten, c.Counts.ChunksWritten);
    EXPECT_EQ(n.ChunksSkipped, c.Counts.ChunksSkipped);
    EXPECT_EQ(n.ChunksRead, c.Counts.ChunksRead);
    EXPECT_EQ(n.FullDownloadFollowed, c.Counts.FullDownloadFollowed);
    EXPECT_EQ(AnyLineStartsWith(rig->Ui, "Update: the flash differs from the image after the update"),
              c.Counts.FullDownloadFollowed);
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadWithOptions, ::testing::ValuesIn(RunCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(OptionsTest, UpdateLogsWhichBlocksWereKeptAndWhichRewritten)
{
    Make(FullImage, Update);
    Target().Flash() = OneBlockOther(S().FlashImage);

    ButtonDownloadClick(S(), false);

    EXPECT_EQ(CountLines(rig->Ui, "Block 9000-9FFF: holds the image, kept."), 1);
    EXPECT_EQ(CountLines(rig->Ui, "Block A000-AFFF: differs from the image, rewritten."), 1);
    EXPECT_EQ(CountLines(rig->Ui, "Block F000-FFFF: holds the image, kept."), 1);
}

// ---- the write pass alone: blank chunks only where this run erased ----

TEST_F(OptionsTest, BlankChunksAreWrittenInABlockWhoseEraseFailed)
{
    Make(Firmware12K, SkipBlank);
    Target().Flash() = Filled(OldData);
    const FlashRegionInfo region = RegionForMode(ExtDownload);
    // The fifth erase (block 0xC000) takes effect but its reply is lost.
    Target().MutableConfig().Faults.push_back({FaultKind::NoReply, Target().ExchangeCount() + 5, CmdEraseBlock});

    BlockPlan plan = WholeRegionPlan(region, true);
    EXPECT_FALSE(ErasePass(S(), region, plan));
    const PassResult written = WritePass(S(), region, plan);

    // Skipped: the blank chunks wholly inside 0xB000-0xBFFF, the last block
    // whose erase succeeded: chunks 216 to 286. The blank chunks of 0xC000
    // are written (its erase took effect, but that was never confirmed), up
    // to chunk 359, the first to reach 0xD000, never erased: its echo shows
    // the old data and ends the pass.
    EXPECT_EQ(S().Counts.ChunksSkipped, 71);
    EXPECT_EQ(Sent(CmdWrite), 360u - 71u);
    EXPECT_FALSE(written.Success);
    EXPECT_TRUE(written.Mismatch);
}

// ---- stage times, on the injected clock ----

TEST_F(OptionsTest, StagesTakeTheTimeOfTheirCommands)
{
    Make(FullImage, DownloadSettings{});
    ApplyTiming(Target().MutableConfig(), FlashTiming);
    S().Stages[Stage::Restart] = 5;  // from an earlier command: cleared at the start

    const std::uint64_t start = rig->Loop.NowMs();
    ButtonDownloadClick(S(), false);
    const std::uint64_t elapsed = rig->Loop.NowMs() - start;

    ASSERT_EQ(rig->Ui.ResultText, "Download Success.");
    const StageTimes& t = S().Stages;
    // One frame (1 ms) for every reply, plus the flash's own time.
    EXPECT_EQ(t[Stage::Erase], 8 * (1 + std::int64_t{FlashTiming.EraseBlockMs}));
    EXPECT_EQ(t[Stage::Write], 575 * (1 + std::int64_t{FlashTiming.WriteChunkMs}));
    EXPECT_EQ(t[Stage::Verify], 575 * (1 + std::int64_t{FlashTiming.ReadChunkMs}));
    EXPECT_GT(t[Stage::Init], 0);
    for (Stage s : {Stage::Entry, Stage::ReadForUpdate, Stage::Restart})
        EXPECT_FALSE(t.Ran(s)) << StageName(s);
    std::int64_t sum = 0;
    for (std::int64_t ms : t.Ms)
        sum += ms == StageTimes::NotRun ? 0 : ms;
    EXPECT_LE(sum, static_cast<std::int64_t>(elapsed));
    EXPECT_GE(sum + 20, static_cast<std::int64_t>(elapsed));
}

struct StageCase {
    const char* Name;
    DownloadSettings Options;
    std::function<TargetFlash(const FlashBuffer&)> Board;
    std::vector<Stage> Ran;
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << c.Name; }

class StagesRun : public OptionsTest, public ::testing::WithParamInterface<StageCase> {};

TEST_P(StagesRun, AreThoseTheRunWentThrough)
{
    const StageCase& c = GetParam();
    Make(FullImage, c.Options);
    Target().Flash() = c.Board(S().FlashImage);

    ButtonDownloadClick(S(), false);

    for (std::size_t i = 0; i < StageCount; ++i) {
        const auto stage = static_cast<Stage>(i);
        const bool expected = std::find(c.Ran.begin(), c.Ran.end(), stage) != c.Ran.end();
        EXPECT_EQ(S().Stages.Ran(stage), expected) << StageName(stage);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, StagesRun,
    ::testing::Values(
        StageCase{"UpdateOnABoardHoldingTheImage", Update, SameImage, {Stage::Init, Stage::ReadForUpdate}},
        StageCase{"UpdateWithOneBlockChanged",
                  Update,
                  OneBlockOther,
                  {Stage::Init, Stage::ReadForUpdate, Stage::Erase, Stage::Write, Stage::Verify}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(StagesOnBoard, IncludeTheEntryAndTheRestart)
{
    SimRig rig({OnBoardTarget()}, OnBoard);
    FillTestImage(rig.S().FlashImage);
    rig.S().PreloadedTitle = "preloaded";

    ButtonDownloadClick(rig.S(), false);

    ASSERT_EQ(rig.Ui.ResultText, "Restart Device -> Free Run...Success.");
    for (Stage s : {Stage::Entry, Stage::Init, Stage::Erase, Stage::Write, Stage::Restart})
        EXPECT_TRUE(rig.S().Stages.Ran(s)) << StageName(s);
    EXPECT_FALSE(rig.S().Stages.Ran(Stage::Verify));
}

}  // namespace
