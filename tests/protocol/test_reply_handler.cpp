// The reply handler, fed reports directly from the checked-out target as the
// controller would hand them over, with ReplyState set up as a waiting
// exchange or slave wait leaves it.
#include "ProtocolFixture.h"
#include "protocol/Exchange.h"

#include <algorithm>
#include <cstring>
#include <ostream>

namespace {

// Fills the whole data field with A0, A1, A2 and so on, whatever the length says, so that a
// handler copying past the length leaves nonzero bytes for the capture tests to find. The checksum
// has to come last, because it is worked out from the packet as it stands.
CommandPacket MakeReply(std::uint8_t command, std::uint8_t status, std::uint16_t address, std::uint8_t length)
{
    CommandPacket reply{};
    reply[PacketField::ReportID] = DownloadReportID;
    reply[PacketField::Command] = command;
    reply[PacketField::Status] = status;
    SetPacketAddress(reply, address);
    reply[PacketField::Length] = length;
    for (int i = 0; i < PacketDataCapacity; ++i)
        reply[PacketField::Data + i] = static_cast<std::uint8_t>(0xA0 + i);
    reply[PacketField::Checksum] = PacketChecksum(reply);
    return reply;
}

// Takes its argument by value, so shared packets such as Read57 stay intact. Adding one gives a
// wrong checksum for every starting value, since 255 wraps to 0. Apply it outermost: WithAddress
// and WithLength compute the checksum afresh and would undo the damage.
CommandPacket WithBadChecksum(CommandPacket reply)
{
    ++reply[PacketField::Checksum];
    return reply;
}

// Recomputes the checksum after the change, so that the address is the only thing a check can
// object to.
CommandPacket WithAddress(CommandPacket reply, std::uint16_t address)
{
    SetPacketAddress(reply, address);
    reply[PacketField::Checksum] = PacketChecksum(reply);
    return reply;
}

// Changes only the length byte and the checksum; the data field stays filled, even beyond a
// shorter length.
CommandPacket WithLength(CommandPacket reply, std::uint8_t length)
{
    reply[PacketField::Length] = length;
    reply[PacketField::Checksum] = PacketChecksum(reply);
    return reply;
}

// Compares field by field. A field added to ReplyStateInfo has to be added here as well, or the
// ignored-report test will not notice a change to it.
bool SameState(const ReplyStateInfo& a, const ReplyStateInfo& b)
{
    return a.AwaitingReply == b.AwaitingReply && a.SlaveProgressMode == b.SlaveProgressMode &&
           a.LastReplyCommand == b.LastReplyCommand && a.LastReplyStatus == b.LastReplyStatus &&
           a.ReplyVerdict == b.ReplyVerdict && a.ExpectedAddress == b.ExpectedAddress &&
           a.ExpectedLength == b.ExpectedLength;
}

// Checks the half-open range from..to, so an empty range counts as zero. Both offsets must lie
// within the buffer, which is why ReplyCapture cuts its end to 0x10000 first.
bool AllZero(const FlashBuffer& buffer, std::size_t from, std::size_t to)
{
    return std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(from),
                       buffer.begin() + static_cast<std::ptrdiff_t>(to), [](std::uint8_t b) { return b == 0; });
}

// Sets the reply state by hand instead of sending a command, then passes one report straight to
// the handler. A test calls AwaitExchange or AwaitSlave first and Deliver second; with no wait set
// up, the handler drops the report.
class ReplyHandlerTest : public ProtocolTest {
protected:
    void SetUp() override { Start(PlainTarget()); }

    // ReplyState as ExchangeCommand leaves it while it waits.
    void AwaitExchange(std::uint16_t address, std::uint8_t length)
    {
        ReplyStateInfo& state = session->ReplyState;
        state.AwaitingReply = true;
        state.SlaveProgressMode = false;
        state.LastReplyCommand = 0;
        // 0 means not decided yet. The handler makes it 1 for a reply that passes the checks and
        // -1 for one that fails.
        state.ReplyVerdict = 0;
        state.ExpectedAddress = address;
        state.ExpectedLength = length;
    }

    // ReplyState and TimerTmo as AwaitSlaveProgress leaves them while it waits.
    void AwaitSlave()
    {
        ReplyStateInfo& state = session->ReplyState;
        // Leaves AwaitingReply, the expected address and the expected length alone, since slave
        // mode does not compare replies with them.
        state.SlaveProgressMode = true;
        state.LastReplyCommand = 0;
        state.ReplyVerdict = 0;
        // The timer matters here because replies that show progress start it again; SlaveProgress
        // measures that with the loop's clock.
        ArmTimerTmo(*session, 5000);
    }

    // Splits the packet the way the handler takes it: the report ID as its own argument, then the
    // bytes after it. That is why the default size is 63 and not 64. Without a sender, the report
    // comes from the session's download device.
    void Deliver(const CommandPacket& reply, HidDevice* from = nullptr, std::uint16_t size = 63)
    {
        HidDevice& device = from != nullptr ? *from : *session->DownloadDevice;
        HidCtrlDeviceData(*session, device, reply[0], reply.data() + 1, size);
    }
};

// ---- the exchange rules: one line per reply, and the verdict ----

struct VerdictCase {
    // Also used as the suffix of the test name, so it must be unique within the suite and hold
    // only letters, digits and underscores, as googletest demands.
    const char* Name;
    CommandPacket Reply;
    // What the exchange waits for. The address and length cases make it differ from what Reply
    // carries.
    std::uint16_t ExpectedAddress;
    std::uint8_t ExpectedLength;
    // Says only whether the reply passed the checks. A reply with an error status still gets 1,
    // and the error shows in LastReplyStatus and in the red line.
    std::int32_t Verdict;
    const char* Line;
    Colour LineColour;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it, a failing case would be printed as raw bytes.
void PrintTo(const VerdictCase& c, std::ostream* os)
{
    *os << c.Name;
}

// Takes the parameter through WithParamInterface because ReplyHandlerTest already brings in the
// googletest base class; TestWithParam would add a second one.
class ExchangeVerdict : public ReplyHandlerTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(ExchangeVerdict, JudgesTheReplyAndLogsOneLine)
{
    const VerdictCase& c = GetParam();
    AwaitExchange(c.ExpectedAddress, c.ExpectedLength);
    Deliver(c.Reply);

    const ReplyStateInfo& state = session->ReplyState;
    EXPECT_EQ(state.ReplyVerdict, c.Verdict);
    // AwaitExchange set the command to 0, so the rejected cases prove that the handler records the
    // command of a reply it turns down too.
    EXPECT_EQ(state.LastReplyCommand, c.Reply[PacketField::Command]);
    EXPECT_EQ(state.LastReplyStatus, c.Reply[PacketField::Status]);
    // Has to be an ASSERT: with an empty log, the lines below would read past its end.
    ASSERT_EQ(ui.Log.size(), 1u);
    EXPECT_EQ(ui.Log[0].Text, c.Line);
    EXPECT_EQ(ui.Log[0].Colour, c.LineColour);
    EXPECT_FALSE(ui.Log[0].Refresh);
}

// A faultless reply from which the rejected cases are made. It covers 8000 to 8038, since 0x8000 +
// 57 - 1 = 0x8038.
const CommandPacket Read57 = MakeReply(CmdRead, 0, 0x8000, 57);

// The lines describe the range in the reply, not the expected one: a reply for 8039 with 57 bytes
// reads 8039 ~ 8071. Two cases carry two faults at once to pin the order of the checks, which is
// checksum, then address, then length. The 0x0000 case differs from 0x8000 in the high byte alone,
// so comparing only low bytes would let it through.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeVerdict,
    ::testing::Values(
        VerdictCase{"WriteAccepted", MakeReply(CmdWrite, 0, 0x8000, 57), 0x8000, 57, 1, "Write 8000 ~ 8038...Success.",
                    Colour::Green},
        VerdictCase{"EraseAccepted", MakeReply(CmdEraseBlock, 0, 0x8000, 0), 0x8000, 0, 1,
                    "Erase Block 8, 8000 ~ 8FFF...Success.", Colour::Green},
        VerdictCase{"VerifyErrorStatus", MakeReply(CmdRead, 3, 0x8000, 57), 0x8000, 57, 1,
                    "Read 8000 ~ 8038...Verify Error!", Colour::Red},
        VerdictCase{"UnknownStatus", MakeReply(CmdInit, 7, 0, 0), 0, 0, 1, "Init device...Unknown Status...7",
                    Colour::Red},
        VerdictCase{"Status255", MakeReply(CmdRestart, 255, 0, 0), 0, 0, 1, "End, Restart Device...Unknown Command!",
                    Colour::Red},
        VerdictCase{"BadChecksum", WithBadChecksum(Read57), 0x8000, 57, -1, "Read 8000 ~ 8038...Packet Checksum Fail!",
                    Colour::Red},
        VerdictCase{"WrongAddress", WithAddress(Read57, 0x8039), 0x8000, 57, -1, "Read 8039 ~ 8071...Addr Error!",
                    Colour::Red},
        VerdictCase{"WrongLength", WithLength(Read57, 56), 0x8000, 57, -1, "Read 8000 ~ 8037...Data Length Error!",
                    Colour::Red},
        VerdictCase{"ChecksumIsCheckedBeforeAddress", WithBadChecksum(WithAddress(Read57, 0x9000)), 0x8000, 57, -1,
                    "Read 9000 ~ 9038...Packet Checksum Fail!", Colour::Red},
        VerdictCase{"AddressIsCheckedBeforeLength", WithLength(WithAddress(Read57, 0x9000), 3), 0x8000, 57, -1,
                    "Read 9000 ~ 9002...Addr Error!", Colour::Red},
        VerdictCase{"AddressComparesAll16Bits", WithAddress(Read57, 0x0000), 0x8000, 57, -1,
                    "Read 0000 ~ 0038...Addr Error!", Colour::Red},
        // The command byte is the exchange's business, not the handler's.
        VerdictCase{"OtherCommandIsAccepted", MakeReply(0x42, 0, 0x8000, 57), 0x8000, 57, 1,
                    "Unknown command(66)...Success.", Colour::Green}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- capture into the two buffers ----

struct CaptureCase {
    const char* Name;
    CommandPacket Reply;
    // Goes into the session's CalibrationActive before the reply is delivered.
    bool Calibration;
    // This flag and the next name the buffer that must receive the data. A buffer whose flag is
    // false must stay zero over the same range.
    bool IntoWriteEcho;
    bool IntoRead;
    std::int32_t Verdict;
    // 0 only for a calibration read that passes the checks; the other cases log one line.
    std::size_t LogLines;
};

void PrintTo(const CaptureCase& c, std::ostream* os)
{
    *os << c.Name;
}

class ReplyCapture : public ReplyHandlerTest, public ::testing::WithParamInterface<CaptureCase> {};

// The expected address and length are taken from the reply itself, so only a bad checksum can lead
// to a rejection here. That separates the question of capture from the question of the verdict.
TEST_P(ReplyCapture, CopiesDataInsideTheFlashOnly)
{
    const CaptureCase& c = GetParam();
    const std::uint16_t address = PacketAddress(c.Reply.data());
    const std::uint8_t length = c.Reply[PacketField::Length];
    session->CalibrationActive = c.Calibration;
    AwaitExchange(address, length);
    Deliver(c.Reply);

    // The sum is computed as an int and does not wrap at 16 bits: 0xFFC8 + 57 gives 0x10001, which
    // is cut to the buffer size so that the checks below stay inside it.
    const std::size_t end = std::min<std::size_t>(address + length, 0x10000);
    const auto check = [&](const FlashBuffer& buffer, bool captured) {
        if (captured) {
            EXPECT_TRUE(std::equal(buffer.begin() + address, buffer.begin() + static_cast<std::ptrdiff_t>(end),
                                   c.Reply.begin() + PacketField::Data));
            // A range that ends exactly at the top, such as 0xFFC7 + 57 = 0x10000, has no
            // following byte to look at.
            if (end < 0x10000) {
                EXPECT_EQ(buffer[end], 0) << "nothing beyond the length";
            }
        } else {
            EXPECT_TRUE(AllZero(buffer, address, end));
        }
    };
    // Both buffers are checked in every case, so data that lands in the wrong one is caught as
    // well.
    check(session->WriteEchoCapture, c.IntoWriteEcho);
    check(session->ReadCapture, c.IntoRead);
    EXPECT_EQ(session->ReplyState.ReplyVerdict, c.Verdict);
    EXPECT_EQ(ui.Log.size(), c.LogLines);
}

// Capture is all or nothing. A read of 57 bytes at FFC7 just fits, while one at FFC8 runs a single
// byte over and nothing of it is stored, though its verdict is still 1. A length of 58 is one more
// than the data field holds and is dropped in the same way. Capture does not depend on the
// verdict: the reply with the bad checksum is stored and rejected. In calibration a read is not
// stored, and its line appears only when a check fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyCapture,
    ::testing::Values(
        CaptureCase{"WriteEcho", MakeReply(CmdWrite, 0, 0x8000, 57), false, true, false, 1, 1},
        CaptureCase{"Read", MakeReply(CmdRead, 0, 0x8000, 57), false, false, true, 1, 1},
        CaptureCase{"ReadEndingAtTheTop", MakeReply(CmdRead, 0, 0xFFC7, 57), false, false, true, 1, 1},
        CaptureCase{"ReadPastTheTopIsJudgedButNotCaptured", MakeReply(CmdRead, 0, 0xFFC8, 57), false, false, false, 1,
                    1},
        CaptureCase{"WritePastTheTop", MakeReply(CmdWrite, 0, 0xFFFF, 2), false, false, false, 1, 1},
        CaptureCase{"LengthAboveTheDataField", MakeReply(CmdWrite, 0, 0x8000, 58), false, false, false, 1, 1},
        CaptureCase{"RejectedReplyIsStillCaptured", WithBadChecksum(MakeReply(CmdRead, 0, 0x9000, 57)), false, false,
                    true, -1, 1},
        CaptureCase{"CalibrationReadLeavesNoTrace", MakeReply(CmdRead, 3, 0x8000, 1), true, false, false, 1, 0},
        CaptureCase{"CalibrationReadFailingACheckIsLogged", WithBadChecksum(MakeReply(CmdRead, 0, 0x8000, 1)), true,
                    false, false, -1, 1},
        CaptureCase{"CalibrationKeepsWriteEcho", MakeReply(CmdWrite, 0, 0x8000, 57), true, true, false, 1, 1}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- the slave-progress rules ----

struct SlaveCase {
    const char* Name;
    CommandPacket Reply;
    // 0 keeps the wait going; only the finishing command gives 1.
    std::int32_t Verdict;
    const char* Line;
    Colour LineColour;
    // Whether the reply starts the 5000 ms timeout again.
    bool Rearms;
};

void PrintTo(const SlaveCase& c, std::ostream* os)
{
    *os << c.Name;
}

class SlaveProgress : public ReplyHandlerTest, public ::testing::WithParamInterface<SlaveCase> {};

// Uses the loop's clock to tell a restarted timer from the first one, which the reply state alone
// would not show.
TEST_P(SlaveProgress, LogsEveryReplyAndRearmsOnProgress)
{
    const SlaveCase& c = GetParam();
    AwaitSlave();
    // Leaves 1000 ms of the first timeout, so that the two possible end times, 5000 and 9000, lie
    // well apart.
    loop.Advance(4000);
    Deliver(c.Reply);

    const ReplyStateInfo& state = session->ReplyState;
    EXPECT_EQ(state.ReplyVerdict, c.Verdict);
    EXPECT_EQ(state.LastReplyCommand, c.Reply[PacketField::Command]);
    ASSERT_EQ(ui.Log.size(), 1u);
    EXPECT_EQ(ui.Log[0].Text, c.Line);
    EXPECT_EQ(ui.Log[0].Colour, c.LineColour);
    EXPECT_FALSE(ui.Log[0].Refresh);
    EXPECT_TRUE(AllZero(session->WriteEchoCapture, 0, 0x10000)) << "no capture in slave mode";

    // Armed at 0 for 5000 ms: a re-armed timer runs until 9000, the first one ends at 5000.
    loop.Advance(4999);
    // The clock is now at 4000 + 4999 = 8999, the last millisecond of a restarted timer and long
    // past the end of the first one.
    EXPECT_EQ(session->TimerTmo->Enabled(), c.Rearms);
    loop.Advance(1);
    EXPECT_FALSE(session->TimerTmo->Enabled());
}

// The write lines have six dots because the start-only description ends in three and the line adds
// three more before the status. A finishing reply gives verdict 1 whatever its status, so the
// caller has to look at LastReplyStatus too. The last case shows that a bad checksum neither
// changes the line nor stops the timer from starting again.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlaveProgress,
    ::testing::Values(
        SlaveCase{"Init", MakeReply(CmdInit, 0, 0, 0), 0, "Init device...Success.", Colour::Green, true},
        SlaveCase{"Erase", MakeReply(CmdEraseBlock, 0, 0x9000, 0), 0, "Erase Block 9, 9000 ~ 9FFF...Success.",
                  Colour::Green, true},
        SlaveCase{"WriteShowsItsStartOnly", MakeReply(CmdWrite, 0, 0x8000, 57), 0, "Write 8000 ~ ......Success.",
                  Colour::Green, true},
        SlaveCase{"ReadDoesNotRearm", MakeReply(CmdRead, 0, 0x8000, 57), 0, "Read 8000 ~ 8038...Success.",
                  Colour::Green, false},
        SlaveCase{"RestartDoesNotRearm", MakeReply(CmdRestart, 0, 0, 0), 0, "End, Restart Device...Success.",
                  Colour::Green, false},
        SlaveCase{"Finished", MakeReply(CmdSlaveDone, 0, 0, 0), 1, "Update Slave Finish...Success.", Colour::Green,
                  true},
        SlaveCase{"FinishedWithStatus", MakeReply(CmdSlaveDone, 3, 0, 0), 1, "Update Slave Finish...Verify Error!",
                  Colour::Red, true},
        SlaveCase{"NoChecksInSlaveMode", WithBadChecksum(MakeReply(CmdWrite, 0, 0x8000, 57)), 0,
                  "Write 8000 ~ ......Success.", Colour::Green, true}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- reports that change nothing ----

enum class IgnoreWhy { Closing, NoDownloadDevice, OtherDevice, NobodyWaits, OtherReportID, ShortReport, LongReport };

// Replaces the SetUp of ReplyHandlerTest instead of calling it, because two targets are needed;
// StartWithSecond therefore calls Start itself.
class IgnoredReport : public ReplyHandlerTest, public ::testing::WithParamInterface<IgnoreWhy> {
protected:
    void SetUp() override
    {
        // Two targets: the second one's download interface stands for any other device.
        auto second = PlainTarget();
        // Takes the IDs of another table entry, so that the two targets can be told apart.
        second.VendorID = BuiltInDeviceTables().DeviceTable[1].VendorID;
        second.ProductID = BuiltInDeviceTables().DeviceTable[1].ProductID;
        StartWithSecond(second);
    }
    // The new target is listed only after the rescan, so the rescan must come before the lookup by
    // index. If the check-out fails, the ASSERT ends the setup and googletest skips the test body.
    void StartWithSecond(const TargetConfig& config)
    {
        Start(PlainTarget());
        backend->Sim().AddTarget(config);
        hid->Rescan();
        ASSERT_TRUE(hid->CheckOutByIndex(other, IndexOf("0002:download")));
    }
    // Filled in by the check-out above; the OtherDevice case uses it as the sender.
    HidDevice* other = nullptr;
};

// Starts from a reply that would be accepted, captured and logged, and spoils one condition per
// case. An unchanged state can then be put down to that condition.
TEST_P(IgnoredReport, LeavesStateCapturesAndLogAlone)
{
    AwaitExchange(0x8000, 57);
    CommandPacket reply = MakeReply(CmdRead, 0, 0x8000, 57);
    // Read before the switch, because one case clears the session's pointer while the call below
    // still needs a device to refer to.
    HidDevice* from = session->DownloadDevice;
    std::uint16_t size = 63;
    switch (GetParam()) {
    case IgnoreWhy::Closing: loop.Terminate(); break;
    case IgnoreWhy::NoDownloadDevice: session->DownloadDevice = nullptr; break;
    case IgnoreWhy::OtherDevice: from = other; break;
    case IgnoreWhy::NobodyWaits: session->ReplyState.AwaitingReply = false; break;
    case IgnoreWhy::OtherReportID:
        // The checksum is renewed so that the report ID is the only thing wrong with the packet.
        reply[0] = 6;
        reply[PacketField::Checksum] = PacketChecksum(reply);
        break;
    case IgnoreWhy::ShortReport: size = 62; break;
    case IgnoreWhy::LongReport: size = 64; break;
    }
    // Copied after the switch, since the NobodyWaits case changes the state itself.
    const ReplyStateInfo before = session->ReplyState;
    // One byte larger than the 63 that follow the report ID, so that the LongReport case, which
    // announces 64, stays within valid memory.
    std::uint8_t buffer[64] = {};
    std::memcpy(buffer, reply.data() + 1, 63);
    HidCtrlDeviceData(*session, *from, reply[0], buffer, size);

    EXPECT_TRUE(SameState(session->ReplyState, before));
    EXPECT_TRUE(ui.Log.empty());
    // The read capture is the buffer to look at, as an accepted CmdRead would have filled it.
    EXPECT_TRUE(AllZero(session->ReadCapture, 0, 0x10000));
}

INSTANTIATE_TEST_SUITE_P(Cases, IgnoredReport,
                         ::testing::Values(IgnoreWhy::Closing, IgnoreWhy::NoDownloadDevice, IgnoreWhy::OtherDevice,
                                           IgnoreWhy::NobodyWaits, IgnoreWhy::OtherReportID, IgnoreWhy::ShortReport,
                                           IgnoreWhy::LongReport));

// No new AwaitExchange comes between the two replies. The handler goes on listening after a
// verdict, and the second reply, one address off, turns 1 into -1.
TEST_F(ReplyHandlerTest, ALaterReplyInTheSameWaitStartsItsVerdictAgain)
{
    AwaitExchange(0x8000, 57);
    Deliver(MakeReply(CmdRead, 0, 0x8000, 57));
    ASSERT_EQ(session->ReplyState.ReplyVerdict, 1);
    Deliver(WithAddress(MakeReply(CmdRead, 0, 0x8000, 57), 0x8001));
    EXPECT_EQ(session->ReplyState.ReplyVerdict, -1);
}

// ---- the two texts ----

struct StatusCase {
    std::uint8_t Status;
    const char* Text;
};

class StatusTexts : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusTexts, NameEveryCode)
{
    EXPECT_EQ(StatusText(GetParam().Status), GetParam().Text);
}

// Codes 0 to 4 and 255 have texts of their own. 5 and 254 are the two edges of the gap between
// them, where the text falls back to the decimal number.
INSTANTIATE_TEST_SUITE_P(Cases, StatusTexts,
                         ::testing::Values(StatusCase{0, "Success."}, StatusCase{1, "Packet checksum Error!"},
                                           StatusCase{2, "Device Init Fail!"}, StatusCase{3, "Verify Error!"},
                                           StatusCase{4, "Access To BootLoader Address!"},
                                           StatusCase{255, "Unknown Command!"}, StatusCase{5, "Unknown Status...5"},
                                           StatusCase{7, "Unknown Status...7"},
                                           StatusCase{254, "Unknown Status...254"}));

struct DescriptionCase {
    const char* Name;
    std::uint8_t Command;
    std::uint16_t Address;
    std::uint8_t Length;
    // When false, a write shows only its start. The other commands ignore it.
    bool FullRange;
    // Gives an erase its block number and its end: 0x8800 / 0x800 = 17, and 0x8800 + 0x800 - 1 =
    // 0x8FFF.
    std::int32_t EraseBlockSize;
    const char* Text;
};

void PrintTo(const DescriptionCase& c, std::ostream* os)
{
    *os << c.Name;
}

class Descriptions : public ::testing::TestWithParam<DescriptionCase> {};

// Sets no report ID, status or checksum, so the expected texts also show that the description does
// not depend on them.
TEST_P(Descriptions, FollowTheCommandByte)
{
    const DescriptionCase& c = GetParam();
    CommandPacket packet{};
    packet[PacketField::Command] = c.Command;
    SetPacketAddress(packet, c.Address);
    packet[PacketField::Length] = c.Length;
    EXPECT_EQ(DescribePacket(packet, c.FullRange, c.EraseBlockSize), c.Text);
}

// The end is start + length - 1 in more than 16 bits, without clamping: 0xFFC8 + 57 - 1 prints as
// 10000. A zero length ends one below the start, and at address 0 that is -1, printed as FFFFFFFF.
// A zero block size gives block 0 and, by the same sum, the end 7FFF.
INSTANTIATE_TEST_SUITE_P(
    Cases, Descriptions,
    ::testing::Values(
        DescriptionCase{"Init", CmdInit, 0x1234, 9, true, 4096, "Init device"},
        DescriptionCase{"Erase", CmdEraseBlock, 0x8000, 0, true, 0x1000, "Erase Block 8, 8000 ~ 8FFF"},
        DescriptionCase{"EraseOtherBlockSize", CmdEraseBlock, 0x8800, 0, true, 0x800, "Erase Block 17, 8800 ~ 8FFF"},
        DescriptionCase{"EraseBlockZero", CmdEraseBlock, 0x0000, 0, true, 0x1000, "Erase Block 0, 0000 ~ 0FFF"},
        DescriptionCase{"WriteFull", CmdWrite, 0x8000, 57, true, 4096, "Write 8000 ~ 8038"},
        DescriptionCase{"WriteStartOnly", CmdWrite, 0x8000, 57, false, 4096, "Write 8000 ~ ..."},
        DescriptionCase{"ReadIgnoresTheFlag", CmdRead, 0xFFCE, 50, false, 4096, "Read FFCE ~ FFFF"},
        DescriptionCase{"EndBeyond16Bits", CmdRead, 0xFFC8, 57, true, 4096, "Read FFC8 ~ 10000"},
        DescriptionCase{"ZeroLengthEndsBelowTheStart", CmdRead, 0x8000, 0, true, 4096, "Read 8000 ~ 7FFF"},
        DescriptionCase{"ZeroLengthAtZeroIsNegative", CmdWrite, 0x0000, 0, true, 4096, "Write 0000 ~ FFFFFFFF"},
        DescriptionCase{"Restart", CmdRestart, 0, 0, true, 4096, "End, Restart Device"},
        DescriptionCase{"SlaveDone", CmdSlaveDone, 0, 0, true, 4096, "Update Slave Finish"},
        DescriptionCase{"Filler", CmdFiller, 0, 0, true, 4096, "Unknown command(255)"},
        DescriptionCase{"Unknown", 0x00, 0, 0, true, 4096, "Unknown command(0)"},
        // The region never has a zero block size; a zero must not bring the tool down.
        DescriptionCase{"ZeroBlockSizeDoesNotDivide", CmdEraseBlock, 0x8000, 0, true, 0, "Erase Block 0, 8000 ~ 7FFF"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
