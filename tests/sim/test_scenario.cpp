#include "SimHarness.h"

#include "core/EventQueueLoop.h"
#include "device/DeviceTables.h"
#include "sim/Scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace {

const DeviceTables& Tables()
{
    return BuiltInDeviceTables();
}

// A scenario name with the number of targets it gives and the settings of the first of them.
struct TargetKind {
    const char* Text;
    std::size_t Targets;
    TargetMode Mode;
    int Variant;
    std::uint16_t VendorID;
    std::uint16_t ProductID;
};

// The IDs are written out and not read from the tables, so a change to the built-in tables has to
// be repeated here. For two-onboard, the row describes the first target; the test checks the
// second separately.
const TargetKind Kinds[] = {
    {"ext", 1, TargetMode::ExtDownload, 0, 0xFFF0, 0x4701},
    {"bootloader", 1, TargetMode::BootLoader, 0, 0xFFF1, 0x4702},
    {"onboard", 1, TargetMode::OnBoard, 0, 0xFFF8, 0x5A00},
    {"onboard-v0", 1, TargetMode::OnBoard, 0, 0xFFF2, 0x4703},
    {"onboard-v1", 1, TargetMode::OnBoard, 1, 0xFFF1, 0x470A},
    {"onboard-v2", 1, TargetMode::OnBoard, 2, 0xFFF7, 0x4718},
    {"two-onboard", 2, TargetMode::OnBoard, 0, 0xFFF8, 0x5A00},
};

TEST(Scenario, NamesGiveTargetsFromTheTables)
{
    for (const TargetKind& kind : Kinds) {
        Scenario s;
        std::string error;
        ASSERT_TRUE(ParseScenario(Tables(), kind.Text, s, error)) << error;
        ASSERT_EQ(s.Targets.size(), kind.Targets) << kind.Text;
        const TargetConfig& t = s.Targets[0];
        EXPECT_EQ(t.Mode, kind.Mode) << kind.Text;
        EXPECT_EQ(t.Variant, kind.Variant) << kind.Text;
        EXPECT_EQ(t.VendorID, kind.VendorID) << kind.Text;
        EXPECT_EQ(t.ProductID, kind.ProductID) << kind.Text;
        // Follows from the mode alone: each kind but ext protects its boot loader, and the next
        // check expects an entry sequence for the on-board kinds only.
        EXPECT_EQ(t.ProtectBootLoader, kind.Mode != TargetMode::ExtDownload) << kind.Text;
        EXPECT_EQ(t.RequireEntry, kind.Mode == TargetMode::OnBoard) << kind.Text;
    }
    Scenario two;
    std::string error;
    ASSERT_TRUE(ParseScenario(Tables(), "two-onboard", two, error));
    // The second target takes the next product ID, 0x5A00 + 1, so the two can be told apart.
    EXPECT_EQ(two.Targets[1].ProductID, 0x5A01);

    Scenario none;
    // A scenario may have no target at all and still carry extra devices as options.
    ASSERT_TRUE(ParseScenario(Tables(), "none:keyboard,mouse", none, error));
    EXPECT_TRUE(none.Targets.empty());
    EXPECT_TRUE(none.Keyboard && none.Mouse && !none.Unrelated64);
}

// A text that must parse, with a check of the one thing its options are meant to set.
struct OptionCase {
    const char* Text;
    std::function<bool(const Scenario&)> Holds;
};

// Needs a scenario with at least one target, so it must not be used with a "none" text.
const TargetConfig& First(const Scenario& s)
{
    return s.Targets.front();
}

const std::vector<OptionCase> OptionCases = {
    {"ext:latency=7", [](const Scenario& s) { return First(s).LatencyMs == 7; }},
    {"ext:pacing=5/0/2", [](const Scenario& s) { return First(s).PacingExtraMs == std::vector<std::uint32_t>{5, 0, 2}; }},
    {"ext:fault=noreply@5",
     [](const Scenario& s) {
         const auto& f = First(s).Faults;
         return f.size() == 1 && f[0].Kind == FaultKind::NoReply && f[0].Exchange == 5 && f[0].Command == 0;
     }},
    {"ext:fault=status:0x04@erase",
     [](const Scenario& s) {
         const auto& f = First(s).Faults.at(0);
         return f.Kind == FaultKind::Status && f.Value == 4 && f.Command == CmdEraseBlock && f.Exchange == 0;
     }},
    {"ext:fault=late:4000@write,fault=stall@9",
     [](const Scenario& s) {
         const auto& f = First(s).Faults;
         return f.size() == 2 && f[0].Kind == FaultKind::Late && f[0].DelayMs == 4000 && f[0].Command == CmdWrite &&
                f[1].Kind == FaultKind::Stall && f[1].Exchange == 9;
     }},
    {"ext:timing=flash,fault=corrupt@read",
     [](const Scenario& s) {
         const TargetConfig& t = First(s);
         return t.EraseBlockMs == FlashTiming.EraseBlockMs && t.WriteChunkMs == FlashTiming.WriteChunkMs &&
                t.ReadChunkMs == FlashTiming.ReadChunkMs && t.Faults.at(0).Kind == FaultKind::Corrupt &&
                t.Faults[0].Command == CmdRead;
     }},
    {"ext:timing=30/4/2",
     [](const Scenario& s) { return First(s).EraseBlockMs == 30 && First(s).WriteChunkMs == 4 && First(s).ReadChunkMs == 2; }},
    {"ext:fault=othercmd:131@2",
     [](const Scenario& s) { return First(s).Faults.at(0).Kind == FaultKind::OtherCommand && First(s).Faults[0].Value == 0x83; }},
    {"ext:fault=badsum@read,fault=addr@1,fault=len@2,fault=unplug@3",
     [](const Scenario& s) {
         const auto& f = First(s).Faults;
         return f.size() == 4 && f[0].Kind == FaultKind::BadChecksum && f[1].Kind == FaultKind::WrongAddress &&
                f[2].Kind == FaultKind::WrongLength && f[3].Kind == FaultKind::Unplug;
     }},
    {"onboard-v1:refuse=2,refuse=0",
     [](const Scenario& s) { return First(s).RefuseFeatureRows == std::vector<int>{2, 0}; }},
    {"onboard:bridge=touch", [](const Scenario& s) { return First(s).Bridge == BridgeUsage::Touch; }},
    {"onboard:bridge=none", [](const Scenario& s) { return First(s).Bridge == BridgeUsage::None; }},
    {"ext:page=0x000C", [](const Scenario& s) { return First(s).DownloadValuePage == 0x000C; }},
    {"onboard-v1:slave=3/1500/7",
     [](const Scenario& s) {
         const auto& t = First(s);
         return t.SlaveProgressCount == 3 && t.SlaveSpacingMs == 1500 && t.SlaveDoneStatus == 7;
     }},
    {"onboard:entry=optional", [](const Scenario& s) { return !First(s).RequireEntry; }},
    {"ext:unplug@100,replug=2000", [](const Scenario& s) { return s.UnplugAtMs == 100 && s.ReplugAfterMs == 2000; }},
    {"two-onboard:latency=3", [](const Scenario& s) { return s.Targets[0].LatencyMs == 3 && s.Targets[1].LatencyMs == 3; }},
    {"ext:unrelated", [](const Scenario& s) { return s.Unrelated64 && !s.Keyboard; }},
};

TEST(Scenario, OptionsSetTheTargets)
{
    for (const OptionCase& c : OptionCases) {
        Scenario s;
        std::string error;
        ASSERT_TRUE(ParseScenario(Tables(), c.Text, s, error)) << c.Text << ": " << error;
        EXPECT_TRUE(c.Holds(s)) << c.Text;
    }
}

// A text that must be refused and the words its error must contain.
struct BadCase {
    const char* Text;
    const char* Message;
};

const BadCase BadCases[] = {
    {"", "unknown scenario ''"},
    {"usb", "unknown scenario 'usb'"},
    {"ext:latency=1,,mouse", "bad scenario option ''"},
    {"ext:latency=", "bad scenario option 'latency='"},
    {"ext:latency=fast", "bad scenario option 'latency=fast'"},
    {"ext:latency=-1", "bad scenario option 'latency=-1'"},
    {"ext:pacing=1//2", "bad scenario option 'pacing=1//2'"},
    {"ext:timing=30/4", "bad scenario option 'timing=30/4'"},
    {"ext:fault=noreply", "bad scenario option 'fault=noreply'"},
    {"ext:fault=noreply@0", "bad scenario option 'fault=noreply@0'"},
    {"ext:fault=noreply@flash", "bad scenario option 'fault=noreply@flash'"},
    {"ext:fault=status@5", "bad scenario option 'fault=status@5'"},
    {"ext:fault=status:256@5", "bad scenario option 'fault=status:256@5'"},
    {"ext:fault=stall:3@5", "bad scenario option 'fault=stall:3@5'"},
    {"ext:fault=explode@5", "bad scenario option 'fault=explode@5'"},
    {"onboard:refuse=9", "bad scenario option 'refuse=9'"},
    {"onboard:bridge=usb", "bad scenario option 'bridge=usb'"},
    {"ext:page=0x0001", "bad scenario option 'page=0x0001'"},
    {"onboard-v1:slave=3/100", "bad scenario option 'slave=3/100'"},
    {"ext:unplug@0", "bad scenario option 'unplug@0'"},
    {"ext:replug@100", "bad scenario option 'replug@100'"},
    {"ext:joystick", "bad scenario option 'joystick'"},
    {"none:unplug@100", "no target to unplug"},
    {"ext+ext:latency=x", "bad scenario option 'latency=x'"},
    {"ext+usb", "unknown scenario 'usb'"},
    {"ext:serial=", "bad scenario option 'serial='"},
    {"ext:serial=L 2", "bad scenario option 'serial=L 2'"},
};

// Goes through MakeScenario, so it also covers that no back end is made from a bad text. The
// message is searched for within the error, which may say more around it.
TEST(Scenario, BadTextsAreRefusedWithTheReason)
{
    EventQueueLoop loop(EventQueueLoop::Clock::Manual);
    for (const BadCase& c : BadCases) {
        // Fresh for each text, so that the message of an earlier one cannot satisfy the check.
        std::string error;
        EXPECT_EQ(MakeScenario(loop, Tables(), c.Text, error), nullptr) << c.Text;
        EXPECT_NE(error.find(c.Message), std::string::npos) << c.Text << " gave: " << error;
    }
}

// The three parts give 1 + 1 + 2 = 4 targets in the order written. Target options stay with their
// part, while the keyboard and the unplug time belong to the scenario as a whole, whichever part
// names them.
TEST(Scenario, PartsJoinedWithAPlusKeepTheirOwnOptionsInOrder)
{
    Scenario s;
    std::string error;
    ASSERT_TRUE(ParseScenario(Tables(), "ext:latency=0,unplug@500+bootloader:fault=noreply@3+two-onboard:keyboard", s,
                              error))
        << error;
    ASSERT_EQ(s.Targets.size(), 4u);
    EXPECT_EQ(s.Targets[0].Mode, TargetMode::ExtDownload);
    EXPECT_EQ(s.Targets[0].LatencyMs, 0u);
    EXPECT_TRUE(s.Targets[0].Faults.empty());
    EXPECT_EQ(s.Targets[1].Mode, TargetMode::BootLoader);
    // The default of 1 ms, which shows that latency=0 from the first part was not carried over.
    EXPECT_EQ(s.Targets[1].LatencyMs, 1u);
    ASSERT_EQ(s.Targets[1].Faults.size(), 1u);
    EXPECT_EQ(s.Targets[1].Faults[0].Exchange, 3);
    EXPECT_EQ(s.Targets[2].Mode, TargetMode::OnBoard);
    EXPECT_EQ(s.Targets[3].Mode, TargetMode::OnBoard);
    EXPECT_TRUE(s.Targets[3].Faults.empty());
    EXPECT_TRUE(s.Keyboard);
    EXPECT_EQ(s.UnplugAtMs, 500u);
}

// Four devices give six interfaces. Both interfaces of a target share its device number, and the
// targets are numbered before the keyboard and the unrelated device.
TEST(Scenario, BackEndHoldsTheDevicesOfTheText)
{
    EventQueueLoop loop(EventQueueLoop::Clock::Manual);
    std::string error;
    auto sim = MakeScenario(loop, Tables(), "two-onboard:keyboard,unrelated", error);
    ASSERT_TRUE(sim) << error;
    std::vector<std::string> paths;
    for (const auto& info : sim->Scan())
        paths.push_back(info.Path);
    EXPECT_EQ(paths, (std::vector<std::string>{"sim:0001:bridge", "sim:0001:download", "sim:0002:bridge",
                                               "sim:0002:download", "sim:0003:keyboard", "sim:0004:device"}));
}

// serial=PREFIX numbers the targets in their order, whichever part names it.
TEST(Scenario, SerialPrefixNumbersTheTargets)
{
    EventQueueLoop loop(EventQueueLoop::Clock::Manual);
    std::string error;
    auto sim = MakeScenario(loop, Tables(), "ext+ext:serial=ST3_+bootloader:keyboard", error);
    ASSERT_TRUE(sim) << error;
    std::vector<std::string> serials;
    for (const auto& info : sim->Scan())
        serials.push_back(info.Serial);
    EXPECT_EQ(serials, (std::vector<std::string>{"ST3_0001", "ST3_0002", "ST3_0003", ""}));
}

// Steps to one millisecond before each event and then onto it. The replug delay counts from the
// unplugging, so the device leaves at 100 ms and returns at 100 + 2000 = 2100 ms. Each of the two
// events gives the watcher one change.
TEST(Scenario, TimedUnplugAndReplugRunOnTheLoopClock)
{
    EventQueueLoop loop(EventQueueLoop::Clock::Manual);
    std::string error;
    auto sim = MakeScenario(loop, Tables(), "ext:unplug@100,replug=2000", error);
    ASSERT_TRUE(sim) << error;
    int changes = 0;
    sim->Watch([&] { ++changes; });
    loop.Advance(99);
    EXPECT_TRUE(sim->IsPlugged(1));
    loop.Advance(1);
    EXPECT_FALSE(sim->IsPlugged(1));
    loop.Advance(1999);
    EXPECT_FALSE(sim->IsPlugged(1));
    loop.Advance(1);
    EXPECT_TRUE(sim->IsPlugged(1));
    EXPECT_EQ(changes, 2);
}

// Here a fault on the first exchange pulls the device, and no time is set for it. The write itself
// still succeeds and the device is gone before the clock moves, so the 500 ms run from that
// moment.
TEST(Scenario, ReplugAlsoFollowsAScriptedUnplug)
{
    EventQueueLoop loop(EventQueueLoop::Clock::Manual);
    std::string error;
    auto sim = MakeScenario(loop, Tables(), "ext:fault=unplug@1,replug=500", error);
    ASSERT_TRUE(sim) << error;
    auto connection = sim->Open(sim->Scan().at(0), error);
    ASSERT_TRUE(connection) << error;
    const CommandPacket init = Command(CmdInit);
    EXPECT_TRUE(connection->Write(init.data(), init.size()));
    EXPECT_FALSE(sim->IsPlugged(1));
    loop.Advance(500);
    EXPECT_TRUE(sim->IsPlugged(1));
}

TEST(Scenario, DefaultPacingGivesTheCalibrationSomethingToChoose)
{
    // Ten one-byte reads per filler count, the fastest count kept, as the
    // tool's calibration does it.
    Scenario s;
    std::string error;
    ASSERT_TRUE(ParseScenario(Tables(), "ext", s, error));
    ModelHarness h(First(s));
    // The largest possible value, so the run without fillers is taken first and becomes the one to
    // beat.
    std::uint64_t best = ~0ull;
    int chosen = 0;
    for (int fillers = 0; fillers <= 3; ++fillers) {
        // The manual clock moves just by the delays of the model, which makes the comparison exact
        // and the same on every machine.
        const std::uint64_t start = h.loop.NowMs();
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(h.Exchange(Command(CmdRead, 0x8000, 1), fillers)[PacketField::Status], 0);
        // A tie keeps the smaller count. A final choice other than 0 therefore means that some
        // number of fillers was truly faster than none.
        if (h.loop.NowMs() - start < best) {
            best = h.loop.NowMs() - start;
            chosen = fillers;
        }
    }
    EXPECT_NE(chosen, 0);
}

}  // namespace
