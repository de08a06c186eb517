// One command against a simulated target on the manual clock: what goes out,
// how the wait ends and what it returns.
#include "ProtocolFixture.h"
#include "protocol/Exchange.h"
#include "protocol/Init.h"

#include <optional>
#include <ostream>

namespace {

// Each test prepares the target or the session, then makes a blocking call to ExchangeCommand. The
// wait inside that call pumps the manual loop, so replies, time-outs and delayed callbacks run and
// virtual time advances while the test body stands still. What happened is read afterwards from
// the return value, the log in ui, the packets in backend->Written and the flags left in session.
class ExchangeTest : public ProtocolTest {
protected:
    // The target answers after 1 ms, which is where the elapsed time of 1 in the outcome cases
    // comes from. It is already checked out when a test body starts, so tests change its behaviour
    // through Faults() or MutableConfig().
    void SetUp() override { Start(PlainTarget()); }

    std::vector<std::string> LogTexts() const { return ui.LogTexts(); }
};

// ---- the packet as it leaves ----

TEST_F(ExchangeTest, CompletesThePacketInTheCallersBuffer)
{
    CommandPacket packet = Packet(CmdEraseBlock, 0x8000, 0);
    EXPECT_EQ(ExchangeCommand(*session, packet), 0);
    EXPECT_EQ(packet[PacketField::ReportID], 5);
    // The sum is 0x106 and the checksum byte keeps its low 8 bits.
    EXPECT_EQ(packet[PacketField::Checksum], 0x06);  // 5 + 0x81 + 0x00 + 0x80
    ASSERT_EQ(backend->Written.size(), 1u);
    EXPECT_EQ(backend->Written[0], packet);
}

struct DelayCase {
    std::uint8_t Command;
    int Seconds;
    std::uint8_t Preset;  // byte 2 as the caller left it
    std::uint8_t Sent;
};

class RestartDelay : public ExchangeTest, public ::testing::WithParamInterface<DelayCase> {};

// A restart gets the slider's seconds times ten in byte 2, so 15 s is sent as 150. Any other value
// the caller had there is lost. The init command keeps its own byte 2, because that byte has a
// different use there.
TEST_P(RestartDelay, OnlyARestartCarriesTheSliderInTenths)
{
    const DelayCase& c = GetParam();
    ui.RestartDelay = c.Seconds;
    CommandPacket packet = Packet(c.Command, 0, 0);
    packet[PacketField::Status] = c.Preset;
    EXPECT_EQ(ExchangeCommand(*session, packet), 0);
    EXPECT_EQ(packet[PacketField::Status], c.Sent);
    ASSERT_EQ(backend->Written.size(), 1u);
    EXPECT_EQ(backend->Written[0][PacketField::Status], c.Sent);
    // Byte 2 has to be filled in before the checksum is taken, otherwise the packet sent would not
    // match its own sum.
    EXPECT_EQ(backend->Written[0][PacketField::Checksum], PacketChecksum(backend->Written[0]));
}

// The 0x77 case shows that the slider replaces the preset value instead of being combined with it.
// The init case keeps its 1 although the slider stands at 15.
INSTANTIATE_TEST_SUITE_P(Cases, RestartDelay,
                         ::testing::Values(DelayCase{CmdRestart, 15, 0, 150}, DelayCase{CmdRestart, 1, 0, 10},
                                           DelayCase{CmdRestart, 5, 0x77, 50},
                                           DelayCase{CmdRestart, 26, 0, 4},  // low 8 bits of 260
                                           DelayCase{CmdInit, 15, 1, 1}));

class Fillers : public ExchangeTest, public ::testing::WithParamInterface<int> {};

// Fillers go out after the command, one report each, and differ from it in the command byte alone.
TEST_P(Fillers, FollowTheCommandAsCopiesWithTheFillerCode)
{
    const int count = GetParam();
    session->PacingCount = count;
    CommandPacket packet = Packet(CmdWrite, 0x8000, 57);
    // The largest value is 56 * 3 = 168, so no byte wraps and each position holds a different
    // value; a shifted or truncated copy would show.
    for (int i = 0; i < 57; ++i)
        packet[PacketField::Data + i] = static_cast<std::uint8_t>(i * 3);
    EXPECT_EQ(ExchangeCommand(*session, packet), 0);

    const auto& written = backend->Written;
    // A negative count means no fillers. It is clamped before the cast, since -1 as a size_t would
    // become a huge number.
    const std::size_t fillers = count > 0 ? static_cast<std::size_t>(count) : 0;
    ASSERT_EQ(written.size(), 1 + fillers);
    EXPECT_EQ(written[0], packet);
    for (std::size_t i = 1; i < written.size(); ++i) {
        CommandPacket expected = packet;
        expected[PacketField::Command] = CmdFiller;  // byte 63 stays the command's checksum
        EXPECT_EQ(written[i], expected) << "filler " << i;
    }
    // The target counts fillers towards the command before them and does not list them as
    // commands, so the last entry is still the write.
    EXPECT_EQ(Target().Commands().back().Fillers, static_cast<int>(fillers));
}

// Zero and -1 must both send the bare command.
INSTANTIATE_TEST_SUITE_P(Counts, Fillers, ::testing::Values(0, 1, 2, 3, -1));

// ---- how the wait ends ----

struct OutcomeCase {
    const char* Name;
    // Empty means the target answers normally.
    std::optional<TargetFault> Fault;
    int Result;
    // The whole log in order, so an extra line fails the case too.
    std::vector<std::string> Lines;
    std::uint64_t ElapsedMs;  // virtual time from the write to the return
};

// GoogleTest finds this overload through the argument's namespace and prints the case name in
// failure messages instead of a byte dump.
void PrintTo(const OutcomeCase& c, std::ostream* os)
{
    *os << c.Name;
}

class Outcome : public ExchangeTest, public ::testing::WithParamInterface<OutcomeCase> {};

// A status from the target comes back unchanged as 0 to 255, and -1 is kept for waits that brought
// no acceptable reply. That is why status 255 and -1 are separate cases.
TEST_P(Outcome, ReturnsTheStatusOrMinusOneWithItsLines)
{
    const OutcomeCase& c = GetParam();
    if (c.Fault)
        Faults().push_back(*c.Fault);
    CommandPacket packet = Packet(CmdEraseBlock, 0x8000, 0);
    const std::uint64_t t0 = loop.NowMs();
    EXPECT_EQ(ExchangeCommand(*session, packet), c.Result);

    EXPECT_EQ(loop.NowMs() - t0, c.ElapsedMs);
    EXPECT_EQ(LogTexts(), c.Lines);
    if (!ui.Log.empty() && ui.Log.back().Text == "No Response!") {
        EXPECT_EQ(ui.Log.back().Colour, Colour::Red);
        EXPECT_TRUE(ui.Log.back().Refresh);
    }
    // However the wait ended in these cases, the timer is stopped and both flags are clear, so the
    // next command can start.
    EXPECT_FALSE(session->TimerTmo->Enabled());
    EXPECT_FALSE(session->ReplyState.AwaitingReply);
    EXPECT_FALSE(session->ExchangeInFlight);
}

// Exchange and Command keep their defaults here, which is enough for tests that send a single
// command.
TargetFault Fault(FaultKind kind, std::uint8_t value = 0, std::uint32_t delayMs = 0)
{
    TargetFault fault;
    fault.Kind = kind;
    fault.Value = value;
    fault.DelayMs = delayMs;
    return fault;
}

// The end address is the start plus 0xFFF. It is worked out from the address in the reply, so the
// wrong-address case, answering with 8001, logs 8001 ~ 9000.
const char* const EraseOk = "Erase Block 8, 8000 ~ 8FFF...Success.";

// A late reply arrives after the 1 ms latency plus its delay: 1 + 2998 = 2999 just beats the 3000
// ms time-out, while 1 + 2999 = 3000 falls on it. In that tie the reply is still logged as a
// success, yet the call returns -1. The reply to another command logs 8000 ~ 7FFF because its
// length is 0 and the end is start + length - 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Outcome,
    ::testing::Values(
        OutcomeCase{"Success", std::nullopt, 0, {EraseOk}, 1},
        OutcomeCase{"Status255IsNotMinusOne", Fault(FaultKind::Status, 255), 255,
                    {"Erase Block 8, 8000 ~ 8FFF...Unknown Command!"}, 1},
        OutcomeCase{"UnknownStatus", Fault(FaultKind::Status, 7), 7,
                    {"Erase Block 8, 8000 ~ 8FFF...Unknown Status...7"}, 1},
        OutcomeCase{"BadChecksumEndsAtOnce", Fault(FaultKind::BadChecksum), -1,
                    {"Erase Block 8, 8000 ~ 8FFF...Packet Checksum Fail!"}, 1},
        OutcomeCase{"WrongAddress", Fault(FaultKind::WrongAddress), -1, {"Erase Block 8, 8001 ~ 9000...Addr Error!"},
                    1},
        OutcomeCase{"WrongLength", Fault(FaultKind::WrongLength), -1,
                    {"Erase Block 8, 8000 ~ 8FFF...Data Length Error!"}, 1},
        OutcomeCase{"ReplyToAnotherCommandEndsAtOnce", Fault(FaultKind::OtherCommand, CmdRead), -1,
                    {"Read 8000 ~ 7FFF...Success.", "No Response!"}, 1},
        OutcomeCase{"NoReplyTimesOutAfter3000", Fault(FaultKind::NoReply), -1, {"No Response!"}, 3000},
        OutcomeCase{"ReplyJustInTime", Fault(FaultKind::Late, 0, 2998), 0, {EraseOk}, 2999},
        // Reply and time-out handled in one turn: the time-out wins.
        OutcomeCase{"TimeoutWinsInTheSameTurn", Fault(FaultKind::Late, 0, 2999), -1, {EraseOk, "No Response!"}, 3000}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ExchangeTest, WithoutADeviceSendsNothingAndLeavesTheTimerAlone)
{
    hid->Release(session->DownloadDevice);
    // Set beforehand to show that the call clears slave mode even when it has no device to send
    // to.
    session->ReplyState.SlaveProgressMode = true;
    CommandPacket packet = Packet(CmdEraseBlock, 0x8000, 0);
    EXPECT_EQ(ExchangeCommand(*session, packet), -1);

    ASSERT_EQ(ui.Log.size(), 1u);
    EXPECT_EQ(ui.Log[0].Text, "No Response!");
    EXPECT_EQ(ui.Log[0].Colour, Colour::Red);
    EXPECT_TRUE(ui.Log[0].Refresh);
    EXPECT_TRUE(backend->Written.empty());
    EXPECT_FALSE(session->TimerTmo->Enabled());
    // A command's wait runs for 3000 ms, so an interval still at 7000 shows that this call never
    // set the timer up.
    EXPECT_EQ(session->TimerTmo->Interval(), 7000u);
    EXPECT_FALSE(session->ReplyState.SlaveProgressMode);
    EXPECT_FALSE(session->ReplyState.AwaitingReply);
}

// The unplug reaches the fixture's device-change handler, which releases the device and so clears
// DownloadDevice. The wait notices that and returns -1 without logging, well before the time-out.
TEST_F(ExchangeTest, DeviceGoneDuringTheWaitReturnsSilentlyWithTheTimerRunning)
{
    TargetFault unplug;
    unplug.Kind = FaultKind::Unplug;
    Faults().push_back(unplug);
    CommandPacket packet = Packet(CmdEraseBlock, 0x8000, 0);
    EXPECT_EQ(ExchangeCommand(*session, packet), -1);

    EXPECT_TRUE(ui.Log.empty());
    EXPECT_EQ(session->DownloadDevice, nullptr);
    EXPECT_FALSE(session->ReplyState.AwaitingReply);
    EXPECT_FALSE(session->ExchangeInFlight);
    EXPECT_TRUE(session->TimerTmo->Enabled());
    // The timer left running expires with no wait in progress, and that must not log a late "No
    // Response!".
    loop.Advance(3000);
    EXPECT_FALSE(session->TimerTmo->Enabled()) << "it runs out by itself";
    EXPECT_TRUE(ui.Log.empty());
}

TEST_F(ExchangeTest, AReplyHandledInTheSamePumpAsTheRemovalStillCounts)
{
    // A restarting board answers, then leaves the bus; when both reach the
    // loop in one turn, the device is gone by the time the wait looks again.
    Session& s = *session;
    // The reply is handled before the release, so its verdict is already recorded when the wait
    // finds the device gone. The wait therefore has to look at the verdict before it looks at the
    // device.
    hid->OnDeviceData = [&s](HidDevice& d, std::uint8_t id, const std::uint8_t* data, std::uint16_t size) {
        HidCtrlDeviceData(s, d, id, data, size);
        s.HidCtrl.Release(s.DownloadDevice);
    };
    CommandPacket packet = Packet(CmdRestart, 0, 0);
    EXPECT_EQ(ExchangeCommand(s, packet), 0);

    EXPECT_EQ(s.DownloadDevice, nullptr);
    EXPECT_EQ(LogTexts(), std::vector<std::string>{"End, Restart Device...Success."});
    EXPECT_FALSE(s.TimerTmo->Enabled());
    EXPECT_FALSE(s.ReplyState.AwaitingReply);
}

TEST_F(ExchangeTest, ClosingDuringTheWaitEndsItWithNoResponse)
{
    Faults().push_back(Fault(FaultKind::NoReply));
    // Posted before the call because the call blocks; the wait's own pumping runs it at 10 ms.
    loop.PostDelayed(10, [this] { loop.Terminate(); });
    CommandPacket packet = Packet(CmdEraseBlock, 0x8000, 0);
    EXPECT_EQ(ExchangeCommand(*session, packet), -1);
    EXPECT_EQ(loop.NowMs(), 10u);
    EXPECT_EQ(LogTexts(), std::vector<std::string>{"No Response!"});
    EXPECT_FALSE(session->TimerTmo->Enabled());
}

TEST_F(ExchangeTest, AReplyAfterTheTimeoutChangesNothing)
{
    // The reply is due at 1 + 4000 = 4001 ms, after the time-out at 3000 and within the later
    // advance to 5000.
    Faults().push_back(Fault(FaultKind::Late, 0, 4000));
    CommandPacket packet = Packet(CmdEraseBlock, 0x8000, 0);
    ASSERT_EQ(ExchangeCommand(*session, packet), -1);
    // A copy taken after the time-out, so the comparison below covers the late reply alone.
    const ReplyStateInfo before = session->ReplyState;
    const std::size_t lines = ui.Log.size();

    loop.Advance(2000);  // the late reply arrives now
    EXPECT_EQ(session->ReplyState.LastReplyCommand, before.LastReplyCommand);
    EXPECT_EQ(session->ReplyState.ReplyVerdict, before.ReplyVerdict);
    EXPECT_EQ(ui.Log.size(), lines);
}

// The values to expect come from the packet being sent. With 33 bytes from 9ABC, the last address
// is 9ABC + 0x20 = 9ADC.
TEST_F(ExchangeTest, ExpectsTheAddressAndLengthOfItsOwnPacket)
{
    CommandPacket packet = Packet(CmdRead, 0x9ABC, 33);
    EXPECT_EQ(ExchangeCommand(*session, packet), 0);
    EXPECT_EQ(session->ReplyState.ExpectedAddress, 0x9ABC);
    EXPECT_EQ(session->ReplyState.ExpectedLength, 33);
    EXPECT_EQ(LogTexts(), std::vector<std::string>{"Read 9ABC ~ 9ADC...Success."});
}

// ---- one outstanding command at a time ----

enum class Inner { Exchange, SlaveWait };

class OverlapGuard : public ExchangeTest, public ::testing::WithParamInterface<Inner> {};

// Code run by the loop during a wait can call back into the protocol. A nested wait would
// overwrite the expected address, the verdict and the timer of the outer one, so both entry points
// refuse with -1 before changing them.
TEST_P(OverlapGuard, ACallFromInsideAWaitIsRefusedWithoutTouchingTheWait)
{
    // A latency of 20 ms leaves the outer command still waiting when the callback fires at 5 ms.
    Target().MutableConfig().LatencyMs = 20;
    int innerResult = 0;
    bool sameState = false;
    bool sameTimer = false;
    loop.PostDelayed(5, [&] {
        const ReplyStateInfo before = session->ReplyState;
        const std::uint32_t interval = session->TimerTmo->Interval();
        if (GetParam() == Inner::Exchange) {
            CommandPacket other = Packet(CmdRead, 0x9000, 1);
            innerResult = ExchangeCommand(*session, other);
        } else {
            innerResult = AwaitSlaveProgress(*session, CmdSlaveDone);
        }
        const ReplyStateInfo& after = session->ReplyState;
        sameState = after.AwaitingReply == before.AwaitingReply && after.SlaveProgressMode == before.SlaveProgressMode &&
                    after.LastReplyCommand == before.LastReplyCommand && after.ReplyVerdict == before.ReplyVerdict &&
                    after.ExpectedAddress == before.ExpectedAddress && after.ExpectedLength == before.ExpectedLength;
        // A nested wait would have restarted the timer with its own interval, so the interval is
        // compared as well as the running state.
        sameTimer = session->TimerTmo->Enabled() && session->TimerTmo->Interval() == interval;
    });
    CommandPacket packet = Packet(CmdEraseBlock, 0x8000, 0);
    EXPECT_EQ(ExchangeCommand(*session, packet), 0);

    EXPECT_EQ(innerResult, -1);
    EXPECT_TRUE(sameState);
    EXPECT_TRUE(sameTimer);
    EXPECT_EQ(backend->Written.size(), 1u) << "the refused command was not sent";
    ASSERT_EQ(ui.Log.size(), 2u);
    EXPECT_EQ(ui.Log[0].Text, "Busy: another command is waiting for its reply.");
    EXPECT_EQ(ui.Log[0].Colour, Colour::Red);
    EXPECT_EQ(ui.Log[1].Text, EraseOk);
    // The outer reply arrived at its normal time; the refused call neither delayed nor shortened
    // the wait.
    EXPECT_EQ(loop.NowMs(), 20u);

    // Once the wait is over, the next command goes through.
    CommandPacket next = Packet(CmdRead, 0x9000, 1);
    EXPECT_EQ(ExchangeCommand(*session, next), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, OverlapGuard, ::testing::Values(Inner::Exchange, Inner::SlaveWait));

}  // namespace
