#include "cli/run/AllBoardsRun.h"

#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/SignalWatcher.h"
#include "run/BoardOperator.h"
#include "cli/report/RunLog.h"
#include "run/TerminalOperator.h"
#include "run/BoardSession.h"
#include "run/Boards.h"
#include "cli/run/EarlyEnd.h"
#include "run/RunWaits.h"
#include "core/Controls.h"
#include "core/EventQueueLoop.h"
#include "core/Reporting.h"
#include "core/Session.h"
#include "device/DeviceTables.h"
#include "device/Discovery.h"
#include "device/FlashRegion.h"
#include "hid/DeviceSource.h"
#include "hid/HidController.h"
#include "image/ImageLoad.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t BoardSelectMs = 3000;  // a board's own walk finding its target
constexpr std::uint32_t RedrawMs = 200;

struct Board {
    std::string Key;
    std::string Name;
    std::string Arrival;  // this arrival of the board: a board plugged in again is another one
    bool Slave = false;   // the walk shows Master to Slave for it: it has a slave controller
    std::string Output;   // read: the file this board's flash goes to
};

// What all boards' runs share, read-only while they run.
struct BoardsContext {
    const TargetRunOptions& Options;
    const DeviceTables& Tables;
    DeviceSource& Source;
    int Mode = NoMode;
    const std::atomic<bool>* Interrupted = nullptr;
};

// One board's run on a thread of its own.
class BoardRun {
public:
    BoardRun(const BoardsContext& context, Board board, std::function<void()> finished)
        : context_(context), board_(std::move(board)), finished_(std::move(finished)), ui_(Settings(), Streams())
    {
    }
    ~BoardRun()
    {
        if (thread_.joinable())
            thread_.join();
    }

    void Start()
    {
        thread_ = std::thread([this] {
            Run();
            ended_ = true;
            finished_();
        });
    }
    bool Ended() const { return ended_; }
    void Join() { thread_.join(); }

    // From any thread: Abort for this board, after its command in hand. A
    // run that has not started its command does not start it.
    void Abort()
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        if (session_ != nullptr)
            session_->Abort();
    }

    const Board& Identity() const { return board_; }
    const RunRecord& Record() const { return record_; }
    std::string Log() const { return log_.str(); }
    int Percent() const { return ui_.Percent(); }
    std::string Stage() const { return ui_.Stage(); }

private:
    TerminalSettings Settings() const
    {
        TerminalSettings settings = context_.Options.Ui;
        settings.Mode = context_.Mode;
        settings.AssumeYes = true;  // confirmed once for all boards
        settings.Output = OutputLevel::Verbose;  // every board keeps its whole log
        return settings;
    }
    TerminalStreams Streams()
    {
        TerminalStreams streams;
        streams.File = &log_;
        return streams;
    }

    void Run();
    void RunOn(BoardSession& session);

    const BoardsContext& context_;
    const Board board_;
    std::function<void()> finished_;
    std::ostringstream log_;  // the board's thread while it runs
    BoardOperator ui_;
    RunRecord record_;
    std::thread thread_;
    std::atomic<bool> ended_{false};

    std::mutex mutex_;  // guards what Abort reaches
    bool aborted_ = false;
    BoardSession* session_ = nullptr;
};

void BoardRun::Run()
{
    BoardSession session(context_.Options, context_.Tables, ui_, context_.Source, board_.Key);
    {
        std::lock_guard lock(mutex_);
        session_ = &session;
        if (aborted_ || context_.Interrupted->load())
            session.Abort();
    }
    RunOn(session);
    std::lock_guard lock(mutex_);
    session_ = nullptr;
}

void BoardRun::RunOn(BoardSession& session)
{
    record_.Command = context_.Options.Command;
    record_.Mode = context_.Mode;
    record_.VerifyOnly = context_.Options.Ui.VerifyOnly;
    std::string error;
    if (!session.Open(error)) {
        record_.Results = {"Cannot open the HID devices: " + error};
        record_.ResultColour = Colour::Red;
        record_.Elapsed = ElapsedText(0);
        log_ << record_.Results.back() << '\n';
        return;
    }
    session.WaitForTarget(BoardSelectMs);
    // The slave check of each board, as the single-board command makes it.
    if (session.Present() && context_.Options.Command == TargetCommand::SlaveUpdate && !ui_.MasterToSlaveShown()) {
        record_.HaveDevice = true;
        record_.Refusal = "no target";
        record_.Elapsed = ElapsedText(0);
        log_ << "slave-update needs an On Board target with a slave controller\n";
        return;
    }
    record_ = session.Run(board_.Output);
    for (const std::string& box : record_.Boxes)
        log_ << box << '\n';
}

// The confirmation of a download, once for all boards, on an image of its own.
class NoDevices : public HidBackend {
public:
    std::vector<HidInterfaceInfo> Scan() override { return {}; }
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo&, std::string& error) override
    {
        error = "no device";
        return nullptr;
    }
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
          context_{options, tables, source, options.Ui.Mode, &interrupted_}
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
    std::vector<Board> PresentBoards();
    bool LetArrivalSettle();
    std::vector<Board> WaitForSet(bool first);
    bool Confirmed();
    std::vector<RunRecord> RunSet(std::vector<Board> boards);
    void BoardFinished(BoardRun& run);
    void Redraw();
    void ScheduleRedraw(int set);
    void EraseProgress();
    bool NextSet(const std::vector<RunRecord>& last, std::vector<Board>& next);
    void Say(const std::string& text) { lines_ << text << std::endl; }
    std::string TotalJson(const std::vector<RunRecord>& records, int status, int set) const;
    int Finish(const std::vector<RunRecord>& all, int sets);

    const TargetRunOptions& options_;
    const DeviceTables& tables_;
    DeviceSource& source_;
    std::ostream& out_;
    std::ostream& err_;
    std::ostream& lines_;
    RunLog& log_;
    const bool progress_;

    EventQueueLoop loop_{EventQueueLoop::Clock::Real};
    std::unique_ptr<HidController> hid_;
    std::unique_ptr<SignalWatcher> watcher_;
    std::atomic<bool> interrupted_{false};
    BoardsContext context_;
    int changes_ = 0;

    std::mutex runsMutex_;  // the watcher's thread reaches the runs
    std::vector<std::unique_ptr<BoardRun>> runs_;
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
    watcher_ = std::make_unique<SignalWatcher>([this] {
        interrupted_ = true;
        std::lock_guard lock(runsMutex_);
        for (auto& run : runs_)
            run->Abort();
        loop_.Post([] {});
    });
    return true;
}

bool AllBoardsRun::PumpUntil(const std::function<bool()>& done, std::uint32_t ms)
{
    return ::PumpUntil(loop_, done, ms, [this] { return interrupted_.load(); });
}

// The boards of the mode present now, in the order of the interface list.
// Without --mode the first target found chooses it, as at the window's start.
std::vector<Board> AllBoardsRun::PresentBoards()
{
    std::vector<Board> boards;
    hid_->Enumerate([&](HidDevice& device, int) {
        if (!PassesCapabilityTest(device))
            return true;
        const DeviceClass found = ClassifyIds(tables_, device.VendorID(), device.ProductID());
        if (found.Mode == NoMode)
            return true;
        if (context_.Mode == NoMode)
            context_.Mode = found.Mode;
        if (found.Mode != context_.Mode)
            return true;
        const std::string key = BoardKeyOf(device.Info());
        auto known = std::find_if(boards.begin(), boards.end(), [&](const Board& b) { return b.Key == key; });
        if (known == boards.end()) {
            boards.push_back({key, BoardNameOf(device.Info()),
                              key + "#" + device.Path() + "#" + std::to_string(device.Info().Arrival), false, ""});
            known = boards.end() - 1;
        }
        // As the session's walk: the last interface of the board decides.
        known->Slave = found.Variant == 1;
        return true;
    });
    return boards;
}

bool AllBoardsRun::LetArrivalSettle()
{
    ::LetArrivalSettle(loop_, changes_, [this] { return interrupted_.load(); });
    return !interrupted_;
}

// The boards attached at the start, or with --wait or --count once they have
// arrived; later sets of --repeat wait without a limit.
std::vector<Board> AllBoardsRun::WaitForSet(bool first)
{
    PumpUntil([this] { return changes_ > 0; }, 0);
    const std::size_t wanted = static_cast<std::size_t>(std::max(options_.Count, 1));
    std::vector<Board> boards = PresentBoards();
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
    settings.Mode = context_.Mode;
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
    loop_.PostDelayed(RedrawMs, [this, set] {
        if (set == sets_ && running_ > 0)
            ScheduleRedraw(set);
    });
}

void AllBoardsRun::EraseProgress()
{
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
        const int filled = percent * 20 / 100;
        out_ << run->Identity().Name << "  [" << std::string(static_cast<std::size_t>(filled), '#')
             << std::string(static_cast<std::size_t>(20 - filled), ' ') << "] " << percent << "%  " << run->Stage()
             << '\n';
        ++drawn_;
    }
    out_.flush();
}

// On the main thread, as each board's run ends: its line, its JSON, its log.
void AllBoardsRun::BoardFinished(BoardRun& run)
{
    run.Join();
    const RunRecord& record = run.Record();
    const std::string& name = run.Identity().Name;
    std::string line = name + ": " + (record.Result().empty() ? "(nothing was done)" : record.Result()) + " (" +
                       record.Elapsed;
    if (!record.Checksum.empty())
        line += ", checksum " + record.Checksum;
    line += ")";
    if (!record.Output.empty())
        line += " saved to " + record.Output;
    if (record.OutputFailed)
        line += " not saved: cannot write " + run.Identity().Output;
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

std::vector<RunRecord> AllBoardsRun::RunSet(std::vector<Board> boards)
{
    if (options_.Command == TargetCommand::Read)
        for (Board& board : boards)
            board.Output = outputNames_.Next(board.Name);
    {
        std::lock_guard lock(runsMutex_);
        runs_.clear();
        for (const Board& board : boards) {
            // Each run wakes the main thread when it has ended.
            runs_.push_back(std::make_unique<BoardRun>(context_, board, [this] { loop_.Post([] {}); }));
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
bool AllBoardsRun::NextSet(const std::vector<RunRecord>& last, std::vector<Board>& next)
{
    // Restarted On Board boards leave the bus and come back by themselves
    // after the restart delay: that is not the next set.
    const bool restarted = std::any_of(last.begin(), last.end(), EndedWithRestart);
    if (restarted) {
        const std::size_t size = last.size();
        bool left = false;
        PumpUntil(
            [&] {
                const std::size_t present = PresentBoards().size();
                left = left || present < size;
                return left && present >= size;
            },
            RestartReturnMs(options_.Ui.RestartDelay));
    }
    source_.BoardsDone();
    std::vector<std::string> old;
    for (const Board& board : PresentBoards())
        old.push_back(board.Arrival);
    if (!old.empty())
        Say("Remove the boards.");
    const bool removed = PumpUntil(
        [&] {
            const auto present = PresentBoards();
            return std::none_of(present.begin(), present.end(), [&](const Board& b) {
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
                                   {"mode", JsonString(ModeName(context_.Mode))}};
    if (set > 0)
        head.push_back({"set", std::to_string(set)});
    return JsonTotal(records, status, interrupted_, head);
}

int AllBoardsRun::Finish(const std::vector<RunRecord>& all, int sets)
{
    const int succeeded = static_cast<int>(std::count_if(all.begin(), all.end(), RunSucceeded));
    const int boards = static_cast<int>(all.size());
    int status = succeeded == boards ? ExitOk : ExitFailure;
    if (interrupted_) {
        err_ << "qz47flash-cli: interrupted\n";
        status = ExitInterrupted;
    }
    if (options_.Repeat) {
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
    std::vector<Board> boards = WaitForSet(true);
    if (interrupted_)
        return EndInterrupted(options_, out_, err_, log_, context_.Mode);
    if (boards.empty() || (options_.Count > 0 && static_cast<int>(boards.size()) < options_.Count)) {
        const std::string mode = context_.Mode == NoMode ? "" : std::string(" of the mode '") + ModeName(context_.Mode) + "'";
        const std::string message = boards.empty() ? "" : "qz47flash-cli: " + std::to_string(boards.size()) + " of " +
                                                              std::to_string(options_.Count) + " boards" + mode +
                                                              " arrived in the time given";
        return EndNoTarget(options_, out_, err_, log_, *hid_, tables_, context_.Mode, message,
                           [this] { Say("No Device."); });
    }
    const bool anySlave = std::any_of(boards.begin(), boards.end(), [](const Board& b) { return b.Slave; });
    if (const int status = EndIfUnavailable(options_, out_, err_, log_, context_.Mode, anySlave); status != ExitOk)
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
    if (!run.Start(error))
        return EndEarly(options, out, err, log, ExitUsage, "cannot start", "qz47flash-cli: " + error);
    return run.Run();
}
