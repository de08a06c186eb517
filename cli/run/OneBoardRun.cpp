/*
 * Runs a target command on one board, or with --repeat on board after board, and turns the run
 * records into messages, JSON and an exit status. RunOneBoard opens the board session and hands
 * over to Run, which waits for a target and then loops over RunOnce, PrintFinal and NextBoard
 * until Finish settles the status. The waits pump the board session, and a signal aborts that
 * session, which Interrupted() then reports. Under --json the log text moves to standard error, so
 * that standard output is kept for the JSON objects.
 */
#include "cli/run/OneBoardRun.h"

#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/SignalWatcher.h"
#include "cli/report/RunLog.h"
#include "cli/report/TerminalOperator.h"
#include "cli/run/EarlyEnd.h"
#include "core/Session.h"
#include "hid/AccessHint.h"
#include "hid/DeviceSource.h"
#include "hid/HidController.h"
#include "run/BoardSession.h"
#include "run/Boards.h"
#include "run/RestartWait.h"
#include "run/RunWaits.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <vector>

namespace {

// NO_COLOR counts when it is set and not empty, whatever its value: NO_COLOR=0 turns colour off
// just as NO_COLOR=1 does.
bool ColourWanted(int stream)
{
    const char* noColour = std::getenv("NO_COLOR");
    return TakesEscapes(stream) && (noColour == nullptr || *noColour == '\0');
}

// Everything one invocation holds, built in the order the window builds it.
class OneBoardRun {
public:
    // Members are built in the order of their declaration, so err_, logStream_ and logFd_ must
    // stay declared above ui_: Streams() reads them while ui_ is being built. board_ follows
    // because it is given ui_.
    OneBoardRun(const TargetRunOptions& options, const DeviceTables& tables, DeviceSource& source, std::ostream& out,
                std::ostream& err, RunLog& log)
        : options_(options),
          source_(source),
          out_(out),
          err_(err),
          log_(log),
          logStream_(options.Json ? err : out),
          logFd_(options.Json ? StdErr : StdOut),
          ui_(options.Ui, Streams(log.Stream())),
          board_(options, tables, ui_, source)
    {
    }

    // The watcher's callback calls board_.Abort(), so the watcher has to go while board_ still
    // exists. Resetting it here keeps that true even if the members are reordered.
    ~OneBoardRun() { watcher_.reset(); }

    bool Start(std::string& error);
    int Run();

private:
    TerminalStreams Streams(std::ostream* logFile) const
    {
        TerminalStreams streams;
        streams.Log = &logStream_;
        streams.LogColour = ColourWanted(logFd_);
        streams.Messages = &err_;
        streams.Progress = TakesEscapes(StdErr);
        streams.File = logFile;
        // With standard input redirected there is no answer stream, so piped data is not handed
        // over as answers.
        streams.Answers = IsTerminal(StdIn) ? &std::cin : nullptr;
        return streams;
    }

    bool Interrupted() const { return board_.Aborted(); }
    bool Present() const { return board_.Present(); }
    bool PumpUntil(const std::function<bool()>& done, std::uint32_t ms) { return board_.PumpUntil(done, ms); }

    bool WaitForTarget();
    RunRecord RunOnce();
    bool NextBoard(const RunRecord& last);
    void SettleAfterRestart();
    void PrintFinal(const RunRecord& run);
    int Finish(const std::vector<RunRecord>& runs);

    const TargetRunOptions& options_;
    DeviceSource& source_;
    std::ostream& out_;
    std::ostream& err_;
    RunLog& log_;
    std::ostream& logStream_;
    const int logFd_;

    TerminalOperator ui_;
    BoardSession board_;
    std::unique_ptr<SignalWatcher> watcher_;
    BoardFileNames outputNames_{options_.OutputFile};  // read --repeat: a file per board
};

bool OneBoardRun::Start(std::string& error)
{
    if (!board_.Open(error))
        return false;
    // Created after a successful Open, so a signal callback does not reach a session that failed
    // to open.
    watcher_ = std::make_unique<SignalWatcher>([this] { board_.Abort(); });
    return true;
}

// The first device-change notice selects the target; --wait (and --repeat,
// which waits for its first board without limit) gives one time to arrive.
bool OneBoardRun::WaitForTarget()
{
    if (board_.WaitForTarget(0) || Interrupted())
        return Present() && !Interrupted();
    // A limit of 0 means two things: with --repeat it waits without end, while a single command
    // gives up just below. --repeat with WaitMs 5000 skips this branch and gets the bounded wait
    // at the end.
    if (options_.Repeat && options_.WaitMs == 0) {
        ui_.Notice("Waiting for a board...");
        return PumpUntil([this] { return Present(); }, 0) && board_.LetArrivalSettle();
    }
    if (options_.WaitMs == 0)
        return false;
    ui_.Say("Waiting for a target...", Colour::Blue);
    return PumpUntil([this] { return Present(); }, options_.WaitMs) && board_.LetArrivalSettle();
}

RunRecord OneBoardRun::RunOnce()
{
    std::string file = options_.OutputFile;
    if (const HidDevice* device = board_.CoreSession().DownloadDevice) {
        // A name is drawn per board and only once a device is selected, since it is made from that
        // device's info. outputNames_ lives for the whole invocation, not for one board.
        if (options_.Repeat && options_.Command == TargetCommand::Read)
            file = outputNames_.Next(BoardNameOf(device->Info()));
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04X:%04X", static_cast<unsigned>(device->VendorID()),
                      static_cast<unsigned>(device->ProductID()));
        log_.WriteLine("Device: " + device->Path() + " (" + ids + "), mode " + ModeName(ui_.ModeIndex()));
    }
    RunRecord run = board_.Run(file);
    // A run without a result of its own is logged by its reason. Under --repeat, Finish calls
    // SetResult again with the total line.
    log_.SetResult(run.Result().empty() ? ReasonOf(run) : run.Result());
    log_.SetStages(StagesText(run.Stages));
    return run;
}

void OneBoardRun::PrintFinal(const RunRecord& run)
{
    if (run.Refusal.empty() && (run.Outcomes.empty() || run.Outcomes.back().End == CommandEnd::NotConfirmed))
        err_ << "qz47flash-cli: nothing was done"
             << (run.Command == TargetCommand::Download ? " (the download was not confirmed)\n"
                 : run.Command == TargetCommand::Erase  ? " (the erase was not confirmed)\n"
                                                        : "\n");
    // A second interface (an On Board target's bridge) the system would not open.
    if (!RunSucceeded(run) && !board_.Hid().LastOpenError().empty())
        err_ << AccessHint(board_.Hid().LastOpenError(), options_.DeviceTableFile) << "\n";
    // A Connect run gets at most one of the next two lines: InitStatus 3 prints the first, 0 with
    // the board gone prints the second, and a negative value prints neither.
    if (run.Command == TargetCommand::Connect && run.InitStatus > 0)
        err_ << "qz47flash-cli: the target answered the init command with status " << run.InitStatus << "\n";
    if (run.Command == TargetCommand::Connect && run.InitStatus == 0 && !run.PresentAtEnd)
        err_ << "qz47flash-cli: the target went away before the command ended\n";
    if (run.RestartStatus > 0)
        err_ << "qz47flash-cli: the target answered the restart command with status " << run.RestartStatus << "\n";
    if (run.Interrupted)
        err_ << "qz47flash-cli: interrupted\n";
}

// A restarted On Board target leaves the bus and comes back by itself after
// the restart delay: that is not the next board.
void OneBoardRun::SettleAfterRestart()
{
    WaitForRestartedBoards([this](const auto& done, std::uint32_t ms) { return PumpUntil(done, ms); },
                           [this] { return Present() ? 1u : 0u; }, 1, ui_.RestartDelaySeconds());
}

// --repeat: the board is taken away and the next one arrives.
bool OneBoardRun::NextBoard(const RunRecord& last)
{
    // This must come before the removal wait. Otherwise a restarting board dropping off the bus
    // would pass for its removal and its return for the next board, and the same board would be
    // run twice.
    if (EndedWithRestart(last))
        SettleAfterRestart();
    source_.BoardsDone();
    // On standard error, so that the station sees them also under --quiet.
    if (Present())
        ui_.Notice("Remove the board.");
    // There is no time limit here, so false means the wait was broken off, and Run then leaves its
    // loop.
    if (!PumpUntil([this] { return !Present(); }, 0))
        return false;
    ui_.Notice("Waiting for the next board...");
    return PumpUntil([this] { return Present(); }, 0) && board_.LetArrivalSettle();
}

int OneBoardRun::Finish(const std::vector<RunRecord>& runs)
{
    // runs is not empty here, because Run stores a record before it can leave its loop.
    int status = ExitStatusOf(runs.back());
    if (options_.Repeat) {
        ui_.Say(TotalLine(runs), Colour::Black, true);
        log_.SetResult(TotalLine(runs));
        // An interrupt outranks everything, and a usage status from the last board is kept.
        // Otherwise one failed board among ten is enough for ExitFailure, even if the last one
        // passed.
        if (Interrupted())
            status = ExitInterrupted;
        else if (status != ExitUsage)
            status = std::all_of(runs.begin(), runs.end(), RunSucceeded) ? ExitOk : ExitFailure;
    }
    std::string error;
    if (!source_.Finish(error))
        err_ << "qz47flash-cli: " << error << "\n";
    if (options_.Json)
        out_ << (options_.Repeat ? JsonTotal(runs, status, Interrupted()) : JsonRun(runs.back(), status)) << std::endl;
    return status;
}

int OneBoardRun::Run()
{
    if (!WaitForTarget()) {
        // Asked first because an aborted wait returns false too, just like a target that did not
        // come.
        if (Interrupted())
            return EndInterrupted(options_, out_, err_, log_, NoMode);
        return EndNoTarget(options_, out_, err_, log_, board_.Hid(), board_.CoreSession().Tables, ui_.ModeIndex(), "",
                           [this] { ui_.Say("No Device.", Colour::Gray, true); });
    }
    if (const int status = EndIfUnavailable(options_, out_, err_, log_, ui_.ModeIndex(), ui_.MasterToSlaveShown());
        status != ExitOk)
        return status;

    std::vector<RunRecord> runs;
    while (true) {
        runs.push_back(RunOnce());
        // The reference is good for this round only, since the next push_back may move the
        // records.
        const RunRecord& run = runs.back();
        PrintFinal(run);
        if (!options_.Repeat)
            break;
        const int board = static_cast<int>(runs.size());
        ui_.Say(BoardLine(board, run), RunSucceeded(run) ? Colour::Green : Colour::Red, true);
        // One line per board as soon as it is done, so a killed run keeps them.
        if (options_.Json)
            out_ << JsonRun(run, ExitStatusOf(run), board) << std::endl;
        // RepeatCount 0 sets no limit; with 3 the loop ends after the third record. NextBoard
        // stands last in the condition below because it asks for the board to be removed and
        // waits, which must not happen once the run is due to end.
        const bool enough = options_.RepeatCount > 0 && static_cast<int>(runs.size()) >= options_.RepeatCount;
        if (enough || run.Interrupted || ExitStatusOf(run) == ExitUsage || !NextBoard(run))
            break;
    }
    return Finish(runs);
}

}  // namespace

int RunOneBoard(const TargetRunOptions& options, const DeviceTables& tables, DeviceSource& source, std::ostream& out,
                std::ostream& err, RunLog& log)
{
    OneBoardRun run(options, tables, source, out, err, log);
    std::string error;
    // No run record exists yet at this point, so the failure is reported through EndEarly instead
    // of Finish.
    if (!run.Start(error))
        return EndEarly(options, out, err, log, ExitUsage, "cannot start", "qz47flash-cli: " + error);
    return run.Run();
}
