// A board's session and the per-board thread of --all and the station, on
// simulated targets served on the board's own loop with a manual clock, so
// that reply times and time-outs cost no real time.
#include "core/EventQueueLoop.h"
#include "device/DeviceTables.h"
#include "fakes/NullHidBackend.h"
#include "hid/DeviceSource.h"
#include "hid/HidController.h"
#include "run/BoardSession.h"
#include "run/BoardThread.h"
#include "run/RunStatus.h"
#include "sim/Scenario.h"
#include "sim/SimBackend.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

const std::string ExtHex = SamplePath("ext-demo.hex");
const std::string OnBoardHex = SamplePath("onboard-demo.hex");

// The scenario's targets, made afresh for every loop that asks (each run's).
class ScenarioSource : public DeviceSource {
public:
    // Only the scenario's text is kept, so one source can serve several runs in turn, and no
    // target's state passes from one to the next.
    explicit ScenarioSource(std::string scenario) : scenario_(std::move(scenario)) {}
    std::unique_ptr<HidBackend> MakeBackend(EventLoop& loop, std::string& error) override
    {
        return MakeScenario(loop, BuiltInDeviceTables(), scenario_, error);
    }

private:
    std::string scenario_;
};

// Opening succeeds here but no target turns up, which ends as "No Device.". UnopenableSource below
// has no back end at all, and that ends as a failure with a reason.
class NoTargetSource : public DeviceSource {
public:
    std::unique_ptr<HidBackend> MakeBackend(EventLoop&, std::string&) override
    {
        return std::make_unique<NullHidBackend>();
    }
};

// A null back end together with a filled error is how a source reports failure. The board's result
// repeats the text after "Cannot open the HID devices: ".
class UnopenableSource : public DeviceSource {
public:
    std::unique_ptr<HidBackend> MakeBackend(EventLoop&, std::string& error) override
    {
        error = "permission denied";
        return nullptr;
    }
};

// The settings shared by these tests, with AssumeYes set because nobody is there to answer a
// question. The file name is empty for the commands that are run here without one, restart and
// slave-update.
TargetRunOptions Options(TargetCommand command, const std::string& hex, int mode = NoMode)
{
    TargetRunOptions options;
    options.Command = command;
    options.Ui.Mode = mode;
    options.Ui.AssumeYes = true;
    options.Ui.Verify = true;
    options.Ui.RestartDelay = 1;
    options.Ui.HexFile = hex;
    return options;
}

// The members are built in the order of their declaration, and the later ones use the earlier: Ui
// takes the address of Log through LogStreams, and Board takes Options, Ui and Source. Moving Log
// below Ui would hand out a stream that is not yet built. Source is a reference, so the caller's
// source must outlive this object.
struct SessionRun {
    TargetRunOptions Options;
    DeviceSource& Source;
    std::ostringstream Log;
    RunOperator Ui{Options.Ui, LogStreams()};
    BoardSession Board{Options, BuiltInDeviceTables(), Ui, Source, "", EventQueueLoop::Clock::Manual};

    // The initialisers of Ui and Board read the member Options, not the parameter, which has been
    // moved from by then.
    SessionRun(TargetRunOptions options, DeviceSource& source) : Options(std::move(options)), Source(source) {}
    TerminalStreams LogStreams()
    {
        TerminalStreams streams;
        streams.File = &Log;
        return streams;
    }
};

// The session is opened once and then run twice. The second round must give a complete record of
// its own, so nothing left from the first may spoil its result, serial number or checksum.
TEST(BoardSession, RunsTheCommandAgainForTheNextBoard)
{
    ScenarioSource source("ext");
    SessionRun run(Options(TargetCommand::Download, ExtHex), source);
    std::string error;
    ASSERT_TRUE(run.Board.Open(error)) << error;
    // A wait of 0 is enough because the simulated target is present from the start.
    ASSERT_TRUE(run.Board.WaitForTarget(0));
    for (int board = 1; board <= 2; ++board) {
        const RunRecord record = run.Board.Run("");
        EXPECT_EQ(record.Result(), "Download Success.") << "board " << board << "\n" << run.Log.str();
        EXPECT_TRUE(record.HaveDevice);
        EXPECT_EQ(record.Serial, "QZ47SIM0001");
        EXPECT_EQ(record.Checksum, "00BF-317D");
        EXPECT_GT(record.Commands, 0);
        EXPECT_EQ(ExitStatusOf(record), ExitOk);
    }
}

// Abort before the run: nothing is sent, and the run says it was interrupted.
TEST(BoardSession, AbortedBeforeTheRunSendsNothing)
{
    ScenarioSource source("ext");
    SessionRun run(Options(TargetCommand::Download, ExtHex), source);
    std::string error;
    ASSERT_TRUE(run.Board.Open(error)) << error;
    ASSERT_TRUE(run.Board.WaitForTarget(0));
    // Abort comes while no run is under way, so the session has to remember it until Run is
    // called.
    run.Board.Abort();
    const RunRecord record = run.Board.Run("");
    EXPECT_TRUE(record.Interrupted);
    EXPECT_EQ(record.Commands, 0);
    // An interrupted run has no result at all, which keeps it apart from a failed one. Its exit
    // status differs as well.
    EXPECT_TRUE(record.Results.empty());
    EXPECT_EQ(ExitStatusOf(record), ExitInterrupted);
}

TEST(BoardSession, WithoutATargetTheRunIsNoDevice)
{
    NoTargetSource source;
    SessionRun run(Options(TargetCommand::Restart, ""), source);
    std::string error;
    ASSERT_TRUE(run.Board.Open(error)) << error;
    EXPECT_FALSE(run.Board.WaitForTarget(3000));  // the manual clock: no real wait
    // Run may be called although the wait found nothing: it still returns a record, with "No
    // Device." as its result.
    const RunRecord record = run.Board.Run("");
    EXPECT_EQ(record.Result(), "No Device.");
    EXPECT_FALSE(record.HaveDevice);
    EXPECT_FALSE(RunSucceeded(record));
}

// The boards of a source, as --all finds them.
std::vector<PresentBoard> BoardsOf(const std::string& scenario)
{
    // The loop is declared before the controller that uses it, so it is destroyed after it. The
    // boards are returned by value and outlive both.
    EventQueueLoop loop(EventQueueLoop::Clock::Manual);
    std::string error;
    auto backend = MakeScenario(loop, BuiltInDeviceTables(), scenario, error);
    // The ASSERT macros return void and so cannot be used in a function that returns a value.
    EXPECT_TRUE(backend) << error;
    HidController hid(loop, std::move(backend));
    int mode = NoMode;
    return ScanBoards(hid, BuiltInDeviceTables(), mode);
}

// The run of one board on its thread, waited for.
struct ThreadRun {
    // The callback may count on the board's thread while the test reads on its own, hence the
    // atomic. It is declared before Run so that it exists before the thread can start and until
    // Run has been destroyed.
    std::atomic<int> Finished{0};
    BoardThread Run;

    // The callback keeps a pointer to this object, so the object must stay where it is. The atomic
    // member already rules out copying it.
    ThreadRun(const TargetRunOptions& options, DeviceSource& source, PresentBoard board)
        : Run(options, options.Ui, BuiltInDeviceTables(), source, std::move(board), "", [this] { ++Finished; },
              EventQueueLoop::Clock::Manual)
    {
    }
    // The tests read the record and the log only after Join, when the board's thread no longer
    // writes to them.
    void StartAndJoin()
    {
        Run.Start();
        Run.Join();
    }
};

// Each board's thread reaches only its own board's interfaces.
TEST(BoardThread, RunsOnlyItsOwnBoard)
{
    const std::vector<PresentBoard> boards = BoardsOf("two-onboard");
    // With an empty list the loop below would check nothing and the test would still pass.
    ASSERT_EQ(boards.size(), 2u);
    // Each thread gets new simulated targets, not the ones scanned above, so it has to recognise
    // its board by what PresentBoard says of it.
    ScenarioSource source("two-onboard");
    const TargetRunOptions options = Options(TargetCommand::Download, OnBoardHex, OnBoard);
    for (const PresentBoard& board : boards) {
        ThreadRun run(options, source, board);
        run.StartAndJoin();
        EXPECT_TRUE(run.Run.Ended());
        EXPECT_EQ(run.Finished, 1);
        const RunRecord& record = run.Run.Record();
        // Both boards of the scenario are there for each thread, so the serial number is what
        // proves that the thread took its own.
        EXPECT_EQ(record.Serial, board.Serial) << run.Run.Log();
        EXPECT_TRUE(RunSucceeded(record)) << record.Result() << "\n" << run.Run.Log();
        EXPECT_NE(run.Run.Log().find("Download Success."), std::string::npos);
    }
}

// A board whose devices cannot be opened fails, red, with the reason in its log.
TEST(BoardThread, ABoardThatCannotBeOpenedFails)
{
    UnopenableSource source;
    const TargetRunOptions options = Options(TargetCommand::Download, ExtHex, ExtDownload);
    // The board is made by hand with little more than a key, since its devices are never reached.
    PresentBoard board;
    board.Key = "sim:0001";
    ThreadRun run(options, source, board);
    run.StartAndJoin();
    EXPECT_EQ(run.Finished, 1);
    const RunRecord& record = run.Run.Record();
    // Exactly one result: the failure to open must not be followed by a second one such as "No
    // Device.".
    ASSERT_EQ(record.Results.size(), 1u);
    EXPECT_EQ(record.Result(), "Cannot open the HID devices: permission denied");
    EXPECT_EQ(record.ResultColour, Colour::Red);
    EXPECT_FALSE(record.PresentAtEnd);
    // No target was seen, so the mode in the record can only come from the options. That is why
    // this test asks for ExtDownload.
    EXPECT_EQ(record.Mode, ExtDownload);
    EXPECT_EQ(ExitStatusOf(record), ExitFailure);
    EXPECT_EQ(run.Run.Log(), "Cannot open the HID devices: permission denied\n");
}

// Ctrl-C before a board's thread has started its command: it never starts it.
TEST(BoardThread, AbortedBeforeItStartsSendsNothing)
{
    const std::vector<PresentBoard> boards = BoardsOf("ext");
    ASSERT_EQ(boards.size(), 1u);
    ScenarioSource source("ext");
    const TargetRunOptions options = Options(TargetCommand::Download, ExtHex);
    ThreadRun run(options, source, boards.front());
    // Abort comes before Start. The thread must still run to its end and call the callback once,
    // or whoever counts finished boards would wait for this one without end.
    run.Run.Abort();
    run.StartAndJoin();
    EXPECT_EQ(run.Finished, 1);
    EXPECT_TRUE(run.Run.Record().Interrupted);
    EXPECT_EQ(run.Run.Record().Commands, 0);
    EXPECT_EQ(ExitStatusOf(run.Run.Record()), ExitInterrupted);
}

// slave-update on a board without a slave controller is refused as no target, as for one board.
TEST(BoardThread, SlaveUpdateWithoutASlaveIsNoTarget)
{
    const std::vector<PresentBoard> boards = BoardsOf("onboard-v0");
    ASSERT_EQ(boards.size(), 1u);
    // Makes sure that the scan itself saw no slave controller, which is what the refusal below
    // rests on.
    EXPECT_FALSE(boards.front().Slave);
    ScenarioSource source("onboard-v0");
    const TargetRunOptions options = Options(TargetCommand::SlaveUpdate, "", OnBoard);
    ThreadRun run(options, source, boards.front());
    run.StartAndJoin();
    // The reason is in Refusal, no command was sent, and the exit status is that of a missing
    // target, not of a failed run.
    EXPECT_EQ(run.Run.Record().Refusal, "no target");
    EXPECT_EQ(run.Run.Record().Commands, 0);
    EXPECT_EQ(ExitStatusOf(run.Run.Record()), ExitNoTarget);
}

}  // namespace
