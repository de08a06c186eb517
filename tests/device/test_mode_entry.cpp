// Switching an On Board target into download mode by feature reports.
#include "InfoBackend.h"
#include "LinkFixture.h"
#include "device/Discovery.h"
#include "device/ModeEntry.h"

#include <functional>
#include <string>
#include <vector>

namespace {

// Puts the opening report in front of the rows, so index 0 is the opening and the sequence rows
// start at 1. The refusal lists and report counts in the cases below use the same numbering.
std::vector<FeatureReport> Reports(const FeatureReport& opening, const EntrySequence& rows)
{
    std::vector<FeatureReport> all{opening};
    all.insert(all.end(), rows.begin(), rows.end());
    return all;
}

// Lists what reached the target in order of arrival, refused reports included. Port, length and
// acceptance are dropped here and have to be checked separately.
std::vector<FeatureReport> Sent(const TargetModel& target)
{
    std::vector<FeatureReport> sent;
    for (const ReceivedFeature& f : target.Features())
        sent.push_back(f.Report);
    return sent;
}

int Count(const std::vector<ReceivedFeature>& features, const std::function<bool(const ReceivedFeature&)>& pred)
{
    return static_cast<int>(std::count_if(features.begin(), features.end(), pred));
}

// A failed ASSERT leaves this helper but not the test that called it, so the checks after the call
// still run.
void ExpectRefusalBoxes(const FakeOperator& ui, std::size_t n)
{
    ASSERT_EQ(ui.Boxes.size(), n);
    for (const ShownBox& box : ui.Boxes) {
        EXPECT_EQ(box.Text, "H/W not support!");
        EXPECT_EQ(box.Title, "QZ47 Flash Download App");
        EXPECT_EQ(box.Icon, MessageIcon::None);
        EXPECT_FALSE(box.YesNo);
    }
}

// Names an opening report together with the rows that follow it. Direct, Slave and Alt share one
// opening report and differ in the rows.
enum class Sequence { Bridge, Direct, Slave, Alt };

// Builds the full sequence from the tables the test uses, so expectations follow the tables
// instead of repeating their bytes. Alt is handled by the default branch, which also gives every
// path a return value.
std::vector<FeatureReport> Expected(const DeviceTables& t, Sequence s)
{
    switch (s) {
    case Sequence::Bridge:
        return Reports(t.BridgeOpeningReport, t.BridgeEntrySequence);
    case Sequence::Direct:
        return Reports(t.DirectOpeningReport, t.DirectEntrySequence);
    case Sequence::Slave:
        return Reports(t.DirectOpeningReport, t.SlaveEntrySequence);
    default:
        return Reports(t.DirectOpeningReport, t.AltEntrySequence);
    }
}

// ---- whole sequences ----

struct EntryCase {
    const char* Name;
    TargetConfig Target;
    bool SlaveMode;
    bool DropDownloadDevice;  // entry with no DownloadDevice held
    // Indices of the reports the target refuses: 0 is the opening report, 1 to 8 are the rows.
    std::vector<int> RefuseRows;
    Sequence Sent;
    TargetPort Port;
    // 2 when a refused row stopped the entry, otherwise 0. A 0 does not prove success: a refused
    // opening report and refused slave rows return it too.
    int Result;
    // Includes the refused report. With row 3 refused, reports 0 to 3 go out, which makes 4.
    std::size_t ReportsSent;
    std::size_t Boxes;
};

// These constants must stay above EntryCases, which copies them. Objects at namespace scope in one
// source file are initialized in the order they are defined.
const TargetConfig Variant0 = OnBoardConfig(0, ids::RangeVendor, ids::RangeFirst);
const TargetConfig Variant1 = OnBoardConfig(1, ids::V1Vendor, ids::V1FirstProduct + 5);
const TargetConfig Variant1Bridged = OnBoardConfig(1, ids::V1Vendor, ids::V1FirstProduct);
const TargetConfig Variant2 = OnBoardConfig(2, ids::V2Vendor, ids::V2FirstProduct);

// The variant picks the path. Variant 1 goes through the download interface, with the Slave rows
// in slave mode and the Direct rows otherwise. Variant 2 uses Alt and variant 0 uses the bridge,
// whatever the slave flag says. Without a download device, variant 1 takes the bridge path as
// well. A full run is 9 reports: the opening and 8 rows. Refusing row 8 still sends all 9 but
// returns 2.
const EntryCase EntryCases[] = {
    {"Variant1Download", Variant1, false, false, {}, Sequence::Direct, TargetPort::Download, 0, 9, 0},
    {"Variant1MasterToSlave", Variant1, true, false, {}, Sequence::Slave, TargetPort::Download, 0, 9, 0},
    {"Variant2Download", Variant2, false, false, {}, Sequence::Alt, TargetPort::Download, 0, 9, 0},
    {"Variant2MasterToSlave", Variant2, true, false, {}, Sequence::Alt, TargetPort::Download, 0, 9, 0},
    {"Variant0", Variant0, false, false, {}, Sequence::Bridge, TargetPort::Bridge, 0, 9, 0},
    {"Variant0MasterToSlave", Variant0, true, false, {}, Sequence::Bridge, TargetPort::Bridge, 0, 9, 0},
    {"Variant1WithoutDownloadDevice", Variant1Bridged, false, true, {}, Sequence::Bridge, TargetPort::Bridge, 0, 9, 0},
    // Refusals: the download sequences stop at the first, the slave one goes on.
    {"Variant1DownloadRow3Refused", Variant1, false, false, {3}, Sequence::Direct, TargetPort::Download, 2, 4, 1},
    {"Variant1MasterToSlaveRows2And5Refused", Variant1, true, false, {2, 5}, Sequence::Slave, TargetPort::Download, 0,
     9, 2},
    {"Variant2Row1Refused", Variant2, false, false, {1}, Sequence::Alt, TargetPort::Download, 2, 2, 1},
    {"Variant2MasterToSlaveRow8Refused", Variant2, true, false, {8}, Sequence::Alt, TargetPort::Download, 2, 9, 1},
    {"Variant0Row4Refused", Variant0, false, false, {4}, Sequence::Bridge, TargetPort::Bridge, 2, 5, 1},
    // A refused opening report ends the entry silently.
    {"Variant1OpeningRefused", Variant1, false, false, {0}, Sequence::Direct, TargetPort::Download, 0, 1, 0},
    {"Variant1MasterToSlaveOpeningRefused", Variant1, true, false, {0}, Sequence::Slave, TargetPort::Download, 0, 1,
     0},
    {"Variant2OpeningRefused", Variant2, false, false, {0}, Sequence::Alt, TargetPort::Download, 0, 1, 0},
    {"Variant0OpeningRefused", Variant0, false, false, {0}, Sequence::Bridge, TargetPort::Bridge, 0, 1, 0},
};

class EntryTest : public LinkTest, public ::testing::WithParamInterface<EntryCase> {};

// Runs one entry against a settled target, then compares the return value, the boxes, the reports
// received and the target's final state with the case.
TEST_P(EntryTest, SendsTheSequenceOfTheVariant)
{
    const EntryCase& c = GetParam();
    TargetConfig config = c.Target;
    // Set on a copy before Add, because the target is created from this configuration.
    config.RefuseFeatureRows = c.RefuseRows;
    const SimHandle handle = Add(config);
    StartAndSettle();
    // The entry needs the devices and variant found by the walk, so the test goes on only once
    // that has finished.
    ASSERT_EQ(Ui.ResultText, "Ready.");
    // Gives up the download device but leaves HandshakeVariant at 1. The bridge sequence that
    // follows is therefore due to the missing device, not to the variant.
    if (c.DropDownloadDevice)
        Hid->Release(S().DownloadDevice);
    // Captured after the optional release, so in that case the download device expected afterwards
    // is null.
    const int variant = S().HandshakeVariant;
    HidDevice* const download = S().DownloadDevice;
    HidDevice* const bridge = S().BridgeDevice;

    const int result = EnterDownloadMode(S(), c.SlaveMode);

    EXPECT_EQ(result, c.Result);
    ExpectRefusalBoxes(Ui, c.Boxes);
    const TargetModel& target = Sim->Target(handle);
    std::vector<FeatureReport> expected = Expected(Tables, c.Sent);
    // Cuts the full sequence to the part sent before the stop. ReportsSent must not exceed 9, as a
    // larger value would append empty reports.
    expected.resize(c.ReportsSent);
    EXPECT_EQ(Sent(target), expected);
    // The comparison above fixes the total number of reports. An equal count on this port with
    // length 8 therefore means that none took another port or had another length.
    EXPECT_EQ(Count(target.Features(), [&](const ReceivedFeature& f) { return f.Port == c.Port && f.Length == 8; }),
              static_cast<int>(c.ReportsSent));
    // One refusal is enough to keep the target out of both states. In the slave case with rows 2
    // and 5 refused, all 9 reports are sent and 0 is returned, yet no slave update runs.
    const bool clean = c.RefuseRows.empty();
    EXPECT_EQ(target.InDownloadMode(), clean && c.Sent != Sequence::Slave);
    EXPECT_EQ(target.SlaveUpdateRunning(), clean && c.Sent == Sequence::Slave);
    // The entry keeps no state of its own.
    EXPECT_EQ(S().HandshakeVariant, variant);
    EXPECT_EQ(S().DownloadDevice, download);
    EXPECT_EQ(S().BridgeDevice, bridge);
}

INSTANTIATE_TEST_SUITE_P(Variants, EntryTest, ::testing::ValuesIn(EntryCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- the bridge interface found on demand ----

using BridgeSearchTest = LinkTest;

// The walk selects the touch target because it is first in the list. Once its bridge is given up,
// each report searches all interfaces and lands on the other target, so the selected target
// receives nothing.
TEST_F(BridgeSearchTest, EachReportChecksOutTheFirstFreeConfigurationInterface)
{
    const SimHandle touch = Add(OnBoardConfig(0, ids::RangeVendor, ids::RangeFirst, BridgeUsage::Touch));
    const SimHandle config = Add(OnBoardConfig(0, ids::RangeVendor, ids::RangeFirst + 1, BridgeUsage::Config));
    StartAndSettle();
    ASSERT_EQ(PathOf(S().DownloadDevice), PathOf(touch, "download"));
    ASSERT_EQ(PathOf(S().BridgeDevice), PathOf(touch, "bridge"));
    // While a bridge device is held, reports go to it first. Releasing it forces the search.
    Hid->Release(S().BridgeDevice);
    // Starting up has already opened interfaces, so the tests below compare against these counts
    // rather than against zero.
    const int touchOpens = Opens(touch, "bridge");
    const int configOpens = Opens(config, "bridge");

    EXPECT_EQ(EnterDownloadMode(S(), false), 0);

    // The configuration usage wins although the touch interface comes first in the list.
    EXPECT_EQ(Sent(Sim->Target(config)), Expected(Tables, Sequence::Bridge));
    EXPECT_TRUE(Sim->Target(config).InDownloadMode());
    EXPECT_TRUE(Sim->Target(touch).Features().empty());
    // One open per report: the opening and 8 rows. The interface is not kept between reports.
    EXPECT_EQ(Opens(config, "bridge"), configOpens + 9);
    EXPECT_EQ(Opens(touch, "bridge"), touchOpens);
    EXPECT_EQ(Sim->OpenConnections(config), 0);
    // An interface found by the search is not stored in the session.
    EXPECT_EQ(S().BridgeDevice, nullptr);
    EXPECT_TRUE(Ui.Boxes.empty());
}

// The touch interface is the fallback. It is used for the whole sequence and, like the
// configuration interface, opened once per report.
TEST_F(BridgeSearchTest, TouchInterfaceServesWhenNoConfigurationInterfaceIsFree)
{
    const SimHandle touch = Add(OnBoardConfig(0, ids::RangeVendor, ids::RangeLast, BridgeUsage::Touch));
    StartAndSettle();
    Hid->Release(S().BridgeDevice);
    const int opens = Opens(touch, "bridge");

    EXPECT_EQ(EnterDownloadMode(S(), false), 0);

    EXPECT_EQ(Sent(Sim->Target(touch)), Expected(Tables, Sequence::Bridge));
    EXPECT_TRUE(Sim->Target(touch).InDownloadMode());
    EXPECT_EQ(Opens(touch, "bridge"), opens + 9);
    EXPECT_EQ(Sim->OpenConnections(touch), 1);  // the download interface only
}

// With nowhere to send the opening report, the entry returns 0 and shows no box, just as when that
// report is refused.
TEST_F(BridgeSearchTest, NoBridgeInterfaceEndsTheEntrySilently)
{
    const SimHandle target = Add(OnBoardConfig(0, ids::RangeVendor, ids::RangeFirst, BridgeUsage::None));
    StartAndSettle();
    // A held download device is no substitute here: variant 0 does not send its sequence there.
    ASSERT_NE(S().DownloadDevice, nullptr);
    ASSERT_EQ(S().BridgeDevice, nullptr);

    EXPECT_EQ(EnterDownloadMode(S(), false), 0);

    EXPECT_TRUE(Sim->Target(target).Features().empty());
    EXPECT_TRUE(Ui.Boxes.empty());
}

// A refusal by the held bridge is not final. The same report is offered to a free bridge
// interface, and since that one accepts, no box appears and the entry returns 0.
TEST_F(BridgeSearchTest, ReportRefusedByTheBridgeDeviceGoesToAnotherBridgeInterface)
{
    TargetConfig refusing = OnBoardConfig(0, ids::RangeVendor, ids::RangeFirst);
    // Refusing the opening report alone is enough. Without an accepted opening the target takes
    // none of the later rows either, which the accepted count of 0 below confirms.
    refusing.RefuseFeatureRows = {0};
    const SimHandle first = Add(refusing);
    const SimHandle second = Add(OnBoardConfig(0, ids::RangeVendor, ids::RangeFirst + 1));
    StartAndSettle();
    ASSERT_EQ(PathOf(S().BridgeDevice), PathOf(first, "bridge"));

    EXPECT_EQ(EnterDownloadMode(S(), false), 0);

    // Every report is tried on the held bridge first, then on a free one.
    EXPECT_EQ(Sent(Sim->Target(first)), Expected(Tables, Sequence::Bridge));
    EXPECT_EQ(Count(Sim->Target(first).Features(), [](const ReceivedFeature& f) { return f.Accepted; }), 0);
    EXPECT_EQ(Sent(Sim->Target(second)), Expected(Tables, Sequence::Bridge));
    EXPECT_TRUE(Sim->Target(second).InDownloadMode());
    // The session keeps its bridge although that device refused all 9 reports.
    EXPECT_EQ(PathOf(S().BridgeDevice), PathOf(first, "bridge"));
    EXPECT_EQ(Sim->OpenConnections(second), 0);
    EXPECT_TRUE(Ui.Boxes.empty());
}

// ---- the target leaves while a box of the Master->Slave sequence is open ----

using UnplugInBoxTest = LinkTest;

// The handler runs while the box is open, in the middle of EnterDownloadMode. The walk it sets off
// clears DownloadDevice, so the sequence has to look at the session again after the box instead of
// using a pointer from before it.
TEST_F(UnplugInBoxTest, RemainingRowsAreDropped)
{
    TargetConfig config = Variant1;
    config.RefuseFeatureRows = {2};
    const SimHandle target = Add(config);
    StartAndSettle();
    Ui.OnMessage = [&](const ShownBox&) {
        Sim->Unplug(target);
        // Lets the removal be processed before the box returns; otherwise the entry would carry on
        // with the device still in the session.
        Settle();
    };

    EXPECT_EQ(EnterDownloadMode(S(), true), 0);

    ExpectRefusalBoxes(Ui, 1);
    std::vector<FeatureReport> expected = Expected(Tables, Sequence::Slave);
    // Row 2 was sent and refused, so the target saw reports 0 to 2 and nothing after the box.
    expected.resize(3);
    EXPECT_EQ(Sent(Sim->Target(target)), expected);
    EXPECT_EQ(Ui.ResultText, "No Device.");
    EXPECT_EQ(S().DownloadDevice, nullptr);
    EXPECT_EQ(Sim->OpenConnections(target), 0);
}

// The target comes back before the box closes, so the session holds a new download device and the
// remaining rows go there. Seven boxes result: one for row 2 and six for rows 3 to 8.
TEST_F(UnplugInBoxTest, RowsGoOnToTheInterfaceHeldAfterTheBox)
{
    TargetConfig config = Variant1;
    config.RefuseFeatureRows = {2};
    const SimHandle target = Add(config);
    StartAndSettle();
    Ui.OnMessage = [&](const ShownBox&) {
        // Later refusals open further boxes and call this handler again. The current box is
        // already in the list, so a size of 1 means the first; without this test each box would
        // replug the target.
        if (Ui.Boxes.size() != 1)
            return;
        Sim->Unplug(target);
        // The removal is processed before the target is plugged in again, so the controller sees a
        // departure and an arrival.
        Settle();
        Sim->Plug(target);
        Settle();
    };

    EXPECT_EQ(EnterDownloadMode(S(), true), 0);

    ASSERT_EQ(PathOf(S().DownloadDevice), PathOf(target, "download"));
    EXPECT_EQ(ArrivalOf(S().DownloadDevice), 1u);  // the interface of the second arrival
    // The target's record covers both arrivals: reports 0 to 2 came before the box, 3 to 8 after
    // it.
    EXPECT_EQ(Sent(Sim->Target(target)), Expected(Tables, Sequence::Slave));
    // The fresh firmware expects an opening report first, so rows 3 to 8 are refused.
    ExpectRefusalBoxes(Ui, 7);
}

// ---- one feature report through the bridge ----

struct LengthCase {
    const char* Name;
    int Length;
    bool HeldBridge;  // through BridgeDevice, or through one found on demand
    // Whether the report was accepted. A report can reach the target and still give false.
    bool Result;
    int Received;     // reports the target saw
    std::size_t ReceivedLength;
};

// Eight bytes are accepted. Lengths 9 and 512 arrive unchanged but are refused, so the result is
// false with one report received. A length of 600 arrives as 512, on a held bridge and on a found
// one alike. Lengths 0 and -1 send nothing.
const LengthCase LengthCases[] = {
    {"Eight", 8, true, true, 1, 8},
    {"EightFound", 8, false, true, 1, 8},
    {"Nine", 9, true, false, 1, 9},
    {"Full", 512, true, false, 1, 512},
    {"CutTo512", 600, true, false, 1, 512},
    {"CutTo512Found", 600, false, false, 1, 512},
    {"Empty", 0, true, false, 0, 0},
    {"Negative", -1, true, false, 0, 0},
};

class SendBridgeFeatureTest : public LinkTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(SendBridgeFeatureTest, SendsAtMost512Bytes)
{
    const LengthCase& c = GetParam();
    const SimHandle target = Add(Variant0);
    StartAndSettle();
    if (!c.HeldBridge)
        Hid->Release(S().BridgeDevice);
    // As long as the largest Length in the table, so no case reads past the end. The opening
    // report at the front gives the 8-byte cases content that the target accepts.
    std::vector<std::uint8_t> data(600, 0);
    std::copy(Tables.BridgeOpeningReport.begin(), Tables.BridgeOpeningReport.end(), data.begin());

    // BridgeDevice is null in the cases that released it, which makes the call look for a free
    // bridge interface.
    EXPECT_EQ(SendBridgeFeature(S(), data.data(), c.Length, S().BridgeDevice), c.Result);

    const auto& received = Sim->Target(target).Features();
    ASSERT_EQ(static_cast<int>(received.size()), c.Received);
    // The first element exists only when something was received.
    if (c.Received > 0) {
        EXPECT_EQ(received[0].Length, c.ReceivedLength);
        EXPECT_EQ(received[0].Port, TargetPort::Bridge);
    }
    // Two connections are download and held bridge. One is the download alone: a bridge found on
    // demand is closed again, even after the refused 512-byte report.
    EXPECT_EQ(Sim->OpenConnections(target), c.HeldBridge ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Lengths, SendBridgeFeatureTest, ::testing::ValuesIn(LengthCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- identities and usages of bridge interfaces ----

struct IdCase {
    std::uint16_t VendorID;
    std::uint16_t ProductID;
    bool Bridge;
};

class IsBridgeDeviceTest : public ::testing::TestWithParam<IdCase> {};

// Vendor and product must both match, so a product inside a range does not count under the unknown
// vendor.
TEST_P(IsBridgeDeviceTest, RangesIncludeBothBounds)
{
    const DeviceTables tables = MakeLinkTables();
    EXPECT_EQ(IsBridgeDevice(tables, GetParam().VendorID, GetParam().ProductID), GetParam().Bridge);
}

// The second V1Vendor range starts at 0x0200 and the first ends at 0x0101; 0x0102 and 0x01FF test
// the gap next to both edges. No name function is given, so these tests are numbered.
INSTANTIATE_TEST_SUITE_P(
    Ids, IsBridgeDeviceTest,
    ::testing::Values(IdCase{ids::V0Vendor, 0x0010, true}, IdCase{ids::V0Vendor, 0x0011, true},
                      IdCase{ids::V0Vendor, 0x000F, false}, IdCase{ids::V0Vendor, 0x0012, false},
                      IdCase{ids::RangeVendor, ids::RangeFirst, true}, IdCase{ids::RangeVendor, ids::RangeLast, true},
                      IdCase{ids::RangeVendor, ids::RangeFirst - 1, false},
                      IdCase{ids::RangeVendor, ids::RangeLast + 1, false}, IdCase{ids::V1Vendor, 0x0100, true},
                      IdCase{ids::V1Vendor, 0x0101, true}, IdCase{ids::V1Vendor, 0x0102, false},
                      IdCase{ids::V1Vendor, 0x01FF, false}, IdCase{ids::V1Vendor, 0x0200, true},
                      IdCase{ids::V1Vendor, 0x0201, true}, IdCase{ids::V1Vendor, 0x0202, false},
                      IdCase{ids::UnknownVendor, 0x0010, false}, IdCase{ids::UnknownVendor, ids::RangeFirst, false},
                      IdCase{0x0000, 0x0000, false}, IdCase{0xFFFF, 0xFFFF, false}));

struct UsageCase {
    const char* Name;
    std::uint16_t UsagePage;
    std::uint16_t Usage;
    std::uint16_t VendorID;
    std::uint16_t ProductID;
    // Expected answer of IsBridgeConfigInterface. Touch is that of IsBridgeTouchInterface, and no
    // row expects both.
    bool Config;
    bool Touch;
};

// Usage 0x000E means configuration on page 0xFF00 and on 0x000D, but not on 0x0001. Usage 0x0004
// means touch on page 0x000D but not on 0xFF00. The last two rows have a fitting usage and fail on
// identity alone.
const UsageCase UsageCases[] = {
    {"VendorPageConfiguration", 0xFF00, 0x000E, ids::RangeVendor, ids::RangeFirst, true, false},
    {"DigitizerConfiguration", 0x000D, 0x000E, ids::V0Vendor, 0x0011, true, false},
    {"TouchScreen", 0x000D, 0x0004, ids::V1Vendor, 0x0200, false, true},
    {"VendorPageUsage4", 0xFF00, 0x0004, ids::RangeVendor, ids::RangeFirst, false, false},
    {"GenericDesktopUsageE", 0x0001, 0x000E, ids::RangeVendor, ids::RangeFirst, false, false},
    {"DigitizerOtherUsage", 0x000D, 0x0002, ids::RangeVendor, ids::RangeFirst, false, false},
    {"ConfigurationOfOtherIdentity", 0xFF00, 0x000E, ids::UnknownVendor, ids::UnknownProduct, false, false},
    {"TouchScreenOfOtherIdentity", 0x000D, 0x0004, ids::V1Vendor, 0x0102, false, false},
};

class BridgeUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(BridgeUsageTest, PredicatesLookAtUsageAndIdentityNotLengths)
{
    const UsageCase& c = GetParam();
    HidInterfaceInfo info;
    info.Path = "if:0";
    info.VendorID = c.VendorID;
    info.ProductID = c.ProductID;
    // The three zeros are report lengths. Interfaces are still recognized with them, so a caller
    // that needs a certain length must check it separately.
    info.Caps = {c.UsagePage, c.Usage, 0, 0, 0};
    info.CapsValid = true;
    EventQueueLoop loop{EventQueueLoop::Clock::Manual};
    auto backend = std::make_unique<InfoBackend>();
    backend->Interfaces = {info};
    HidController hid(loop, std::move(backend));
    const DeviceTables tables = MakeLinkTables();
    ASSERT_NE(hid.At(0), nullptr);

    EXPECT_EQ(IsBridgeConfigInterface(tables, *hid.At(0)), c.Config);
    EXPECT_EQ(IsBridgeTouchInterface(tables, *hid.At(0)), c.Touch);
}

INSTANTIATE_TEST_SUITE_P(Usages, BridgeUsageTest, ::testing::ValuesIn(UsageCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Usage and identity are not enough: a device object can outlive its interface while it is checked
// out, and both predicates must then answer false.
TEST(BridgeUsage, UnpluggedInterfaceIsNoBridge)
{
    EventQueueLoop loop{EventQueueLoop::Clock::Manual};
    HidInterfaceInfo config = DownloadInfo("if:0", ids::RangeVendor, ids::RangeFirst);
    config.Caps = {0xFF00, 0x000E, 9, 0, 9};
    HidInterfaceInfo touch = DownloadInfo("if:1", ids::RangeVendor, ids::RangeFirst);
    touch.Caps = {0x000D, 0x0004, 14, 0, 9};
    auto backend = std::make_unique<InfoBackend>();
    // Kept so the interface list can be changed after the controller has taken over the backend.
    InfoBackend* interfaces = backend.get();
    backend->Interfaces = {config, touch};
    HidController hid(loop, std::move(backend));
    const DeviceTables tables = MakeLinkTables();
    HidDevice* heldConfig = nullptr;
    HidDevice* heldTouch = nullptr;
    // Checked out before the removal so that the pointers can still be used after the rescan.
    ASSERT_TRUE(hid.CheckOutByIndex(heldConfig, 0));
    ASSERT_TRUE(hid.CheckOutByIndex(heldTouch, 1));
    // Both predicates say true while plugged in, so the later false answers come from the removal.
    ASSERT_TRUE(IsBridgeConfigInterface(tables, *heldConfig));
    ASSERT_TRUE(IsBridgeTouchInterface(tables, *heldTouch));

    interfaces->Interfaces.clear();
    // Clearing the backend's list changes nothing in the controller until it scans again.
    hid.Rescan();

    ASSERT_FALSE(heldConfig->PluggedIn());
    EXPECT_FALSE(IsBridgeConfigInterface(tables, *heldConfig));
    EXPECT_FALSE(IsBridgeTouchInterface(tables, *heldTouch));
    hid.CheckIn(heldConfig);
    hid.CheckIn(heldTouch);
}

}  // namespace
