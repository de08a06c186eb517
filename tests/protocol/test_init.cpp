// Initialisation, pacing calibration, the slave-update wait and Connect,
// against simulated targets on the manual clock.
#include "ProtocolFixture.h"
#include "operations/Commands.h"
#include "protocol/Exchange.h"
#include "protocol/Init.h"

#include <algorithm>
#include <optional>
#include <ostream>

namespace {

// Exchange counts the commands a target receives from 1, so 1 is the init command and 2 the first
// calibration read. Zero for Exchange or Command leaves that condition open: exchange 0 with
// CmdRead hits each read.
TargetFault Fault(FaultKind kind, int exchange, std::uint8_t command = 0, std::uint8_t value = 0)
{
    TargetFault fault;
    fault.Kind = kind;
    fault.Exchange = exchange;
    fault.Command = command;
    fault.Value = value;
    return fault;
}

// These tests call InitDevice or ConnectDevice and then compare the result with what the target
// received. InitDevice first enters download mode if asked to and if the mode is On Board. It then
// either waits for the slave update, sending no command, or sends the init command and, on status
// 0, times reads with 0 to 3 fillers to choose PacingCount. Most target settings go into the
// config before Start, since the calls under test block until they are done.
class InitTest : public ProtocolTest {
protected:
    // Returns copies in the order received. Each entry carries the number of fillers that followed
    // it, which the pacing checks rely on.
    std::vector<ReceivedCommand> CommandsWith(std::uint8_t code) const
    {
        std::vector<ReceivedCommand> found;
        for (const ReceivedCommand& c : backend->Sim().Target(handle).Commands())
            if (c.Packet[PacketField::Command] == code)
                found.push_back(c);
        return found;
    }
};

// ---- the init command ----

struct InitCase {
    const char* Name;
    std::optional<TargetFault> Fault;
    int Result;
    // False also means that PacingCount stays at 0, the value set for the init command itself.
    bool Calibrated;  // calibration reads followed
};

void PrintTo(const InitCase& c, std::ostream* os)
{
    *os << c.Name;
}

class InitReply : public InitTest, public ::testing::WithParamInterface<InitCase> {};

// Status 0 alone leads to calibration. Any other status is returned as it came, and a missing or
// rejected reply gives -1; in both cases no read is sent.
TEST_P(InitReply, DecidesTheResultAndWhetherToCalibrate)
{
    const InitCase& c = GetParam();
    TargetConfig config = PlainTarget();
    config.PacingExtraMs = {4, 3, 2, 1};  // 3 fillers are fastest
    if (c.Fault)
        config.Faults.push_back(*c.Fault);
    Start(config);
    // A count left over from earlier use. It has to be reset before the init command goes out,
    // which the filler count of 0 below confirms.
    session->PacingCount = 2;

    EXPECT_EQ(InitDevice(*session, false, false), c.Result);
    EXPECT_EQ(session->PacingCount, c.Calibrated ? 3 : 0);
    // Four filler counts with ten reads each.
    EXPECT_EQ(CommandsWith(CmdRead).size(), c.Calibrated ? 40u : 0u);
    const auto inits = CommandsWith(CmdInit);
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].Fillers, 0);
    EXPECT_FALSE(session->CalibrationActive);
    EXPECT_FALSE(session->TimerTmo->Enabled());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitReply,
    ::testing::Values(InitCase{"Accepted", std::nullopt, 0, true},
                      InitCase{"BootLoaderStatus", Fault(FaultKind::Status, 1, 0, 4), 4, false},
                      InitCase{"Status255", Fault(FaultKind::Status, 1, 0, 255), 255, false},
                      InitCase{"NoReply", Fault(FaultKind::NoReply, 1), -1, false},
                      InitCase{"Rejected", Fault(FaultKind::BadChecksum, 1), -1, false}),
    [](const auto& info) { return std::string(info.param.Name); });

class I2CFlag : public InitTest, public ::testing::WithParamInterface<bool> {};

// The check box reaches the target in byte 2 of the init command. The calibration reads that
// follow use the same byte position and must leave it 0 even when the box is checked.
TEST_P(I2CFlag, TravelsInByte2OfTheInitCommandOnly)
{
    Start(PlainTarget());
    ui.Checked[Control::CheckBoxI2CMode] = GetParam();
    ASSERT_EQ(InitDevice(*session, false, false), 0);
    EXPECT_EQ(Target().I2CFlag(), GetParam() ? 1 : 0);
    ASSERT_EQ(CommandsWith(CmdInit).size(), 1u);
    EXPECT_EQ(CommandsWith(CmdInit)[0].Packet[PacketField::Status], GetParam() ? 1 : 0);
    for (const ReceivedCommand& read : CommandsWith(CmdRead))
        EXPECT_EQ(read.Packet[PacketField::Status], 0);
}

INSTANTIATE_TEST_SUITE_P(Checked, I2CFlag, ::testing::Bool());

// Calibration reads are for timing alone. They ask for one byte, carry an empty data area, and
// neither store what they read nor log their success.
TEST_F(InitTest, CalibrationReadsOneByteAtTheRegionStartAndLeaveNoTrace)
{
    Start(PlainTarget());
    // Packets carry a 16-bit address, so 0x19000 goes out as 0x9000.
    session->FlashRegion.StartAddress = 0x19000;  // the low 16 bits count
    // A value other than 0, so that a byte copied into ReadCapture by mistake would be noticed
    // below.
    Target().Flash()[0x9000] = 0x5A;
    ASSERT_EQ(InitDevice(*session, false, false), 0);

    const auto reads = CommandsWith(CmdRead);
    ASSERT_EQ(reads.size(), 40u);
    for (const ReceivedCommand& read : reads) {
        EXPECT_EQ(PacketAddress(read.Packet.data()), 0x9000);
        EXPECT_EQ(read.Packet[PacketField::Length], 1);
        EXPECT_TRUE(std::all_of(read.Packet.begin() + PacketField::Data, read.Packet.begin() + PacketField::Checksum,
                                [](std::uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(session->ReadCapture[0x9000], 0);
    EXPECT_EQ(ui.LogTexts(), std::vector<std::string>{"Init device...Success."});
}

// ---- choosing the pacing ----

struct PacingCase {
    const char* Name;
    // With no base latency these are the complete times, so a trial of ten reads at 12 ms takes
    // 120 ms.
    std::vector<std::uint32_t> ReadMs;  // time of one read per filler count 0..3
    std::vector<TargetFault> Faults;
    int Chosen;
    std::vector<std::string> Lines;
};

void PrintTo(const PacingCase& c, std::ostream* os)
{
    *os << c.Name;
}

class Calibration : public InitTest, public ::testing::WithParamInterface<PacingCase> {};

// Each filler count gets one trial of ten reads, and the first failed read ends its trial. Of the
// trials that completed, the shortest wins; if none did, the count is 0.
TEST_P(Calibration, KeepsTheFastestCompleteTrial)
{
    const PacingCase& c = GetParam();
    // Latency 0 makes the time of a read exactly the entry in ReadMs.
    TargetConfig config = PlainTarget(0);
    config.PacingExtraMs = c.ReadMs;
    config.Faults = c.Faults;
    Start(config);

    EXPECT_EQ(InitDevice(*session, false, false), 0);
    EXPECT_EQ(session->PacingCount, c.Chosen);
    EXPECT_EQ(ui.LogTexts(), c.Lines);
    // Each trial sends its own filler count after every read; it changes between trials only.
    int expectedFillers = 0;
    int readsInTrial = 0;
    // Replays the trial rule over the commands received: the expected filler count goes up after
    // ten good reads or right after a failed one. When all reads fail, four reads are enough to
    // get through the four trials.
    for (const ReceivedCommand& read : CommandsWith(CmdRead)) {
        EXPECT_EQ(read.Fillers, expectedFillers) << "exchange " << read.Exchange;
        // Mirrors how the faults are set up: one tied to an exchange number fails that read, one
        // tied to CmdRead fails each of them.
        const bool failed = std::any_of(c.Faults.begin(), c.Faults.end(), [&](const TargetFault& f) {
            return f.Exchange == read.Exchange || f.Command == CmdRead;
        });
        if (failed || ++readsInTrial == 10) {
            ++expectedFillers;
            readsInTrial = 0;
        }
    }
    EXPECT_EQ(expectedFillers, 4) << "all four candidates were tried";
}

const char* const InitOk = "Init device...Success.";

// In the time-out case, exchange 2 ends the first trial, exchanges 3 to 12 make up the second at
// 60 ms, and 13 ends the third; the fourth needs 40 ms, so 3 is chosen. With equal times of 50 ms
// for 1, 2 and 3 fillers the smallest count stays, because a later trial has to be strictly
// faster. A read refused by status leaves no line, while a time-out or a bad checksum does.
INSTANTIATE_TEST_SUITE_P(
    Cases, Calibration,
    ::testing::Values(
        // Exchange 2 is the first read, with no filler.
        PacingCase{"FirstFailsThen120_120_90", {12, 12, 12, 9}, {Fault(FaultKind::Status, 2, 0, 3)}, 3, {InitOk}},
        PacingCase{"FirstFailsThen120_90_90", {12, 12, 9, 9}, {Fault(FaultKind::Status, 2, 0, 3)}, 2, {InitOk}},
        PacingCase{"SlowerWithMoreFillers", {1, 2, 3, 4}, {}, 0, {InitOk}},
        PacingCase{"EqualTimesKeepTheSmallerCount", {9, 5, 5, 5}, {}, 1, {InitOk}},
        PacingCase{"AllTrialsFail", {1, 1, 1, 1}, {Fault(FaultKind::Status, 0, CmdRead, 3)}, 0, {InitOk}},
        PacingCase{"ATimeoutCostsOnlyItsTrial",
                   {5, 6, 5, 4},
                   {Fault(FaultKind::NoReply, 2), Fault(FaultKind::NoReply, 13)},
                   3,
                   {InitOk, "No Response!", "No Response!"}},
        PacingCase{"ARejectedReadIsLogged",
                   {1, 2, 3, 4},
                   {Fault(FaultKind::BadChecksum, 2)},
                   1,
                   {InitOk, "Read 8000 ~ 8000...Packet Checksum Fail!"}}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- download-mode entry and the slave update ----

struct HandshakeCase {
    const char* Name;
    bool RunHandshake;
    int Mode;
    bool Entered;
};

void PrintTo(const HandshakeCase& c, std::ostream* os)
{
    *os << c.Name;
}

class Handshake : public InitTest, public ::testing::WithParamInterface<HandshakeCase> {};

// Mode entry needs both the caller's request and On Board mode. Without it the init command is
// still sent, but this target does not answer, so the result is -1 after the time-out.
TEST_P(Handshake, RunsOnlyWhenAskedForInOnBoardMode)
{
    const HandshakeCase& c = GetParam();
    Start(OnBoardVariant1Target());  // ignores the protocol until it has been switched
    session->HandshakeVariant = 1;
    ui.Mode = c.Mode;

    const int result = InitDevice(*session, c.RunHandshake, false);
    // Features lists the feature reports the target received, so an empty list means that entry
    // was not attempted.
    EXPECT_EQ(Target().Features().empty(), !c.Entered);
    EXPECT_EQ(result, c.Entered ? 0 : -1);
    EXPECT_EQ(CommandsWith(CmdInit).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Handshake,
                         ::testing::Values(HandshakeCase{"OnBoard", true, OnBoard, true},
                                           HandshakeCase{"ExtDownload", true, ExtDownload, false},
                                           HandshakeCase{"BootLoader", true, BootLoaderMode, false},
                                           HandshakeCase{"NotAsked", false, OnBoard, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A refused feature report stops InitDevice at once with result 2 and a message box. This comes
// before PacingCount is reset, so the old value of 2 survives.
TEST_F(InitTest, RefusedEntryReturns2AndSendsNoCommand)
{
    TargetConfig config = OnBoardVariant1Target();
    config.RefuseFeatureRows = {3};
    Start(config);
    session->HandshakeVariant = 1;
    ui.Mode = OnBoard;
    session->PacingCount = 2;

    EXPECT_EQ(InitDevice(*session, true, false), 2);
    EXPECT_TRUE(Target().Commands().empty());
    EXPECT_EQ(session->PacingCount, 2);
    ASSERT_EQ(ui.Boxes.size(), 1u);
    EXPECT_EQ(ui.Boxes[0].Text, "H/W not support!");
}

struct SlaveCase {
    const char* Name;
    // Number of progress reports before the final one, each SpacingMs after the last.
    int Progress;
    std::uint32_t SpacingMs;
    std::uint8_t DoneStatus;
    int Result;
    std::uint64_t ElapsedMs;
    std::string LastLine;
};

void PrintTo(const SlaveCase& c, std::ostream* os)
{
    *os << c.Name;
}

class SlaveUpdate : public InitTest, public ::testing::WithParamInterface<SlaveCase> {};

// In slave mode the target reports by itself after mode entry and InitDevice only listens. It
// returns the status of the final report, or -1 if the reports stop coming.
TEST_P(SlaveUpdate, WaitsWhileTheTargetKeepsReporting)
{
    const SlaveCase& c = GetParam();
    TargetConfig config = OnBoardVariant1Target();
    config.SlaveProgressCount = c.Progress;
    config.SlaveSpacingMs = c.SpacingMs;
    config.SlaveDoneStatus = c.DoneStatus;
    Start(config);
    session->HandshakeVariant = 1;
    ui.Mode = OnBoard;
    session->PacingCount = 2;

    const std::uint64_t t0 = loop.NowMs();
    EXPECT_EQ(InitDevice(*session, true, true), c.Result);
    EXPECT_EQ(loop.NowMs() - t0, c.ElapsedMs);
    EXPECT_EQ(LastLogText(), c.LastLine);
    EXPECT_TRUE(Target().Commands().empty()) << "no command is sent in slave mode";
    // Neither the reset nor the calibration of the ordinary path takes place here.
    EXPECT_EQ(session->PacingCount, 2);
    EXPECT_FALSE(session->CalibrationActive);
    EXPECT_FALSE(session->ReplyState.SlaveProgressMode);
    EXPECT_FALSE(session->TimerTmo->Enabled());
}

// The final report follows the progress reports at the same spacing, so six of them at 200 ms give
// 7 * 200 = 1400 ms and three give 4 * 200 = 800 ms. At 6000 ms spacing the first report would
// come after the 5000 ms limit, so the wait ends there.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlaveUpdate,
    ::testing::Values(
        SlaveCase{"Finished", 6, 200, 0, 0, 1400, "Update Slave Finish...Success."},
        // 4 s between reports, 28 s in all: every progress reply buys another 5 s.
        SlaveCase{"LongUpdateKeptAliveByProgress", 6, 4000, 0, 0, 28000, "Update Slave Finish...Success."},
        SlaveCase{"FinishedWithStatus", 3, 200, 3, 3, 800, "Update Slave Finish...Verify Error!"},
        SlaveCase{"SilenceEndsTheWait", 6, 6000, 0, -1, 5000, "No Response!"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(InitTest, SlaveWaitEndsSilentlyWhenTheTargetLeaves)
{
    Start(OnBoardVariant1Target());
    session->HandshakeVariant = 1;
    ui.Mode = OnBoard;
    // Scheduled before the call, since InitDevice blocks; the target leaves while the wait is
    // pumping the loop.
    backend->Sim().UnplugAfter(handle, 300);

    EXPECT_EQ(InitDevice(*session, true, true), -1);
    EXPECT_EQ(loop.NowMs(), 300u);
    // Progress lines may be in the log, so the check looks for the absence of the time-out message
    // and not for an empty log.
    EXPECT_TRUE(std::none_of(ui.Log.begin(), ui.Log.end(),
                             [](const LoggedLine& line) { return line.Text == "No Response!"; }));
    EXPECT_FALSE(session->ReplyState.SlaveProgressMode);
    EXPECT_FALSE(session->ExchangeInFlight);
}

// ---- Connect ----

struct ConnectCase {
    const char* Name;
    std::optional<TargetFault> Fault;
    const char* Panel;
    Colour PanelColour;
};

void PrintTo(const ConnectCase& c, std::ostream* os)
{
    *os << c.Name;
}

class Connect : public InitTest, public ::testing::WithParamInterface<ConnectCase> {};

// Connect asks whether the device answered, not whether it accepted: status 4 still shows success
// in green, and a missing reply shows failure in red.
TEST_P(Connect, ShowsSuccessForAnyReply)
{
    const ConnectCase& c = GetParam();
    TargetConfig config = PlainTarget();
    if (c.Fault)
        config.Faults.push_back(*c.Fault);
    Start(config);

    ConnectDevice(*session);
    // Results keeps the panel texts in order, first the one shown while working and then the
    // outcome.
    EXPECT_EQ(ui.Results, (std::vector<std::string>{"Init Device...", c.Panel}));
    EXPECT_EQ(ui.ResultColour, c.PanelColour);
    ASSERT_FALSE(ui.Log.empty());
    // The separator closes the log after a failure as well as after a success.
    EXPECT_EQ(ui.Log.back().Text, "------------------------------");
}

// The faults are tied to exchange 1, the init command, whose reply decides what the panel shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, Connect,
    ::testing::Values(ConnectCase{"Accepted", std::nullopt, "Init Device...Success!", Colour::Green},
                      ConnectCase{"AnyStatusCounts", Fault(FaultKind::Status, 1, 0, 4), "Init Device...Success!",
                                  Colour::Green},
                      ConnectCase{"NoReply", Fault(FaultKind::NoReply, 1), "Init Device...Fail!", Colour::Red}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
