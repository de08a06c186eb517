#include "cli/run/AllBoardsRun.h"

#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/SignalWatcher.h"
#include "cli/report/RunLog.h"
#include "cli/report/TerminalOperator.h"
#include "cli/run/EarlyEnd.h"
#include "core/Controls.h"
#include "core/EventQueueLoop.h"
#include "core/Session.h"
#include "device/DeviceTables.h"
#include "device/FlashRegion.h"
#include "hid/DeviceSource.h"
#include "hid/HidController.h"
#include "image/ImageLoad.h"
#include "run/BoardThread.h"
#include "run/Boards.h"
#include "run/RestartWait.h"
#include "run/RunWaits.h"
#include "run/TextBar.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Time between scheduled redraws, about five a second; a board that ends while others still run
// causes an extra one.
constexpr std::uint32_t RedrawMs = 200;

// The confirmation of a download, once for all boards, on an image of its own.
class NoDevices : public HidBackend {
public:
    std::vector<HidInterfaceInfo> Scan() override { return {}; }
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo&, std::string& error) override
    {
        error = "no device";
        return nullptr;
    }
    // Drops the callback: with no devices there is never a change to report.
    void Watch(std::function<void()>) override {}
};

// The main thread: waits for the boards, starts their runs, reports.
class AllBoardsRun {
public:
    AllBoardsRun(const TargetRunOptions& options, const DeviceTables& tables, DeviceSource& source, std::ostream& out,
                 std::ostream& err, RunLog& log)
        : options_(options),
          tables_(tables),
          source_(source),
          out_(out),
          err_(err),
          lines_(options.Json ? err : out),
          log_(log),
          progress_(!options.Json && options.Ui.Progress && IsTerminal(StdOut)),
          mode_(options.Ui.Mode)
    {
    }
    ~AllBoardsRun()
    {
        watcher_.reset();
        if (hid_)
            hid_->OnDeviceChange = nullptr;
    }

    bool Start(std::string& error);
    int Run();

private:
    bool PumpUntil(const std::function<bool()>& done, std::uint32_t ms);
    std::vector<PresentBoard> PresentBoards();
    bool LetArrivalSettle();
    std::vector<PresentBoard> WaitForSet(bool first);
    bool Confirmed();
    std::vector<RunRecord> RunSet(const std::vector<PresentBoard>& boards);
    TerminalSettings BoardSettings() const;
    void BoardFinished(BoardThread& run);
    void Redraw();
    void ScheduleRedraw(int set);
    void EraseProgress();
    bool NextSet(const std::vector<RunRecord>& last, std::vector<PresentBoard>& next);
    void Say(const std::string& text) { lines_ << text << std::endl; }
    std::string TotalJson(const std::vector<RunRecord>& records, int status, int set) const;
    int Finish(const std::vector<RunRecord>& all, int sets);

    const TargetRunOptions& options_;
    const DeviceTables& tables_;
    DeviceSource& source_;
    std::ostream& out_;
    std::ostream& err_;
    // Takes the readable lines: the error stream under JSON, so that the output stream carries
    // JSON alone, otherwise the output stream.
    std::ostream& lines_;
    RunLog& log_;
    const bool progress_;

    EventQueueLoop loop_{EventQueueLoop::Clock::Real};
    std::unique_ptr<HidController> hid_;
    std::unique_ptr<SignalWatcher> watcher_;
    std::atomic<bool> interrupted_{false};
    int mode_ = NoMode;  // without --mode: the first target found chooses it
    int changes_ = 0;

    std::mutex runsMutex_;  // the watcher's thread reaches the runs
    std::vector<std::unique_ptr<BoardThread>> runs_;
    // Runs of the current set not yet reported. Only the main thread changes it, so it needs no
    // lock.
    int running_ = 0;
    int sets_ = 0;   // sets started
    BoardFileNames outputNames_{options_.OutputFile};  // read: across every set
    int drawn_ = 0;  // progress lines on the terminal
};

bool AllBoardsRun::Start(std::string& error)
{
    std::unique_ptr<HidBackend> backend = source_.MakeBackend(loop_, error);
    if (!backend)
        return false;
    hid_ = std::make_unique<HidController>(loop_, std::move(backend));
    hid_->OnDeviceChange = [this] { ++changes_; };
    // The flag is set before the lock is taken. RunSet fills runs_ under the same lock and then
    // checks the flag, so a run is either in the list here and aborted, or is created later and
    // aborted by RunSet.
    watcher_ = std::make_unique<SignalWatcher>([this] {
        interrupted_ = true;
        std::lock_guard lock(runsMutex_);
        for (auto& run : runs_)
            run->Abort();
        // The empty message wakes a main thread waiting in the loop, so that it checks the
        // interrupt flag again.
        loop_.Post([] {});
    });
    return true;
}

bool AllBoardsRun::PumpUntil(const std::function<bool()>& done, std::uint32_t ms)
{
    // Adds the interrupt as a reason to give up. Callers get false when the time ran out or the
    // user interrupted; an ms of zero sets no time limit.
    return ::PumpUntil(loop_, done, ms, [this] { return interrupted_.load(); });
}

std::vector<PresentBoard> AllBoardsRun::PresentBoards()
{
    return ScanBoards(*hid_, tables_, mode_);
}

bool AllBoardsRun::LetArrivalSettle()
{
    ::LetArrivalSettle(loop_, changes_, [this] { return interrupted_.load(); });
    return !interrupted_;
}

// The boards attached at the start, or with --wait or --count once they have
// arrived; later sets of --repeat wait without a limit.
std::vector<PresentBoard> AllBoardsRun::WaitForSet(bool first)
{
    PumpUntil([this] { return changes_ > 0; }, 0);
    const std::size_t wanted = static_cast<std::size_t>(std::max(options_.Count, 1));
    std::vector<PresentBoard> boards = PresentBoards();
    const bool waits = !first || options_.Count > 0 || options_.WaitMs != 0 || options_.Repeat;
    if (!waits || interrupted_)
        return boards;
    if (boards.size() < wanted) {
        const std::string count = options_.Count > 0 ? std::to_string(options_.Count) + " " : "";
        Say(first ? (options_.Count > 0 ? "Waiting for " + count + "boards..." : std::string("Waiting for a board..."))
                  : "Waiting for the next " + count + "boards...");
        if (!PumpUntil([&] { return PresentBoards().size() >= wanted; }, first ? options_.WaitMs : 0))
            return PresentBoards();  // too few in the time given
    }
    if (!LetArrivalSettle())
        return {};
    return PresentBoards();
}

bool AllBoardsRun::Confirmed()
{
    if (options_.Command != TargetCommand::Download || options_.Ui.AssumeYes)
        return true;
    TerminalSettings settings = options_.Ui;
    settings.Mode = mode_;
    TerminalStreams streams;
    streams.Messages = &err_;
    streams.Answers = IsTerminal(StdIn) ? &std::cin : nullptr;
    TerminalOperator ui(settings, streams);
    HidController none(loop_, std::make_unique<NoDevices>());
    Session session(ui, loop_, none, tables_);
    SelectRegionForMode(session);
    return LoadHexImage(session, options_.Ui.HexFile);
}

void AllBoardsRun::ScheduleRedraw(int set)
{
    Redraw();
    // Each redraw books the next one. The set number ends the chain: a timer left from set 1 that
    // fires during set 2 finds sets_ changed and stops, where otherwise two chains would run side
    // by side.
    loop_.PostDelayed(RedrawMs, [this, set] {
        if (set == sets_ && running_ > 0)
            ScheduleRedraw(set);
    });
}

void AllBoardsRun::EraseProgress()
{
    // Every progress line ends in a newline, so the cursor stands below the block. With three
    // lines drawn this moves up three, returns to the first column and clears to the end of the
    // screen. Zero is excluded because terminals take a move of 0 as 1.
    if (drawn_ > 0)
        out_ << "\033[" << drawn_ << "A\r\033[J";
    drawn_ = 0;
}

// One line per running board: its name, a bar and what it is doing.
void AllBoardsRun::Redraw()
{
    if (!progress_)
        return;
    EraseProgress();
    std::lock_guard lock(runsMutex_);
    for (const auto& run : runs_) {
        if (run->Ended())
            continue;
        const int percent = run->Percent();
        out_ << run->Board().Name << "  " << TextBar(percent, 100, 20) << " " << percent << "%  " << run->Stage()
             << '\n';
        ++drawn_;
    }
    out_.flush();
}

// Each board's operator: confirmed once for all boards, and every board keeps its whole log.
TerminalSettings AllBoardsRun::BoardSettings() const
{
    TerminalSettings settings = options_.Ui;
    settings.Mode = mode_;
    settings.AssumeYes = true;
    settings.Output = OutputLevel::Verbose;
    return settings;
}

// On the main thread, as each board's run ends: its line, its JSON, its log.
void AllBoardsRun::BoardFinished(BoardThread& run)
{
    run.Join();
    const RunRecord& record = run.Record();
    const std::string& name = run.Board().Name;
    std::string line = name + ": " + (record.Result().empty() ? "(nothing was done)" : record.Result()) + " (" +
                       record.Elapsed;
    if (!record.Checksum.empty())
        line += ", checksum " + record.Checksum;
    line += ")";
    if (!record.Output.empty())
        line += " saved to " + record.Output;
    if (record.OutputFailed)
        line += " not saved: cannot write " + run.Output();
    for (const std::string& box : record.Boxes)
        line += " " + box;
    EraseProgress();
    Say(line);
    if (options_.Json)
        out_ << JsonRun(record, ExitStatusOf(record), {{"board", JsonString(name)}}) << std::endl;
    if (std::ostream* file = log_.Stream()) {
        std::istringstream lines(run.Log());
        for (std::string text; std::getline(lines, text);)
            *file << name << ": " << text << '\n';
        file->flush();
    }
    --running_;
}

std::vector<RunRecord> AllBoardsRun::RunSet(const std::vector<PresentBoard>& boards)
{
    const TerminalSettings settings = BoardSettings();
    {
        std::lock_guard lock(runsMutex_);
        runs_.clear();
        for (const PresentBoard& board : boards) {
            const std::string output = options_.Command == TargetCommand::Read ? outputNames_.Next(board.Name) : "";
            // Each run wakes the main thread when it has ended.
            runs_.push_back(std::make_unique<BoardThread>(options_, settings, tables_, source_, board, output,
                                                          [this] { loop_.Post([] {}); }));
            if (interrupted_)
                runs_.back()->Abort();
        }
    }
    std::vector<bool> reported(runs_.size(), false);
    running_ = static_cast<int>(runs_.size());
    for (auto& run : runs_)
        run->Start();

    // Progress lines while this set runs; a redraw left over from an earlier set does nothing.
    const int set = ++sets_;
    if (progress_)
        ScheduleRedraw(set);
    while (running_ > 0) {
        loop_.ProcessMessages();
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            if (runs_[i]->Ended() && !reported[i]) {
                reported[i] = true;
                BoardFinished(*runs_[i]);
                if (progress_ && running_ > 0)
                    Redraw();
            }
        }
    }
    std::vector<RunRecord> records;
    std::lock_guard lock(runsMutex_);
    for (const auto& run : runs_)
        records.push_back(run->Record());
    runs_.clear();
    return records;
}

// --repeat: the set is taken away and the next one arrives.
bool AllBoardsRun::NextSet(const std::vector<RunRecord>& last, std::vector<PresentBoard>& next)
{
    // Restarted On Board boards leave the bus and come back by themselves
    // after the restart delay: that is not the next set.
    const bool restarted = std::any_of(last.begin(), last.end(), EndedWithRestart);
    if (restarted)
        WaitForRestartedBoards([this](const auto& done, std::uint32_t ms) { return PumpUntil(done, ms); },
                               [this] { return PresentBoards().size(); }, last.size(), options_.Ui.RestartDelay);
    source_.BoardsDone();
    std::vector<std::string> old;
    for (const PresentBoard& board : PresentBoards())
        old.push_back(board.Arrival);
    if (!old.empty())
        Say("Remove the boards.");
    const bool removed = PumpUntil(
        [&] {
            const auto present = PresentBoards();
            return std::none_of(present.begin(), present.end(), [&](const PresentBoard& b) {
                return std::find(old.begin(), old.end(), b.Arrival) != old.end();
            });
        },
        0);
    if (!removed)
        return false;
    next = WaitForSet(false);
    return !next.empty() && !interrupted_;
}

// The total of a set (set > 0 with --repeat) or of the whole run.
std::string AllBoardsRun::TotalJson(const std::vector<RunRecord>& records, int status, int set) const
{
    std::vector<JsonField> head = {{"command", JsonString(CommandName(options_.Command))},
                                   {"mode", JsonString(ModeName(mode_))}};
    if (set > 0)
        head.push_back({"set", std::to_string(set)});
    return JsonTotal(records, status, interrupted_, head);
}

int AllBoardsRun::Finish(const std::vector<RunRecord>& all, int sets)
{
    const int succeeded = static_cast<int>(std::count_if(all.begin(), all.end(), RunSucceeded));
    const int boards = static_cast<int>(all.size());
    int status = succeeded == boards ? ExitOk : ExitFailure;
    // An interrupt decides the exit status even if every board reported so far succeeded.
    if (interrupted_) {
        err_ << "qz47flash-cli: interrupted\n";
        status = ExitInterrupted;
    }
    if (options_.Repeat) {
        // Adds up all sets: three sets of four boards with one failure give 3 sets, 12 boards, 11
        // passed and 1 failed.
        Say("Sets: " + std::to_string(sets) + ", boards: " + std::to_string(boards) + ", passed: " +
            std::to_string(succeeded) + ", failed: " + std::to_string(boards - succeeded));
        if (options_.Json)
            out_ << TotalJson(all, status, 0) << std::endl;
    }
    log_.SetResult(SetTotalLine(succeeded, boards));
    std::string error;
    if (!source_.Finish(error))
        err_ << "qz47flash-cli: " << error << "\n";
    return status;
}

int AllBoardsRun::Run()
{
    std::vector<PresentBoard> boards = WaitForSet(true);
    if (interrupted_)
        return EndInterrupted(options_, out_, err_, log_, mode_);
    if (boards.empty() || (options_.Count > 0 && static_cast<int>(boards.size()) < options_.Count)) {
        const std::string mode = mode_ == NoMode ? "" : std::string(" of the mode '") + ModeName(mode_) + "'";
        const std::string message = boards.empty() ? "" : "qz47flash-cli: " + std::to_string(boards.size()) + " of " +
                                                              std::to_string(options_.Count) + " boards" + mode +
                                                              " arrived in the time given";
        return EndNoTarget(options_, out_, err_, log_, *hid_, tables_, mode_, message,
                           [this] { Say("No Device."); });
    }
    const bool anySlave = std::any_of(boards.begin(), boards.end(), [](const PresentBoard& b) { return b.Slave; });
    if (const int status = EndIfUnavailable(options_, out_, err_, log_, mode_, anySlave); status != ExitOk)
        return status;
    if (!Confirmed()) {
        err_ << "qz47flash-cli: nothing was done (the download was not confirmed)\n";
        return ExitFailure;
    }

    std::vector<RunRecord> all;
    int sets = 0;
    while (true) {
        const std::vector<RunRecord> records = RunSet(boards);
        all.insert(all.end(), records.begin(), records.end());
        ++sets;
        const int passed = static_cast<int>(std::count_if(records.begin(), records.end(), RunSucceeded));
        Say(SetTotalLine(passed, static_cast<int>(records.size())));
        if (options_.Json) {
            const int status = interrupted_ ? ExitInterrupted : passed == static_cast<int>(records.size()) ? ExitOk
                                                                                                           : ExitFailure;
            out_ << TotalJson(records, status, options_.Repeat ? sets : 0) << std::endl;
        }
        const bool enough = options_.RepeatCount > 0 && static_cast<int>(all.size()) >= options_.RepeatCount;
        if (!options_.Repeat || enough || interrupted_ || !NextSet(records, boards))
            break;
    }
    return Finish(all, sets);
}

}  // namespace

int RunAllBoards(const TargetRunOptions& options, const DeviceTables& tables, DeviceSource& source, std::ostream& out,
                 std::ostream& err, RunLog& log)
{
    AllBoardsRun run(options, tables, source, out, err, log);
    std::string error;
    // If the device source cannot be set up, no board has been touched and the run ends with the
    // usage status.
    if (!run.Start(error))
        return EndEarly(options, out, err, log, ExitUsage, "cannot start", "qz47flash-cli: " + error);
    return run.Run();
}
