/*
 * Carries one target command from the checks that need no board to the exit status.
 * RunTargetCommand reads the HEX file, opens the log and writes its header and footer around
 * RunLogged, which refuses bad requests and then hands over to RunGang or to a TargetRun. A
 * TargetRun must be started before it is run: Start builds backend, controller, session and signal
 * watcher, and Run waits for a target, executes the command and, with --repeat, goes on to the
 * next board. Its waits pump one event loop on the calling thread, so device changes and aborts
 * arrive between steps.
 */
#include "cli/run/TargetRun.h"

#include "cli/run/GangRun.h"

#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/run/CoreRun.h"
#include "cli/run/CountingBackend.h"
#include "cli/run/DeviceFilter.h"
#include "cli/run/DeviceSurvey.h"
#include "cli/run/FlashFiles.h"
#include "cli/run/GangRun.h"
#include "cli/report/RunLog.h"
#include "cli/run/RunWaits.h"
#include "cli/SignalWatcher.h"
#include "core/EventQueueLoop.h"
#include "core/Reporting.h"
#include "core/Session.h"
#include "device/DeviceTables.h"
#include "device/Discovery.h"
#include "hid/AccessHint.h"
#include "hid/Backends.h"
#include "hid/HidController.h"
#include "sim/SimBackend.h"
#include "image/HexReader.h"
#include "operations/Commands.h"
#include "device/FlashRegion.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

namespace {


// Escapes are used if the stream takes them and NO_COLOR is unset or empty; NO_COLOR=1 turns
// colour off.
bool ColourWanted(int stream)
{
    const char* noColour = std::getenv("NO_COLOR");
    return TakesEscapes(stream) && (noColour == nullptr || *noColour == '\0');
}


// Everything one invocation holds, built in the order the window builds it.
class TargetRun {
public:
    // The members are initialised in the order of their declaration, and Streams() reads err_,
    // logStream_ and logFd_, so these must stay declared above ui_. With --json the log moves to
    // standard error, which leaves standard output to the JSON.
    TargetRun(const TargetRunOptions& options, std::ostream& out, std::ostream& err, RunLog& log)
        : options_(options),
          out_(out),
          err_(err),
          log_(log),
          logStream_(options.Json ? err : out),
          logFd_(options.Json ? StdErr : StdOut),
          loop_(EventQueueLoop::Clock::Real, options.Simulate.Active() ? nullptr : MakeSystemLoopWaiter()),
          count_(std::make_shared<CommandCount>()),
          ui_(options.Ui, Streams(log.Stream()))
    {
    }

    ~TargetRun()
    {
        // The watcher's callback posts to loop_ and captures this, so it goes first, while both
        // still exist.
        watcher_.reset();
        if (session_) {
            // The handlers are detached before the devices are released, so that a late notice
            // cannot reach a session being taken down. After a Start that failed early there is no
            // session and nothing to release.
            hid_->OnDeviceChange = nullptr;
            hid_->OnDeviceData = nullptr;
            ReleaseDevices(*session_);
        }
    }

    // Returns false with error filled when the backend or the simulation cannot be set up. Run
    // must not be called then, since it uses session_ and hid_ without checking them.
    bool Start(const DeviceTables& tables, std::string& error);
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
        // Answers come from standard input when it is a terminal; with piped input the operator
        // gets no stream to read them from.
        streams.Answers = IsTerminal(StdIn) ? &std::cin : nullptr;
        return streams;
    }

    std::unique_ptr<HidBackend> MakeBackend(const DeviceTables& tables, std::string& error);
    // False until Start has created the watcher, its last step.
    bool Interrupted() const { return watcher_ && watcher_->Interrupted(); }
    void Abort();
    bool Present() const { return session_->DownloadDevice != nullptr; }
    // Pumps events until done() holds, ms have passed (0: no limit) or the run is interrupted.
    bool PumpUntil(const std::function<bool()>& done, std::uint32_t ms);

    bool WaitForTarget();
    bool LetArrivalSettle();
    int ReportNoTarget();
    int CheckCommandAvailable();
    RunRecord RunOnce();
    void SaveReadBack(RunRecord& run, const std::string& board);
    bool NextBoard(const RunRecord& last);
    void SettleAfterRestart();
    void PrintFinal(const RunRecord& run);
    int Finish(const std::vector<RunRecord>& runs);

    // Held by reference, like the streams and the log, so the caller's objects must outlive this
    // one.
    const TargetRunOptions& options_;
    std::ostream& out_;
    std::ostream& err_;
    RunLog& log_;
    std::ostream& logStream_;
    const int logFd_;

    EventQueueLoop loop_;  // on the system's HID devices it reads their input itself
    // Shared with the CountingBackend, which the controller owns; this handle lets RunOnce zero
    // and read the count.
    std::shared_ptr<CommandCount> count_;
    TerminalOperator ui_;
    SimBackend* sim_ = nullptr;  // owned by the controller
    std::unique_ptr<HidController> hid_;
    std::unique_ptr<Session> session_;
    std::unique_ptr<Simulation> simulation_;
    std::unique_ptr<SignalWatcher> watcher_;
    RunTally tally_;
    FlashBuffer readBack_{};  // what read brought back
    BoardFileNames outputNames_{options_.OutputFile};  // read --repeat: a file per board
    // Set by the confirm check during a Download and cleared at the start of each run, so that one
    // board's refusal does not carry over to the next.
    std::optional<ImageRefusal> imageRefusal_;
};

// Builds the backend in layers: the system's or the simulated one, then the --device filter if a
// path was given, then the counter outermost, so that it counts what the session sends. Returns
// null with the reason in error.
std::unique_ptr<HidBackend> TargetRun::MakeBackend(const DeviceTables& tables, std::string& error)
{
    std::unique_ptr<HidBackend> backend;
    if (options_.Simulate.Active()) {
        auto sim = Simulation::MakeBackend(loop_, tables, options_.Simulate, error);
        // Kept before the wrappers hide the concrete type, because Start needs it to drive the
        // simulation. The pointer stays good while the controller holds the backend.
        sim_ = sim.get();
        backend = std::move(sim);
    } else {
        backend = MakeHidBackend(loop_, tables, "", error);
    }
    if (!backend)
        return nullptr;
    if (!options_.DevicePath.empty())
        backend = std::make_unique<DeviceFilterBackend>(std::move(backend), options_.DevicePath);
    return std::make_unique<CountingBackend>(std::move(backend), count_);
}

bool TargetRun::Start(const DeviceTables& tables, std::string& error)
{
    auto backend = MakeBackend(tables, error);
    if (!backend)
        return false;
    // The simulated devices are prepared before the controller exists, so that its first look at
    // the bus can find them.
    if (sim_ != nullptr) {
        simulation_ = std::make_unique<Simulation>(loop_, *sim_, options_.Simulate);
        if (!simulation_->Prepare(error))
            return false;
    }
    // As the window's constructor: the controller queues its first
    // device-change notice, the session starts without devices, and the
    // region is that of the mode selected (none yet, unless --mode).
    hid_ = std::make_unique<HidController>(loop_, std::move(backend));
    session_ = std::make_unique<Session>(ui_, loop_, *hid_, tables);
    // Ties the controller's events to the session and to tally_, whose Changes count the waits
    // below depend on.
    BindRun(*hid_, *session_, tally_);
    // The image a Download has just loaded is judged before it is confirmed,
    // so that nothing is sent for one the options refuse.
    ui_.SetConfirmCheck([this] {
        // Works on a copy, because the options are const and --yes is kept among the terminal
        // settings.
        ImageRules rules = options_.Image;
        rules.AssumeYes = options_.Ui.AssumeYes;
        // The refusal is stored as well as returned: the operator gets the message now, and
        // RunOnce later copies the reason into the record. An empty string means no refusal.
        imageRefusal_ = RefuseImage(session_->ImageFindings, ImageChecksum(session_->FlashImage), rules);
        return imageRefusal_ ? imageRefusal_->Message : std::string();
    });
    session_->DownloadDevice = nullptr;
    session_->BridgeDevice = nullptr;
    SelectRegionForMode(*session_);
    // The abort reaches the session on the loop thread, like a click on Abort.
    watcher_ = std::make_unique<SignalWatcher>([this] { loop_.Post([this] { Abort(); }); });
    return true;
}

// Ctrl-C works as the Abort button. The slave update cannot be cut short
// from here: the target runs it to its end, and the operator is told so.
void TargetRun::Abort()
{
    BitBtn1Click(*session_);
    // The notice is given just while the update is still running after the abort; if the command
    // has ended there is nothing to explain.
    if (options_.Command == TargetCommand::SlaveUpdate && session_->CommandRunning)
        ui_.Notice("Abort received: the slave update runs on in the target until it ends; "
                   "press Ctrl-C again to end the program at once.");
}

bool TargetRun::PumpUntil(const std::function<bool()>& done, std::uint32_t ms)
{
    // The leading :: picks the shared function of RunWaits.h; without it the call would look up
    // this member, whose parameters differ.
    return ::PumpUntil(loop_, done, ms, [this] { return Interrupted(); });
}

// The first device-change notice selects the target; --wait (and --repeat,
// which waits for its first board without limit) gives one time to arrive.
bool TargetRun::WaitForTarget()
{
    // No time limit is needed here, since the controller queues a first notice even when no device
    // is attached. Before that notice the session has no device, and an early look would report no
    // target.
    PumpUntil([this] { return tally_.Changes > 0; }, 0);
    if (Present() || Interrupted())
        return Present();
    // With --repeat --wait 10 this branch is skipped and the first board gets 10 seconds; without
    // --wait it may take as long as it likes.
    if (options_.Repeat && options_.WaitMs == 0) {
        ui_.Notice("Waiting for a board...");
        return PumpUntil([this] { return Present(); }, 0) && LetArrivalSettle();
    }
    // Has to come before the last wait, because PumpUntil takes 0 as no limit and would hang
    // instead of giving up.
    if (options_.WaitMs == 0)
        return false;
    ui_.Say("Waiting for a target...", Colour::Blue);
    return PumpUntil([this] { return Present(); }, options_.WaitMs) && LetArrivalSettle();
}

bool TargetRun::LetArrivalSettle()
{
    ::LetArrivalSettle(loop_, tally_.Changes, [this] { return Interrupted(); });
    // Checked again because the target may have left, or Ctrl-C been pressed, while the notices
    // died down.
    return Present() && !Interrupted();
}

int TargetRun::ReportNoTarget()
{
    // An interrupted wait is reported as such and not as a missing target, so that scripts see
    // ExitInterrupted.
    if (Interrupted())
        return EndEarly(options_, out_, err_, log_, ExitInterrupted, "interrupted", "qz47flash-cli: interrupted");
    // A device that was there but could not be opened is explained first, as that may be why no
    // target was found.
    if (!hid_->LastOpenError().empty())
        err_ << AccessHint(hid_->LastOpenError(), options_.DeviceTableFile) << "\n";
    const int mode = ui_.ModeIndex();
    std::string message = mode == NoMode ? "qz47flash-cli: no target found"
                                         : std::string("qz47flash-cli: no target of the mode '") + ModeName(mode) +
                                               "' found";
    message += options_.WaitMs != 0 ? " in the time given" : " (--wait SECONDS gives it time to arrive)";
    err_ << message << "\n";
    for (const std::string& line : WhyNoTarget(SurveyDevices(*hid_, session_->Tables, false), mode,
                                               options_.DeviceTableFile)) {
        err_ << line << "\n";
        log_.WriteLine(line);
    }
    ui_.Say("No Device.", Colour::Gray, true);
    // The message is passed empty because it has already been printed above; the log and the JSON
    // still get the reason and the result.
    return EndEarly(options_, out_, err_, log_, ExitNoTarget, "no target", "", "No Device.", mode);
}

// The buttons the window would not offer for the target found.
int TargetRun::CheckCommandAvailable()
{
    const TargetCommand command = options_.Command;
    // Tests the mode as it stands once the target is found, which is why this check cannot be made
    // along with those before any board.
    if ((command == TargetCommand::FlashTest || command == TargetCommand::Connect) && ui_.ModeIndex() == OnBoard)
        return EndEarly(options_, out_, err_, log_, ExitUsage, "not available in this mode",
                        std::string("qz47flash-cli: ") + CommandName(command) + " is not available in On Board mode",
                        "", OnBoard);
    if (command == TargetCommand::SlaveUpdate && !ui_.MasterToSlaveShown())
        return EndEarly(options_, out_, err_, log_, ExitNoTarget, "no target",
                        "qz47flash-cli: slave-update needs an On Board target with a slave controller", "",
                        ui_.ModeIndex());
    return ExitOk;
}

// Before the run's result line: the file that read fills, and the checksum
// of what it read (the 64 KB image, erased bytes outside the region). With
// --repeat each board gets a file of its own, named after it as --all names it.
void TargetRun::SaveReadBack(RunRecord& run, const std::string& board)
{
    const auto& results = ui_.Results();
    // Success is recognised by the exact result text, so this string must change together with the
    // one the read operation reports. After a failed or interrupted read no file is written.
    if (std::find(results.begin(), results.end(), "Read Flash Success.") == results.end() || Interrupted())
        return;
    // Recorded before the file is written, so the checksum is reported even if saving fails.
    run.Checksum = ChecksumText(ImageChecksum(readBack_));
    // A name is drawn after the read has succeeded, so a failed board uses none up.
    const std::string file = options_.Repeat ? outputNames_.Next(board) : options_.OutputFile;
    std::string error;
    if (!WriteFlashFile(file, readBack_, RegionForMode(run.Mode), error)) {
        ui_.Say(error, Colour::Red, true);
        // Marks the run itself, since the read succeeded and its results alone would not show that
        // the file is missing.
        run.OutputFailed = true;
        return;
    }
    run.Output = file;
    ui_.Say("Checksum: " + run.Checksum, Colour::Black);
    ui_.Say("Saved to " + file, Colour::Black);
}

// Runs the command once on the present board and gathers its record. What describes the board is
// taken before the command starts, and what the command did is taken after it.
RunRecord TargetRun::RunOnce()
{
    RunRecord run;
    run.Command = options_.Command;
    run.Mode = ui_.ModeIndex();
    run.VerifyOnly = options_.Ui.VerifyOnly;
    std::string board;
    // The identity is copied now, because the device pointer may be null by the time the command
    // ends.
    if (const HidDevice* device = session_->DownloadDevice) {
        board = BoardNameOf(device->Info());
        run.HaveDevice = true;
        run.VendorID = device->VendorID();
        run.ProductID = device->ProductID();
        // Two IDs of four hex digits, the colon and the terminator take 10 of the 16 bytes.
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04X:%04X", static_cast<unsigned>(run.VendorID),
                      static_cast<unsigned>(run.ProductID));
        log_.WriteLine("Device: " + device->Path() + " (" + ids + "), mode " + ModeName(run.Mode));
    }
    // Operator, refusal, tally and command count are all reset before the command, or with
    // --repeat the second board would be reported with the first one's figures.
    ui_.BeginRun();
    imageRefusal_.reset();
    tally_.BeginRun();
    count_->Sent = 0;
    const std::uint32_t start = loop_.TickCount();
    RunCoreCommand(*session_, options_.Command, options_.Ui.HexFile, readBack_);
    // Saved before the time is taken and EndRun is called, so that the file's lines belong to this
    // run and its elapsed time includes the writing.
    if (options_.Command == TargetCommand::Read)
        SaveReadBack(run, board);
    run.ElapsedMs = loop_.TickCount() - start;
    ui_.EndRun(!options_.Repeat);

    RecordRun(run, ui_, *session_, tally_, count_->Sent);
    run.Interrupted = Interrupted();
    if (imageRefusal_)
        run.Refusal = imageRefusal_->Reason;
    // A run that ended without a result line, for example a refused download, is logged by its
    // reason instead.
    log_.SetResult(run.Result().empty() ? ReasonOf(run) : run.Result());
    return run;
}

void TargetRun::PrintFinal(const RunRecord& run)
{
    // Without a result, a message box or a refusal the user has seen no outcome at all, so this
    // line says that nothing happened.
    if (run.Results.empty() && run.Boxes.empty() && run.Refusal.empty())
        err_ << "qz47flash-cli: nothing was done"
             << (run.Command == TargetCommand::Download ? " (the download was not confirmed)\n"
                 : run.Command == TargetCommand::Erase  ? " (the erase was not confirmed)\n"
                                                        : "\n");
    // A second interface (an On Board target's bridge) the system would not open.
    if (!RunSucceeded(run) && !hid_->LastOpenError().empty())
        err_ << AccessHint(hid_->LastOpenError(), options_.DeviceTableFile) << "\n";
    // A status above 0 is an error answered by the target; the next test covers a status of 0 from
    // a target that then disappeared.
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
void TargetRun::SettleAfterRestart()
{
    // Remembers that the board has been gone. Without it the wait would end at once on the board
    // that has not left yet.
    bool left = false;
    // The outcome is not used: if the board fails to return in time, NextBoard finds it absent and
    // goes straight on to wait for the next one.
    PumpUntil(
        [&] {
            left = left || !Present();
            return left && Present();
        },
        RestartReturnMs(ui_.RestartDelaySeconds()));
}

// --repeat: the board is taken away and the next one arrives.
bool TargetRun::NextBoard(const RunRecord& last)
{
    // Must come first, or the restart's own disappearance would pass for the removal and the same
    // board would be programmed again as the next.
    if (EndedWithRestart(last))
        SettleAfterRestart();
    if (simulation_)
        simulation_->SwapBoard();
    // On standard error, so that the station sees them also under --quiet.
    if (Present())
        ui_.Notice("Remove the board.");
    // Both waits are without limit, so false here means the run was interrupted.
    if (!PumpUntil([this] { return !Present(); }, 0))
        return false;
    ui_.Notice("Waiting for the next board...");
    return PumpUntil([this] { return Present(); }, 0) && LetArrivalSettle();
}

// Works out the exit status and prints the totals. Needs at least one run, since it reads
// runs.back(); Run adds one before it can get here.
int TargetRun::Finish(const std::vector<RunRecord>& runs)
{
    int status = ExitStatusOf(runs.back());
    if (options_.Repeat) {
        ui_.Say(TotalLine(runs), Colour::Black, true);
        log_.SetResult(TotalLine(runs));
        // Interruption outranks the rest, then a usage error of the last board, which also ended
        // the loop. Otherwise every board counts: if the second of three failed, the status is
        // ExitFailure even though the third passed.
        if (Interrupted())
            status = ExitInterrupted;
        else if (status != ExitUsage)
            status = std::all_of(runs.begin(), runs.end(), RunSucceeded) ? ExitOk : ExitFailure;
    }
    if (simulation_) {
        std::string error;
        // A dump that cannot be written is reported but leaves the exit status as it is.
        if (!simulation_->Dump(error))
            err_ << "qz47flash-cli: " << error << "\n";
    }
    // With --repeat this object follows the one line per board that Run has already written.
    if (options_.Json)
        out_ << (options_.Repeat ? JsonTotal(runs, status, Interrupted()) : JsonRun(runs.back(), status)) << std::endl;
    return status;
}

int TargetRun::Run()
{
    if (!WaitForTarget())
        return ReportNoTarget();
    if (const int status = CheckCommandAvailable(); status != ExitOk)
        return status;

    std::vector<RunRecord> runs;
    while (true) {
        runs.push_back(RunOnce());
        // Refers into the vector, so it holds until the next push_back; each pass takes a new one.
        const RunRecord& run = runs.back();
        PrintFinal(run);
        if (!options_.Repeat)
            break;
        const int board = static_cast<int>(runs.size());
        ui_.Say(BoardLine(board, run), RunSucceeded(run) ? Colour::Green : Colour::Red, true);
        // One line per board as soon as it is done, so a killed run keeps them.
        if (options_.Json)
            out_ << JsonRun(run, ExitStatusOf(run), board) << std::endl;
        // With --repeat-count 3 this turns true after the third board, whether the boards passed
        // or failed. A count of 0 leaves it false.
        const bool enough = options_.RepeatCount > 0 && static_cast<int>(runs.size()) >= options_.RepeatCount;
        // NextBoard stands last because it asks for the board to be removed and then waits; the
        // conditions before it end the loop without that.
        if (enough || run.Interrupted || ExitStatusOf(run) == ExitUsage || !NextBoard(run))
            break;
    }
    return Finish(runs);
}

}  // namespace

namespace {

// Everything between the header and the footer of the log file. The checks
// before any board is touched are the same for one board and for --all.
int RunLogged(const TargetRunOptions& options, std::ostream& out, std::ostream& err, RunLog& log,
              const HexFileCheck& file)
{
    const TargetCommand command = options.Command;
    // The file was read by RunTargetCommand for these two commands; for the others it is a default
    // value that must not be judged.
    if ((command == TargetCommand::Download || command == TargetCommand::Verify) && !file.Opened) {
        const std::string text = FileNotFoundText(options.Ui.HexFile);
        return EndEarly(options, out, err, log, ExitUsage, "file not found", text, text);
    }
    if (options.Command == TargetCommand::Download) {
        ImageRules rules = options.Image;
        rules.AssumeYes = options.Ui.AssumeYes;
        // The same rules are applied again by the confirm check to the image the session has
        // loaded, as the file may have changed in between.
        if (const auto refusal = RefuseImage(file.Findings, file.Checksum, rules)) {
            err << "File: " << options.Ui.HexFile << "\n";
            for (const std::string& finding : file.Findings) {
                err << finding << "\n";
                log.WriteLine(finding);
            }
            return EndEarly(options, out, err, log, ExitUsage, refusal->Reason.c_str(),
                            "qz47flash-cli: " + refusal->Message);
        }
    }
    // Without a terminal nobody can answer the question, so the command is refused here and not
    // halfway through a board.
    if ((command == TargetCommand::Download || command == TargetCommand::Erase) && !options.Ui.AssumeYes &&
        !IsTerminal(StdIn))
        return EndEarly(options, out, err, log, ExitUsage, "not confirmed",
                        std::string("qz47flash-cli ") + CommandName(command) + ": the " + CommandName(command) +
                            " must be confirmed; without a terminal give --yes");
    std::string error;
    const DeviceTables* tables = ActiveDeviceTables(options.DeviceTableFile, error);
    if (tables == nullptr)
        return EndEarly(options, out, err, log, ExitUsage, "tables refused", "qz47flash-cli: " + error);

    // Before any thread starts: the reading and hot-plug threads inherit it.
    SignalWatcher::BlockSignals();
    if (options.All)
        return RunGang(options, *tables, out, err, log);
    // A local object, so its devices are released on return, before RunTargetCommand writes the
    // log's footer.
    TargetRun run(options, out, err, log);
    if (!run.Start(*tables, error))
        return EndEarly(options, out, err, log, ExitUsage, "cannot start", "qz47flash-cli: " + error);
    return run.Run();
}

}  // namespace

int EndEarly(const TargetRunOptions& options, std::ostream& out, std::ostream& err, RunLog& log, int status,
             const char* reason, const std::string& message, const std::string& result, int mode)
{
    if (!message.empty()) {
        err << message << "\n";
        log.WriteLine(message);
    }
    // The result text wins over the reason: for a missing target the log shows "No Device." while
    // the JSON carries both.
    log.SetResult(result.empty() ? reason : result);
    if (options.Json) {
        RunRecord early;
        early.Command = options.Command;
        // Before a target is found the caller passes no mode, and the one asked for with --mode is
        // reported.
        early.Mode = mode == NoMode ? options.Ui.Mode : mode;
        early.Refusal = reason;
        if (!result.empty())
            early.Results = {result};
        early.Elapsed = ElapsedText(0);
        out << JsonRun(early, status) << std::endl;
    }
    return status;
}

RunLogHeader RunLogHeaderOf(const TargetRunOptions& options, const HexFileCheck& file)
{
    RunLogHeader header;
    header.CommandLine = options.CommandLine;
    header.TablesSource = options.DeviceTableFile.empty() ? "built-in" : options.DeviceTableFile;
    header.HexFile = options.Ui.HexFile;
    header.Checksum = file.Opened ? ChecksumText(file.Checksum) : "";
    header.Mode = options.Ui.Mode == NoMode ? "the mode of the first target found" : ModeName(options.Ui.Mode);
    return header;
}

// Opens the log before any other check, so that the refusals in RunLogged are recorded too. Each
// of its returns comes back through here, which gives every header its footer with the final
// status.
int RunTargetCommand(const TargetRunOptions& options, std::ostream& out, std::ostream& err)
{
    HexFileCheck file;
    if (options.Command == TargetCommand::Download || options.Command == TargetCommand::Verify)
        file = CheckHexFile(options.Ui.HexFile);
    RunLog log;
    // An empty name means no --log. A log that was asked for but cannot be opened ends the command
    // before a board is touched.
    if (!options.LogFile.empty() && !log.Open(options.LogFile))
        return EndEarly(options, out, err, log, ExitUsage, "log not writable",
                        "qz47flash-cli: cannot write " + options.LogFile);
    log.WriteHeader(RunLogHeaderOf(options, file));
    const int status = RunLogged(options, out, err, log, file);
    log.WriteFooter(status);
    return status;
}
