/*
 * Drives a simulated download target through a harness that sends it reports, advances a simulated
 * clock and records replies, detaches and attaches with their times. Exchange sends a command and
 * hands back its reply, while Send followed by Settle suits tests where a reply may be missing or
 * several commands are pending together. Timing, faults and refusals are set in a TargetConfig
 * before the harness is built from it. On-board targets answer commands after Entry has sent an
 * opening report and the right rows for their variant. Each test builds its own harness, so flash,
 * clock and exchange count start fresh.
 */
#include "SimHarness.h"

#include "device/DeviceTables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>

namespace {

TargetConfig Ext()
{
    return DefaultTargetConfig(TargetMode::ExtDownload, 0, 0xFFF0, 0x4701);
}

// Unlike Ext, this target is expected to refuse erases and writes that reach 0xF000, with status
// 4.
TargetConfig BootLoader()
{
    return DefaultTargetConfig(TargetMode::BootLoader, 0, 0xFFF1, 0x4702);
}

// The variant decides which entry sequences the target accepts; EntryCases lists the combinations
// tested.
TargetConfig OnBoard(int variant)
{
    return DefaultTargetConfig(TargetMode::OnBoard, variant, 0xFFF1, 0x470A);
}

// Values wrap modulo 256 through the cast. Bytes(17, 0) gives 0x00 to 0x10.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t first, std::uint8_t step = 1)
{
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(first + i * step);
    return bytes;
}

// Copies as many data bytes as the reply's own length field states. The length is not checked
// against the packet size, so use this on replies to commands whose length fits.
std::vector<std::uint8_t> Data(const CommandPacket& reply)
{
    const auto n = reply[PacketField::Length];
    // Iterators do not convert to uint8_t, so the braces pick the vector's range constructor and
    // not a two-element list.
    return {reply.begin() + PacketField::Data, reply.begin() + PacketField::Data + n};
}

// ---- flash ----

TEST(TargetModelFlash, ProgrammingClearsBitsOnlyAndTheEchoShowsTheCells)
{
    ModelHarness h(Ext());
    auto& flash = h.model->Flash();
    EXPECT_EQ(flash[0x8000], 0xFF);

    // On erased cells, ANDing with 0xFF changes nothing, so the echo equals the data sent.
    auto reply = h.Exchange(Command(CmdWrite, 0x8000, 3, {0xF0, 0x3C, 0x00}));
    EXPECT_EQ(reply[PacketField::Status], 0);
    EXPECT_EQ(Data(reply), (std::vector<std::uint8_t>{0xF0, 0x3C, 0x00}));

    // Without erase, a second write can only clear more bits.
    reply = h.Exchange(Command(CmdWrite, 0x8000, 3, {0x0F, 0xFF, 0xFF}));
    EXPECT_EQ(reply[PacketField::Status], 0);
    // Each cell is the old value AND the new one: 0xF0 & 0x0F = 0x00, 0x3C & 0xFF = 0x3C, 0x00 &
    // 0xFF = 0x00. An echo of the bytes sent would fail here.
    EXPECT_EQ(Data(reply), (std::vector<std::uint8_t>{0x00, 0x3C, 0x00}));
    EXPECT_EQ(flash[0x8001], 0x3C);
    EXPECT_EQ(flash[0x8003], 0xFF);  // beyond the length: untouched
}

TEST(TargetModelFlash, EraseSetsTheWholeBlockOfTheAddressAndNothingElse)
{
    ModelHarness h(Ext());
    auto& flash = h.model->Flash();
    // Flash starts as 0xFF, which would hide an erase that reaches too far, so it is zeroed first.
    flash.fill(0x00);
    // The address lies inside the block on purpose: 0x9123 must select 0x9000 to 0x9FFF.
    EXPECT_EQ(h.Exchange(Command(CmdEraseBlock, 0x9123))[PacketField::Status], 0);
    EXPECT_EQ(flash[0x8FFF], 0x00);
    EXPECT_EQ(flash[0x9000], 0xFF);
    EXPECT_EQ(flash[0x9FFF], 0xFF);
    EXPECT_EQ(flash[0xA000], 0x00);
    // The sum over the whole flash catches stray erased cells that the four spot checks miss:
    // 0x1000 cells of 0xFF and the rest zero.
    EXPECT_EQ(std::accumulate(flash.begin(), flash.end(), 0u), 0x1000u * 0xFF);
}

TEST(TargetModelFlash, ReadCarriesTheCellsWhetherOrNotTheyMatch)
{
    ModelHarness h(Ext());
    h.model->Flash()[0xA000] = 0x12;
    h.model->Flash()[0xA001] = 0x34;
    // The second byte sent, 0x35, differs from the cell's 0x34. The reply must carry the cell and
    // report the mismatch as status 3.
    auto reply = h.Exchange(Command(CmdRead, 0xA000, 2, {0x12, 0x35}));
    EXPECT_EQ(Data(reply), (std::vector<std::uint8_t>{0x12, 0x34}));
    EXPECT_EQ(reply[PacketField::Status], 3);
}

// ---- replies and status codes ----

struct StatusCase {
    // Becomes the suffix of the test name, so it must be unique and hold just letters, digits and
    // underscores, or GoogleTest rejects it.
    const char* Name;
    TargetConfig Config;
    CommandPacket Packet;
    std::uint8_t Status;
};

// Works on its own copy of the packet. Adding one to the checksum byte, with 0xFF wrapping to
// 0x00, gives a value that differs from the valid one.
CommandPacket WithBadChecksum(CommandPacket p)
{
    ++p[PacketField::Checksum];
    return p;
}

std::vector<StatusCase> StatusCases()
{
    // 57 bytes is the longest length accepted; ReadTooLong shows 58 refused. All 0xFF matches the
    // erased flash of a new model.
    const auto erased57 = std::vector<std::uint8_t>(57, 0xFF);
    // Several rows sit on both sides of a limit. From 0xEFF0, 16 bytes end at 0xEFFF and pass,
    // while 17 reach 0xF000 and get status 4. From 0xFFC7, 57 bytes end exactly at 0xFFFF, while
    // from 0xFFC8 they would run one past it and get status 1. PlainReadOfZeros sends no data to
    // compare, and must not count as a mismatch against cells of 0xFF.
    return {
        {"Init", Ext(), Command(CmdInit), 0},
        {"BadChecksum", Ext(), WithBadChecksum(Command(CmdWrite, 0x8000, 1, {0x00})), 1},
        {"UnknownCommand", Ext(), Command(0x85), 255},
        {"ReadMatching", Ext(), Command(CmdRead, 0x8000, 57, erased57), 0},
        {"ReadDiffering", Ext(), Command(CmdRead, 0x8000, 2, {0xFF, 0xFE}), 3},
        {"PlainReadOfZeros", Ext(), Command(CmdRead, 0x8000, 1), 0},
        {"EraseBootLoaderOnExt", Ext(), Command(CmdEraseBlock, 0xF000), 0},
        {"EraseBootLoaderOnBootLoader", BootLoader(), Command(CmdEraseBlock, 0xF000), 4},
        {"EraseBelowBootLoader", BootLoader(), Command(CmdEraseBlock, 0xE000), 0},
        {"WriteReachingBootLoader", BootLoader(), Command(CmdWrite, 0xEFF0, 17, Bytes(17, 0)), 4},
        {"WriteEndingBelowBootLoader", BootLoader(), Command(CmdWrite, 0xEFF0, 16, Bytes(16, 0)), 0},
        {"WriteVectorsOnExt", Ext(), Command(CmdWrite, 0xFFC7, 57, Bytes(57, 0)), 0},
        {"WritePastTheEnd", Ext(), Command(CmdWrite, 0xFFC8, 57, Bytes(57, 0)), 1},
        {"WriteOfNothing", Ext(), Command(CmdWrite, 0x8000, 0), 1},
        {"ReadTooLong", Ext(), Command(CmdRead, 0x8000, 58), 1},
        {"Restart", Ext(), Command(CmdRestart, 0, 0, {}, 50), 0},
    };
}

class TargetModelStatus : public testing::TestWithParam<StatusCase> {};

// Refused commands are answered too, with the command code, address and length echoed unchanged,
// even for the unknown code 0x85 and for lengths 0 and 58.
TEST_P(TargetModelStatus, ReplyEchoesTheCommandWithItsStatus)
{
    const StatusCase& c = GetParam();
    ModelHarness h(c.Config);
    const CommandPacket reply = h.Exchange(c.Packet);
    EXPECT_EQ(reply[PacketField::ReportID], DownloadReportID);
    EXPECT_EQ(reply[PacketField::Command], c.Packet[PacketField::Command]);
    EXPECT_EQ(reply[PacketField::Status], c.Status);
    EXPECT_EQ(PacketAddress(reply.data()), PacketAddress(c.Packet.data()));
    EXPECT_EQ(reply[PacketField::Length], c.Packet[PacketField::Length]);
    // Holds for the BadChecksum row as well: the reply gets a valid checksum of its own and does
    // not copy the command's.
    EXPECT_TRUE(ChecksumValid(reply));
}

INSTANTIATE_TEST_SUITE_P(TargetModel, TargetModelStatus, testing::ValuesIn(StatusCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(TargetModelCommands, RefusedWritesLeaveTheFlashAlone)
{
    ModelHarness h(BootLoader());
    // Only the last of the 17 bytes reaches 0xF000. Byte 0 would clear the cell at 0xEFF0 to 0x00,
    // so that cell shows whether the write was refused as a whole or applied up to the limit.
    h.Exchange(Command(CmdWrite, 0xEFF0, 17, Bytes(17, 0)));
    h.Exchange(WithBadChecksum(Command(CmdWrite, 0x8000, 1, {0x00})));
    EXPECT_EQ(h.model->Flash()[0xEFF0], 0xFF);
    EXPECT_EQ(h.model->Flash()[0x8000], 0xFF);
}

TEST(TargetModelCommands, InitRecordsTheI2CFlag)
{
    ModelHarness h(Ext());
    h.Exchange(Command(CmdInit, 0, 0, {}, 1));
    EXPECT_EQ(h.model->I2CFlag(), 1);
    // The second init carries 0 to show that the flag follows the latest init and does not stay
    // set.
    h.Exchange(Command(CmdInit, 0, 0, {}, 0));
    EXPECT_EQ(h.model->I2CFlag(), 0);
}

TEST(TargetModelCommands, FillersAreCountedOnTheirCommandAndNeverAnswered)
{
    ModelHarness h(Ext());
    // The second argument is the number of filler reports that go with the command.
    h.Send(Command(CmdInit), 3);
    h.Send(Command(CmdRead, 0x8000, 1), 1);
    h.Settle();
    ASSERT_EQ(h.model->Commands().size(), 2u);
    EXPECT_EQ(h.model->Commands()[0].Fillers, 3);
    EXPECT_EQ(h.model->Commands()[1].Fillers, 1);
    // Exchanges are numbered from 1, and fillers do not advance the number: the read is exchange 2
    // although three fillers belong to the init before it.
    EXPECT_EQ(h.model->Commands()[1].Exchange, 2);
    EXPECT_EQ(h.model->ExchangeCount(), 2);
    ASSERT_EQ(h.inputs.size(), 2u);
    EXPECT_EQ(h.inputs[0].Packet[PacketField::Command], CmdInit);
    EXPECT_EQ(h.inputs[1].Packet[PacketField::Command], CmdRead);
}

TEST(TargetModelCommands, OtherReportsAreIgnored)
{
    ModelHarness h(Ext());
    CommandPacket wrongId = Command(CmdInit);
    wrongId[PacketField::ReportID] = 6;
    // Passed straight to the model because the report is deliberately not a command packet. A
    // command with a bad checksum would still get a reply with status 1, so the empty inputs below
    // show that these reports are dropped before any such check.
    h.model->OnOutputReport(wrongId.data(), wrongId.size());
    const CommandPacket init = Command(CmdInit);
    h.model->OnOutputReport(init.data(), 8);  // short
    h.Settle();
    EXPECT_TRUE(h.inputs.empty());
    EXPECT_EQ(h.model->ExchangeCount(), 0);
}

// ---- timing ----

TEST(TargetModelTiming, ReplyTimeFollowsTheFillerCount)
{
    TargetConfig config = Ext();
    config.LatencyMs = 2;
    config.PacingExtraMs = {30, 10, 0, 5};
    // Reply time is the latency plus the pacing entry for the filler count: 2 + 30, 2 + 10, 2 + 0,
    // 2 + 5. Four fillers lie past the end of the table and take its last entry, again 2 + 5.
    const std::uint64_t expected[] = {32, 12, 2, 7, 7};  // five fillers cost what three do
    ModelHarness h(config);
    for (int fillers = 0; fillers <= 4; ++fillers) {
        // The clock runs on from one round to the next, so each reply is measured from its own
        // send time.
        const std::uint64_t sent = h.loop.NowMs();
        h.Exchange(Command(CmdRead, 0x8000, 1), fillers);
        EXPECT_EQ(h.inputs.back().At - sent, expected[fillers]) << fillers << " fillers";
    }
}

// ---- faults ----

struct FaultCase {
    const char* Name;
    // The initialisers below give the kind, the exchange number, a command code, a value and a
    // delay in milliseconds. With exchange 0 the fault is matched by the command code.
    TargetFault Fault;
    // What the reply to exchange 2 (a write of one byte at 0x8000) looks like.
    bool Replied;
    std::uint16_t Address;
    std::uint8_t Length;
    std::uint8_t Command;
    std::uint8_t Status;
    bool ChecksumGood;
    // Counted from the sending of the write. When Replied is false, the test returns before it
    // reads this or the other expected reply fields.
    std::uint64_t ReplyMs;
};

// The last two rows are counterchecks: a fault aimed at exchange 3, or at reads, must leave the
// write in exchange 2 with its normal reply. ByCommand must hit the write but not the init before
// it. Late expects 4001 ms, the 4000 ms delay on top of the usual 1 ms.
const FaultCase FaultCases[] = {
    {"NoReply", {FaultKind::NoReply, 2}, false, 0, 0, 0, 0, false, 0},
    {"BadChecksum", {FaultKind::BadChecksum, 2}, true, 0x8000, 1, CmdWrite, 0, false, 1},
    {"WrongAddress", {FaultKind::WrongAddress, 2}, true, 0x8001, 1, CmdWrite, 0, true, 1},
    {"WrongLength", {FaultKind::WrongLength, 2}, true, 0x8000, 2, CmdWrite, 0, true, 1},
    {"Status", {FaultKind::Status, 2, 0, 7}, true, 0x8000, 1, CmdWrite, 7, true, 1},
    {"OtherCommand", {FaultKind::OtherCommand, 2, 0, CmdRead}, true, 0x8000, 1, CmdRead, 0, true, 1},
    {"Late", {FaultKind::Late, 2, 0, 0, 4000}, true, 0x8000, 1, CmdWrite, 0, true, 4001},
    {"ByCommand", {FaultKind::Status, 0, CmdWrite, 2}, true, 0x8000, 1, CmdWrite, 2, true, 1},
    {"OtherExchange", {FaultKind::Status, 3, 0, 2}, true, 0x8000, 1, CmdWrite, 0, true, 1},
    {"OtherCommandCode", {FaultKind::Status, 0, CmdRead, 2}, true, 0x8000, 1, CmdWrite, 0, true, 1},
};

class TargetModelFault : public testing::TestWithParam<FaultCase> {};

TEST_P(TargetModelFault, AltersTheReplyOfTheExchangeItNames)
{
    const FaultCase& c = GetParam();
    TargetConfig config = Ext();
    // Removes the pacing share of the reply time, so an ordinary reply takes just the 1 ms latency
    // that the table expects.
    config.PacingExtraMs = {0};
    config.Faults = {c.Fault};
    ModelHarness h(config);

    h.Exchange(Command(CmdInit));  // exchange 1, untouched
    EXPECT_EQ(h.inputs.back().Packet[PacketField::Status], 0);

    const std::uint64_t sent = h.loop.NowMs();
    // Send and not Exchange, because in the NoReply row there is no reply to hand back.
    h.Send(Command(CmdWrite, 0x8000, 1, {0x5A}));
    h.Settle();
    // The command takes effect even when its reply is altered or lost.
    EXPECT_EQ(h.model->Flash()[0x8000], 0x5A);
    // The init reply is already in the list, so a lost reply leaves one entry, not zero.
    ASSERT_EQ(h.inputs.size(), c.Replied ? 2u : 1u);
    if (!c.Replied)
        return;
    const CommandPacket& reply = h.inputs.back().Packet;
    EXPECT_EQ(PacketAddress(reply.data()), c.Address);
    EXPECT_EQ(reply[PacketField::Length], c.Length);
    EXPECT_EQ(reply[PacketField::Command], c.Command);
    EXPECT_EQ(reply[PacketField::Status], c.Status);
    EXPECT_EQ(ChecksumValid(reply), c.ChecksumGood);
    EXPECT_EQ(h.inputs.back().At - sent, c.ReplyMs);
}

INSTANTIATE_TEST_SUITE_P(TargetModel, TargetModelFault, testing::ValuesIn(FaultCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(TargetModelFaults, StallSilencesEveryCommandFromItsExchangeOnUntilTheTargetLeavesTheBus)
{
    TargetConfig config = Ext();
    config.Faults = {{FaultKind::Stall, 3}};
    ModelHarness h(config);
    // The stall starts at exchange 3: reads 1 and 2 are answered, reads 3 to 5 are counted but get
    // no reply.
    for (int i = 0; i < 5; ++i)
        h.Send(Command(CmdRead, 0x8000, 1));
    h.Settle();
    EXPECT_EQ(h.inputs.size(), 2u);
    EXPECT_EQ(h.model->ExchangeCount(), 5);

    // With the fault list empty, continued silence shows that the hang is kept as state in the
    // model and is not worked out from the configuration for each command.
    h.model->MutableConfig().Faults.clear();
    h.Send(Command(CmdRead, 0x8000, 1));
    h.Settle();
    EXPECT_EQ(h.inputs.size(), 2u) << "still hung";
    // Leaving the bus is what ends the hang, so this has to come before the last exchange.
    h.model->OnDetached();
    h.Exchange(Command(CmdRead, 0x8000, 1));
}

TEST(TargetModelFaults, UnplugLeavesTheBusWithoutReplying)
{
    TargetConfig config = Ext();
    config.Faults = {{FaultKind::Unplug, 2}};
    ModelHarness h(config);
    // No Settle between the two sends: running the clock here would deliver the init reply before
    // the erase, exchange 2, takes the target off the bus.
    h.Send(Command(CmdInit));
    h.Send(Command(CmdEraseBlock, 0x8000));  // the init reply is still pending
    h.Settle();
    EXPECT_EQ(h.detachedAt.size(), 1u);
    EXPECT_TRUE(h.inputs.empty()) << "a reply pending when the target left is lost";
}

// ---- restart ----

TEST(TargetModelRestart, RepliesThenLeavesTheBusForTheDelayItCarries)
{
    TargetConfig config = Ext();
    config.PacingExtraMs = {0};
    config.RestartDetachMs = 5;
    ModelHarness h(config);
    // The delay counts in tenths of a second: 30 stands for 3000 ms.
    h.Send(Command(CmdRestart, 0, 0, {}, 30));  // three seconds
    h.Settle();
    ASSERT_EQ(h.inputs.size(), 1u);
    EXPECT_EQ(h.inputs[0].At, 1u);
    ASSERT_EQ(h.detachedAt.size(), 1u);
    // Times add up from the send at 0: the reply at 1 ms, the detach 5 ms later at 6, and the
    // return 3000 ms after the detach at 3006.
    EXPECT_EQ(h.detachedAt[0], 6u);
    ASSERT_EQ(h.attachedAt.size(), 1u);
    EXPECT_EQ(h.attachedAt[0], 3006u);
    EXPECT_EQ(h.model->RestartCount(), 1);
}

TEST(TargetModelRestart, ARestartWithABadChecksumDoesNotRestart)
{
    ModelHarness h(Ext());
    // The delay is an ordinary one, so the checksum is the sole reason for the restart not to
    // happen.
    h.Exchange(WithBadChecksum(Command(CmdRestart, 0, 0, {}, 10)));
    EXPECT_TRUE(h.detachedAt.empty());
    EXPECT_EQ(h.model->RestartCount(), 0);
}

// ---- download-mode entry ----

struct EntryCase {
    const char* Name;
    int Variant;
    TargetPort Port;
    bool Bridge;  // opening and rows of the bridge tables, else the direct opening
    // A pointer to member names the table without needing the tables object here. The test applies
    // it to BuiltInDeviceTables().
    const EntrySequence DeviceTables::*Rows;
    bool Accepted;       // every report accepted
    bool DownloadMode;   // afterwards
    bool SlaveUpdate;    // afterwards
};

// Among these cases, variant 0 enters over the bridge, variant 1 over the bridge or the direct
// rows, and variant 2 with the alternative rows. V1Slave has its rows accepted yet does not enter
// download mode; it starts the slave update instead.
const EntryCase EntryCases[] = {
    {"V0Bridge", 0, TargetPort::Bridge, true, &DeviceTables::BridgeEntrySequence, true, true, false},
    {"V1BridgeAlsoWorks", 1, TargetPort::Bridge, true, &DeviceTables::BridgeEntrySequence, true, true, false},
    {"V1Direct", 1, TargetPort::Download, false, &DeviceTables::DirectEntrySequence, true, true, false},
    {"V1Slave", 1, TargetPort::Download, false, &DeviceTables::SlaveEntrySequence, true, false, true},
    {"V2Alt", 2, TargetPort::Download, false, &DeviceTables::AltEntrySequence, true, true, false},
    {"V2Direct", 2, TargetPort::Download, false, &DeviceTables::DirectEntrySequence, false, false, false},
    {"V1Alt", 1, TargetPort::Download, false, &DeviceTables::AltEntrySequence, false, false, false},
    {"V0OnTheDownloadInterface", 0, TargetPort::Download, false, &DeviceTables::DirectEntrySequence, false, false, false},
};

class TargetModelEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(TargetModelEntry, SequenceOfTheVariantSwitchesTheMode)
{
    const EntryCase& c = GetParam();
    const DeviceTables& t = BuiltInDeviceTables();
    ModelHarness h(OnBoard(c.Variant));
    const auto accepted =
        h.Entry(c.Port, c.Bridge ? t.BridgeOpeningReport : t.DirectOpeningReport, t.*(c.Rows));
    // all_of is true for an empty list, so the check for nine recorded reports below also guards
    // against an entry that sent nothing.
    const bool all = std::all_of(accepted.begin(), accepted.end(), [](bool a) { return a; });
    EXPECT_EQ(all, c.Accepted);
    EXPECT_EQ(h.model->InDownloadMode(), c.DownloadMode);
    // Read before the clock is run, because the slave update ends by itself after its last reply.
    EXPECT_EQ(h.model->SlaveUpdateRunning(), c.SlaveUpdate);
    // One opening and eight rows. The model records refused reports too, so this holds for the
    // rejected sequences as well. Index 0 is the opening, which puts row index 2 at feature index
    // 3.
    ASSERT_EQ(h.model->Features().size(), 9u);
    EXPECT_EQ(h.model->Features()[3].Port, c.Port);
    EXPECT_EQ(h.model->Features()[3].Report, (t.*(c.Rows))[2]);
}

INSTANTIATE_TEST_SUITE_P(TargetModel, TargetModelEntry, testing::ValuesIn(EntryCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(TargetModelEntry, AWrongRowIsRefusedAndOnlyThatRow)
{
    const DeviceTables& t = BuiltInDeviceTables();
    ModelHarness h(OnBoard(1));
    // A copy, so that the change below does not touch the shared built-in table.
    EntrySequence rows = t.DirectEntrySequence;
    rows[3][5] ^= 0x01;  // row 4
    const auto accepted = h.Entry(TargetPort::Download, t.DirectOpeningReport, rows);
    // Position 0 is the opening, so rows[3] appears at position 4. Later rows are still accepted,
    // but one refusal is enough to keep the target out of download mode.
    EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, true, false, true, true, true, true}));
    EXPECT_FALSE(h.model->InDownloadMode());

    // A fresh opening starts over.
    h.Entry(TargetPort::Download, t.DirectOpeningReport, t.DirectEntrySequence);
    // Succeeds only if the opening cleared what the wrong row left behind.
    EXPECT_TRUE(h.model->InDownloadMode());
}

TEST(TargetModelEntry, ConfiguredRefusalsHitTheirRowsOnly)
{
    const DeviceTables& t = BuiltInDeviceTables();
    TargetConfig config = OnBoard(1);
    // Numbers count the opening as 0, so 2 and 5 are the second and fifth rows. Their contents are
    // correct; the refusal comes from this setting alone.
    config.RefuseFeatureRows = {2, 5};
    ModelHarness h(config);
    const auto accepted = h.Entry(TargetPort::Download, t.DirectOpeningReport, t.SlaveEntrySequence);
    EXPECT_EQ(accepted, (std::vector<bool>{true, true, false, true, true, false, true, true, true}));
    // Gives a started update time to send its progress replies, so the empty inputs below really
    // mean that it did not begin.
    h.Settle();
    EXPECT_FALSE(h.model->SlaveUpdateRunning());
    EXPECT_TRUE(h.inputs.empty());
}

TEST(TargetModelEntry, ARefusedOpeningStartsNothing)
{
    const DeviceTables& t = BuiltInDeviceTables();
    TargetConfig config = OnBoard(0);
    config.RefuseFeatureRows = {0};
    ModelHarness h(config);
    const auto accepted = h.Entry(TargetPort::Bridge, t.BridgeOpeningReport, t.BridgeEntrySequence);
    // With the opening refused, the eight correct rows after it are refused as well.
    EXPECT_EQ(std::count(accepted.begin(), accepted.end(), true), 0);
}

TEST(TargetModelEntry, RowsWithoutAnOpeningAndReportsOfAnotherLengthAreRefused)
{
    const DeviceTables& t = BuiltInDeviceTables();
    ModelHarness h(OnBoard(1));
    EXPECT_FALSE(h.Feature(TargetPort::Download, t.DirectEntrySequence[0]));
    EXPECT_FALSE(h.model->OnFeatureReport(TargetPort::Download, t.DirectOpeningReport.data(), 7));
    // The short report is recorded even though it was refused.
    EXPECT_FALSE(h.model->Features().back().Accepted);
}

TEST(TargetModelEntry, NonOnBoardTargetsRefuseFeatureReports)
{
    const DeviceTables& t = BuiltInDeviceTables();
    ModelHarness h(Ext());
    // An on-board target of variant 1 accepts this same opening, so the refusal is due to the
    // mode.
    EXPECT_FALSE(h.Feature(TargetPort::Download, t.DirectOpeningReport));
}

TEST(TargetModelEntry, AnOnBoardTargetIgnoresTheProtocolUntilEntryAndAgainAfterLeavingTheBus)
{
    const DeviceTables& t = BuiltInDeviceTables();
    ModelHarness h(OnBoard(0));
    h.Send(Command(CmdInit));
    h.Settle();
    EXPECT_TRUE(h.inputs.empty());
    EXPECT_EQ(h.model->ExchangeCount(), 1) << "recorded though ignored";

    h.Entry(TargetPort::Bridge, t.BridgeOpeningReport, t.BridgeEntrySequence);
    // The same init that was ignored above is now answered; entry made the difference.
    EXPECT_EQ(h.Exchange(Command(CmdInit))[PacketField::Status], 0);

    h.model->OnDetached();
    EXPECT_FALSE(h.model->InDownloadMode());
    h.Send(Command(CmdInit));
    h.Settle();
    // The single input is the reply from the exchange after entry. Neither the init before it nor
    // the one after the detach added another.
    EXPECT_EQ(h.inputs.size(), 1u);
}

// ---- slave update ----

TEST(TargetModelSlave, ProgressRepliesThenTheFinishAtTheConfiguredPace)
{
    const DeviceTables& t = BuiltInDeviceTables();
    TargetConfig config = OnBoard(1);
    config.SlaveProgressCount = 4;
    config.SlaveSpacingMs = 300;
    config.SlaveDoneStatus = 2;
    ModelHarness h(config);
    h.Entry(TargetPort::Download, t.DirectOpeningReport, t.SlaveEntrySequence);
    h.Settle();

    // Four progress replies, as configured, and then the finish.
    const std::uint8_t commands[] = {CmdInit, CmdEraseBlock, CmdWrite, CmdInit, CmdSlaveDone};
    ASSERT_EQ(h.inputs.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        const CommandPacket& p = h.inputs[i].Packet;
        EXPECT_EQ(p[PacketField::Command], commands[i]) << i;
        // The first reply comes one full spacing after entry and the finish keeps the same pace:
        // 300, 600, 900, 1200 and 1500 ms.
        EXPECT_EQ(h.inputs[i].At, 300u * (i + 1)) << i;
        EXPECT_TRUE(ChecksumValid(p));
        // Progress replies carry status 0; the configured done status appears on the finish alone.
        EXPECT_EQ(p[PacketField::Status], i == 4 ? 2 : 0);
    }
    EXPECT_FALSE(h.model->SlaveUpdateRunning());
}

TEST(TargetModelSlave, LeavingTheBusEndsTheUpdate)
{
    const DeviceTables& t = BuiltInDeviceTables();
    TargetConfig config = OnBoard(1);
    config.SlaveProgressCount = 4;
    config.SlaveSpacingMs = 100;
    ModelHarness h(config);
    h.Entry(TargetPort::Download, t.DirectOpeningReport, t.SlaveEntrySequence);
    // Stops between two replies: those due at 100 and 200 ms have arrived, the one due at 300 has
    // not and must not follow after the detach.
    h.loop.Advance(250);
    h.model->OnDetached();
    h.Settle();
    EXPECT_EQ(h.inputs.size(), 2u);
}

}  // namespace
