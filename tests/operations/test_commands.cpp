/*
 * Runs the button handlers end to end on simulated targets and checks three things against each
 * other: the bytes in the flash, the commands the target received and the texts and controls the
 * operator saw. A test calls Make first, since it builds the rig the accessors reach into, then
 * sets check boxes, faults or a log hook, and then calls a click handler, which runs the event
 * loop inside itself until the run is over. Events in the middle of a run come from OnNthLine,
 * either acting inside the log call or posted to the loop to happen during the next wait. Times
 * come from the rig's manual clock.
 */
#include "operations/Commands.h"

#include "SimRig.h"
#include "core/Reporting.h"
#include "device/FlashRegion.h"
#include "protocol/ReplyHandler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

const std::string Separator(30, '-');
const char* const BusyLine = "Busy: wait until the running command has finished.";

// Texts that a failed, aborted or interrupted run must never show.
bool ShowedSuccess(const FakeOperator& ui)
{
    // Looks through the whole history of result texts and not just the last one, so a success that
    // was shown for a moment and then overwritten is found too.
    for (const std::string& text : ui.Results) {
        if (text == "Download Success." || text == "Flash Test Success.")
            return true;
    }
    return false;
}

// The flash outside [first, last] keeps what it held before.
void ExpectOutsideUnchanged(const TargetFlash& before, const TargetFlash& after, std::uint32_t first,
                            std::uint32_t last)
{
    // A failed ASSERT returns from this helper only: the first wrong address is reported without
    // thousands more after it, and the calling test carries on with its other checks.
    for (std::uint32_t a = 0; a < 0x10000; ++a) {
        if (a < first || a > last) {
            ASSERT_EQ(after[a], before[a]) << std::hex << "address " << a;
        }
    }
}

// Both ends are inclusive. The 32-bit counter matters when last is 0xFFFF: a 16-bit one would wrap
// to 0 and the loop would never end.
void ExpectRangeEquals(const TargetFlash& flash, const FlashBuffer& image, std::uint32_t first, std::uint32_t last)
{
    for (std::uint32_t a = first; a <= last; ++a)
        ASSERT_EQ(flash[a], image[a]) << std::hex << "address " << a;
}

// The controls a Download gives back, and those it leaves as No Device.
void ExpectDownloadControlsBack(const FakeOperator& ui, bool devicePresent)
{
    // These three come back whether or not a device is left, because they do not depend on one.
    for (Control c : {Control::CheckBoxShowDetail, Control::ComboBox1, Control::TrackBar1})
        EXPECT_TRUE(ui.IsEnabled(c)) << static_cast<int>(c);
    // These follow the device: after an unplug they have to stay disabled even though the run is
    // over.
    for (Control c : {Control::ButtonDownload, Control::CheckBoxI2CMode, Control::CheckBoxVerifyOnly,
                      Control::CheckBoxVerify, Control::BitBtnRestart})
        EXPECT_EQ(ui.IsEnabled(c), devicePresent) << static_cast<int>(c);
    // Flash Test and Connect need a device and also a mode other than On Board, so an On Board run
    // ends with both disabled even when the board is still there.
    const bool modeButtons = devicePresent && ui.Mode != OnBoard;
    EXPECT_EQ(ui.IsEnabled(Control::BitBtnFlashTest), modeButtons);
    EXPECT_EQ(ui.IsEnabled(Control::BitBtnConnect), modeButtons);
}

// Common base of the tests: it owns the rig and gives short access to its parts. The accessors
// dereference rig, so they may be used only after Make.
class CommandTest : public ::testing::Test {
protected:
    // Builds a new rig, whose constructor already runs the first device scan. The non-empty
    // PreloadedTitle makes a Download take FlashImage as it stands; tests that want the file
    // dialog clear it. ClearSeen comes last so that the results and control changes of the scan do
    // not count towards the run under test.
    void Make(const std::vector<TargetConfig>& targets, int mode)
    {
        rig = std::make_unique<SimRig>(targets, mode);
        FillTestImage(rig->S().FlashImage);
        rig->S().PreloadedTitle = "preloaded";
        rig->ClearSeen();
    }
    FakeOperator& Ui() { return rig->Ui; }
    Session& S() { return rig->S(); }
    // This is the first target. It goes through a checked lookup that throws when the rig was made
    // without targets.
    TargetModel& Target() { return rig->Target(); }

    // Runs the click and checks the elapsed-time label against the clock.
    template <typename Click>
    void Timed(Click click)
    {
        // The clock is manual, so the difference is exactly the simulated time the click took, and
        // the label can be compared as text without a tolerance.
        const std::uint64_t start = rig->Loop.NowMs();
        click();
        EXPECT_EQ(Ui().TimeLabel, ElapsedText(static_cast<std::uint32_t>(rig->Loop.NowMs() - start)));
    }

    // Calls act once, when the nth log line starting with prefix appears.
    void OnNthLine(std::string prefix, int n, std::function<void()> act)
    {
        // The count lives behind a shared pointer because the lambda is copied into a
        // std::function and its own captures are const. It rises only on lines that match, and as
        // it goes on rising past n, act runs once at most. Setting another hook replaces this one.
        auto seen = std::make_shared<int>(0);
        Ui().OnLogLine = [=](const LoggedLine& line) {
            if (StartsWith(line.Text, prefix) && ++*seen == n)
                act();
        };
    }

    std::unique_ptr<SimRig> rig;
};

// ---- Download in the three modes ----

struct ModeCase {
    // Becomes part of the test's name, so it must be unique within the suite and hold only
    // letters, digits and underscores, as GoogleTest requires.
    const char* Name;
    TargetConfig (*Target)();
    int Mode;
    // Last address of the programmed region, itself included; the region starts at 0x8000 in all
    // three modes.
    std::uint32_t RegionEnd;
    int Erases;
    // Number of packets one pass needs for the region, the same for writing and for reading back.
    int Chunks;
    std::vector<std::string> Results;
};

// GoogleTest finds this overload by argument-dependent lookup when it describes a parameter;
// without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.Name; }

// These lists are compared as a whole, so an extra, missing or reordered text fails the test. The
// longer list is for On Board, where a successful Download goes on to restart the target.
const std::vector<std::string> DownloadOk = {"Download...", "Download Success."};
const std::vector<std::string> DownloadAndRestartOk = {"Download...", "Download Success.",
                                                       "Restart Device -> Free Run...",
                                                       "Restart Device -> Free Run...Success."};

class DownloadInMode : public CommandTest, public ::testing::WithParamInterface<ModeCase> {
protected:
    void SetUp() override
    {
        Make({GetParam().Target()}, GetParam().Mode);
        // Something to keep in the boot loader and below the region.
        std::fill(Target().Flash().begin() + 0xF000, Target().Flash().end(), std::uint8_t{0x5A});
        // Neither 0x3C nor 0x5A is the erased value 0xFF, so a stray erase shows as well as a
        // stray write. In Ext mode the region reaches 0xFFFF and the 0x5A bytes must be replaced;
        // in the other two modes they must survive.
        std::fill(Target().Flash().begin(), Target().Flash().begin() + 0x8000, std::uint8_t{0x3C});
    }
};

TEST_P(DownloadInMode, WithVerifyProgramsExactlyTheRegion)
{
    const ModeCase& c = GetParam();
    Ui().Checked[Control::CheckBoxVerify] = true;
    // This is a copy, taken before the click, since the run changes the target's flash in place.
    const TargetFlash before = Target().Flash();

    Timed([&] { ButtonDownloadClick(S(), false); });

    EXPECT_EQ(Ui().Results, c.Results);
    ExpectRangeEquals(Target().Flash(), S().FlashImage, 0x8000, c.RegionEnd);
    ExpectOutsideUnchanged(before, Target().Flash(), 0x8000, c.RegionEnd);
    const auto packets = PassCommands(Target());
    // One erase covers 0x1000 bytes: 0x8000 to 0xFFFF takes 8 of them, and 0x8000 to 0xEFFF takes
    // 7.
    EXPECT_EQ(OfCommand(packets, CmdEraseBlock).size(), static_cast<std::size_t>(c.Erases));
    EXPECT_EQ(OfCommand(packets, CmdWrite).size(), static_cast<std::size_t>(c.Chunks));
    EXPECT_EQ(OfCommand(packets, CmdRead).size(), static_cast<std::size_t>(c.Chunks));
    // Checks where each command starts, which would catch a pass that walks on past the region
    // even if the target ignored the command. On Board, the list also holds the restart.
    for (const CommandPacket& p : packets)
        EXPECT_LE(PacketAddress(p.data()), c.RegionEnd);
    const std::string caption = RegionForMode(c.Mode).Caption;
    // The write pass reports under the caption of its mode, while the read pass has the same text
    // in every mode.
    EXPECT_EQ(CountLines(Ui(), caption + "Pass."), 1);
    EXPECT_EQ(CountLines(Ui(), "Read...Pass."), 1);
    EXPECT_EQ(Ui().Focused.front(), Control::RichEdit1);
    EXPECT_EQ(Ui().Focused.back(), Control::ButtonDownload);
    ExpectDownloadControlsBack(Ui(), true);
    EXPECT_FALSE(S().CommandRunning);
}

TEST_P(DownloadInMode, VerifyOnlySendsOnlyReadsAndNeverRestarts)
{
    const ModeCase& c = GetParam();
    Ui().Checked[Control::CheckBoxVerifyOnly] = true;
    // Puts the image into the flash beforehand, because this run writes nothing and could
    // otherwise only fail. The + 1 turns the inclusive region end into the past-the-end position
    // that std::copy needs.
    std::copy(S().FlashImage.begin() + 0x8000, S().FlashImage.begin() + c.RegionEnd + 1,
              Target().Flash().begin() + 0x8000);

    ButtonDownloadClick(S(), false);

    EXPECT_EQ(Ui().Results, DownloadOk);
    const auto packets = PassCommands(Target());
    // The total and the number of reads are both pinned, so no other command, an erase or a
    // restart included, can have been sent in the passes.
    EXPECT_EQ(packets.size(), static_cast<std::size_t>(c.Chunks));
    EXPECT_EQ(OfCommand(packets, CmdRead).size(), packets.size());
    EXPECT_EQ(Target().RestartCount(), 0);
}

// A chunk carries 57 bytes. The 32768 bytes of Ext make 574 full chunks and one of 50, which gives
// 575; the 28672 bytes of the other two make 503 full chunks and one of a single byte, which gives
// 504. A change of the chunk size or of a region changes these numbers, and the literal 575 and
// 504 in other tests too.
INSTANTIATE_TEST_SUITE_P(
    Modes, DownloadInMode,
    ::testing::Values(ModeCase{"Ext", ExtTarget, ExtDownload, 0xFFFF, 8, 575, DownloadOk},
                      ModeCase{"BootLoader", BootLoaderTarget, BootLoaderMode, 0xEFFF, 7, 504, DownloadOk},
                      ModeCase{"OnBoard", OnBoardTarget, OnBoard, 0xEFFF, 7, 504, DownloadAndRestartOk}),
    [](const auto& info) { return std::string(info.param.Name); });

// Verify Only is read after the init, like the other options of the run.
class VerifyOnlyChangedInTheInit : public CommandTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VerifyOnlyChangedInTheInit, DecidesThePasses)
{
    const bool checkedAfterInit = GetParam();
    Make({OnBoardTarget()}, OnBoard);
    // Starts with the opposite of the value under test and flips it at the init's log line. A run
    // that read the box at the click would therefore do the wrong passes and fail the counts
    // below.
    Ui().Checked[Control::CheckBoxVerifyOnly] = !checkedAfterInit;
    // With the flash already equal to the image, the case that only reads can succeed as well.
    std::copy(S().FlashImage.begin() + 0x8000, S().FlashImage.begin() + 0xF000, Target().Flash().begin() + 0x8000);
    OnNthLine("Init device...", 1, [&] { Ui().Checked[Control::CheckBoxVerifyOnly] = checkedAfterInit; });

    ButtonDownloadClick(S(), false);

    const auto packets = PassCommands(Target());
    EXPECT_EQ(OfCommand(packets, CmdEraseBlock).size(), checkedAfterInit ? 0u : 7u);
    EXPECT_EQ(OfCommand(packets, CmdWrite).size(), checkedAfterInit ? 0u : 504u);
    // The Verify box is left alone here, so a run that programs the flash sends no reads; all 504
    // belong to Verify Only.
    EXPECT_EQ(OfCommand(packets, CmdRead).size(), checkedAfterInit ? 504u : 0u);
    // Verify Only never restarts the On Board target.
    EXPECT_EQ(CountCommand(Target(), CmdRestart), checkedAfterInit ? 0 : 1);
    EXPECT_TRUE(ShowedSuccess(Ui()));
}

INSTANTIATE_TEST_SUITE_P(Setting, VerifyOnlyChangedInTheInit, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "CheckedInTheInit" : "UncheckedInTheInit"; });

TEST_F(CommandTest, OnBoardRestartCarriesTheSliderDelayAndShowsItsOwnResult)
{
    Make({OnBoardTarget()}, OnBoard);
    Ui().RestartDelay = 12;
    // Makes the target answer the restart with status 7, a value without a text of its own, to
    // show that the result does not depend on the status.
    Target().MutableConfig().Faults.push_back({FaultKind::Status, 0, CmdRestart, 7, 0});

    ButtonDownloadClick(S(), false);

    const auto restarts = OfCommand(PassCommands(Target()), CmdRestart);
    ASSERT_EQ(restarts.size(), 1u);
    // The slider value travels multiplied by ten in the status byte: 12 becomes 120.
    EXPECT_EQ(restarts[0][PacketField::Status], 120);
    // Any reply counts; its status text is in the log.
    EXPECT_EQ(Ui().ResultText, "Restart Device -> Free Run...Success.");
    EXPECT_EQ(Ui().ResultColour, Colour::Green);
    EXPECT_EQ(CountLines(Ui(), "End, Restart Device...Unknown Status...7"), 1);
}

// ---- the image source ----

std::string WriteHexFile(const std::string& name, std::uint16_t address, const std::vector<std::uint8_t>& bytes)
{
    // Writes an Intel HEX file with one data record and the end record, and returns its path. The
    // length field has two digits, so bytes may hold 255 entries at most.
    const std::string path = ::testing::TempDir() + name;
    std::ofstream out(path);
    // The checksum covers length, both address bytes, record type and data; the type is 00 and
    // adds nothing. For three bytes 12 34 56 at 0x9000 the sum is 0x03 + 0x90 + 0x00 + 0x12 + 0x34
    // + 0x56 = 0x12F.
    unsigned sum = static_cast<unsigned>(bytes.size()) + (address >> 8) + (address & 0xFF);
    char head[16];
    std::snprintf(head, sizeof head, ":%02X%04X00", static_cast<unsigned>(bytes.size()), address);
    out << head;
    for (std::uint8_t b : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", b);
        out << hex;
        sum += b;
    }
    char tail[8];
    // Two's complement of the low byte of the sum: 0x12F keeps 0x2F, and 0x100 - 0x2F gives D1.
    // The outer mask is for a low byte of 0, which would otherwise print as 100 and not 00.
    std::snprintf(tail, sizeof tail, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    out << tail << "\n:00000001FF\n";
    return path;
}

TEST_F(CommandTest, DownloadLoadsTheChosenFile)
{
    Make({ExtTarget()}, ExtDownload);
    // An empty title sends the Download to the file dialog, which the fake operator answers from
    // FilesToChoose.
    S().PreloadedTitle.clear();
    Ui().FilesToChoose.push_back(WriteHexFile("h5-download.hex", 0x9000, {0x12, 0x34, 0x56}));

    ButtonDownloadClick(S(), false);

    EXPECT_EQ(Ui().ResultText, "Download Success.");
    EXPECT_EQ(Target().Flash()[0x9000], 0x12);
    EXPECT_EQ(Target().Flash()[0x9002], 0x56);
    // The file ends at 0x9002. The next byte is in the region but not in the file, so it is left
    // erased.
    EXPECT_EQ(Target().Flash()[0x9003], 0xFF);
    EXPECT_EQ(Ui().Boxes.size(), 1u);  // the confirmation
}

TEST_F(CommandTest, CancelledDialogChangesNothing)
{
    Make({ExtTarget()}, ExtDownload);
    // No title and no queued file: the dialog comes up and returns without a choice.
    S().PreloadedTitle.clear();
    Ui().LogLine("earlier", Colour::Black, false);

    ButtonDownloadClick(S(), false);

    EXPECT_EQ(Ui().LogTexts(), std::vector<std::string>{"earlier"});
    EXPECT_TRUE(Ui().EnableOrder.empty());
    EXPECT_TRUE(Ui().Results.empty());
    EXPECT_TRUE(Target().Commands().empty());
    EXPECT_FALSE(S().CommandRunning);
}

TEST_F(CommandTest, UnreadableFileSendsNothingAndGivesTheControlsBack)
{
    Make({ExtTarget()}, ExtDownload);
    S().PreloadedTitle.clear();
    // A name that is chosen but never written, so the dialog succeeds and the loading fails.
    // Unlike a cancelled dialog, this run has begun and has controls to give back.
    Ui().FilesToChoose.push_back(::testing::TempDir() + "h5-no-such-file.hex");

    ButtonDownloadClick(S(), false);

    EXPECT_TRUE(Target().Commands().empty());
    EXPECT_EQ(Ui().TimeLabel, "---");
    EXPECT_FALSE(ShowedSuccess(Ui()));
    ExpectDownloadControlsBack(Ui(), true);
}

TEST_F(CommandTest, FailedEraseSkipsWriteAndVerify)
{
    Make({ExtTarget()}, ExtDownload);
    Ui().Checked[Control::CheckBoxVerify] = true;
    Target().MutableConfig().Faults.push_back({FaultKind::Status, 0, CmdEraseBlock, 4, 0});

    ButtonDownloadClick(S(), false);

    const auto packets = PassCommands(Target());
    // The one command is the refused erase itself: the remaining seven blocks are not tried
    // either.
    EXPECT_EQ(packets.size(), 1u);
    EXPECT_EQ(Ui().Results, (std::vector<std::string>{"Download...", "Download Fail!"}));
    EXPECT_EQ(Ui().ResultColour, Colour::Red);
}

// ---- runs that stop early: never a success text, always the controls back ----

struct StopCase {
    const char* Name;
    bool FlashTest;
    bool Verify;
    const char* LinePrefix;  // the pass whose lines are counted
    // Depends on when the stop takes effect. It is triggered by the fifth line of the pass: Abort
    // and Shutdown act inside that log call, so 5 commands went out, while an unplug happens
    // during the next wait, when the sixth is already sent.
    std::size_t Sent;        // commands of that pass that went out
    std::function<void(SimRig&)> Stop;
    std::string Result;
    // Whether the target is still plugged in at the end, which decides the controls that depend on
    // a device.
    bool DevicePresent;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.Name; }

void Abort(SimRig& rig) { BitBtn1Click(rig.S()); }
// The target leaves the bus as an event of its own, during the next wait.
void Unplug(SimRig& rig)
{
    // Posting keeps the device from vanishing inside the log call that triggers the stop; the
    // sixth command goes out first and then gets no answer.
    rig.Loop.Post([&rig] { rig.Sim->Unplug(rig.Handles[0]); });
}
// Ending the loop leaves the device plugged in, so the controls come back enabled, but the result
// is a failure and not an abort, since nobody pressed the button.
void Shutdown(SimRig& rig) { rig.Loop.Terminate(); }

class StoppedRun : public CommandTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StoppedRun, EndsAfterTheChunkInHandWithoutSuccess)
{
    const StopCase& c = GetParam();
    Make({ExtTarget()}, ExtDownload);
    Ui().Checked[Control::CheckBoxVerify] = c.Verify;
    OnNthLine(c.LinePrefix, 5, [&] { c.Stop(*rig); });

    // The elapsed time has to be right for a run that was cut short, too.
    Timed([&] { c.FlashTest ? BitBtnFlashTestClick(S()) : ButtonDownloadClick(S(), false); });

    EXPECT_EQ(Ui().ResultText, c.Result);
    EXPECT_FALSE(ShowedSuccess(Ui()));
    // Compares as std::string because LinePrefix is a plain pointer, and == on two pointers would
    // compare addresses.
    const bool stoppedInWrite = std::string(c.LinePrefix) == "Write ";
    const auto packets = PassCommands(Target());
    // A stop in the read pass means that the write pass was complete, hence all 575 writes; a stop
    // in the write pass means that no read was sent, even with Verify checked.
    EXPECT_EQ(OfCommand(packets, CmdWrite).size(), stoppedInWrite ? c.Sent : 575u);
    EXPECT_EQ(OfCommand(packets, CmdRead).size(), stoppedInWrite ? 0u : c.Sent);
    EXPECT_EQ(Target().RestartCount(), 0);
    if (c.FlashTest) {
        for (Control ctl : {Control::CheckBoxShowDetail, Control::ComboBox1, Control::TrackBar1})
            EXPECT_TRUE(Ui().IsEnabled(ctl));
        EXPECT_EQ(Ui().IsEnabled(Control::ButtonDownload), c.DevicePresent);
        EXPECT_EQ(Ui().IsEnabled(Control::BitBtnFlashTest), c.DevicePresent);
    } else {
        ExpectDownloadControlsBack(Ui(), c.DevicePresent);
    }
    EXPECT_FALSE(S().CommandRunning);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StoppedRun,
    ::testing::Values(StopCase{"DownloadAbortInWrite", false, true, "Write ", 5, Abort, "F/W Update Abort.", true},
                      StopCase{"DownloadAbortInVerify", false, true, "Read ", 5, Abort, "F/W Update Abort.", true},
                      StopCase{"DownloadUnplugInWrite", false, true, "Write ", 6, Unplug, "Download Fail!", false},
                      StopCase{"DownloadShutdownInWrite", false, false, "Write ", 5, Shutdown, "Download Fail!", true},
                      StopCase{"DownloadShutdownInVerify", false, true, "Read ", 5, Shutdown, "Download Fail!", true},
                      StopCase{"FlashTestAbortInWrite", true, false, "Write ", 5, Abort, "Flash Test Abort.", true},
                      StopCase{"FlashTestAbortInVerify", true, false, "Read ", 5, Abort, "Flash Test Abort.", true},
                      StopCase{"FlashTestUnplugInVerify", true, false, "Read ", 6, Unplug, "Flash Test Fail!", false},
                      StopCase{"FlashTestShutdownInWrite", true, false, "Write ", 5, Shutdown, "Flash Test Fail!", true}),
    [](const auto& info) { return std::string(info.param.Name); });

// An abort ends the run before the next pass: the flash keeps everything
// that no command had changed when the abort came.
struct AbortAtCase {
    const char* Name;
    const char* Line;  // the abort comes with the nth log line starting with this
    int Nth;
    bool NoReplyInCalibration;
    // Includes the command whose log line triggered the abort, because that command had been
    // carried out when its line appeared.
    int Erases;
    int Writes;
};

void PrintTo(const AbortAtCase& c, std::ostream* os) { *os << c.Name; }

class AbortAt : public CommandTest, public ::testing::WithParamInterface<AbortAtCase> {};

TEST_P(AbortAt, ChangesNothingAfterIt)
{
    const AbortAtCase& c = GetParam();
    Make({ExtTarget()}, ExtDownload);
    Ui().Checked[Control::CheckBoxVerify] = true;
    // Fills the whole flash with a value that is not 0xFF, so that each erased block can be told
    // from an untouched one.
    std::fill(Target().Flash().begin(), Target().Flash().end(), std::uint8_t{0x3C});
    const TargetFlash before = Target().Flash();
    // A calibration read without reply gives a line to abort at in the calibration.
    if (c.NoReplyInCalibration)
        Target().MutableConfig().Faults.push_back({FaultKind::NoReply, 3, 0, 0, 0});
    OnNthLine(c.Line, c.Nth, [&] { BitBtn1Click(S()); });

    ButtonDownloadClick(S(), false);

    EXPECT_EQ(Ui().Results, (std::vector<std::string>{"Download...", "F/W Update Abort."}));
    const auto packets = PassCommands(Target());
    EXPECT_EQ(OfCommand(packets, CmdEraseBlock).size(), static_cast<std::size_t>(c.Erases));
    EXPECT_EQ(OfCommand(packets, CmdWrite).size(), static_cast<std::size_t>(c.Writes));
    // Verify is checked, so an empty list shows that the abort also cancelled the last pass. The
    // calibration reads do not appear, as PassCommands drops them.
    EXPECT_TRUE(OfCommand(packets, CmdRead).empty());
    // The flash: blocks erased, chunks written, all else as it was.
    TargetFlash expected = before;
    // Builds the expected flash in the order of the passes, erases first and chunks on top. For
    // the abort at block 10, three erases clear 0x8000 to 0xAFFF; for the abort in the write, all
    // 8 blocks are cleared and 5 * 57 = 285 bytes follow, 0x8000 to 0x811C.
    std::fill_n(expected.begin() + 0x8000, 0x1000 * c.Erases, std::uint8_t{0xFF});
    std::copy_n(S().FlashImage.begin() + 0x8000, 57 * c.Writes, expected.begin() + 0x8000);
    for (std::uint32_t a = 0; a < 0x10000; ++a)
        ASSERT_EQ(Target().Flash()[a], expected[a]) << std::hex << "address " << a;
}

// Blocks are numbered by address divided by 0x1000, so the region starts with block 8, and a line
// for block 10 means that 8, 9 and 10 are erased.
INSTANTIATE_TEST_SUITE_P(
    Moments, AbortAt,
    ::testing::Values(AbortAtCase{"DuringTheInit", "Init device...", 1, false, 0, 0},
                      AbortAtCase{"DuringTheCalibration", "No Response!", 1, true, 0, 0},
                      AbortAtCase{"AtTheFirstErase", "Erase Block 8,", 1, false, 1, 0},
                      AbortAtCase{"InTheErasePass", "Erase Block 10,", 1, false, 3, 0},
                      AbortAtCase{"MidWrite", "Write ", 5, false, 8, 5}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(CommandTest, FlashTestAbortedInItsEraseWritesNothing)
{
    Make({ExtTarget()}, ExtDownload);
    OnNthLine("Erase Block 8,", 1, [&] { BitBtn1Click(S()); });

    BitBtnFlashTestClick(S());

    EXPECT_EQ(Ui().ResultText, "Flash Test Abort.");
    const auto packets = PassCommands(Target());
    EXPECT_EQ(packets.size(), 1u);
    EXPECT_EQ(OfCommand(packets, CmdEraseBlock).size(), 1u);
}

TEST_F(CommandTest, AbortInTheOnBoardWriteShowsAbortAndDoesNotRestart)
{
    Make({OnBoardTarget()}, OnBoard);
    OnNthLine("Write ", 3, [&] { BitBtn1Click(S()); });

    ButtonDownloadClick(S(), false);

    EXPECT_EQ(Ui().Results, (std::vector<std::string>{"Download...", "F/W Update Abort."}));
    EXPECT_EQ(Ui().ResultColour, Colour::Blue);
    EXPECT_EQ(OfCommand(PassCommands(Target()), CmdWrite).size(), 3u);
    EXPECT_EQ(CountCommand(Target(), CmdRestart), 0);
    // An aborted run still moves the progress bar to its end.
    EXPECT_EQ(Ui().ProgressPosition, Ui().ProgressMax);
}

TEST_F(CommandTest, AbortPressedWhileIdleIsClearedByTheNextRun)
{
    Make({ExtTarget()}, ExtDownload);
    // With no run to stop, the click only sets the flag and shows no result. Each run has to clear
    // the flag at its start, or this leftover would end it at once.
    BitBtn1Click(S());
    EXPECT_TRUE(S().AbortRequested);
    EXPECT_TRUE(Ui().Results.empty());

    ButtonDownloadClick(S(), false);

    EXPECT_EQ(Ui().ResultText, "Download Success.");
}

// ---- a wrong echo byte ----

class WrongEcho : public CommandTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WrongEcho, IsDumpedAndFailsTheDownload)
{
    const bool detail = GetParam();
    Make({ExtTarget()}, ExtDownload);
    Ui().Checked[Control::CheckBoxShowDetail] = detail;
    // A stuck bit at 0x8014 once the region is erased: the echo of that byte differs.
    const std::uint8_t wanted = S().FlashImage[0x8014];
    // The fault clears the lowest set bit of the wanted byte, which takes a byte that is not zero.
    // The test image holds 0x92 here, so the flash is given 0x90.
    ASSERT_NE(wanted, 0);
    OnNthLine("(EXT) Write to Flash...", 2, [&] { Target().Flash()[0x8014] = wanted & (wanted - 1); });

    ButtonDownloadClick(S(), false);

    EXPECT_EQ(Ui().ResultText, "Download Fail!");
    // 0x8014 lies in the first chunk, 0x8000 to 0x8038, so the pass ends after a single write.
    EXPECT_EQ(OfCommand(PassCommands(Target()), CmdWrite).size(), 1u);
    auto at = std::find_if(Ui().Log.begin(), Ui().Log.end(),
                           [](const LoggedLine& l) { return StartsWith(l.Text, "[R]8010: "); });
    ASSERT_NE(at, Ui().Log.end());
    // The chunk is dumped in rows of 16 bytes. A matching row gives one line, the differing row a
    // [W] and an [R] line, so the neighbours of the [R] line are fixed: row 8000 two lines above,
    // its own [W] line just above, and rows 8020 and 8030 below.
    const std::size_t line = static_cast<std::size_t>(at - Ui().Log.begin());
    EXPECT_EQ(Ui().Log[line - 2].Text, "[W-R]8000: Sucecss.");
    EXPECT_TRUE(StartsWith(Ui().Log[line - 1].Text, "[W]8010: "));
    EXPECT_EQ(Ui().Log[line + 1].Text, "[W-R]8020: Sucecss.");
    EXPECT_EQ(Ui().Log[line + 2].Text, "[W-R]8030: Sucecss.");
    std::vector<Colour> expected(at->Text.size(), detail ? Colour::Green : Colour::Red);
    if (detail) {
        // The prefix "[R]8010: " fills positions 0 to 8 and each byte takes three characters. The
        // bad byte is number 4 of its row, so its two digits stand at 9 + 12 and 9 + 13. Without
        // Show Detail the whole line is red.
        for (std::size_t k : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9 + 12, 9 + 13})
            expected[k] = Colour::Red;
    }
    EXPECT_EQ(Ui().CharColours[line], expected);
    EXPECT_EQ(CountLines(Ui(), "(EXT) Write to Flash...Fail!"), 1);
}

INSTANTIATE_TEST_SUITE_P(ShowDetail, WrongEcho, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Detail" : "Plain"; });

// ---- Flash Test ----

struct FlashTestCase {
    const char* Name;
    TargetConfig (*Target)();
    int Mode;
    std::uint32_t RegionEnd;
};

void PrintTo(const FlashTestCase& c, std::ostream* os) { *os << c.Name; }

class FlashTestInMode : public CommandTest, public ::testing::WithParamInterface<FlashTestCase> {};

TEST_P(FlashTestInMode, WritesThePatternAndReadsItBackWithoutTheVerifyBox)
{
    const FlashTestCase& c = GetParam();
    Make({c.Target()}, c.Mode);
    // Without a preloaded image the test leaves its pattern in FlashImage, which the comparison
    // further down relies on.
    S().PreloadedTitle.clear();
    std::fill(Target().Flash().begin() + 0xF000, Target().Flash().end(), std::uint8_t{0x5A});
    const TargetFlash before = Target().Flash();

    Timed([&] { BitBtnFlashTestClick(S()); });

    EXPECT_EQ(Ui().Results, (std::vector<std::string>{"Write...", "Flash Test Success."}));
    const TargetFlash& flash = Target().Flash();
    // The pattern is the low byte of 0x80 plus the offset from 0x8000: offset 0x7F gives 0xFF and
    // offset 0x80 wraps to 0x00. Both region ends give 0x7F, as their offsets 0x7FFF and 0x6FFF
    // both end in FF.
    EXPECT_EQ(flash[0x8000], 0x80);
    EXPECT_EQ(flash[0x807F], 0xFF);
    EXPECT_EQ(flash[0x8080], 0x00);
    EXPECT_EQ(flash[c.RegionEnd], 0x7F);
    ExpectRangeEquals(flash, S().FlashImage, 0x8000, c.RegionEnd);
    ExpectOutsideUnchanged(before, flash, 0x8000, c.RegionEnd);
    // The image buffer must be blank above the region, so no pattern bytes are left where the mode
    // does not program. In Ext mode the region ends at the top and the loop has no turns.
    for (std::uint32_t a = c.RegionEnd + 1; a < 0x10000; ++a)
        ASSERT_EQ(S().FlashImage[a], 0xFF);
    EXPECT_EQ(CountLines(Ui(), "Write...Pass."), 1);
    EXPECT_EQ(CountLines(Ui(), "Read...Pass."), 1);
    // All ten back, no focus change at the end.
    for (Control ctl : {Control::ButtonDownload, Control::BitBtnFlashTest, Control::BitBtnConnect,
                        Control::CheckBoxShowDetail, Control::ComboBox1, Control::TrackBar1})
        EXPECT_TRUE(Ui().IsEnabled(ctl));
    EXPECT_EQ(Ui().Focused, std::vector<Control>{Control::RichEdit1});
    for (const auto& [control, enabled] : Ui().EnableOrder)
        EXPECT_NE(control, Control::ButtonMasterToSlave);
}

INSTANTIATE_TEST_SUITE_P(Modes, FlashTestInMode,
                         ::testing::Values(FlashTestCase{"Ext", ExtTarget, ExtDownload, 0xFFFF},
                                           FlashTestCase{"BootLoader", BootLoaderTarget, BootLoaderMode, 0xEFFF}),
                         [](const auto& info) { return std::string(info.param.Name); });

class FlashTestVerifyOnly : public CommandTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FlashTestVerifyOnly, ComparesTheFlashWithThePatternWithoutWriting)
{
    const bool flashHoldsPattern = GetParam();
    Make({ExtTarget()}, ExtDownload);
    Ui().Checked[Control::CheckBoxVerifyOnly] = true;
    if (flashHoldsPattern) {
        // Writes the same pattern straight into the simulated flash, the cast doing the wrap at
        // 256. In the other case the flash is left as the rig made it and the comparison must
        // fail.
        for (std::uint32_t k = 0; k < 0x8000; ++k)
            Target().Flash()[0x8000 + k] = static_cast<std::uint8_t>(0x80 + k);
    }

    BitBtnFlashTestClick(S());

    const auto packets = PassCommands(Target());
    // All pass commands are reads in both cases, so a mismatch must not lead to an erase or a
    // write either.
    EXPECT_EQ(OfCommand(packets, CmdRead).size(), packets.size());
    EXPECT_EQ(Ui().ResultText, flashHoldsPattern ? "Flash Test Success." : "Flash Test Fail!");
}

INSTANTIATE_TEST_SUITE_P(Flash, FlashTestVerifyOnly, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HoldsPattern" : "Erased"; });

TEST_F(CommandTest, FlashTestKeepsAPreloadedImage)
{
    Make({ExtTarget()}, ExtDownload);
    const FlashBuffer preloaded = S().FlashImage;

    BitBtnFlashTestClick(S());

    EXPECT_EQ(Ui().ResultText, "Flash Test Success.");
    // The test image holds 0x11 at this address, so 0x7F shows that the pattern was written and
    // not the preloaded image.
    EXPECT_EQ(Target().Flash()[0xFFFF], 0x7F);
    EXPECT_TRUE(S().FlashImage == preloaded);
}

TEST_F(CommandTest, FlashTestWithARefusedInitSendsNoPass)
{
    Make({ExtTarget()}, ExtDownload);
    // The init is answered with an error status, after which neither an erase nor a write may
    // follow.
    Target().MutableConfig().Faults.push_back({FaultKind::Status, 0, CmdInit, 2, 0});

    BitBtnFlashTestClick(S());

    EXPECT_TRUE(PassCommands(Target()).empty());
    EXPECT_EQ(Ui().ResultText, "Flash Test Fail!");
}

// ---- Restart, Connect, Clear Result ----

TEST_F(CommandTest, RestartWithoutADeviceFails)
{
    // No target is plugged in, so Target() must not be used in this test.
    Make({}, ExtDownload);

    BitBtnRestartClick(S());

    EXPECT_EQ(Ui().LogTexts(), (std::vector<std::string>{"Restart...", "No Response!", Separator}));
    EXPECT_EQ(Ui().Results,
              (std::vector<std::string>{"Restart Device -> Free Run...", "Restart Device -> Free Run...Fail!"}));
    EXPECT_EQ(Ui().ResultColour, Colour::Red);
}

TEST_F(CommandTest, RestartWaitsTenMillisecondsBeforeSending)
{
    Make({ExtTarget()}, ExtDownload);
    const std::uint64_t start = rig->Loop.NowMs();

    BitBtnRestartClick(S());

    ASSERT_EQ(Target().Commands().size(), 1u);
    // A lower bound only, because the measured time also includes the wait for the reply.
    EXPECT_GE(rig->Loop.NowMs() - start, 10u);
    EXPECT_EQ(Ui().ResultText, "Restart Device -> Free Run...Success.");
    EXPECT_TRUE(Ui().EnableOrder.empty());
}

TEST_F(CommandTest, ConnectInitialisesWithoutTouchingTheControlsOrTheLog)
{
    Make({ExtTarget()}, ExtDownload);
    Ui().LogLine("earlier", Colour::Black, false);

    BitBtnConnectClick(S());

    EXPECT_EQ(CountCommand(Target(), CmdInit), 1);
    EXPECT_EQ(Ui().Results, (std::vector<std::string>{"Init Device...", "Init Device...Success!"}));
    EXPECT_EQ(Ui().Log.front().Text, "earlier");
    EXPECT_TRUE(Ui().EnableOrder.empty());
}

TEST_F(CommandTest, ClearResultEmptiesOnlyTheLog)
{
    Make({ExtTarget()}, ExtDownload);
    ButtonDownloadClick(S(), false);
    const std::string label = Ui().TimeLabel;

    ButtonClearResultClick(S());

    EXPECT_TRUE(Ui().Log.empty());
    EXPECT_EQ(Ui().ResultText, "Download Success.");
    EXPECT_EQ(Ui().TimeLabel, label);
}

// ---- Master->Slave ----

struct SlaveCase {
    const char* Name;
    std::uint8_t DoneStatus;
    const char* Result;
};

void PrintTo(const SlaveCase& c, std::ostream* os) { *os << c.Name; }

class MasterToSlave : public CommandTest, public ::testing::WithParamInterface<SlaveCase> {};

TEST_P(MasterToSlave, WaitsForTheSlaveUpdateWithoutFileOrPasses)
{
    Make({OnBoardMasterTarget()}, OnBoard);
    S().PreloadedTitle.clear();  // no file is asked for all the same
    Target().MutableConfig().SlaveDoneStatus = GetParam().DoneStatus;
    // Both boxes are set to show that they have no effect here: they would lead to reads in an
    // ordinary Download.
    Ui().Checked[Control::CheckBoxVerify] = true;
    Ui().Checked[Control::CheckBoxVerifyOnly] = true;

    ButtonDownloadClick(S(), true);

    EXPECT_EQ(Ui().Results, (std::vector<std::string>{"Download...", GetParam().Result}));
    EXPECT_TRUE(Target().Commands().empty());
    // The click may return only after the target has finished with its slave; a result shown
    // earlier would not yet know the outcome.
    EXPECT_FALSE(Target().SlaveUpdateRunning());
    EXPECT_TRUE(Ui().Boxes.empty());
    EXPECT_EQ(CountLines(Ui(), "Update Slave Finish..." + StatusText(GetParam().DoneStatus)), 1);
    ExpectDownloadControlsBack(Ui(), true);
    EXPECT_TRUE(Ui().IsEnabled(Control::ButtonMasterToSlave));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, MasterToSlave,
                         ::testing::Values(SlaveCase{"SlaveUpdated", 0, "Download Success."},
                                           SlaveCase{"SlaveFailed", 2, "Download Fail!"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- the On Board count guard ----

struct BoardCountCase {
    const char* Name;
    int Boards;
    bool Slave;
};

void PrintTo(const BoardCountCase& c, std::ostream* os) { *os << c.Name; }

class BoardCount : public CommandTest, public ::testing::WithParamInterface<BoardCountCase> {};

TEST_P(BoardCount, NotExactlyOneBoardWarnsAndChangesNothingElse)
{
    const BoardCountCase& c = GetParam();
    Make(std::vector<TargetConfig>(static_cast<std::size_t>(c.Boards), OnBoardTarget()), OnBoard);
    // Makes sure the scan has counted the boards, so that the warning comes from the number under
    // test.
    ASSERT_EQ(S().OnBoardDeviceCount, c.Boards);
    Ui().LogLine("earlier", Colour::Black, false);

    // The guard comes before everything else, for Master->Slave too: no log line, no result, no
    // control change and no command to any of the boards. Having no board gives the same warning
    // as having two.
    ButtonDownloadClick(S(), c.Slave);

    const std::vector<std::pair<unsigned, unsigned>> tones = {{1000, 300}, {500, 300}, {1000, 300},
                                                              {500, 300},  {1000, 300}, {500, 300}};
    EXPECT_EQ(Ui().Tones, tones);
    ASSERT_EQ(Ui().Boxes.size(), 1u);
    EXPECT_EQ(Ui().Boxes[0].Text, "Find multiple devices!");
    EXPECT_EQ(Ui().Boxes[0].Title, "Warning!");
    EXPECT_EQ(Ui().Boxes[0].Icon, MessageIcon::Warning);
    EXPECT_FALSE(Ui().Boxes[0].YesNo);
    EXPECT_EQ(Ui().LogTexts(), std::vector<std::string>{"earlier"});
    EXPECT_TRUE(Ui().Results.empty());
    EXPECT_TRUE(Ui().EnableOrder.empty());
    for (std::size_t i = 0; i < rig->Handles.size(); ++i)
        EXPECT_TRUE(rig->Target(i).Commands().empty());
    EXPECT_FALSE(S().CommandRunning);
}

INSTANTIATE_TEST_SUITE_P(Boards, BoardCount,
                         ::testing::Values(BoardCountCase{"NoBoard", 0, false}, BoardCountCase{"TwoBoards", 2, false},
                                           BoardCountCase{"TwoBoardsMasterToSlave", 2, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- one command at a time ----

struct OverlapCase {
    const char* Name;
    std::function<void(Session&)> Click;
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.Name; }

class Overlap : public CommandTest, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(Overlap, ClickDuringADownloadIsRefusedWithOneLine)
{
    Make({ExtTarget()}, ExtDownload);
    // The click arrives through the event loop while the third write waits.
    OnNthLine("Write ", 2, [&] { rig->Loop.Post([&] { GetParam().Click(S()); }); });

    ButtonDownloadClick(S(), false);

    EXPECT_EQ(CountLines(Ui(), BusyLine), 1);
    auto busy = std::find_if(Ui().Log.begin(), Ui().Log.end(), [](const LoggedLine& l) { return l.Text == BusyLine; });
    ASSERT_NE(busy, Ui().Log.end());
    EXPECT_EQ(busy->Colour, Colour::Red);
    // The refused click leaves no result text, and the counts below show that the Download went on
    // to its full 575 writes with one init and no restart.
    EXPECT_EQ(Ui().Results, DownloadOk);
    EXPECT_TRUE(Ui().Boxes.empty());
    EXPECT_EQ(CountCommand(Target(), CmdInit), 1);
    EXPECT_EQ(CountCommand(Target(), CmdRestart), 0);
    const auto packets = PassCommands(Target());
    EXPECT_EQ(OfCommand(packets, CmdWrite).size(), 575u);
    EXPECT_TRUE(OfCommand(packets, CmdRead).empty());

    // Once the Download has ended the same click is taken.
    Ui().OnLogLine = nullptr;
    Ui().ClearLog();
    // The same click is now made with nothing running. Some results must be added, whatever they
    // say, which shows that the refusal ended with the run.
    const std::size_t shown = Ui().Results.size();
    GetParam().Click(S());
    EXPECT_EQ(CountLines(Ui(), BusyLine), 0);
    EXPECT_GT(Ui().Results.size(), shown);
}

INSTANTIATE_TEST_SUITE_P(
    Clicks, Overlap,
    ::testing::Values(OverlapCase{"Download", [](Session& s) { ButtonDownloadClick(s, false); }},
                      OverlapCase{"MasterToSlave", [](Session& s) { ButtonDownloadClick(s, true); }},
                      OverlapCase{"FlashTest", BitBtnFlashTestClick}, OverlapCase{"Restart", BitBtnRestartClick},
                      OverlapCase{"Connect", BitBtnConnectClick}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(CommandTest, ClickDuringAFlashTestIsRefused)
{
    Make({ExtTarget()}, ExtDownload);
    // The reads come without the Verify box, since a Flash Test reads back by itself.
    OnNthLine("Read ", 2, [&] { rig->Loop.Post([&] { ButtonDownloadClick(S(), false); }); });

    BitBtnFlashTestClick(S());

    EXPECT_EQ(CountLines(Ui(), BusyLine), 1);
    EXPECT_EQ(Ui().Results, (std::vector<std::string>{"Write...", "Flash Test Success."}));
}

}  // namespace

namespace {

// A device-change notice during a run enables the Ready controls again; the
// operator can click Download then, and the click must not start a second run.
TEST_F(CommandTest, ClickAfterADeviceChangeReenabledTheButtonsIsRefused)
{
    Make({ExtTarget()}, ExtDownload);
    bool enabledAtClick = false;
    // The operator clicks once the notice has been handled.
    rig->Hid->OnDeviceChange = [&] {
        HidCtrlDeviceChange(S());
        rig->Loop.Post([&] {
            enabledAtClick = Ui().IsEnabled(Control::ButtonDownload);
            ButtonDownloadClick(S(), false);
        });
    };
    // Adding a keyboard raises a device-change notice without disturbing the target that is being
    // programmed.
    OnNthLine("Write ", 2, [&] { rig->Loop.Post([&] { rig->Sim->AddKeyboard(); }); });

    ButtonDownloadClick(S(), false);

    // Shows that the button really was enabled at the click, so the refusal came from the
    // running-command check and not from a disabled control.
    EXPECT_TRUE(enabledAtClick);
    EXPECT_EQ(CountLines(Ui(), BusyLine), 1);
    EXPECT_EQ(std::count(Ui().Results.begin(), Ui().Results.end(), "Download..."), 1);
    EXPECT_EQ(CountCommand(Target(), CmdInit), 1);
    EXPECT_FALSE(S().CommandRunning);
}

}  // namespace
