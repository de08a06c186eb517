// How the core says a command ended, and the exit status, reason and record
// the command line takes from it, on simulated targets: every path that ends
// a run of the core with a documented exit status. (3, no target, is decided
// before the core runs.) The run is made as a board's session makes it: the
// controller bound to the session and the tally, the command started as its
// button starts it, the record taken from the terminal operator.
#include "cli/Commands.h"
#include "run/RunSummary.h"
#include "cli/report/TerminalOperator.h"
#include "run/CoreRun.h"
#include "run/RunWaits.h"
#include "core/EventQueueLoop.h"
#include "core/Session.h"
#include "device/DeviceTables.h"
#include "hid/HidController.h"
#include "operations/Commands.h"
#include "protocol/CommandPacket.h"
#include "sim/SimBackend.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Names for the failure messages.
void PrintTo(const CommandOutcome& outcome, std::ostream* os)
{
    static const char* const ends[] = {"Succeeded",    "Failed",          "Aborted",        "FileNotFound",
                                       "NotConfirmed", "HardwareRefused", "MultipleBoards", "BoardGone"};
    *os << "{" << ends[static_cast<int>(outcome.End)] << " " << CommandName(outcome.Command) << " "
        << outcome.Status << "}";
}

namespace {

const std::string Samples = SamplesDir();

// The terminal operator with a hand on the Abort button at the nth log line
// that starts with a prefix.
class AbortingOperator : public TerminalOperator {
public:
    using TerminalOperator::TerminalOperator;

    void LogLine(std::string_view text, Colour colour, bool refresh) override
    {
        TerminalOperator::LogLine(text, colour, refresh);
        if (AbortAt != nullptr && text.starts_with(AbortAt) && --AbortCountdown == 0)
            OnAbort();
    }

    const char* AbortAt = nullptr;
    int AbortCountdown = 0;
    std::function<void()> OnAbort;
};

struct PathCase {
    const char* Name;
    std::vector<TargetConfig> Targets;
    int Mode;
    TargetCommand Command;
    std::string HexFile;
    bool AssumeYes;
    std::vector<CommandOutcome> Outcomes;
    int Exit;
    const char* Reason;
    bool Checksum = false;   // the record names the image's checksum
    bool Restarted = false;  // the board leaves the bus and comes back by itself
    std::function<void(std::vector<TargetConfig>&)> Fault = nullptr;
    const char* AbortAt = nullptr;  // Abort is pressed at the 5th log line starting so
    bool Interrupted = false;       // the abort is the program's (Ctrl-C), not the board's leaving
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.Name; }

class RunPath : public testing::TestWithParam<PathCase> {
protected:
    RunPath() : ui_(Settings(), Streams(log_)) {}

    static TerminalStreams Streams(std::ostream& log)
    {
        TerminalStreams streams;
        streams.Log = &log;
        return streams;
    }

    static TerminalSettings Settings()
    {
        TerminalSettings settings;
        settings.Mode = GetParam().Mode;
        settings.AssumeYes = GetParam().AssumeYes;
        settings.HexFile = GetParam().HexFile;
        settings.Progress = false;
        return settings;
    }

    RunRecord Run()
    {
        const PathCase& c = GetParam();
        std::vector<TargetConfig> targets = c.Targets;
        if (c.Fault)
            c.Fault(targets);
        auto backend = std::make_unique<SimBackend>(loop_);
        for (const TargetConfig& config : targets)
            backend->AddTarget(config, BuiltInDeviceTables());
        hid_ = std::make_unique<HidController>(loop_, std::move(backend));
        session_ = std::make_unique<Session>(ui_, loop_, *hid_, BuiltInDeviceTables());
        BindRun(*hid_, *session_, tally_);
        loop_.RunUntil([this] { return tally_.Changes > 0; });

        bool aborted = false;
        ui_.AbortAt = c.AbortAt;
        ui_.AbortCountdown = 5;
        ui_.OnAbort = [&] {
            aborted = true;
            BitBtn1Click(*session_);
        };
        ui_.BeginRun();
        tally_.BeginRun();
        FlashBuffer readBack{};
        RunCoreCommand(*session_, c.Command, c.HexFile, readBack, DownloadSettings{});
        ui_.EndRun(false);

        RunRecord record;
        record.Command = c.Command;
        record.Mode = ui_.ModeIndex();
        RecordRun(record, ui_, *session_, tally_, 0);
        record.Interrupted = aborted && c.Interrupted;
        return record;
    }

    ~RunPath() override
    {
        if (hid_) {
            hid_->OnDeviceChange = nullptr;
            hid_->OnDeviceData = nullptr;
        }
    }

    EventQueueLoop loop_{EventQueueLoop::Clock::Manual};
    std::ostringstream log_;
    AbortingOperator ui_;
    std::unique_ptr<HidController> hid_;
    std::unique_ptr<Session> session_;
    RunTally tally_;
};

TEST_P(RunPath, EndsAsTheCoreSaid)
{
    const PathCase& c = GetParam();
    const RunRecord record = Run();
    EXPECT_EQ(record.Outcomes, c.Outcomes) << log_.str();
    EXPECT_EQ(ExitStatusOf(record), c.Exit) << log_.str();
    EXPECT_EQ(RunSucceeded(record), c.Exit == ExitOk);
    EXPECT_EQ(ReasonOf(record), c.Reason);
    EXPECT_EQ(!record.Checksum.empty(), c.Checksum);
    EXPECT_EQ(EndedWithRestart(record), c.Restarted);
}

TargetConfig Ext() { return DefaultTargetConfig(TargetMode::ExtDownload, 0, 0xFFF0, 0x4701); }
TargetConfig BootLoader() { return DefaultTargetConfig(TargetMode::BootLoader, 0, 0xFFF1, 0x4702); }
TargetConfig OnBoardBoard() { return DefaultTargetConfig(TargetMode::OnBoard, 0, 0xFFF2, 0x4703); }
// An On Board board with a slave controller behind it.
TargetConfig MasterBoard() { return DefaultTargetConfig(TargetMode::OnBoard, 1, 0xFFF1, 0x470A); }

std::function<void(std::vector<TargetConfig>&)> Fault(TargetFault fault)
{
    return [fault](std::vector<TargetConfig>& targets) { targets[0].Faults.push_back(fault); };
}

constexpr TargetCommand D = TargetCommand::Download;

CommandOutcome Ok(TargetCommand command, int status = -1) { return {CommandEnd::Succeeded, command, status}; }
CommandOutcome Fail(TargetCommand command) { return {CommandEnd::Failed, command}; }

const std::string ExtHex = Samples + "/ext-demo.hex";
const std::string OnBoardHex = Samples + "/onboard-demo.hex";
const std::string Missing = Samples + "/no-such.hex";

INSTANTIATE_TEST_SUITE_P(
    Paths, RunPath,
    testing::Values(
        // 0
        PathCase{"Download", {Ext()}, ExtDownload, D, ExtHex, true, {Ok(D)}, ExitOk, "", true},
        PathCase{"DownloadOnBoard", {OnBoardBoard()}, OnBoard, D, OnBoardHex, true,
                 {Ok(D), Ok(TargetCommand::Restart, 0)}, ExitOk, "", true, true},
        PathCase{"FlashTest", {BootLoader()}, BootLoaderMode, TargetCommand::FlashTest, "", true,
                 {Ok(TargetCommand::FlashTest)}, ExitOk, ""},
        PathCase{"Connect", {Ext()}, ExtDownload, TargetCommand::Connect, "", true,
                 {Ok(TargetCommand::Connect, 0)}, ExitOk, ""},
        PathCase{"Restart", {Ext()}, ExtDownload, TargetCommand::Restart, "", true,
                 {Ok(TargetCommand::Restart, 0)}, ExitOk, ""},
        PathCase{"ReadOnBoard", {OnBoardBoard()}, OnBoard, TargetCommand::Read, "", true,
                 {Ok(TargetCommand::Read), Ok(TargetCommand::Restart, 0)}, ExitOk, "", false, true},
        PathCase{"Erase", {Ext()}, ExtDownload, TargetCommand::Erase, "", true, {Ok(TargetCommand::Erase)}, ExitOk,
                 ""},
        PathCase{"SlaveUpdate", {MasterBoard()}, OnBoard, TargetCommand::SlaveUpdate, "", true,
                 {Ok(TargetCommand::SlaveUpdate)}, ExitOk, ""},
        // 1
        PathCase{"WriteRejected", {Ext()}, ExtDownload, D, ExtHex, true, {Fail(D)}, ExitFailure, "operation failed",
                 true, false, Fault({FaultKind::BadChecksum, 0, CmdWrite})},
        PathCase{"VerifyDiffers", {Ext()}, ExtDownload, TargetCommand::Verify, ExtHex, true,
                 {Fail(TargetCommand::Verify)}, ExitFailure, "operation failed", true},
        // The panel shows success for any reply; the status decides.
        PathCase{"RestartStatus7", {Ext()}, ExtDownload, TargetCommand::Restart, "", true,
                 {Ok(TargetCommand::Restart, 7)}, ExitFailure, "operation failed", false, false,
                 Fault({FaultKind::Status, 0, CmdRestart, 7})},
        PathCase{"OnBoardRestartStatus7", {OnBoardBoard()}, OnBoard, D, OnBoardHex, true,
                 {Ok(D), Ok(TargetCommand::Restart, 7)}, ExitFailure, "operation failed", true, true,
                 Fault({FaultKind::Status, 0, CmdRestart, 7})},
        PathCase{"ConnectInitStatus2", {Ext()}, ExtDownload, TargetCommand::Connect, "", true,
                 {Ok(TargetCommand::Connect, 2)}, ExitFailure, "operation failed", false, false,
                 Fault({FaultKind::Status, 0, CmdInit, 2})},
        PathCase{"Unplugged", {Ext()}, ExtDownload, D, ExtHex, true, {{CommandEnd::BoardGone}, Fail(D)}, ExitFailure,
                 "operation failed", true, false, Fault({FaultKind::Unplug, 100})},
        PathCase{"SlaveUpdateFailed", {MasterBoard()}, OnBoard, TargetCommand::SlaveUpdate, "", true,
                 {Fail(TargetCommand::SlaveUpdate)}, ExitFailure, "operation failed", false, false,
                 [](std::vector<TargetConfig>& targets) { targets[0].SlaveDoneStatus = 2; }},
        PathCase{"NotConfirmed", {Ext()}, ExtDownload, D, ExtHex, false, {{CommandEnd::NotConfirmed, D}}, ExitFailure,
                 "not confirmed"},
        // Only a download not confirmed has a reason of its own.
        PathCase{"EraseNotConfirmed", {Ext()}, ExtDownload, TargetCommand::Erase, "", false,
                 {{CommandEnd::NotConfirmed, TargetCommand::Erase}}, ExitFailure, "operation failed"},
        // The board pulled out of a station's slot aborts the run; the program goes on.
        PathCase{"AbortedByTheBoardLeaving", {Ext()}, ExtDownload, D, ExtHex, true, {{CommandEnd::Aborted, D}},
                 ExitFailure, "operation failed", true, false, nullptr, "Write ", false},
        // 2
        PathCase{"FileNotFound", {Ext()}, ExtDownload, D, Missing, true, {{CommandEnd::FileNotFound, D}}, ExitUsage,
                 "file not found"},
        PathCase{"VerifyFileNotFound", {Ext()}, ExtDownload, TargetCommand::Verify, Missing, true,
                 {{CommandEnd::FileNotFound, TargetCommand::Verify}}, ExitUsage, "file not found"},
        // 4
        PathCase{"EntryRefused", {[] {
                     TargetConfig board = OnBoardBoard();
                     board.RefuseFeatureRows = {1};
                     return board;
                 }()},
                 OnBoard, D, OnBoardHex, true, {{CommandEnd::HardwareRefused}, Fail(D)}, ExitRefused,
                 "hardware not supported", true},
        PathCase{"TwoBoards", {OnBoardBoard(), DefaultTargetConfig(TargetMode::OnBoard, 0, 0xFFF2, 0x4703)}, OnBoard,
                 D, OnBoardHex, true, {{CommandEnd::MultipleBoards}}, ExitRefused, "multiple devices"},
        // 130
        PathCase{"Interrupted", {Ext()}, ExtDownload, D, ExtHex, true, {{CommandEnd::Aborted, D}}, ExitInterrupted,
                 "interrupted", true, false, nullptr, "Write ", true}),
    [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.Name); });

}  // namespace
