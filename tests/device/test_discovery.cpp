// Finding, classifying, counting and selecting the target among the HID interfaces.
#include "InfoBackend.h"
#include "LinkFixture.h"
#include "device/Discovery.h"

#include <functional>
#include <string>
#include <vector>

namespace {

// The count follows the three dots with no space, so 2 gives "QZ47 Flash Download App...2". Tests
// compare the whole string, so a caption with a file name or checksum still attached does not
// match.
std::string CaptionWithCount(int count) { return "QZ47 Flash Download App..." + std::to_string(count); }

// ---- capability test, on interfaces described field by field ----

struct InfoRig {
    // The controller takes ownership of the backend, and the session is built last because it
    // refers to the operator, the loop, the controller and the tables.
    explicit InfoRig(std::vector<HidInterfaceInfo> interfaces)
    {
        auto backend = std::make_unique<InfoBackend>();
        backend->Interfaces = std::move(interfaces);
        // Taken before the move on the next line, which leaves the local unique_ptr empty. The
        // pointer stays usable as long as Hid keeps the backend alive.
        Backend = backend.get();
        Hid = std::make_unique<HidController>(Loop, std::move(backend));
        Run = std::make_unique<Session>(Ui, Loop, *Hid, Tables);
    }

    // Members are destroyed in reverse order of declaration: the session goes first, then the
    // controller, then the loop and tables they refer to. Reordering these fields would break
    // that.
    EventQueueLoop Loop{EventQueueLoop::Clock::Manual};
    DeviceTables Tables = MakeLinkTables();
    FakeOperator Ui;
    InfoBackend* Backend = nullptr;
    std::unique_ptr<HidController> Hid;
    std::unique_ptr<Session> Run;
};

// One change applied to an interface that otherwise passes, as the unchanged "Plain" row proves. A
// failing row therefore points to the single property it altered.
struct CapabilityCase {
    const char* Name;
    std::function<void(HidInterfaceInfo&)> Change;
    bool Passes;
};

// Builds count entries that carry report ID 5 on a page that does not qualify, then puts one
// qualifying entry at matchAt. The index is not checked, so matchAt must be below count.
std::vector<HidValueCap> ManyCaps(std::size_t count, std::size_t matchAt)
{
    std::vector<HidValueCap> caps(count, HidValueCap{0x0001, 5});
    caps[matchAt] = {0x01FF, 5};
    return caps;
}

// A qualifying entry has report ID 5 and page 0x01FF or 0x000C, both in the same entry: {0x01FF,
// 4} followed by {0x0001, 5} fails although page and ID each occur. Where the entry stands does
// not matter up to index 255. The output length must match exactly, since 63 and 65 both fail, and
// capabilities that could not be read fail whatever the other fields hold.
const CapabilityCase CapabilityCases[] = {
    {"Plain", [](HidInterfaceInfo&) {}, true},
    {"ConsumerPage", [](HidInterfaceInfo& i) { i.InputValueCaps = {{0x000C, 5}}; }, true},
    {"MatchAfterOthers", [](HidInterfaceInfo& i) { i.InputValueCaps = {{0x0001, 5}, {0x01FF, 4}, {0x000C, 5}}; }, true},
    {"MatchInLastOf256", [](HidInterfaceInfo& i) { i.InputValueCaps = ManyCaps(256, 255); }, true},
    {"Output63", [](HidInterfaceInfo& i) { i.Caps.OutputReportByteLength = 63; }, false},
    {"Output65", [](HidInterfaceInfo& i) { i.Caps.OutputReportByteLength = 65; }, false},
    {"Input65", [](HidInterfaceInfo& i) { i.Caps.InputReportByteLength = 65; }, false},
    {"Input8", [](HidInterfaceInfo& i) { i.Caps.InputReportByteLength = 8; }, false},
    {"CapsUnreadable", [](HidInterfaceInfo& i) { i.CapsValid = false; }, false},
    {"NoValues", [](HidInterfaceInfo& i) { i.InputValueCaps.clear(); }, false},
    {"OtherReportID", [](HidInterfaceInfo& i) { i.InputValueCaps = {{0x01FF, 4}, {0x000C, 6}}; }, false},
    {"OtherPage", [](HidInterfaceInfo& i) { i.InputValueCaps = {{0xFF00, 5}, {0x0001, 5}}; }, false},
    {"PageAndIDInDifferentEntries", [](HidInterfaceInfo& i) { i.InputValueCaps = {{0x01FF, 4}, {0x0001, 5}}; }, false},
};

class CapabilityTest : public ::testing::TestWithParam<CapabilityCase> {};

// Separates two kinds of state. Count and caption are rewritten by every walk here, so a failing
// interface gives 0 in both. Variant and button change just for an interface that passes, so the
// values seeded below survive a failure.
TEST_P(CapabilityTest, DecidesWhetherTheInterfaceCountsAtAll)
{
    HidInterfaceInfo info = DownloadInfo("if:0", ids::RangeVendor, ids::RangeFirst);
    GetParam().Change(info);
    InfoRig rig({info});
    // State of an earlier walk, which a failing interface must leave alone.
    rig.Run->HandshakeVariant = 1;
    rig.Ui.MasterToSlaveShown = true;

    const bool found = RefreshDevices(*rig.Run, true);

    const bool passes = GetParam().Passes;
    EXPECT_EQ(found, passes);
    EXPECT_EQ(rig.Run->DownloadDevice != nullptr, passes);
    EXPECT_EQ(rig.Run->OnBoardDeviceCount, passes ? 1 : 0);
    EXPECT_EQ(rig.Ui.Mode, passes ? int(OnBoard) : int(NoMode));
    // The seed was 1, so 0 proves the reset by a passing interface and 1 proves that a failing one
    // left it alone.
    EXPECT_EQ(rig.Run->HandshakeVariant, passes ? 0 : 1);
    EXPECT_EQ(rig.Ui.MasterToSlaveShown, !passes);
    EXPECT_EQ(rig.Ui.WindowCaption, CaptionWithCount(passes ? 1 : 0));
}

// GoogleTest makes the test name from this string, so a Name must be unique within its table and
// hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Interfaces, CapabilityTest, ::testing::ValuesIn(CapabilityCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The single match sits at index 256, one past the last entry examined. Together with
// "MatchInLastOf256", where index 255 is still found, this fixes the limit from both sides.
TEST(HasDownloadReport, LooksAtNoMoreThan256ValueCapabilities)
{
    HidInterfaceInfo info = DownloadInfo("if:0", ids::RangeVendor, ids::RangeFirst);
    info.InputValueCaps = ManyCaps(300, 256);
    InfoRig rig({info});
    // Stops the test before the dereference below if the controller lists no interface.
    ASSERT_NE(rig.Hid->At(0), nullptr);
    EXPECT_FALSE(HasDownloadReport(*rig.Hid->At(0)));
}

// The count goes by passing interfaces, not by physical devices: two download interfaces with
// equal IDs give 2, and the first in the list becomes the download device.
TEST(SecondInterface, OfOneTargetIsCountedAsASecondTarget)
{
    InfoRig rig({DownloadInfo("if:0", ids::RangeVendor, ids::RangeFirst),
                 DownloadInfo("if:1", ids::RangeVendor, ids::RangeFirst)});

    ASSERT_TRUE(RefreshDevices(*rig.Run, true));

    EXPECT_EQ(rig.Run->OnBoardDeviceCount, 2);
    EXPECT_EQ(rig.Ui.WindowCaption, CaptionWithCount(2));
    EXPECT_EQ(PathOf(rig.Run->DownloadDevice), "if:0");
    // Same IDs, still free: the walk takes it as the bridge interface.
    EXPECT_EQ(PathOf(rig.Run->BridgeDevice), "if:1");
}

// ---- classification by identity ----

struct Patch {
    // Index of the row in Tables.DeviceTable that Value replaces for this one case.
    std::size_t Row;
    DeviceTableRow Value;
};

struct ClassCase {
    const char* Name;
    std::uint16_t VendorID;
    std::uint16_t ProductID;
    std::vector<Patch> Patches;
    int Mode;  // NoMode: not identified
    // Used twice: it configures the simulated target and is also the HandshakeVariant expected
    // after the walk. Unidentified cases use 0, the value left by the reset.
    int Variant;
    // Counts On Board matches rather than targets, so one interface can give 2 when two table rows
    // match it.
    int Count;
};

// Table rows read vendor, product, mode, variant, where mode 0 ends as ExtDownload and 2 as
// OnBoard. The range is tested first: 0x1005 stays variant 0 with count 1 although row 12 says
// variant 1. In "LaterRowOverrides" the built-in row counts once, then row 30 counts again and
// sets variant 1, giving 2. In "OverriddenOnBoardRowStillCounts" the On Board row adds 1 before
// row 36 changes the mode to ExtDownload, and that 1 is not taken back.
const ClassCase ClassCases[] = {
    {"RangeFirstProduct", ids::RangeVendor, ids::RangeFirst, {}, OnBoard, 0, 1},
    {"RangeLastProduct", ids::RangeVendor, ids::RangeLast, {}, OnBoard, 0, 1},
    {"BelowRange", ids::RangeVendor, ids::RangeFirst - 1, {}, NoMode, 0, 0},
    {"AboveRange", ids::RangeVendor, ids::RangeLast + 1, {}, NoMode, 0, 0},
    {"RangeWinsOverTable", ids::RangeVendor, 0x1005, {{12, {ids::RangeVendor, 0x1005, 2, 1}}}, OnBoard, 0, 1},
    {"ExtDownloadRow", ids::ExtVendor, ids::ExtProduct, {}, ExtDownload, 0, 0},
    {"BootLoaderRow", ids::BootVendor, ids::BootProduct, {}, BootLoaderMode, 0, 0},
    {"OnBoardVariant0Row", ids::V0Vendor, ids::V0FirstProduct + 6, {}, OnBoard, 0, 1},
    {"OnBoardVariant1Row", ids::V1Vendor, ids::V1FirstProduct, {}, OnBoard, 1, 1},
    {"OnBoardVariant2Row", ids::V2Vendor, ids::V2FirstProduct + 1, {}, OnBoard, 2, 1},
    {"LastRow", ids::V1LateVendor, ids::V1LateFirstProduct + 11, {}, OnBoard, 1, 1},
    {"ProductOfAnotherVendor", ids::V1Vendor, ids::V1LateFirstProduct, {}, NoMode, 0, 0},
    {"UnknownIdentity", ids::UnknownVendor, ids::UnknownProduct, {}, NoMode, 0, 0},
    // Every matching row is applied, later ones override, every On Board row counts.
    {"LaterRowOverrides", ids::V0Vendor, ids::V0FirstProduct, {{30, {ids::V0Vendor, ids::V0FirstProduct, 2, 1}}},
     OnBoard, 1, 2},
    {"LaterOnBoardRowOverridesBootLoader", ids::BootVendor, ids::BootProduct,
     {{5, {ids::BootVendor, ids::BootProduct, 2, 2}}}, OnBoard, 2, 1},
    {"OverriddenOnBoardRowStillCounts", ids::V2Vendor, ids::V2FirstProduct,
     {{36, {ids::V2Vendor, ids::V2FirstProduct, 0, 0}}}, ExtDownload, 0, 1},
};

class ClassifyTest : public LinkTest, public ::testing::WithParamInterface<ClassCase> {};

// Runs one target through the walk with its identity as the variable. No bridge interface is
// added, so the target's download interface is the one that can be counted.
TEST_P(ClassifyTest, SetsModeVariantCountAndButton)
{
    const ClassCase& c = GetParam();
    for (const Patch& patch : c.Patches)
        Tables.DeviceTable[patch.Row] = patch.Value;
    Add(OnBoardConfig(c.Variant, c.VendorID, c.ProductID, BridgeUsage::None));
    Start();
    S().HandshakeVariant = 7;  // every passing interface resets it

    const bool found = RefreshDevices(S(), true);

    EXPECT_EQ(found, c.Mode != NoMode);
    EXPECT_EQ(Ui.Mode, c.Mode);
    // An unidentified interface that passes the capability test also ends at 0 instead of 7, so
    // the reset does not depend on finding an identity.
    EXPECT_EQ(S().HandshakeVariant, c.Variant);
    EXPECT_EQ(S().OnBoardDeviceCount, c.Count);
    // The button follows the variant: it is shown for variant 1 and hidden for 0 and 2.
    EXPECT_EQ(Ui.MasterToSlaveShown, c.Variant == 1);
    EXPECT_EQ(Ui.WindowCaption, CaptionWithCount(c.Count));
    // The single target added above has handle 1. For a null device PathOf gives "(none)", which
    // lets one comparison cover both outcomes.
    EXPECT_EQ(PathOf(S().DownloadDevice), c.Mode != NoMode ? PathOf(1, "download") : "(none)");
}

INSTANTIATE_TEST_SUITE_P(Identities, ClassifyTest, ::testing::ValuesIn(ClassCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- selection ----

using SelectionTest = LinkTest;

// The first target passes the capability test but has no known identity, so it cannot set the
// mode. The boot-loader target is the first that can, and from then on the ExtDownload target
// behind it belongs to another mode.
TEST_F(SelectionTest, FirstIdentifiedTargetSetsTheModeWhenNoneIsSelected)
{
    Add(OnBoardConfig(0, ids::UnknownVendor, ids::UnknownProduct, BridgeUsage::None));
    const SimHandle boot = Add(DefaultTargetConfig(TargetMode::BootLoader, 0, ids::BootVendor, ids::BootProduct));
    Add(DefaultTargetConfig(TargetMode::ExtDownload, 0, ids::ExtVendor, ids::ExtProduct));
    Start();

    ASSERT_TRUE(RefreshDevices(S(), true));

    EXPECT_EQ(Ui.Mode, BootLoaderMode);
    EXPECT_EQ(PathOf(S().DownloadDevice), PathOf(boot, "download"));
    EXPECT_EQ(S().BridgeDevice, nullptr);
    EXPECT_EQ(S().OnBoardDeviceCount, 0);
}

// Selection and variant come from different ends of the list. The first target, variant 0, is
// taken, while the second, variant 1, is merely counted but still leaves its variant behind.
TEST_F(SelectionTest, TwoOnBoardTargetsAreCountedAndTheFirstIsSelected)
{
    const SimHandle first = Add(OnBoardConfig(0, ids::RangeVendor, ids::RangeFirst));
    const SimHandle second = Add(OnBoardConfig(1, ids::V1Vendor, ids::V1FirstProduct));
    Start();

    ASSERT_TRUE(RefreshDevices(S(), true));

    EXPECT_EQ(S().OnBoardDeviceCount, 2);
    EXPECT_EQ(Ui.WindowCaption, CaptionWithCount(2));
    EXPECT_EQ(PathOf(S().DownloadDevice), PathOf(first, "download"));
    EXPECT_EQ(PathOf(S().BridgeDevice), PathOf(first, "bridge"));
    // The second target is counted without a connection to it being left open.
    EXPECT_EQ(Sim->OpenConnections(second), 0);
    // The last passing interface in the list decides variant and button.
    EXPECT_EQ(S().HandshakeVariant, 1);
    EXPECT_TRUE(Ui.MasterToSlaveShown);
}

struct TrailingCase {
    const char* Name;
    // A function rather than a ready configuration, because the simulator it adds to exists just
    // while a test is running.
    std::function<SimHandle(SimBackend&, const DeviceTables&)> AddAfterTarget;
    bool ResetsVariant;
};

// The first row passes the capability test without being identified, so it resets the variant. The
// other three fail that test and must have no effect.
const TrailingCase TrailingCases[] = {
    {"UnknownDownloadInterface",
     [](SimBackend& sim, const DeviceTables& t) {
         return sim.AddTarget(OnBoardConfig(1, ids::UnknownVendor, ids::UnknownProduct, BridgeUsage::None), t);
     },
     true},
    {"Keyboard", [](SimBackend& sim, const DeviceTables&) { return sim.AddKeyboard(); }, false},
    {"Mouse", [](SimBackend& sim, const DeviceTables&) { return sim.AddMouse(); }, false},
    {"Unrelated64ByteDevice", [](SimBackend& sim, const DeviceTables&) { return sim.AddUnrelated64(); }, false},
};

class TrailingInterfaceTest : public LinkTest, public ::testing::WithParamInterface<TrailingCase> {};

// The target sets variant 1 and shows the button. An unknown download interface behind it turns
// that into 0 and hidden, yet the selected device and the count of 1 stay as they were.
TEST_P(TrailingInterfaceTest, AfterAVariant1Target)
{
    const SimHandle target = Add(OnBoardConfig(1, ids::V1Vendor, ids::V1FirstProduct + 3));
    GetParam().AddAfterTarget(*Sim, Tables);
    Start();

    ASSERT_TRUE(RefreshDevices(S(), true));

    const bool reset = GetParam().ResetsVariant;
    EXPECT_EQ(S().HandshakeVariant, reset ? 0 : 1);
    EXPECT_EQ(Ui.MasterToSlaveShown, !reset);
    EXPECT_EQ(PathOf(S().DownloadDevice), PathOf(target, "download"));
    EXPECT_EQ(S().OnBoardDeviceCount, 1);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, TrailingInterfaceTest, ::testing::ValuesIn(TrailingCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// A mode that is already set acts as a filter on selection but not on counting. The walk returns
// false although it counted one On Board target, so the count must not be read as success.
TEST_F(SelectionTest, TargetOfAnotherModeIsCountedButNotSelected)
{
    const SimHandle onBoard = Add(OnBoardConfig(0, ids::RangeVendor, ids::RangeFirst));
    Start();
    // With no mode set, this target would be selected and would set the mode itself. Presetting
    // another one is what makes the walk pass it over.
    Ui.Mode = ExtDownload;

    EXPECT_FALSE(RefreshDevices(S(), true));

    EXPECT_EQ(S().OnBoardDeviceCount, 1);
    EXPECT_EQ(Ui.WindowCaption, CaptionWithCount(1));
    EXPECT_EQ(Ui.Mode, ExtDownload);
    EXPECT_EQ(S().DownloadDevice, nullptr);
    EXPECT_EQ(S().BridgeDevice, nullptr);
    EXPECT_EQ(Sim->OpenConnections(onBoard), 0);
}

// Being held by another user prevents selection but not counting: the walk moves on to the second
// target and still reports 2.
TEST_F(SelectionTest, TargetHeldElsewhereIsSkippedForTheNextOfItsMode)
{
    const SimHandle first = Add(OnBoardConfig(0, ids::RangeVendor, ids::RangeFirst, BridgeUsage::None));
    const SimHandle second = Add(OnBoardConfig(0, ids::RangeVendor, ids::RangeFirst + 1, BridgeUsage::None));
    Start();
    HidDevice* other = nullptr;
    ASSERT_TRUE(Hid->CheckOutByIndex(other, 0));
    // Confirms that index 0 really is the first target's download interface, as the rest of the
    // test depends on it.
    ASSERT_EQ(PathOf(other), PathOf(first, "download"));

    ASSERT_TRUE(RefreshDevices(S(), true));

    EXPECT_EQ(PathOf(S().DownloadDevice), PathOf(second, "download"));
    EXPECT_EQ(S().OnBoardDeviceCount, 2);
    // The walk must not take or clear a checkout that it did not make.
    EXPECT_EQ(PathOf(other), PathOf(first, "download"));
    Hid->CheckIn(other);
}

struct BridgeCase {
    const char* Name;
    TargetMode Mode;
    BridgeUsage Bridge;
    // Whether another user has the bridge interface checked out before the walk starts.
    bool HeldElsewhere;
    bool Expected;
};

const BridgeCase BridgeCases[] = {
    {"ConfigInterface", TargetMode::OnBoard, BridgeUsage::Config, false, true},
    {"TouchInterface", TargetMode::OnBoard, BridgeUsage::Touch, false, true},
    {"Absent", TargetMode::OnBoard, BridgeUsage::None, false, false},
    {"Busy", TargetMode::OnBoard, BridgeUsage::Config, true, false},
};

class BridgeSelectionTest : public LinkTest, public ::testing::WithParamInterface<BridgeCase> {};

// The bridge interface is optional: the walk succeeds and keeps the download interface in all four
// cases, and BridgeDevice stays null when the second interface is absent or busy.
TEST_P(BridgeSelectionTest, OnBoardTargetTakesItsSecondInterfaceWhenFree)
{
    const BridgeCase& c = GetParam();
    const SimHandle target = Add(OnBoardConfig(0, ids::RangeVendor, ids::RangeFirst, c.Bridge));
    Start();
    HidDevice* other = nullptr;
    if (c.HeldElsewhere) {
        // Both interfaces share these IDs. The case relies on the bridge interface being the one
        // handed out, since the download interface must remain free for the walk.
        ASSERT_TRUE(Hid->CheckOutByID(other, ids::RangeVendor, ids::RangeFirst));
    }

    ASSERT_TRUE(RefreshDevices(S(), true));

    EXPECT_EQ(PathOf(S().DownloadDevice), PathOf(target, "download"));
    EXPECT_EQ(PathOf(S().BridgeDevice), c.Expected ? PathOf(target, "bridge") : "(none)");
    // Null here unless the case checked an interface out above.
    Hid->CheckIn(other);
}

INSTANTIATE_TEST_SUITE_P(Bridges, BridgeSelectionTest, ::testing::ValuesIn(BridgeCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SelectionTest, OtherModesTakeNoBridgeInterface)
{
    // An interface with the target's IDs that another mode's target would not use.
    Tables.DeviceTable[0] = {ids::RangeVendor, ids::RangeFirst, 0, 0};
    // Moves the range away from the target. A range match takes precedence over the table and
    // would make it On Board; now row 0 applies and gives ExtDownload.
    Tables.OnBoardRange = {ids::UnknownVendor, 1, 1};
    const SimHandle target = Add(OnBoardConfig(0, ids::RangeVendor, ids::RangeFirst, BridgeUsage::Config));
    Start();

    ASSERT_TRUE(RefreshDevices(S(), true));

    EXPECT_EQ(Ui.Mode, ExtDownload);
    EXPECT_EQ(PathOf(S().DownloadDevice), PathOf(target, "download"));
    EXPECT_EQ(S().BridgeDevice, nullptr);
    // One connection, for the download interface. The bridge interface has matching IDs and is
    // free, but it is not opened in this mode.
    EXPECT_EQ(Sim->OpenConnections(target), 1);
}

// ---- probe, keep, release ----

TEST_F(SelectionTest, ProbeGivesEverythingBackAndKeepHoldsBoth)
{
    const SimHandle target = Add(OnBoardConfig(0, ids::RangeVendor, ids::RangeFirst));
    Start();
    // A leftover caption with file name and checksum. The walk must replace the whole text, not
    // just the number.
    Ui.WindowCaption = "QZ47 Flash Download App...0, File: a.hex, Checksum: 0000-1234";

    // With false as second argument the walk reports what it found but holds nothing afterwards.
    // Mode and caption keep the result.
    EXPECT_TRUE(RefreshDevices(S(), false));
    EXPECT_EQ(S().DownloadDevice, nullptr);
    EXPECT_EQ(S().BridgeDevice, nullptr);
    EXPECT_EQ(Sim->OpenConnections(target), 0);
    EXPECT_EQ(Ui.Mode, OnBoard);
    EXPECT_EQ(Ui.WindowCaption, CaptionWithCount(1));

    EXPECT_TRUE(RefreshDevices(S(), true));
    EXPECT_EQ(PathOf(S().DownloadDevice), PathOf(target, "download"));
    EXPECT_EQ(PathOf(S().BridgeDevice), PathOf(target, "bridge"));
    // Two connections: download and bridge.
    EXPECT_EQ(Sim->OpenConnections(target), 2);

    // A second keep walk gives back what it held before taking it again.
    EXPECT_TRUE(RefreshDevices(S(), true));
    EXPECT_EQ(Sim->OpenConnections(target), 2);

    // A probe also gives up what an earlier keep walk was holding, so callers cannot go on using
    // the old devices after it.
    EXPECT_TRUE(RefreshDevices(S(), false));
    EXPECT_EQ(S().DownloadDevice, nullptr);
    EXPECT_EQ(S().BridgeDevice, nullptr);
    EXPECT_EQ(Sim->OpenConnections(target), 0);
}

TEST_F(SelectionTest, ReleaseGivesBothBackAndLeavesThemAvailable)
{
    const SimHandle target = Add(OnBoardConfig(0, ids::RangeVendor, ids::RangeFirst));
    Start();
    ASSERT_TRUE(RefreshDevices(S(), true));
    // Taken before the release to show that giving the interfaces back does not drop them from the
    // controller's list.
    const int interfaces = Hid->Count();

    ReleaseDevices(S());

    EXPECT_EQ(S().DownloadDevice, nullptr);
    EXPECT_EQ(S().BridgeDevice, nullptr);
    EXPECT_EQ(Sim->OpenConnections(target), 0);
    EXPECT_EQ(Hid->Count(), interfaces);
    ReleaseDevices(S());  // nothing held: nothing happens
    EXPECT_TRUE(RefreshDevices(S(), true));
    EXPECT_EQ(Sim->OpenConnections(target), 2);
}

// The keyboard keeps the list from being empty, so the walk does see an interface, just none that
// passes. Count and caption fall to 0 while variant 1 and the button remain from the walk before.
TEST_F(SelectionTest, NoPassingInterfaceKeepsTheStateOfTheLastWalk)
{
    const SimHandle target = Add(OnBoardConfig(1, ids::V1Vendor, ids::V1FirstProduct));
    Sim->AddKeyboard();
    Start();
    ASSERT_TRUE(RefreshDevices(S(), true));
    ASSERT_TRUE(Ui.MasterToSlaveShown);
    Hid->OnDeviceChange = nullptr;  // only the walk below runs
    Sim->Unplug(target);
    // Brings the controller's list in line with the unplugged target before the walk reads it.
    Hid->Rescan();

    EXPECT_FALSE(RefreshDevices(S(), true));

    EXPECT_EQ(S().OnBoardDeviceCount, 0);
    EXPECT_EQ(Ui.WindowCaption, CaptionWithCount(0));
    EXPECT_EQ(S().HandshakeVariant, 1);
    EXPECT_TRUE(Ui.MasterToSlaveShown);
}

}  // namespace
