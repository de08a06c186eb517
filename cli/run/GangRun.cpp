/*
 * Runs one command on several boards at the same time and, with --repeat, on one set of boards
 * after another. The main thread looks for boards, asks for confirmation, starts a BoardRun thread
 * for each board and reports each one as it ends. A board's thread has its own event loop, back
 * end, controller, session and log, narrowed to that board's interfaces. While threads run, the
 * main thread reads their progress through an atomic and a lock; records and logs are read after
 * the thread is joined. An interrupt sets a shared flag and posts an abort into each running loop.
 */
#include "cli/run/GangRun.h"

#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/run/CoreRun.h"
#include "cli/run/CountingBackend.h"
#include "cli/run/DeviceFilter.h"
#include "cli/run/FlashFiles.h"
#include "sim/GangSimulation.h"
#include "cli/run/ImageCheck.h"
#include "cli/report/RunLog.h"
#include "cli/run/RunWaits.h"
#include "cli/SignalWatcher.h"
#include "core/Controls.h"
#include "core/EventQueueLoop.h"
#include "core/Reporting.h"
#include "core/Session.h"
#include "device/DeviceTables.h"
#include "device/Discovery.h"
#include "hid/Backends.h"
#include "hid/HidController.h"
#include "image/HexReader.h"
#include "image/ImageLoad.h"
#include "operations/Commands.h"
#include "device/FlashRegion.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t BoardSelectMs = 3000;  // a board's own walk finding its target
// Milliseconds between two timed redraws of the progress lines, five a second.
constexpr std::uint32_t RedrawMs = 200;
constexpr std::uint16_t DownloadReportLength = 64;

// The capability test and classification of the device walk, for an
// interface nobody has checked out.
int ModeOf(HidDevice& device, const DeviceTables& tables)
{
    const HidCaps caps = device.Caps();
    if (caps.InputReportByteLength != DownloadReportLength || caps.OutputReportByteLength != DownloadReportLength ||
        !HasDownloadReport(device))
        return NoMode;
    // Tested before the table, so an ID pair inside the On Board range is On Board whatever the
    // rows say.
    if (InIdRange(tables.OnBoardRange, device.VendorID(), device.ProductID()))
        return OnBoard;
    // The loop does not stop at a match: of two rows with the same IDs the later one decides.
    int mode = NoMode;
    for (const DeviceTableRow& row : tables.DeviceTable)
        if (row.VendorID == device.VendorID() && row.ProductID == device.ProductID())
            mode = row.Mode;
    return mode;
}

struct Board {
    // The same for all interfaces of one device; BoardFilterBackend compares it to pick out the
    // board's own.
    std::string Key;
    // What the user reads in the result lines; read also builds the file name from it.
    std::string Name;
    std::string Arrival;  // this arrival of the board: a board plugged in again is another one
    std::string Output;   // read: the file this board's flash goes to
};

// Only the interfaces of one board.
class BoardFilterBackend : public HidBackend {
public:
    BoardFilterBackend(std::unique_ptr<HidBackend> inner, std::string key) : inner_(std::move(inner)), key_(std::move(key))
    {
    }
    std::vector<HidInterfaceInfo> Scan() override
    {
        auto interfaces = inner_->Scan();
        // Filtered on each scan, so a board that restarts and returns under the same key is seen
        // again by its run.
        std::erase_if(interfaces, [this](const HidInterfaceInfo& info) { return BoardKeyOf(info) != key_; });
        return interfaces;
    }
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo& info, std::string& error) override
    {
        return inner_->Open(info, error);
    }
    // Notices are passed on as they come, without regard to which board changed; the filtered scan
    // that follows sorts that out.
    void Watch(std::function<void()> changed) override { inner_->Watch(std::move(changed)); }

private:
    std::unique_ptr<HidBackend> inner_;
    std::string key_;
};

// A board's operator: the terminal operator writing into the board's own log,
// with the progress kept for the main thread's progress lines.
class BoardOperator : public TerminalOperator {
public:
    using TerminalOperator::TerminalOperator;

    // The stage shown is the last blue text of work under way: a pass's
    // caption in the log, or the result panel's.
    void ShowResult(std::string_view text, Colour colour, bool refresh) override
    {
        // Both ways of showing text can carry a stage, so both note it before the terminal
        // operator handles it.
        NoteStage(text, colour);
        TerminalOperator::ShowResult(text, colour, refresh);
    }
    void LogLine(std::string_view text, Colour colour, bool refresh) override
    {
        NoteStage(text, colour);
        TerminalOperator::LogLine(text, colour, refresh);
    }
    void SetProgressRange(int min, int max) override
    {
        min_ = min;
        max_ = max;
        TerminalOperator::SetProgressRange(min, max);
    }
    void SetProgressPosition(int position) override
    {
        // An empty range would divide by zero and leaves the percentage alone. Positions outside
        // the range count as its ends: in a range of 100 to 300, position 150 gives 50 * 100 / 200
        // = 25. The long long keeps the multiplication by 100 from overflowing an int.
        if (max_ > min_)
            percent_ = static_cast<int>(std::clamp<long long>(position - min_, 0, max_ - min_) * 100 / (max_ - min_));
        TerminalOperator::SetProgressPosition(position);
    }
    // The tone device is one for all boards.
    void Tone(unsigned hz, unsigned ms) override
    {
        // Static, so the operators of all boards share this one lock and their tones sound one
        // after another.
        static std::mutex tone;
        std::lock_guard lock(tone);
        TerminalOperator::Tone(hz, ms);
    }

    // Percent and Stage are called from the main thread while the board's thread writes the
    // values, hence the atomic and the lock.
    int Percent() const { return percent_; }
    std::string Stage() const
    {
        std::lock_guard lock(mutex_);
        return stage_;
    }

private:
    void NoteStage(std::string_view text, Colour colour)
    {
        // Other texts, such as final results, leave the last stage standing.
        if (colour != Colour::Blue || !text.ends_with("..."))
            return;
        std::lock_guard lock(mutex_);
        stage_ = text;
    }

    mutable std::mutex mutex_;
    std::string stage_;
    int min_ = 0;
    int max_ = 0;
    std::atomic<int> percent_{0};
};

// What all boards' runs share, read-only while they run.
struct GangContext {
    const TargetRunOptions& Options;
    const DeviceTables& Tables;
    // Null with real devices. Otherwise each run takes its back end from this one simulation.
    GangSimulation* Sim = nullptr;
    // NoMode until PresentBoards meets the first target, unless --mode chose it; settled before
    // the first run starts.
    int Mode = NoMode;
    // Points to the flag in GangRun, which the signal watcher's callback sets.
    const std::atomic<bool>* Interrupted = nullptr;
};

// One board's run on a thread of its own.
class BoardRun {
public:
    // The board is copied into the run; the context is kept by reference and must outlive it. The
    // finished callback is called on the board's thread, so it may do no more than wake the main
    // thread.
    BoardRun(const GangContext& context, Board board, std::function<void()> finished)
        : context_(context), board_(std::move(board)), finished_(std::move(finished)), ui_(Settings(), Streams())
    {
    }
    ~BoardRun()
    {
        // Destroying a thread that is still joinable would end the program. After BoardFinished
        // has joined it, nothing is left to do here.
        if (thread_.joinable())
            thread_.join();
    }

    void Start()
    {
        thread_ = std::thread([this] {
            Run();
            // Set before finished_ wakes the main thread, which looks at Ended: in the other order
            // it could look too early and get no further wake for this run.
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
        // The lock ensures that loop and session still exist while the abort is posted. The click
        // itself runs on the board's thread, when its loop gets to it. Before the loop is
        // published, or after it is withdrawn, the flag alone records the abort.
        std::lock_guard lock(mutex_);
        aborted_ = true;
        if (loop_ != nullptr)
            loop_->Post([session = session_] { BitBtn1Click(*session); });
    }

    const Board& Identity() const { return board_; }
    // The record and the log are written without a lock by the board's thread, so they may be read
    // only after Join.
    const RunRecord& Record() const { return record_; }
    std::string Log() const { return log_.str(); }
    int Percent() const { return ui_.Percent(); }
    std::string Stage() const { return ui_.Stage(); }

private:
    TerminalSettings Settings() const
    {
        TerminalSettings settings = context_.Options.Ui;
        settings.Mode = context_.Mode;
        // Questions from several threads at once could not be told apart at one terminal, so none
        // are asked here.
        settings.AssumeYes = true;  // confirmed once for all boards
        settings.Output = OutputLevel::Verbose;  // every board keeps its whole log
        return settings;
    }
    TerminalStreams Streams()
    {
        TerminalStreams streams;
        // With just the log set, the board's text does not mix with that of other boards on the
        // terminal.
        streams.File = &log_;
        return streams;
    }
    bool Interrupted() const { return context_.Interrupted->load(); }

    void Run();
    void Note(const std::string& result, Colour colour);
    void SaveReadBack();

    const GangContext& context_;
    const Board board_;
    std::function<void()> finished_;
    std::ostringstream log_;  // the board's thread while it runs
    // Must stay below context_, board_ and log_: its initialiser calls Settings and Streams, which
    // use the context and the address of the log.
    BoardOperator ui_;
    RunRecord record_;
    std::thread thread_;
    std::atomic<bool> ended_{false};
    RunTally tally_;
    FlashBuffer readBack_{};  // what read brought back

    std::mutex mutex_;  // guards what Abort reaches
    bool aborted_ = false;
    // Set, like session_, only while Run's local loop and session are alive; null tells Abort that
    // there is nothing to post to.
    EventQueueLoop* loop_ = nullptr;
    Session* session_ = nullptr;
};

void BoardRun::Note(const std::string& result, Colour colour)
{
    // For results that Run finds itself, without a command: they go into the record for the report
    // and into the log, as the operator's results do.
    record_.Results.push_back(result);
    record_.ResultColour = colour;
    log_ << result << '\n';
}

// As the single-board read: the board's file, and the checksum of the 64 KB
// image read (erased bytes outside the region).
void BoardRun::SaveReadBack()
{
    // Success is recognised by the exact text of the result, so this must change along with the
    // text the read reports. An interrupted read is not saved, even if that text is there.
    const auto& results = record_.Results;
    if (std::find(results.begin(), results.end(), "Read Flash Success.") == results.end() || record_.Interrupted)
        return;
    record_.Checksum = ChecksumText(ImageChecksum(readBack_));
    std::string error;
    if (!WriteFlashFile(board_.Output, readBack_, RegionForMode(record_.Mode), error)) {
        log_ << error << '\n';
        // The checksum stays in the record and Output stays empty, so the report shows both the
        // checksum and that no file was saved.
        record_.OutputFailed = true;
        return;
    }
    record_.Output = board_.Output;
    log_ << "Checksum: " << record_.Checksum << '\n' << "Saved to " << board_.Output << '\n';
}

void BoardRun::Run()
{
    record_.Command = context_.Options.Command;
    record_.Mode = context_.Mode;
    record_.VerifyOnly = context_.Options.Ui.VerifyOnly;

    // Loop, back end, controller and session are built on the board's own thread and live there
    // until Run returns. The system waiter is for real devices; a simulated board's loop goes
    // without one.
    EventQueueLoop loop(EventQueueLoop::Clock::Real, context_.Sim != nullptr ? nullptr : MakeSystemLoopWaiter());
    std::string error;
    std::unique_ptr<HidBackend> backend =
        context_.Sim != nullptr ? context_.Sim->MakeBackend(loop) : MakeHidBackend(loop, context_.Tables, "", error);
    if (!backend) {
        Note("Cannot open the HID devices: " + error, Colour::Red);
        return;
    }
    // Shared because the counting back end disappears into the controller, while the number sent
    // is still needed for the record afterwards.
    auto count = std::make_shared<CommandCount>();
    // The filter sits inside the counter, so what is counted has already been narrowed to this
    // board.
    backend = std::make_unique<CountingBackend>(std::make_unique<BoardFilterBackend>(std::move(backend), board_.Key),
                                                count);
    // As the single-board command builds it: the controller queues its first
    // device-change notice, the session starts without devices.
    HidController hid(loop, std::move(backend));
    Session session(ui_, loop, hid, context_.Tables);
    BindRun(hid, session, tally_);
    // Each board loads the file again: the image it loads must pass the
    // same rules as the one checked before the boards started.
    ui_.SetConfirmCheck([this, &session] {
        ImageRules rules = context_.Options.Image;
        // Settings() answers yes for every board. The image rules must go by what the user really
        // gave, so AssumeYes is taken from the options again.
        rules.AssumeYes = context_.Options.Ui.AssumeYes;
        const auto refusal = RefuseImage(session.ImageFindings, ImageChecksum(session.FlashImage), rules);
        if (refusal)
            record_.Refusal = refusal->Reason;
        // An empty text stands for no objection; a refusal also leaves its reason in the record
        // for the report.
        return refusal ? refusal->Message : std::string();
    });
    SelectRegionForMode(session);
    {
        // From here on Abort can post to the session. An abort that came earlier has left its mark
        // in aborted_, which is checked before the command starts.
        std::lock_guard lock(mutex_);
        loop_ = &loop;
        session_ = &session;
    }

    const auto interrupted = [this] { return Interrupted(); };
    // First the controller's queued notice, with no time limit, then up to three seconds for the
    // session to pick its device. An interrupt ends either wait.
    PumpUntil(loop, [this] { return tally_.Changes > 0; }, 0, interrupted);
    PumpUntil(loop, [&session] { return session.DownloadDevice != nullptr; }, BoardSelectMs, interrupted);
    if (const HidDevice* device = session.DownloadDevice) {
        record_.HaveDevice = true;
        record_.VendorID = device->VendorID();
        record_.ProductID = device->ProductID();
    }
    bool start = false;
    {
        // Read under the lock that Abort takes: an abort either is seen here or finds the loop
        // published and is posted to it.
        std::lock_guard lock(mutex_);
        start = !aborted_ && !Interrupted();
    }
    // A board that has gone is reported as "No Device.". One that is present but was aborted gets
    // no result at all, which the report words as "(nothing was done)".
    if (!record_.HaveDevice) {
        if (!hid.LastOpenError().empty())
            log_ << hid.LastOpenError() << '\n';
        Note("No Device.", Colour::Gray);
    } else if (start) {
        ui_.BeginRun();
        const std::uint32_t begin = loop.TickCount();
        RunCoreCommand(session, context_.Options.Command, context_.Options.Ui.HexFile, readBack_);
        record_.ElapsedMs = loop.TickCount() - begin;
        ui_.EndRun(false);
        // Taken while session and operator still exist, since the record has to outlive both.
        RecordRun(record_, ui_, session, tally_, count->Sent);
        for (const std::string& box : record_.Boxes)
            log_ << box << '\n';
    }
    {
        // The loop and the session are locals of this method. Withdrawing them under the lock
        // means that no abort can reach them once they are gone.
        std::lock_guard lock(mutex_);
        record_.Interrupted = aborted_ || Interrupted();
        loop_ = nullptr;
        session_ = nullptr;
    }
    // Covers the runs in which no command was started, so their line shows a time too.
    if (record_.Elapsed.empty())
        record_.Elapsed = ElapsedText(record_.ElapsedMs);
    // Comes after Interrupted has been settled, because SaveReadBack refuses an interrupted read.
    if (record_.Command == TargetCommand::Read)
        SaveReadBack();
    // The session is destroyed before the controller, being declared after it. The callbacks are
    // taken off first, so that releasing the devices or closing the controller cannot call into a
    // run that is ending.
    hid.OnDeviceChange = nullptr;
    hid.OnDeviceData = nullptr;
    ReleaseDevices(session);
}

// The confirmation of a download, once for all boards, on an image of its own.
class NoDevices : public HidBackend {
public:
    // With nothing to scan, the session in Confirmed has no board to select, so loading the image
    // there touches no device.
    std::vector<HidInterfaceInfo> Scan() override { return {}; }
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo&, std::string& error) override
    {
        error = "no device";
        return nullptr;
    }
    void Watch(std::function<void()>) override {}
};

// The main thread: waits for the boards, starts their runs, reports.
class GangRun {
public:
    // With --json the lines for people go to err, which leaves out to the JSON objects alone.
    // Progress lines are drawn with cursor movements, so they need a terminal on standard output
    // and no JSON.
    GangRun(const TargetRunOptions& options, const DeviceTables& tables, std::ostream& out, std::ostream& err,
            RunLog& log)
        : options_(options),
          tables_(tables),
          out_(out),
          err_(err),
          lines_(options.Json ? err : out),
          log_(log),
          progress_(!options.Json && options.Ui.Progress && IsTerminal(StdOut)),
          context_{options, tables, nullptr, options.Ui.Mode, &interrupted_}
    {
    }
    ~GangRun()
    {
        // The watcher goes first: its callback uses the runs and the loop, which must still be
        // there. The device-change callback refers to this object as well.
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
    std::ostream& out_;
    std::ostream& err_;
    std::ostream& lines_;
    RunLog& log_;
    const bool progress_;

    // Declared before the simulation and the controller, which use it, and so destroyed after
    // them.
    EventQueueLoop loop_{EventQueueLoop::Clock::Real};
    std::unique_ptr<GangSimulation> sim_;
    std::unique_ptr<HidController> hid_;
    std::unique_ptr<SignalWatcher> watcher_;
    std::atomic<bool> interrupted_{false};
    GangContext context_;
    int changes_ = 0;

    // Held while runs_ is filled, walked for drawing or emptied, so the watcher's callback never
    // sees the list half changed.
    std::mutex runsMutex_;  // the watcher's thread reaches the runs
    std::vector<std::unique_ptr<BoardRun>> runs_;
    // Changed on the main thread alone: RunSet sets it and BoardFinished counts it down, so it
    // needs no lock.
    int running_ = 0;
    int sets_ = 0;   // sets started
    BoardFileNames outputNames_{options_.OutputFile};  // read: across every set
    int drawn_ = 0;  // progress lines on the terminal
};

bool GangRun::Start(std::string& error)
{
    std::unique_ptr<HidBackend> backend;
    if (options_.Simulate.Active()) {
        sim_ = GangSimulation::Start(tables_, options_.Simulate, error);
        if (!sim_)
            return false;
        // Each board's run will make its own back end from this simulation; the one made below is
        // for finding boards.
        context_.Sim = sim_.get();
        backend = sim_->MakeBackend(loop_);
    } else {
        backend = MakeHidBackend(loop_, tables_, "", error);
        if (!backend)
            return false;
    }
    hid_ = std::make_unique<HidController>(loop_, std::move(backend));
    hid_->OnDeviceChange = [this] { ++changes_; };
    watcher_ = std::make_unique<SignalWatcher>([this] {
        // The flag is set before the lock is taken. If RunSet is just building its runs, it either
        // sees the flag and aborts them itself, or has them all in the list by the time this gets
        // the lock.
        interrupted_ = true;
        std::lock_guard lock(runsMutex_);
        for (auto& run : runs_)
            run->Abort();
        // An empty message wakes the main loop, so a wait in progress looks at the flag.
        loop_.Post([] {});
    });
    return true;
}

bool GangRun::PumpUntil(const std::function<bool()>& done, std::uint32_t ms)
{
    return ::PumpUntil(loop_, done, ms, [this] { return interrupted_.load(); });
}

// The boards of the mode present now, in the order of the interface list.
// Without --mode the first target found chooses it, as at the window's start.
std::vector<Board> GangRun::PresentBoards()
{
    std::vector<Board> boards;
    hid_->Enumerate([&](HidDevice& device, int) {
        const int mode = ModeOf(device, tables_);
        if (mode == NoMode)
            return true;
        // The first target met fixes the mode for the whole run; boards of other modes are left
        // out from then on, in later sets too.
        if (context_.Mode == NoMode)
            context_.Mode = mode;
        const std::string key = BoardKeyOf(device.Info());
        // A device with several capable interfaces turns up more than once in the walk but is one
        // board.
        const bool known = std::any_of(boards.begin(), boards.end(), [&](const Board& b) { return b.Key == key; });
        // The arrival count sets apart two visits of the same board on the same port, which key
        // and path alone would not.
        if (mode == context_.Mode && !known)
            boards.push_back({key, BoardNameOf(device.Info()),
                              key + "#" + device.Path() + "#" + std::to_string(device.Info().Arrival), ""});
        return true;
    });
    return boards;
}

bool GangRun::LetArrivalSettle()
{
    ::LetArrivalSettle(loop_, changes_, [this] { return interrupted_.load(); });
    return !interrupted_;
}

// The boards attached at the start, or with --wait or --count once they have
// arrived; later sets of --repeat wait without a limit.
std::vector<Board> GangRun::WaitForSet(bool first)
{
    // Nothing is known of the devices before the first change notice, so this wait has no time
    // limit.
    PumpUntil([this] { return changes_ > 0; }, 0);
    // Without --count a single board is enough to go on.
    const std::size_t wanted = static_cast<std::size_t>(std::max(options_.Count, 1));
    std::vector<Board> boards = PresentBoards();
    // The plain case takes what is attached at this moment, even nothing. A later set always
    // waits, and so does a first set with --count, --wait or --repeat.
    const bool waits = !first || options_.Count > 0 || options_.WaitMs != 0 || options_.Repeat;
    if (!waits || interrupted_)
        return boards;
    if (boards.size() < wanted) {
        const std::string count = options_.Count > 0 ? std::to_string(options_.Count) + " " : "";
        Say(first ? (options_.Count > 0 ? "Waiting for " + count + "boards..." : std::string("Waiting for a board..."))
                  : "Waiting for the next " + count + "boards...");
        // The list is built again at each check. A time of 0 means no limit, so a first set with
        // --count but no --wait also waits until the boards are there or an interrupt comes.
        if (!PumpUntil([&] { return PresentBoards().size() >= wanted; }, first ? options_.WaitMs : 0))
            return PresentBoards();  // too few in the time given
    }
    if (!LetArrivalSettle())
        return {};
    // Read once more, as further boards may have come in while the bus settled. Boards beyond
    // --count are included: with a count of 4 and five attached, all five run.
    return PresentBoards();
}

bool GangRun::Confirmed()
{
    // Only a download has something to confirm, and --yes style consent in AssumeYes has settled
    // it beforehand.
    if (options_.Command != TargetCommand::Download || options_.Ui.AssumeYes)
        return true;
    TerminalSettings settings = options_.Ui;
    settings.Mode = context_.Mode;
    TerminalStreams streams;
    streams.Messages = &err_;
    // Input that is not a terminal gives no source of answers, so a script's input is not taken
    // for one.
    streams.Answers = IsTerminal(StdIn) ? &std::cin : nullptr;
    TerminalOperator ui(settings, streams);
    HidController none(loop_, std::make_unique<NoDevices>());
    Session session(ui, loop_, none, tables_);
    SelectRegionForMode(session);
    // Loads the file as a board's session would, with the region of the same mode, and returns
    // false when it was not accepted. The image is dropped with this session; each board loads its
    // own.
    return LoadHexImage(session, options_.Ui.HexFile);
}

void GangRun::ScheduleRedraw(int set)
{
    // Draws at once and then sets itself up again while the set runs. Without the set number, a
    // timer left from set 1 would find set 2 running and keep a second chain of redraws going.
    Redraw();
    loop_.PostDelayed(RedrawMs, [this, set] {
        if (set == sets_ && running_ > 0)
            ScheduleRedraw(set);
    });
}

void GangRun::EraseProgress()
{
    // Moves the cursor up by the lines drawn, to the start of the line, and clears to the end of
    // the screen. This works only if nothing else was printed below them, so other output must
    // call EraseProgress first.
    if (drawn_ > 0)
        out_ << "\033[" << drawn_ << "A\r\033[J";
    drawn_ = 0;
}

// One line per running board: its name, a bar and what it is doing.
void GangRun::Redraw()
{
    if (!progress_)
        return;
    EraseProgress();
    std::lock_guard lock(runsMutex_);
    for (const auto& run : runs_) {
        // An ended board drops out of the drawing; its result line takes its place.
        if (run->Ended())
            continue;
        const int percent = run->Percent();
        // The bar has 20 cells and rounds down: 47 percent gives 940 / 100 = 9 filled and 11
        // blank.
        const int filled = percent * 20 / 100;
        out_ << run->Identity().Name << "  [" << std::string(static_cast<std::size_t>(filled), '#')
             << std::string(static_cast<std::size_t>(20 - filled), ' ') << "] " << percent << "%  " << run->Stage()
             << '\n';
        ++drawn_;
    }
    out_.flush();
}

// On the main thread, as each board's run ends: its line, its JSON, its log.
void GangRun::BoardFinished(BoardRun& run)
{
    // Ended is set shortly before the thread is through, so the join waits for the rest and makes
    // the record and the log readable here.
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
    // The result line goes where the progress lines stood; RunSet draws them again below it.
    EraseProgress();
    Say(line);
    if (options_.Json) {
        std::string json = JsonRun(record, ExitStatusOf(record));
        // Position 1 is just behind the opening brace, so the board's name becomes the first
        // member of the object.
        json.insert(1, "\"board\":" + JsonString(name) + ",");
        out_ << json << std::endl;
    }
    if (std::ostream* file = log_.Stream()) {
        // The log is copied as a whole once the board is done, with the name before each line, so
        // the logs of boards that ran side by side do not interleave.
        std::istringstream lines(run.Log());
        for (std::string text; std::getline(lines, text);)
            *file << name << ": " << text << '\n';
        file->flush();
    }
    --running_;
}

std::vector<RunRecord> GangRun::RunSet(std::vector<Board> boards)
{
    // File names are handed out here, before any thread starts, so two boards can never be given
    // the same one.
    if (options_.Command == TargetCommand::Read)
        for (Board& board : boards)
            board.Output = outputNames_.Next(board.Name);
    {
        std::lock_guard lock(runsMutex_);
        runs_.clear();
        for (const Board& board : boards) {
            // Each run wakes the main thread when it has ended.
            runs_.push_back(std::make_unique<BoardRun>(context_, board, [this] { loop_.Post([] {}); }));
            // Covers an interrupt that came before this run was in the list. Aborted before its
            // start, the run still ends in the normal way but skips its command.
            if (interrupted_)
                runs_.back()->Abort();
        }
    }
    std::vector<bool> reported(runs_.size(), false);
    // Set before the first thread starts, as BoardFinished counts it down and the loop below ends
    // at zero.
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
            // Ended stays true, so reported makes sure that each board is joined and counted off
            // once. The scan goes through all runs, as several may have ended by one wake.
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
    // Records are in the order of the boards, not in that in which they finished. They are copied
    // because clearing the list destroys the runs.
    for (const auto& run : runs_)
        records.push_back(run->Record());
    runs_.clear();
    return records;
}

// --repeat: the set is taken away and the next one arrives.
bool GangRun::NextSet(const std::vector<RunRecord>& last, std::vector<Board>& next)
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
                // The boards may all still be present right after the run, so a full count means
                // something only after a drop has been seen: for four boards 4, 3, 4 is a return,
                // 4 alone is not. The time limit keeps a board that stays away from holding things
                // up for good.
                left = left || present < size;
                return left && present >= size;
            },
            RestartReturnMs(options_.Ui.RestartDelay));
    }
    if (sim_)
        sim_->SwapBoards();
    std::vector<std::string> old;
    // Remembered by arrival, not by key: a board that is unplugged and put back on the same port
    // counts as a new one and is run again.
    for (const Board& board : PresentBoards())
        old.push_back(board.Arrival);
    if (!old.empty())
        Say("Remove the boards.");
    const bool removed = PumpUntil(
        [&] {
            const auto present = PresentBoards();
            // Done when none of the old arrivals is left. New boards may already be attached by
            // then and do not hold this up.
            return std::none_of(present.begin(), present.end(), [&](const Board& b) {
                return std::find(old.begin(), old.end(), b.Arrival) != old.end();
            });
        },
        0);
    // The wait has no time limit, so false means an interrupt.
    if (!removed)
        return false;
    next = WaitForSet(false);
    return !next.empty() && !interrupted_;
}

// The total of a set (set > 0 with --repeat) or of the whole run.
std::string GangRun::TotalJson(const std::vector<RunRecord>& records, int status, int set) const
{
    std::string json = JsonTotal(records, status, interrupted_);
    std::string head = "\"command\":" + JsonString(CommandName(options_.Command)) +
                       ",\"mode\":" + JsonString(ModeName(context_.Mode)) + ",";
    // A set of 0 marks the total of the whole run, which carries no set number.
    if (set > 0)
        head += "\"set\":" + std::to_string(set) + ",";
    return json.insert(1, head);
}

int GangRun::Finish(const std::vector<RunRecord>& all, int sets)
{
    const int succeeded = static_cast<int>(std::count_if(all.begin(), all.end(), RunSucceeded));
    const int boards = static_cast<int>(all.size());
    int status = succeeded == boards ? ExitOk : ExitFailure;
    // An interrupt decides the status even if all boards that ran succeeded.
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
    log_.SetResult(GangTotalLine(succeeded, boards));
    if (sim_) {
        std::string error;
        // A failed dump is reported but does not change the status, which speaks for the boards.
        if (!sim_->Dump(error))
            err_ << "qz47flash-cli: " << error << "\n";
    }
    return status;
}

int GangRun::Run()
{
    std::vector<Board> boards = WaitForSet(true);
    if (interrupted_) {
        err_ << "qz47flash-cli: interrupted\n";
        return ExitInterrupted;
    }
    // Too few boards means that none is run, rather than starting with an incomplete set.
    if (boards.empty() || (options_.Count > 0 && static_cast<int>(boards.size()) < options_.Count)) {
        const std::string mode = context_.Mode == NoMode ? "" : std::string(" of the mode '") + ModeName(context_.Mode) + "'";
        if (boards.empty())
            err_ << "qz47flash-cli: no target" << mode << " found"
                 << (options_.WaitMs != 0 ? " in the time given\n" : " (--wait SECONDS gives it time to arrive)\n");
        else
            err_ << "qz47flash-cli: " << boards.size() << " of " << options_.Count << " boards" << mode
                 << " arrived in the time given\n";
        Say("No Device.");
        log_.SetResult("No Device.");
        if (options_.Json) {
            RunRecord none;
            none.Command = options_.Command;
            none.Mode = context_.Mode;
            none.Refusal = "no target";
            none.Results = {"No Device."};
            none.Elapsed = ElapsedText(0);
            out_ << JsonRun(none, ExitNoTarget) << std::endl;
        }
        return ExitNoTarget;
    }
    // Checked only now because, without --mode, the boards found decide the mode.
    if ((options_.Command == TargetCommand::FlashTest || options_.Command == TargetCommand::Connect) &&
        context_.Mode == OnBoard) {
        err_ << "qz47flash-cli: " << CommandName(options_.Command) << " is not available in On Board mode\n";
        return ExitUsage;
    }
    // Asked once the mode is known, which sets the flash region, and before any board is touched.
    // Later sets are not asked for again.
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
        Say(GangTotalLine(passed, static_cast<int>(records.size())));
        if (options_.Json) {
            const int status = interrupted_ ? ExitInterrupted : passed == static_cast<int>(records.size()) ? ExitOk
                                                                                                           : ExitFailure;
            out_ << TotalJson(records, status, options_.Repeat ? sets : 0) << std::endl;
        }
        // RepeatCount counts boards, not sets, and is looked at after whole sets: with 10 and sets
        // of four the run stops after the third set, at 12 boards.
        const bool enough = options_.RepeatCount > 0 && static_cast<int>(all.size()) >= options_.RepeatCount;
        // NextSet stands last because it waits for people to change the boards and fills in the
        // boards of the next round; it must not run when the work is over.
        if (!options_.Repeat || enough || interrupted_ || !NextSet(records, boards))
            break;
    }
    return Finish(all, sets);
}

bool IsUsbPortName(const std::string& name)
{
    // Takes a bus and a chain of ports, such as 1-2 or 1-2.4, but not an interface like 1-2:1.0 or
    // a node like hidraw3.
    static const std::regex pattern(R"(\d+-\d+(\.\d+)*)");
    return std::regex_match(name, pattern);
}

// Windows' location path of a USB device, "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(4)",
// as "usb-1400-2.4": the host controller's PCI device and function, then the
// ports from the root hub down. Any other location stays as it is.
std::string ShortLocation(const std::string& location)
{
    // The PCI part must stand directly before the USB root, so of several PCI parts the last one
    // is taken. A location that goes on after its last port does not match and is returned whole.
    static const std::regex path(R"(.*PCI\(([0-9A-Fa-f]+)\)#USBROOT\(\d+\)((#USB\(\d+\))+))");
    std::smatch match;
    if (!std::regex_match(location, match, path))
        return location;
    std::string name = "usb-" + match[1].str() + "-";
    static const std::regex port(R"(USB\((\d+)\))");
    // Kept in a variable of its own, since the iterator below refers to the string and a temporary
    // would be gone.
    const std::string ports = match[2].str();
    bool first = true;
    for (auto it = std::sregex_iterator(ports.begin(), ports.end(), port); it != std::sregex_iterator(); ++it) {
        name += (first ? "" : ".") + (*it)[1].str();
        first = false;
    }
    return name;
}

}  // namespace

std::string BoardKeyOf(const HidInterfaceInfo& info)
{
    // One definition of a board for finding, filtering and naming: the interfaces that share a
    // device key are one board.
    return DeviceOf(info);
}

std::string BoardNameOf(const HidInterfaceInfo& info)
{
    // A simulated board is named as --device and the testing aids name it.
    const std::string key = BoardKeyOf(info);
    if (key.rfind("sim:", 0) == 0)
        return key;
    // The serial number belongs to the board itself, so it is preferred to the names below, which
    // depend on where the board is plugged in.
    if (!info.Serial.empty())
        return info.Serial;
    const std::string last = NodeNameOf(key);
    if (IsUsbPortName(last))
        return last;
    if (!info.Location.empty())
        return ShortLocation(info.Location);
    // A Windows device instance ID ("USB\VID_FFF0&PID_4701\5&2A3B1C&0&4"):
    // its last part tells the devices of one model apart.
    if (const auto backslash = key.find_last_of('\\'); backslash != std::string::npos && backslash + 1 < key.size())
        return key.substr(backslash + 1);
    return NodeNameOf(info.Path);
}

std::string BoardOutputName(const std::string& output, const std::string& board)
{
    // A name may hold characters that file names do not allow, or a separator that would lead to
    // another folder: "AB 12/3" becomes "AB_12_3", while "1-2.4" stays as it is.
    std::string safe = board;
    for (char& c : safe)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            c = '_';
    // For fw.hex the split is at 2, so board 1-2.4 gets fw-1-2.4.hex. An output shorter than four
    // characters would make the subtraction wrap.
    const std::size_t dot = output.size() - 4;  // the name ends in .hex or .bin
    return output.substr(0, dot) + "-" + safe + output.substr(dot);
}

std::string BoardFileNames::Next(const std::string& board)
{
    // Compared without case, as Windows compares file names.
    const auto taken = [this](const std::string& file) {
        std::string key = file;
        for (char& c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The insertion both asks and reserves: a name that was free is taken from now on, for
        // later sets too.
        return !taken_.insert(key).second;
    };
    std::string file = BoardOutputName(output_, board);
    // Different boards can end up with the same safe name. If "A/B" has fw-A_B.hex, "A:B" gets
    // fw-A_B-2.hex, and the number rises until a name is free.
    for (int n = 2; taken(file); ++n)
        file = BoardOutputName(output_, board + "-" + std::to_string(n));
    return file;
}

std::string GangTotalLine(int succeeded, int boards)
{
    return std::to_string(succeeded) + " of " + std::to_string(boards) + " boards succeeded";
}

int RunGang(const TargetRunOptions& options, const DeviceTables& tables, std::ostream& out, std::ostream& err,
            RunLog& log)
{
    GangRun run(options, tables, out, err, log);
    std::string error;
    // Start fails before any board has been looked for, so this end goes through EndEarly, which
    // with --json still gives scripts an object.
    if (!run.Start(error))
        return EndEarly(options, out, err, log, ExitUsage, "cannot start", "qz47flash-cli: " + error);
    return run.Run();
}
