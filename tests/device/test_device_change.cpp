// Arrival and removal of targets and change of mode: Ready or No Device.
#include "LinkFixture.h"
#include "device/DeviceChange.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using EnableSteps = std::vector<std::pair<Control, bool>>;

// The eight steps expected when a target is found. The argument sets just the last two buttons,
// and callers pass false for OnBoard mode.
EnableSteps ReadySteps(bool modeButtons)
{
    return {{Control::StaticTextDevicePlugIn, true}, {Control::ButtonDownload, true},
            {Control::CheckBoxI2CMode, true},        {Control::CheckBoxVerifyOnly, true},
            {Control::CheckBoxVerify, true},         {Control::BitBtnRestart, true},
            {Control::BitBtnFlashTest, modeButtons}, {Control::BitBtnConnect, modeButtons}};
}

// Not the Ready list with its values flipped: here BitBtnFlashTest comes before BitBtnRestart. The
// comparisons are ordered, so keep the two lists apart.
EnableSteps NoDeviceSteps()
{
    return {{Control::StaticTextDevicePlugIn, false}, {Control::ButtonDownload, false},
            {Control::CheckBoxI2CMode, false},        {Control::CheckBoxVerifyOnly, false},
            {Control::CheckBoxVerify, false},         {Control::BitBtnFlashTest, false},
            {Control::BitBtnRestart, false},          {Control::BitBtnConnect, false}};
}

// Lets a test look at the latest state change without counting the steps recorded before it.
EnableSteps LastSteps(const FakeOperator& ui, std::size_t n)
{
    const auto& all = ui.EnableOrder;
    // The min keeps the start inside the vector: with 5 steps recorded and n = 8 the result is all
    // 5, and the comparison fails instead of reading before begin().
    return {all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end()};
}

// A reply state that an interrupted exchange could leave behind.
ReplyStateInfo BusyReplyState()
{
    // The five fields that the two helpers below compare all differ from their reset values, for
    // example status 3 against -1 and verdict -1 against 0, so a reset and an untouched state
    // cannot be confused.
    ReplyStateInfo r;
    r.AwaitingReply = true;
    r.SlaveProgressMode = true;
    r.LastReplyCommand = 0x82;
    r.LastReplyStatus = 3;
    r.ReplyVerdict = -1;
    r.ExpectedAddress = 0x8123;
    r.ExpectedLength = 57;
    return r;
}

// The idle status is -1, not 0, while the idle verdict is 0.
void ExpectResetReplyState(const ReplyStateInfo& r)
{
    EXPECT_FALSE(r.AwaitingReply);
    EXPECT_FALSE(r.SlaveProgressMode);
    EXPECT_EQ(r.LastReplyCommand, 0);
    EXPECT_EQ(r.LastReplyStatus, -1);
    EXPECT_EQ(r.ReplyVerdict, 0);
}

// Compares with a new BusyReplyState, so the test must have planted that state in the session
// before the step it examines.
void ExpectUntouchedReplyState(const ReplyStateInfo& r)
{
    const ReplyStateInfo busy = BusyReplyState();
    EXPECT_EQ(r.AwaitingReply, busy.AwaitingReply);
    EXPECT_EQ(r.SlaveProgressMode, busy.SlaveProgressMode);
    EXPECT_EQ(r.LastReplyCommand, busy.LastReplyCommand);
    EXPECT_EQ(r.LastReplyStatus, busy.LastReplyStatus);
    EXPECT_EQ(r.ReplyVerdict, busy.ReplyVerdict);
}

// The three target helpers return optionals because the case tables also need to express "nothing
// plugged in". Their identities must match rows of MakeLinkTables: this one is row 0.
std::optional<TargetConfig> ExtTarget()
{
    return DefaultTargetConfig(TargetMode::ExtDownload, 0, ids::ExtVendor, ids::ExtProduct);
}
// Row 1 of the link tables.
std::optional<TargetConfig> BootTarget()
{
    return DefaultTargetConfig(TargetMode::BootLoader, 0, ids::BootVendor, ids::BootProduct);
}
// Row 9 of the link tables, mode 2 with variant 1. This target also has a bridge interface, so a
// selected one holds two connections.
std::optional<TargetConfig> OnBoardTarget() { return OnBoardConfig(1, ids::V1Vendor, ids::V1FirstProduct); }

// ---- start-up ----

struct StartCase {
    // Becomes part of the generated test name, so it must be unique in its table and made of
    // characters valid in an identifier.
    const char* Name;
    std::optional<TargetConfig> Target;
    bool Foreground;
    int Mode;  // what the first scan leaves in the mode selector
    // Compared just when there is a target. Without one, the caption planted by the test has to
    // survive.
    const char* RegionCaption;
};

// The last two cases differ in Foreground alone, which isolates the focus rule: the same target
// gives the same mode, caption and controls, but no focus move.
const StartCase StartCases[] = {
    {"NoTarget", std::nullopt, true, NoMode, "(EXT) Write to Flash..."},
    {"ExtDownload", ExtTarget(), true, ExtDownload, "(EXT) Write to Flash..."},
    {"BootLoader", BootTarget(), true, BootLoaderMode, "(BL) Write to Flash..."},
    {"OnBoard", OnBoardTarget(), true, OnBoard, "(OB) Write to Flash..."},
    {"OnBoardInBackground", OnBoardTarget(), false, OnBoard, "(OB) Write to Flash..."},
};

// Joins the link fixture with a parameter, so a case runs on its own loop, simulated devices and
// session.
class StartUpTest : public LinkTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartUpTest, FirstNoticeSelectsTheTargetAndShowsTheState)
{
    const StartCase& c = GetParam();
    std::optional<SimHandle> target;
    if (c.Target)
        target = Add(*c.Target);
    // Has to be set before the loop runs, because the first notice decides about the focus.
    Ui.Foreground = c.Foreground;
    Start();
    // Planted between Start, which creates the session, and Settle, which delivers the first
    // notice. Earlier there is no session to write to; later the notice would already have passed.
    S().ReplyState = BusyReplyState();
    S().FlashRegion.Caption = "before";

    Settle();

    // One notice must show one result. A second entry would mean that the state was worked out
    // twice.
    ASSERT_EQ(Ui.Results.size(), 1u);
    EXPECT_EQ(Ui.Mode, c.Mode);
    // The whole record is compared, so start-up may not touch a control outside these eight steps.
    EXPECT_EQ(Ui.EnableOrder, target ? ReadySteps(c.Mode != OnBoard) : NoDeviceSteps());
    if (target) {
        EXPECT_EQ(Ui.ResultText, "Ready.");
        EXPECT_EQ(Ui.ResultColour, Colour::Black);
        EXPECT_STREQ(S().FlashRegion.Caption, c.RegionCaption);
        ExpectResetReplyState(S().ReplyState);
        EXPECT_EQ(PathOf(S().DownloadDevice), PathOf(*target, "download"));
        EXPECT_EQ(Ui.Focused, c.Foreground ? std::vector<Control>{Control::ButtonDownload} : std::vector<Control>{});
    } else {
        EXPECT_EQ(Ui.ResultText, "No Device.");
        EXPECT_EQ(Ui.ResultColour, Colour::Gray);
        EXPECT_STREQ(S().FlashRegion.Caption, "before");
        ExpectUntouchedReplyState(S().ReplyState);
        EXPECT_EQ(S().DownloadDevice, nullptr);
        EXPECT_TRUE(Ui.Focused.empty());
    }
    EXPECT_EQ(S().BridgeDevice != nullptr, c.Mode == OnBoard);
    // The digit at the end of the caption is 1 in the on-board cases, where a bridge device is
    // held, and 0 in the others.
    EXPECT_EQ(Ui.WindowCaption, std::string("QZ47 Flash Download App...") + (c.Mode == OnBoard ? "1" : "0"));
}

INSTANTIATE_TEST_SUITE_P(Targets, StartUpTest, ::testing::ValuesIn(StartCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- plug and unplug ----

using PlugTest = LinkTest;

TEST_F(PlugTest, UnplugEntersNoDeviceAndGivesEverythingBack)
{
    const SimHandle target = Add(*OnBoardTarget());
    StartAndSettle();
    ASSERT_EQ(Ui.ResultText, "Ready.");
    // One connection for the download interface and one for the bridge.
    ASSERT_EQ(Sim->OpenConnections(target), 2);
    // Marks where the steps of the unplug begin, so that those of start-up are left out of the
    // comparison below.
    const std::size_t before = Ui.EnableOrder.size();

    Sim->Unplug(target);
    Settle();

    EXPECT_EQ(Ui.ResultText, "No Device.");
    EXPECT_EQ(Ui.ResultColour, Colour::Gray);
    EXPECT_EQ(EnableSteps(Ui.EnableOrder.begin() + static_cast<std::ptrdiff_t>(before), Ui.EnableOrder.end()),
              NoDeviceSteps());
    EXPECT_EQ(S().DownloadDevice, nullptr);
    EXPECT_EQ(S().BridgeDevice, nullptr);
    EXPECT_EQ(Sim->OpenConnections(target), 0);
    EXPECT_EQ(Hid->Count(), 0);  // the unplugged interfaces were destroyed by their check-in
    EXPECT_EQ(Ui.WindowCaption, "QZ47 Flash Download App...0");
    // Losing the device leaves the mode selector and the flash region as they were; just the
    // controls, result and window caption change.
    EXPECT_EQ(Ui.Mode, OnBoard);
    EXPECT_STREQ(S().FlashRegion.Caption, "(OB) Write to Flash...");
    // No other interface passed the capability test: the button stays as the last walk left it.
    EXPECT_TRUE(Ui.MasterToSlaveShown);

    Sim->Plug(target);
    Settle();

    EXPECT_EQ(Ui.ResultText, "Ready.");
    EXPECT_EQ(LastSteps(Ui, 8), ReadySteps(false));
    EXPECT_EQ(PathOf(S().DownloadDevice), PathOf(target, "download"));
    EXPECT_EQ(PathOf(S().BridgeDevice), PathOf(target, "bridge"));
    // The paths are the same as before the unplug, so the arrival number is what proves that new
    // interfaces were taken. A null device would give ~0u and fail too.
    EXPECT_EQ(ArrivalOf(S().DownloadDevice), 1u);  // the interfaces of the second arrival
    EXPECT_EQ(ArrivalOf(S().BridgeDevice), 1u);
    EXPECT_EQ(Sim->OpenConnections(target), 2);
}

TEST_F(PlugTest, PlugInWhileAnotherApplicationIsActiveDoesNotMoveTheFocus)
{
    StartAndSettle();
    ASSERT_EQ(Ui.ResultText, "No Device.");
    // Changed after start-up, so that the plug-in is the first event handled in the background.
    Ui.Foreground = false;

    const SimHandle target = Add(*ExtTarget());
    Settle();

    EXPECT_EQ(Ui.ResultText, "Ready.");
    EXPECT_EQ(Ui.Mode, ExtDownload);
    EXPECT_EQ(PathOf(S().DownloadDevice), PathOf(target, "download"));
    EXPECT_TRUE(Ui.Focused.empty());
}

TEST_F(PlugTest, UnrelatedDeviceTakesTheTargetAgainAndResetsTheReplyState)
{
    const SimHandle target = Add(*ExtTarget());
    StartAndSettle();
    // Taken after start-up, so the check below counts just the opens caused by the new notice.
    const int opensBefore = Opens(target, "download");
    S().ReplyState = BusyReplyState();
    // Start-up has already focused the download button. Clearing the record shows whether this
    // notice does so again.
    Ui.Focused.clear();

    Sim->AddKeyboard();
    Settle();

    EXPECT_EQ(Ui.Results, (std::vector<std::string>{"Ready.", "Ready."}));
    ExpectResetReplyState(S().ReplyState);
    EXPECT_EQ(PathOf(S().DownloadDevice), PathOf(target, "download"));
    // Given back by the probe, then taken by the probe and by the keep walk.
    EXPECT_EQ(Opens(target, "download"), opensBefore + 2);
    EXPECT_EQ(LastSteps(Ui, 8), ReadySteps(true));
    EXPECT_EQ(Ui.Focused, std::vector<Control>{Control::ButtonDownload});
}

TEST_F(PlugTest, NoticeWhileTheApplicationIsClosingChangesNothing)
{
    const SimHandle target = Add(*ExtTarget());
    StartAndSettle();
    const auto results = Ui.Results;
    const auto steps = Ui.EnableOrder.size();
    Ui.WindowCaption = "closing";
    // Kept for a comparison of addresses; the device behind it is not used.
    const HidDevice* held = S().DownloadDevice;

    // Terminate comes before the unplug, so the notice finds the application already closing. The
    // test then calls Rescan itself instead of settling the loop.
    Loop.Terminate();
    Sim->Unplug(target);
    Hid->Rescan();

    EXPECT_EQ(Ui.Results, results);
    EXPECT_EQ(Ui.EnableOrder.size(), steps);
    EXPECT_EQ(Ui.WindowCaption, "closing");
    // Even the device that is gone stays selected: a notice ignored while closing gives nothing
    // back.
    EXPECT_EQ(S().DownloadDevice, held);
}

// ---- change of mode ----

struct ModeCase {
    const char* Name;
    std::optional<TargetConfig> Target;
    int NewMode;
    // Whether the plugged target belongs to NewMode.
    bool Ready;
    const char* RegionCaption;
};

// The first three cases choose a mode that the target does not fit. The last three choose the mode
// that start-up has already set, so the target must be found again after being given back.
const ModeCase ModeCases[] = {
    {"OnBoardWithExtTarget", ExtTarget(), OnBoard, false, "(OB) Write to Flash..."},
    {"BootLoaderWithOnBoardTarget", OnBoardTarget(), BootLoaderMode, false, "(BL) Write to Flash..."},
    {"ExtWithBootLoaderTarget", BootTarget(), ExtDownload, false, "(EXT) Write to Flash..."},
    {"ExtWithExtTarget", ExtTarget(), ExtDownload, true, "(EXT) Write to Flash..."},
    {"BootLoaderWithBootLoaderTarget", BootTarget(), BootLoaderMode, true, "(BL) Write to Flash..."},
    {"OnBoardWithOnBoardTarget", OnBoardTarget(), OnBoard, true, "(OB) Write to Flash..."},
};

class ModeChangeTest : public LinkTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeChangeTest, SelectsForTheNewModeAndSetsItsRegion)
{
    const ModeCase& c = GetParam();
    const SimHandle target = Add(*c.Target);
    StartAndSettle();
    ASSERT_EQ(Ui.ResultText, "Ready.");

    // The selector holds its new value before the handler runs, as the handler reads the mode from
    // there. No Settle follows, so the whole effect must be complete when the call returns.
    Ui.Mode = c.NewMode;
    ComboBox1Change(S());

    EXPECT_EQ(Ui.ResultText, c.Ready ? "Ready." : "No Device.");
    EXPECT_EQ(LastSteps(Ui, 8), c.Ready ? ReadySteps(c.NewMode != OnBoard) : NoDeviceSteps());
    // The region follows the chosen mode even when no device fits it, unlike start-up without a
    // target, which leaves the caption alone.
    EXPECT_STREQ(S().FlashRegion.Caption, c.RegionCaption);
    EXPECT_EQ(S().DownloadDevice != nullptr, c.Ready);
    // When the target does not fit, its connections must be closed as well, not just dropped from
    // the session.
    EXPECT_EQ(Sim->OpenConnections(target) > 0, c.Ready);
    // The handler must not move the selector back to the mode of the target that happens to be
    // plugged in.
    EXPECT_EQ(Ui.Mode, c.NewMode);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeChangeTest, ::testing::ValuesIn(ModeCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// A plain test on the parameterised fixture: it has no parameter, so GetParam must not be called
// here.
TEST_F(ModeChangeTest, RegionFollowsTheModeEvenWhileClosing)
{
    const SimHandle target = Add(*ExtTarget());
    StartAndSettle();
    const auto results = Ui.Results;
    Loop.Terminate();

    Ui.Mode = OnBoard;
    ComboBox1Change(S());

    // No new result is shown, although the region below does change.
    EXPECT_EQ(Ui.Results, results);
    EXPECT_STREQ(S().FlashRegion.Caption, "(OB) Write to Flash...");
    // The previous mode's target was given back before the notice was ignored.
    EXPECT_EQ(S().DownloadDevice, nullptr);
    EXPECT_EQ(Sim->OpenConnections(target), 0);
}

}  // namespace
