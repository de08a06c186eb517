/*
 * Reduces a RunRecord to what is reported about it: success, reason, exit status, text lines and
 * JSON. The list of outcomes carries most of the decision: RunSucceeded checks its last entry
 * against the command and mode, and ReasonOf and ExitStatusOf fall back on that answer once their
 * special cases are ruled out. The order of those cases is their precedence. The JSON is joined by
 * hand, so each helper has to keep to its part of the commas and braces.
 */
#include "run/RunSummary.h"

#include "run/RunStatus.h"
#include "core/Controls.h"

#include <algorithm>
#include <cstdio>

namespace {

bool IsRefusal(const CommandOutcome& outcome)
{
    return outcome.End == CommandEnd::HardwareRefused || outcome.End == CommandEnd::MultipleBoards;
}

// The refusals the window shows in a message box.
bool Refused(const RunRecord& run)
{
    // A refusal counts wherever it stands in the list, not only at its end.
    return std::any_of(run.Outcomes.begin(), run.Outcomes.end(), IsRefusal);
}

// False for every end when the run has no outcomes.
bool LastEnd(const RunRecord& run, CommandEnd end)
{
    return !run.Outcomes.empty() && run.Outcomes.back().End == end;
}

// The run's last end is command's success (a device change after it is not).
bool EndedWithSuccessOf(const RunRecord& run, TargetCommand command)
{
    return LastEnd(run, CommandEnd::Succeeded) && run.Outcomes.back().Command == command;
}

// Needs the restart as the last outcome with status 0, and the command's success somewhere in the
// list. As the restart is last, the success of another command must have come before it. Download
// succeeded, then Restart succeeded with status 0 gives true; with status 1 it gives false.
bool RestartedAfterSuccessOf(const RunRecord& run, TargetCommand command)
{
    return EndedWithSuccessOf(run, TargetCommand::Restart) && run.Outcomes.back().Status == 0 &&
           Succeeded(run.Outcomes, command);
}

// The commands without a button end like a download: in On Board mode the
// restart follows their own success.
bool EndedWith(const RunRecord& run, TargetCommand command)
{
    if (run.Mode == OnBoard)
        return RestartedAfterSuccessOf(run, command);
    return EndedWithSuccessOf(run, command);
}

std::string Hex4(std::uint16_t value)
{
    // Sixteen bits give at most four digits and the terminator, which fits. 0x4A becomes "004A".
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
    return text;
}

// For fields where empty means there is nothing to tell. A field that stays a string when empty,
// such as "result", calls JsonString directly.
std::string JsonText(const std::string& text)
{
    return text.empty() ? "null" : JsonString(text);
}

// "name":value, for each field, each followed by its comma.
std::string HeadFields(const std::vector<JsonField>& head)
{
    std::string json;
    // Value is inserted as it is, so it must already be valid JSON: "3" for a number. The trailing
    // comma is correct only because both callers put another field after the head.
    for (const JsonField& field : head)
        json += JsonString(field.Name) + ":" + field.Value + ",";
    return json;
}

// Milliseconds per stage; a stage that did not run is left out.
std::string StagesJson(const StageTimes& stages)
{
    std::string json = "{";
    for (std::size_t i = 0; i < StageCount; ++i) {
        const auto stage = static_cast<Stage>(i);
        if (!stages.Ran(stage))
            continue;
        // Tests what has been written and not the index, so skipping the first stages leaves no
        // leading comma. If no stage ran, the result is {}.
        if (json.size() > 1)
            json += ",";
        json += JsonString(StageName(stage)) + ":" + std::to_string(stages[stage]);
    }
    return json + "}";
}

std::string CountsJson(const DownloadCounts& counts)
{
    std::string json = "{\"blocks_erased\":" + std::to_string(counts.BlocksErased);
    json += ",\"blocks_kept\":" + std::to_string(counts.BlocksKept);
    json += ",\"chunks_written\":" + std::to_string(counts.ChunksWritten);
    json += ",\"chunks_skipped\":" + std::to_string(counts.ChunksSkipped);
    json += ",\"chunks_read\":" + std::to_string(counts.ChunksRead);
    json += std::string(",\"full_download_followed\":") + (counts.FullDownloadFollowed ? "true" : "false");
    return json + "}";
}

// Returns the fields without braces, so JsonRun can put the head in front. exitCode comes from the
// caller and is not compared with ExitStatusOf, while "success" is worked out from the run.
std::string RunFields(const RunRecord& run, int exitCode)
{
    std::string json;
    json += "\"command\":" + JsonString(CommandName(run.Command));
    json += ",\"mode\":" + JsonString(ModeName(run.Mode));
    json += ",\"vendor_id\":" + (run.HaveDevice ? JsonString(Hex4(run.VendorID)) : "null");
    json += ",\"product_id\":" + (run.HaveDevice ? JsonString(Hex4(run.ProductID)) : "null");
    json += ",\"checksum\":" + JsonText(run.Checksum);
    // Left out when empty instead of being written as null; "flash" below is likewise present only
    // for a download.
    if (!run.Output.empty())
        json += ",\"output\":" + JsonString(run.Output);
    json += ",\"result\":" + JsonString(run.Result());
    json += std::string(",\"success\":") + (RunSucceeded(run) ? "true" : "false");
    json += ",\"exit_code\":" + std::to_string(exitCode);
    json += ",\"reason\":" + JsonText(ReasonOf(run));
    json += ",\"failed_pass\":" + JsonText(FailedPassOf(run));
    json += ",\"elapsed\":" + JsonString(run.Elapsed);
    json += ",\"elapsed_ms\":" + std::to_string(run.ElapsedMs);
    json += ",\"commands\":" + std::to_string(run.Commands);
    json += ",\"failures\":" + std::to_string(run.Failures);
    json += std::string(",\"interrupted\":") + (run.Interrupted ? "true" : "false");
    json += ",\"stages\":" + StagesJson(run.Stages);
    if (run.Command == TargetCommand::Download)
        json += ",\"flash\":" + CountsJson(run.Counts);
    // The earlier name of exit_code, kept for the scripts that read it.
    json += ",\"exit_status\":" + std::to_string(exitCode);
    return json;
}

// Uses the same test as the "success" field, so the totals agree with the single runs.
int Passed(const std::vector<RunRecord>& runs)
{
    return static_cast<int>(std::count_if(runs.begin(), runs.end(), RunSucceeded));
}

}  // namespace

// Looks at the whole list and ignores Status; a caller that needs the reply checks it separately.
bool Succeeded(const std::vector<CommandOutcome>& outcomes, TargetCommand command)
{
    return std::any_of(outcomes.begin(), outcomes.end(), [command](const CommandOutcome& outcome) {
        return outcome.End == CommandEnd::Succeeded && outcome.Command == command;
    });
}

// Failed and aborted commands count as begun. Refusals, a file not found and a missing
// confirmation do not.
bool Began(const std::vector<CommandOutcome>& outcomes, TargetCommand command)
{
    return std::any_of(outcomes.begin(), outcomes.end(), [command](const CommandOutcome& outcome) {
        return outcome.Command == command && (outcome.End == CommandEnd::Succeeded ||
                                              outcome.End == CommandEnd::Failed || outcome.End == CommandEnd::Aborted);
    });
}

const char* CommandName(TargetCommand command)
{
    switch (command) {
    case TargetCommand::Download: return "download";
    case TargetCommand::FlashTest: return "flash-test";
    case TargetCommand::Restart: return "restart";
    case TargetCommand::Connect: return "connect";
    case TargetCommand::SlaveUpdate: return "slave-update";
    case TargetCommand::Read: return "read";
    case TargetCommand::Erase: return "erase";
    case TargetCommand::Verify: return "verify";
    }
    return "";
}

const char* ModeName(int mode)
{
    switch (mode) {
    case ExtDownload: return "ext";
    case BootLoaderMode: return "bootloader";
    case OnBoard: return "onboard";
    default: return "none";
    }
}

// None gives an empty text. With no default case, a compiler that checks enum switches can report
// a step added without a name.
const char* RunStepName(RunStep step)
{
    switch (step) {
    case RunStep::None: break;
    case RunStep::Init: return "init";
    case RunStep::Erase: return "erase";
    case RunStep::Write: return "write";
    case RunStep::Verify: return "verify";
    case RunStep::Read: return "read";
    case RunStep::Restart: return "restart";
    case RunStep::Slave: return "slave";
    }
    return "";
}

bool RunSucceeded(const RunRecord& run)
{
    // These override the outcomes: a run whose last command succeeded still fails if it was
    // interrupted or its output failed.
    if (run.Interrupted || run.OutputFailed)
        return false;
    // Restart and Connect need status 0 in the last outcome as well as a successful end.
    const bool replied = !run.Outcomes.empty() && run.Outcomes.back().Status == 0;
    switch (run.Command) {
    case TargetCommand::Download:
        // On Board, a download passes only once the restart after it has succeeded. If the only
        // outcome is a successful Download, the run fails here, but passes with VerifyOnly, which
        // expects no restart.
        if (run.Mode == OnBoard && !run.VerifyOnly)
            return RestartedAfterSuccessOf(run, TargetCommand::Download);
        return EndedWithSuccessOf(run, TargetCommand::Download);
    case TargetCommand::SlaveUpdate: return EndedWithSuccessOf(run, TargetCommand::SlaveUpdate);
    case TargetCommand::FlashTest: return EndedWithSuccessOf(run, TargetCommand::FlashTest);
    case TargetCommand::Restart: return EndedWithSuccessOf(run, TargetCommand::Restart) && replied;
    case TargetCommand::Connect: return EndedWithSuccessOf(run, TargetCommand::Connect) && replied && run.PresentAtEnd;
    case TargetCommand::Read:
    case TargetCommand::Erase:
    // There is no VerifyOnly exception here: On Board, these three always need the restart too.
    case TargetCommand::Verify: return EndedWith(run, run.Command);
    }
    return false;
}

// The first match wins, from the most specific reason to the general one. An empty text means
// success.
std::string ReasonOf(const RunRecord& run)
{
    // A refusal text set on the record goes before anything the outcomes say.
    if (!run.Refusal.empty())
        return run.Refusal;
    const auto refusal = std::find_if(run.Outcomes.begin(), run.Outcomes.end(), IsRefusal);
    if (refusal != run.Outcomes.end())
        return refusal->End == CommandEnd::MultipleBoards ? "multiple devices" : "hardware not supported";
    if (run.Interrupted)
        return "interrupted";
    if (LastEnd(run, CommandEnd::FileNotFound))
        return "file not found";
    // Only a download not confirmed has a reason of its own; an erase not confirmed is a failure.
    if (run.Command == TargetCommand::Download && LastEnd(run, CommandEnd::NotConfirmed))
        return "not confirmed";
    if (RunSucceeded(run))
        return "";
    return "operation failed";
}

std::string FailedPassOf(const RunRecord& run)
{
    // Compares with the text ReasonOf returns last, so changing that wording there would silently
    // empty this field. The step is given only when no more specific reason applies.
    return ReasonOf(run) == "operation failed" ? run.Step : std::string();
}

int ExitStatusOf(const RunRecord& run)
{
    // A refused run reports ExitRefused even if it was also interrupted.
    if (Refused(run))
        return ExitRefused;
    if (run.Interrupted)
        return ExitInterrupted;
    // Must come before the next test, which turns any other refusal text into ExitUsage. The
    // wording has to match what is stored in Refusal.
    if (run.Refusal == "no target")
        return ExitNoTarget;
    if (LastEnd(run, CommandEnd::FileNotFound) || !run.Refusal.empty())
        return ExitUsage;
    // A download that was not confirmed has no status of its own and ends as ExitFailure.
    return RunSucceeded(run) ? ExitOk : ExitFailure;
}

std::string SetTotalLine(int succeeded, int boards)
{
    return std::to_string(succeeded) + " of " + std::to_string(boards) + " boards succeeded";
}

std::string BoardLine(int board, const RunRecord& run)
{
    const std::string result = run.Result().empty() ? "(nothing was done)" : run.Result();
    return "Board " + std::to_string(board) + ": " + result + " (" + run.Elapsed + ")";
}

std::string TotalLine(const std::vector<RunRecord>& runs)
{
    const int passed = Passed(runs);
    // Every run that did not pass counts as failed, interrupted and refused ones included: three
    // runs with two passed give "Boards: 3, passed: 2, failed: 1".
    return "Boards: " + std::to_string(runs.size()) + ", passed: " + std::to_string(passed) +
           ", failed: " + std::to_string(static_cast<int>(runs.size()) - passed);
}

std::string JsonRun(const RunRecord& run, int exitCode, int board)
{
    // Zero or less means the run has no board number, and the field is left out.
    if (board > 0)
        return JsonRun(run, exitCode, {{"board", std::to_string(board)}});
    // The type must be spelled out: a bare {} converts more directly to int, so it would pick this
    // same overload with board 0 and recurse without end.
    return JsonRun(run, exitCode, std::vector<JsonField>{});
}

std::string JsonRun(const RunRecord& run, int exitCode, const std::vector<JsonField>& head)
{
    return "{" + HeadFields(head) + RunFields(run, exitCode) + "}";
}

std::string JsonTotal(const std::vector<RunRecord>& runs, int exitCode, bool interrupted,
                      const std::vector<JsonField>& head)
{
    const int passed = Passed(runs);
    std::string reason;
    // An interruption outranks the reasons of the boards. Otherwise the first non-empty reason in
    // board order is taken: "", "operation failed", "multiple devices" gives "operation failed".
    // With exit code 0 it stays empty and is written as null.
    if (interrupted)
        reason = "interrupted";
    else if (exitCode != 0)
        for (const RunRecord& run : runs)
            if (reason.empty())
                reason = ReasonOf(run);
    std::string json = "{" + HeadFields(head) + "\"boards\":" + std::to_string(runs.size());
    json += ",\"passed\":" + std::to_string(passed);
    json += ",\"failed\":" + std::to_string(static_cast<int>(runs.size()) - passed);
    // Follows the exit code and not the number of boards passed.
    json += std::string(",\"success\":") + (exitCode == 0 ? "true" : "false");
    json += ",\"exit_code\":" + std::to_string(exitCode);
    json += ",\"reason\":" + JsonText(reason);
    json += std::string(",\"interrupted\":") + (interrupted ? "true" : "false");
    json += ",\"exit_status\":" + std::to_string(exitCode);
    return json + "}";
}

// The plain-text counterpart of StagesJson: stages that did not run are skipped, and the text is
// empty when none ran.
std::string StagesText(const StageTimes& stages)
{
    std::string text;
    for (std::size_t i = 0; i < StageCount; ++i) {
        const auto stage = static_cast<Stage>(i);
        if (!stages.Ran(stage))
            continue;
        if (!text.empty())
            text += ", ";
        text += std::string(StageName(stage)) + " " + std::to_string(stages[stage]) + " ms";
    }
    return text;
}

