// The HID controller driven through the simulated back end: interface list,
// device-change notices, check-out rules and input hand-off.
#include "sim/SimHarness.h"

#include "core/EventQueueLoop.h"
#include "device/DeviceTables.h"
#include "hid/HidController.h"
#include "sim/SimBackend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Gives a reference straight into the built-in table. The index is not checked here, so a caller
// has to name a row that exists.
const DeviceTableRow& Row(std::size_t index)
{
    return BuiltInDeviceTables().DeviceTable[index];
}

// Takes its IDs from row 0, the same row the check-out test searches for by vendor and product ID,
// so the two have to change together.
TargetConfig ExtTarget()
{
    return DefaultTargetConfig(TargetMode::ExtDownload, 0, Row(0).VendorID, Row(0).ProductID);
}

// Uses the first product ID of the on-board range. With the default bridge setting such a board
// shows two interfaces, and the bridge is listed ahead of the download interface, so index 0 is
// not the one that speaks the protocol.
TargetConfig OnBoardTarget(BridgeUsage bridge = BridgeUsage::Config)
{
    const IdRange& range = BuiltInDeviceTables().OnBoardRange;
    TargetConfig config = DefaultTargetConfig(TargetMode::OnBoard, 0, range.VendorID, range.FirstProductID);
    config.Bridge = bridge;
    return config;
}

// The capability test the tool applies to a download interface.
bool CarriesDownloadProtocol(const HidDevice& device)
{
    const HidCaps caps = device.Caps();
    // 64 is the 63 data bytes plus one byte for the report ID. Keyboards, mice and bridge
    // interfaces drop out here, before their value capabilities are asked for.
    if (caps.OutputReportByteLength != 64 || caps.InputReportByteLength != 64)
        return false;
    HidValueCap values[MaxValueCaps];
    // The count goes in as the room in the array, and the search below then takes it as the number
    // of entries filled. With no entries the search is false and the device is rejected.
    std::uint32_t count = MaxValueCaps;
    if (device.GetInputValueCaps(values, count) != HidDevice::HidStatusSuccess)
        return false;
    return std::any_of(values, values + count, [](const HidValueCap& v) {
        // Page and report ID have to match within one value. The Unrelated64 descriptor of the
        // descriptor tests has the values (0xFF00, 5) and (0x000C, 3): testing for page 0x000C and
        // for ID 5 separately would accept it.
        return (v.UsagePage == 0x000C || v.UsagePage == 0x01FF) && v.ReportID == 5;
    });
}

// The packet is a copy, so it outlives the handler's buffer. Device is kept for comparing
// addresses only, because the controller may destroy the interface on check-in.
struct Reply {
    HidDevice* Device;
    CommandPacket Packet;
    bool OnLoopThread;
};

// A controller over a simulated back end on the manual clock.
struct Rig {
    // The raw pointer is taken while the rig still owns the back end, and it stays usable after
    // Build hands ownership to the controller. It relies on pending being declared before sim.
    Rig() : pending(std::make_unique<SimBackend>(loop)), sim(pending.get()) {}

    // Devices are added first, then the controller is made over them.
    void Build()
    {
        // This empties pending, so Build can run only once per rig. From here on the back end
        // lives as long as the controller.
        hid = std::make_unique<HidController>(loop, std::move(pending));
        // Setting the handlers after construction loses nothing, because the first notice comes
        // through the loop and not from the constructor.
        hid->OnDeviceChange = [this] { ++notices; };
        hid->OnDeviceData = [this](HidDevice& device, std::uint8_t id, const std::uint8_t* data, std::uint16_t size) {
            // The report ID arrives separately as id, so a 64-byte report has 63 bytes of data
            // here.
            EXPECT_EQ(size, 63);
            Reply reply{&device, {}, loop.IsLoopThread()};
            reply.Packet[0] = id;
            // EXPECT_EQ does not stop the handler, so the length is still limited: the ID goes to
            // byte 0 and at most 63 bytes go to bytes 1 to 63.
            std::copy(data, data + std::min<std::uint16_t>(size, 63), reply.Packet.begin() + 1);
            replies.push_back(reply);
        };
    }
    void Start()
    {
        Build();
        Settle();
    }
    // The condition is never true, so the loop runs until it gives up by itself. Tests that have
    // to stop at a certain moment, such as between an unplug and the return, use RunUntil with a
    // real condition instead.
    void Settle() { loop.RunUntil([] { return false; }); }

    // Goes by Count and At, which still include an unplugged interface while somebody holds it.
    // Enumerate leaves such an interface out.
    std::vector<std::string> Paths()
    {
        std::vector<std::string> paths;
        for (int i = 0; i < hid->Count(); ++i)
            paths.push_back(hid->At(i)->Path());
        return paths;
    }

    // Writes the command and waits (on the manual clock) for one reply.
    const CommandPacket* Exchange(HidDevice* device, const CommandPacket& packet)
    {
        // The number of replies is noted before the write, so an earlier reply cannot be taken for
        // the answer to this one.
        const std::size_t before = replies.size();
        if (!device->WriteFile(packet.data(), packet.size()))
            return nullptr;
        loop.RunUntil([&] { return replies.size() > before; });
        // Null means that the write was refused or that the loop ended without a reply. Otherwise
        // the pointer leads into the replies vector, where the next reply may move the elements,
        // so use it before the next exchange.
        return replies.size() > before ? &replies.back().Packet : nullptr;
    }

    // Declared first, hence destroyed last: the back end holds on to this loop and is owned by
    // pending or hid, which both go before it.
    EventQueueLoop loop{EventQueueLoop::Clock::Manual};
    std::unique_ptr<SimBackend> pending;
    SimBackend* sim;
    std::unique_ptr<HidController> hid;
    int notices = 0;
    std::vector<Reply> replies;
};

// ---- the back end's interfaces ----

TEST(SimBackendInterfaces, TargetsAndOtherDevicesInPathOrderWithTheirCapabilities)
{
    EventQueueLoop loop(EventQueueLoop::Clock::Manual);
    SimBackend sim(loop);
    sim.AddTarget(OnBoardTarget(BridgeUsage::Touch));
    TargetConfig ext = ExtTarget();
    ext.DownloadValuePage = 0x000C;
    sim.AddTarget(ext);
    sim.AddKeyboard();
    sim.AddUnrelated64();

    const auto list = sim.Scan();
    std::vector<std::string> paths;
    for (const auto& info : list)
        paths.push_back(info.Path);
    // The number follows the order of adding, and within one board "bridge" sorts before
    // "download". The indexes used below depend on this: 0 is the bridge, 1 and 2 are the download
    // interfaces and 4 is the unrelated device.
    EXPECT_EQ(paths, (std::vector<std::string>{"sim:0001:bridge", "sim:0001:download", "sim:0002:download",
                                               "sim:0003:keyboard", "sim:0004:device"}));

    const auto& bridge = list[0];
    // Both interfaces of a board carry the same IDs, so only their capabilities tell the bridge
    // from the download interface.
    EXPECT_EQ(bridge.VendorID, list[1].VendorID);
    EXPECT_EQ(bridge.ProductID, list[1].ProductID);
    EXPECT_EQ(bridge.Caps.UsagePage, 0x000D);
    EXPECT_EQ(bridge.Caps.Usage, 0x0004);
    EXPECT_NE(bridge.Caps.OutputReportByteLength, 64);

    for (const std::size_t download : {1u, 2u}) {
        EXPECT_EQ(list[download].Caps.InputReportByteLength, 64);
        EXPECT_EQ(list[download].Caps.OutputReportByteLength, 64);
        // An assertion rather than an expectation, since the lines after it index element 0.
        ASSERT_EQ(list[download].InputValueCaps.size(), 1u);
        EXPECT_EQ(list[download].InputValueCaps[0].ReportID, 5);
    }
    EXPECT_EQ(list[1].InputValueCaps[0].UsagePage, 0x01FF);
    EXPECT_EQ(list[2].InputValueCaps[0].UsagePage, 0x000C);

    // The unrelated device has 64-byte reports but no report-5 value on the protocol's pages.
    const auto& other = list[4];
    EXPECT_EQ(other.Caps.OutputReportByteLength, 64);
    for (const auto& value : other.InputValueCaps)
        EXPECT_FALSE((value.UsagePage == 0x000C || value.UsagePage == 0x01FF) && value.ReportID == 5);
}

TEST(SimBackendInterfaces, BridgeUsageIsSelectable)
{
    struct Case {
        BridgeUsage Usage;
        std::size_t Interfaces;
        std::uint16_t Page, UsageId;
    };
    // Interfaces counts the download interface too, so None leaves one. Its zero page and usage
    // are placeholders that are not compared, because list[0] is then the download interface.
    for (const Case& c : {Case{BridgeUsage::Config, 2, 0xFF00, 0x000E}, Case{BridgeUsage::Touch, 2, 0x000D, 0x0004},
                          Case{BridgeUsage::None, 1, 0, 0}}) {
        EventQueueLoop loop(EventQueueLoop::Clock::Manual);
        SimBackend sim(loop);
        sim.AddTarget(OnBoardTarget(c.Usage));
        const auto list = sim.Scan();
        ASSERT_EQ(list.size(), c.Interfaces);
        if (c.Interfaces == 2) {
            EXPECT_EQ(list[0].Caps.UsagePage, c.Page);
            EXPECT_EQ(list[0].Caps.Usage, c.UsageId);
        }
    }
}

TEST(SimBackendInterfaces, AnUnpluggedDeviceCannotBeOpenedAndItsConnectionsStayDead)
{
    EventQueueLoop loop(EventQueueLoop::Clock::Manual);
    SimBackend sim(loop);
    const SimHandle target = sim.AddTarget(OnBoardTarget());
    const auto before = sim.Scan();
    std::string error;
    auto download = sim.Open(before[1], error);
    auto bridge = sim.Open(before[0], error);
    ASSERT_TRUE(download && bridge) << error;
    // Connections are counted per device, not per interface: one to the download interface and one
    // to the bridge make two.
    EXPECT_EQ(sim.OpenConnections(target), 2);
    const FeatureReport& opening = BuiltInDeviceTables().BridgeOpeningReport;
    // Shows that the bridge connection works while plugged in, so that the refusal after the
    // unplug can be put down to the unplug.
    EXPECT_TRUE(bridge->SetFeature(opening.data(), opening.size()));

    sim.Unplug(target);
    EXPECT_TRUE(sim.Scan().empty());
    EXPECT_EQ(sim.Open(before[1], error), nullptr);
    EXPECT_FALSE(error.empty());
    const CommandPacket init = Command(CmdInit);
    EXPECT_FALSE(download->Write(init.data(), init.size()));
    EXPECT_FALSE(bridge->SetFeature(opening.data(), opening.size()));

    sim.Plug(target);
    const auto after = sim.Scan();
    ASSERT_EQ(after.size(), 2u);
    // The same path, as Windows gives a board on the same port, but another arrival.
    EXPECT_EQ(after[1].Path, before[1].Path);
    EXPECT_NE(after[1].Arrival, before[1].Arrival);
    EXPECT_EQ(after[1].DeviceKey, before[1].DeviceKey);
    EXPECT_FALSE(download->Write(init.data(), init.size()));
    // The old scan entry has the right path but the wrong arrival. Opening has to go by both, or a
    // caller with an outdated list would reach the new arrival unnoticed.
    EXPECT_EQ(sim.Open(before[1], error), nullptr);
    auto fresh = sim.Open(after[1], error);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->Write(init.data(), init.size()));

    download.reset();
    bridge.reset();
    // Only the fresh connection is left once the two dead ones are destroyed.
    EXPECT_EQ(sim.OpenConnections(target), 1);
}

// A slot keeps its location whatever board is in it; another board brings its own serial.
TEST(SimBackendInterfaces, EachDeviceIsASlotAndAnotherBoardThereBringsItsSerial)
{
    EventQueueLoop loop(EventQueueLoop::Clock::Manual);
    SimBackend sim(loop);
    const SimHandle first = sim.AddTarget(OnBoardTarget());
    const SimHandle second = sim.AddTarget(OnBoardTarget());
    // The serial is changed while the slot is empty, as when one board is pulled out and another
    // put in its place.
    sim.Unplug(second);
    sim.SetSerial(second, "BOARD-B");
    sim.Plug(second);
    for (const auto& info : sim.Scan()) {
        // Both interfaces of a board share the device key, so the loop checks the bridge and the
        // download entry of each slot.
        const bool isSecond = info.DeviceKey == "sim:0002";
        EXPECT_EQ(info.Location, isSecond ? "2" : "1") << info.Path;
        EXPECT_EQ(info.Serial, isSecond ? "BOARD-B" : "QZ47SIM0001") << info.Path;
    }
    sim.SetSerial(second, "");
    EXPECT_EQ(sim.Scan().back().Serial, "QZ47SIM0002");
    EXPECT_NE(first, second);
}

// A write that succeeds does not prove that a device speaks the protocol: the mouse accepts the
// init command as well. Only the feature report is refused.
TEST(SimBackendInterfaces, UnrelatedDevicesSwallowWritesAndRefuseFeatures)
{
    EventQueueLoop loop(EventQueueLoop::Clock::Manual);
    SimBackend sim(loop);
    sim.AddMouse();
    std::string error;
    auto mouse = sim.Open(sim.Scan()[0], error);
    ASSERT_TRUE(mouse);
    const FeatureReport& opening = BuiltInDeviceTables().DirectOpeningReport;
    EXPECT_FALSE(mouse->SetFeature(opening.data(), opening.size()));
    const CommandPacket init = Command(CmdInit);
    EXPECT_TRUE(mouse->Write(init.data(), init.size()));
}

// ---- device-change notices ----

TEST(SimController, OneNoticeThroughTheLoopAfterCreationThenOnePerChange)
{
    Rig rig;
    const SimHandle target = rig.sim->AddTarget(ExtTarget());
    rig.Build();
    EXPECT_EQ(rig.notices, 0) << "never from the constructor";
    // The list is filled during construction already; only the notice waits for the loop.
    EXPECT_EQ(rig.hid->Count(), 1);
    rig.Settle();
    EXPECT_EQ(rig.notices, 1);

    rig.sim->AddKeyboard();
    rig.Settle();
    EXPECT_EQ(rig.notices, 2);
    EXPECT_EQ(rig.hid->Count(), 2);

    rig.sim->Unplug(target);
    rig.Settle();
    EXPECT_EQ(rig.notices, 3);
    // Numbers are not closed up when a device leaves: the keyboard stays sim:0002 after sim:0001
    // is gone.
    EXPECT_EQ(rig.Paths(), (std::vector<std::string>{"sim:0002:keyboard"}));

    rig.sim->Plug(target);
    rig.Settle();
    EXPECT_EQ(rig.notices, 4);
    EXPECT_EQ(rig.hid->Count(), 2);

    rig.hid->Rescan();  // nothing changed
    rig.Settle();
    EXPECT_EQ(rig.notices, 4);
}

TEST(SimController, UnplugAndReplugBeforeTheLoopRunsIsStillAChange)
{
    // The board comes back on the same path before the controller rescans:
    // one rescan sees the same path, yet another arrival of it.
    Rig rig;
    const SimHandle target = rig.sim->AddTarget(ExtTarget());
    rig.Start();
    HidDevice* held = nullptr;
    ASSERT_TRUE(rig.hid->CheckOutByIndex(held, 0));
    const CommandPacket init = Command(CmdInit);
    // Proves that the handle worked before the replug, so the failed write further down is due to
    // the new arrival.
    ASSERT_NE(rig.Exchange(held, init), nullptr);
    rig.sim->Unplug(target);
    rig.sim->Plug(target);
    rig.Settle();
    // One notice from the start and one for unplug and replug together, since both happen before
    // the loop runs. Comparing paths alone would find no change and leave the count at 1.
    EXPECT_EQ(rig.notices, 2);
    EXPECT_FALSE(held->PluggedIn());
    EXPECT_FALSE(held->WriteFile(init.data(), init.size())) << "the old arrival's handle is dead";
    ASSERT_EQ(rig.hid->Count(), 2) << "the held one, unusable, and the new one";
    EXPECT_EQ(rig.Paths(), (std::vector<std::string>{"sim:0001:download", "sim:0001:download"}));

    // The dead entry stays only as long as it is held. Giving it back removes it, and the new
    // arrival moves to index 0.
    rig.hid->CheckIn(held);
    ASSERT_EQ(rig.hid->Count(), 1);
    HidDevice* fresh = nullptr;
    ASSERT_TRUE(rig.hid->CheckOutByIndex(fresh, 0));
    EXPECT_TRUE(fresh->PluggedIn());
    const CommandPacket* reply = rig.Exchange(fresh, init);
    ASSERT_NE(reply, nullptr) << "the new arrival answers";
    EXPECT_EQ(rig.replies.back().Device, fresh);
    EXPECT_EQ(rig.sim->OpenConnections(target), 1);
}

TEST(SimController, AReplugWhileNothingIsHeldReplacesTheInterface)
{
    Rig rig;
    const SimHandle target = rig.sim->AddTarget(ExtTarget());
    rig.Start();
    // The number is saved, not the HidDevice pointer, because the entry is replaced by the rescan
    // when nobody holds it.
    const std::uint32_t first = rig.hid->At(0)->Info().Arrival;
    rig.sim->Unplug(target);
    rig.sim->Plug(target);
    rig.Settle();
    EXPECT_EQ(rig.notices, 2) << "the set of interfaces changed";
    ASSERT_EQ(rig.hid->Count(), 1);
    EXPECT_NE(rig.hid->At(0)->Info().Arrival, first);
    HidDevice* fresh = nullptr;
    ASSERT_TRUE(rig.hid->CheckOutByIndex(fresh, 0));
    ASSERT_NE(rig.Exchange(fresh, Command(CmdInit)), nullptr);
}

// ---- check-out rules ----

TEST(SimController, ABusyInterfaceIsNotCheckedOutTwice)
{
    Rig rig;
    rig.sim->AddTarget(ExtTarget());
    rig.Start();
    HidDevice* first = nullptr;
    HidDevice* second = reinterpret_cast<HidDevice*>(&rig);  // must be set to null
    ASSERT_TRUE(rig.hid->CheckOutByIndex(first, 0));
    EXPECT_TRUE(first->IsCheckedOut());
    EXPECT_FALSE(rig.hid->CheckOutByIndex(second, 0));
    EXPECT_EQ(second, nullptr);
    // Index 1 equals Count and is the first one past the end; -1 is the first one below. Both fail
    // like a busy interface does.
    EXPECT_FALSE(rig.hid->CheckOutByIndex(second, 1));
    EXPECT_FALSE(rig.hid->CheckOutByIndex(second, -1));
    // The search by ID passes over busy interfaces too, so it finds nothing although the IDs
    // match.
    EXPECT_FALSE(rig.hid->CheckOutByID(second, Row(0).VendorID, Row(0).ProductID));

    // Takes the pointer by reference and clears it, so the caller is not left with a pointer to an
    // interface it no longer holds.
    rig.hid->CheckIn(first);
    EXPECT_EQ(first, nullptr);
    EXPECT_TRUE(rig.hid->CheckOutByIndex(second, 0));
}

TEST(SimController, CheckOutByIdTakesTheFirstFreeInterfaceWithBothIds)
{
    Rig rig;
    rig.sim->AddKeyboard();
    const SimHandle target = rig.sim->AddTarget(OnBoardTarget());
    rig.Start();
    const auto& ids = rig.sim->Target(target).Config();

    HidDevice* a = nullptr;
    HidDevice* b = nullptr;
    HidDevice* c = nullptr;
    ASSERT_TRUE(rig.hid->CheckOutByID(a, ids.VendorID, ids.ProductID));
    // The bridge comes first in path order and has the same IDs, so a search by ID alone does not
    // lead to the download interface. Callers that need it use the predicate with the capability
    // test.
    EXPECT_EQ(a->Path(), "sim:0002:bridge");
    ASSERT_TRUE(rig.hid->CheckOutByID(b, ids.VendorID, ids.ProductID));
    EXPECT_EQ(b->Path(), "sim:0002:download");
    EXPECT_FALSE(rig.hid->CheckOutByID(c, ids.VendorID, ids.ProductID));
    EXPECT_FALSE(rig.hid->CheckOutByID(c, ids.VendorID, static_cast<std::uint16_t>(ids.ProductID + 1)));
    EXPECT_EQ(c, nullptr);
}

TEST(SimController, PredicateSeesFreeInterfacesInListOrderAndTheFirstAcceptedIsTaken)
{
    Rig rig;
    rig.sim->AddTarget(ExtTarget());
    rig.sim->AddTarget(OnBoardTarget());
    rig.sim->AddMouse();
    rig.Start();
    HidDevice* held = nullptr;
    ASSERT_TRUE(rig.hid->CheckOutByIndex(held, 0));  // sim:0001:download

    std::vector<std::string> offered;
    HidDevice* found = nullptr;
    EXPECT_TRUE(rig.hid->CheckOutByCallback(found, [&](HidDevice& device) {
        offered.push_back(device.Path());
        return CarriesDownloadProtocol(device);
    }));
    // sim:0001 is missing because it is held, and the mouse because the search ends at the first
    // accepted interface.
    EXPECT_EQ(offered, (std::vector<std::string>{"sim:0002:bridge", "sim:0002:download"}));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Path(), "sim:0002:download");

    offered.clear();
    // found still names the download interface here. The failed search sets it to null without
    // checking that interface in, which is why it is not offered below. Check in first if the
    // interface is to become free again.
    EXPECT_FALSE(rig.hid->CheckOutByCallback(found, [&](HidDevice& device) {
        offered.push_back(device.Path());
        return false;
    }));
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(offered, (std::vector<std::string>{"sim:0002:bridge", "sim:0003:mouse"}));
}

TEST(SimController, AnUnpluggedHeldInterfaceStaysUnusableUntilCheckInDestroysIt)
{
    Rig rig;
    const SimHandle target = rig.sim->AddTarget(ExtTarget());
    rig.sim->AddKeyboard();
    rig.Start();
    HidDevice* held = nullptr;
    ASSERT_TRUE(rig.hid->CheckOutByIndex(held, 0));
    rig.sim->Unplug(target);
    rig.Settle();

    // The held interface still counts although it is off the bus, so the holder's pointer stays
    // valid until check-in. An index into the list can therefore lead to a dead interface.
    EXPECT_EQ(rig.hid->Count(), 2);
    EXPECT_FALSE(held->PluggedIn());
    const CommandPacket init = Command(CmdInit);
    EXPECT_FALSE(held->WriteFile(init.data(), init.size()));
    std::vector<std::string> enumerated;
    rig.hid->Enumerate([&](HidDevice& device, int) {
        enumerated.push_back(device.Path());
        return true;
    });
    EXPECT_EQ(enumerated, (std::vector<std::string>{"sim:0002:keyboard"}));

    rig.hid->CheckIn(held);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(rig.Paths(), (std::vector<std::string>{"sim:0002:keyboard"}));
    // Destroying the interface also closes its connection.
    EXPECT_EQ(rig.sim->OpenConnections(target), 0);
}

TEST(SimController, ReleaseKeepsAPluggedInterfaceAtItsPlaceAsAFreeOne)
{
    Rig rig;
    rig.sim->AddKeyboard();
    const SimHandle target = rig.sim->AddTarget(ExtTarget());
    rig.Start();
    HidDevice* held = nullptr;
    ASSERT_TRUE(rig.hid->CheckOutByIndex(held, 1));
    // Like CheckIn, this clears the caller's pointer. The interface is still plugged in, so its
    // entry keeps its index and can be checked out again, but its connection is closed.
    rig.hid->Release(held);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(rig.Paths(), (std::vector<std::string>{"sim:0001:keyboard", "sim:0002:download"}));
    EXPECT_FALSE(rig.hid->At(1)->IsCheckedOut());
    EXPECT_EQ(rig.sim->OpenConnections(target), 0);
}

// ---- input reports ----

TEST(SimController, RepliesReachTheHandlerOnTheLoopThreadOnlyWhileCheckedOut)
{
    Rig rig;
    rig.sim->AddTarget(ExtTarget());
    rig.Start();
    HidDevice* device = nullptr;
    ASSERT_TRUE(rig.hid->CheckOutByIndex(device, 0));

    const CommandPacket* reply = rig.Exchange(device, Command(CmdRead, 0x8000, 2));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(rig.replies.back().Device, device);
    EXPECT_TRUE(rig.replies.back().OnLoopThread);
    EXPECT_EQ((*reply)[PacketField::Command], CmdRead);
    // The second of the two bytes asked for. Flash that has not been written reads as 0xFF.
    EXPECT_EQ((*reply)[PacketField::Data + 1], 0xFF);
    EXPECT_TRUE(ChecksumValid(*reply));

    // Given back before the reply comes: nothing is delivered.
    const CommandPacket read = Command(CmdRead, 0x8000, 1);
    // Written directly, not through Exchange, which would run the loop and deliver the reply
    // before the interface is given back.
    ASSERT_TRUE(device->WriteFile(read.data(), read.size()));
    rig.hid->CheckIn(device);
    rig.Settle();
    // The one reply is that of the first exchange.
    EXPECT_EQ(rig.replies.size(), 1u);
}

// ---- the whole road of an external downloader, through the controller alone ----

TEST(SimController, ExtDownloadTargetEraseWriteReadRestartAndComeBack)
{
    Rig rig;
    const SimHandle target = rig.sim->AddTarget(ExtTarget());
    rig.Start();
    HidDevice* device = nullptr;
    ASSERT_TRUE(rig.hid->CheckOutByCallback(device, CarriesDownloadProtocol));

    const CommandPacket* reply = rig.Exchange(device, Command(CmdInit, 0, 0, {}, 1));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ((*reply)[PacketField::Status], 0);

    // The bytes run from 0x80 to 0xB8 (0x80 + 56). None is 0xFF, so erased flash cannot pass for
    // the image.
    std::vector<std::uint8_t> image(57);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(0x80 + i);
    // The first image byte is 0x80, so a leftover 0x00 at this address would differ from the
    // image.
    rig.sim->Target(target).Flash()[0x8000] = 0x00;  // old firmware
    reply = rig.Exchange(device, Command(CmdEraseBlock, 0x8000));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ((*reply)[PacketField::Status], 0);

    reply = rig.Exchange(device, Command(CmdWrite, 0x8000, 57, image));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ((*reply)[PacketField::Status], 0);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), reply->begin() + PacketField::Data));

    reply = rig.Exchange(device, Command(CmdRead, 0x8000, 57, image));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ((*reply)[PacketField::Status], 0);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), reply->begin() + PacketField::Data));

    // Restart with a delay of two seconds: reply, off the bus, back again.
    const int noticesBefore = rig.notices;
    const std::uint64_t restartAt = rig.loop.NowMs();
    // The last argument counts tenths of a second: 20 makes 2000 ms, which the time limits below
    // check.
    reply = rig.Exchange(device, Command(CmdRestart, 0, 0, {}, 20));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ((*reply)[PacketField::Command], CmdRestart);
    // Stops at the notice for the departure. Running on would let the board come back before the
    // checks on its absence.
    rig.loop.RunUntil([&] { return rig.notices == noticesBefore + 1; });
    EXPECT_FALSE(device->PluggedIn());
    EXPECT_LT(rig.loop.NowMs() - restartAt, 100u);
    // The dead interface has to be given back first, otherwise it would stay in the list and Count
    // would be 1. This also clears device for the check-out after the return.
    rig.hid->CheckIn(device);
    EXPECT_EQ(rig.hid->Count(), 0);

    rig.loop.RunUntil([&] { return rig.notices == noticesBefore + 2; });
    // The manual clock is measured from just before the command, so the span covers reply,
    // departure and delay. The 100 ms of slack leave room for the steps around the two seconds.
    EXPECT_GE(rig.loop.NowMs() - restartAt, 2000u);
    EXPECT_LT(rig.loop.NowMs() - restartAt, 2100u);
    // A new check-out is needed, because the return is another arrival and an old handle does not
    // come back to life.
    ASSERT_TRUE(rig.hid->CheckOutByCallback(device, CarriesDownloadProtocol));
    reply = rig.Exchange(device, Command(CmdRead, 0x8000, 57, image));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ((*reply)[PacketField::Status], 0) << "the flash keeps the new firmware";
    EXPECT_EQ(rig.sim->Target(target).RestartCount(), 1);
}

}  // namespace
