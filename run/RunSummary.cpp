#include "run/RunSummary.h"

#include "run/RunStatus.h"
#include "core/Controls.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr std::string_view DownloadSuccess = "Download Success.";
constexpr std::string_view RestartSuccess = "Restart Device -> Free Run...Success.";

// The refusals the window shows in a message box.
bool Refused(const RunRecord& run)
{
    return std::any_of(run.Boxes.begin(), run.Boxes.end(), [](const std::string& text) {
        return text == "H/W not support!" || text == "Find multiple devices!";
    });
}

bool Showed(const RunRecord& run, std::string_view text)
{
    return std::find(run.Results.begin(), run.Results.end(), text) != run.Results.end();
}

// The commands without a button end like a download: in On Board mode the
// restart follows their own success.
bool EndedWith(const RunRecord& run, std::string_view success)
{
    if (run.Mode == OnBoard)
        return run.Result() == RestartSuccess && run.RestartStatus == 0 && Showed(run, success);
    return run.Result() == success;
}

std::string Hex4(std::uint16_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
    return text;
}

std::string JsonText(const std::string& text)
{
    return text.empty() ? "null" : JsonString(text);
}

// "name":value, for each field, each followed by its comma.
std::string HeadFields(const std::vector<JsonField>& head)
{
    std::string json;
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

std::string RunFields(const RunRecord& run, int exitCode)
{
    std::string json;
    json += "\"command\":" + JsonString(CommandName(run.Command));
    json += ",\"mode\":" + JsonString(ModeName(run.Mode));
    json += ",\"vendor_id\":" + (run.HaveDevice ? JsonString(Hex4(run.VendorID)) : "null");
    json += ",\"product_id\":" + (run.HaveDevice ? JsonString(Hex4(run.ProductID)) : "null");
    json += ",\"checksum\":" + JsonText(run.Checksum);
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

int Passed(const std::vector<RunRecord>& runs)
{
    return static_cast<int>(std::count_if(runs.begin(), runs.end(), RunSucceeded));
}

}  // namespace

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
    if (run.ResultColour != Colour::Green || run.Interrupted || run.OutputFailed)
        return false;
    const std::string last = run.Result();
    switch (run.Command) {
    case TargetCommand::Download:
        if (run.Mode == OnBoard && !run.VerifyOnly)
            return last == RestartSuccess && run.RestartStatus == 0 && Showed(run, DownloadSuccess);
        return last == DownloadSuccess;
    case TargetCommand::SlaveUpdate: return last == DownloadSuccess;
    case TargetCommand::FlashTest: return last == "Flash Test Success.";
    case TargetCommand::Restart: return last == RestartSuccess && run.RestartStatus == 0;
    case TargetCommand::Connect: return last == "Init Device...Success!" && run.InitStatus == 0 && run.PresentAtEnd;
    case TargetCommand::Read: return EndedWith(run, "Read Flash Success.");
    case TargetCommand::Erase: return EndedWith(run, "Erase Flash Success.");
    case TargetCommand::Verify: return EndedWith(run, "Verify Success.");
    }
    return false;
}

std::string ReasonOf(const RunRecord& run)
{
    if (!run.Refusal.empty())
        return run.Refusal;
    for (const std::string& box : run.Boxes) {
        if (box == "Find multiple devices!")
            return "multiple devices";
        if (box == "H/W not support!")
            return "hardware not supported";
    }
    if (run.Interrupted)
        return "interrupted";
    if (run.Result() == "File not found!")
        return "file not found";
    if (run.Command == TargetCommand::Download && run.Results.empty())
        return "not confirmed";
    if (RunSucceeded(run))
        return "";
    return "operation failed";
}

std::string FailedPassOf(const RunRecord& run)
{
    return ReasonOf(run) == "operation failed" ? run.Step : std::string();
}

int ExitStatusOf(const RunRecord& run)
{
    if (Refused(run))
        return ExitRefused;
    if (run.Interrupted)
        return ExitInterrupted;
    if (run.Refusal == "no target")
        return ExitNoTarget;
    if (run.Result().starts_with("File not found!") || !run.Refusal.empty())
        return ExitUsage;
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
    return "Boards: " + std::to_string(runs.size()) + ", passed: " + std::to_string(passed) +
           ", failed: " + std::to_string(static_cast<int>(runs.size()) - passed);
}

std::string JsonRun(const RunRecord& run, int exitCode, int board)
{
    if (board > 0)
        return JsonRun(run, exitCode, {{"board", std::to_string(board)}});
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
    if (interrupted)
        reason = "interrupted";
    else if (exitCode != 0)
        for (const RunRecord& run : runs)
            if (reason.empty())
                reason = ReasonOf(run);
    std::string json = "{" + HeadFields(head) + "\"boards\":" + std::to_string(runs.size());
    json += ",\"passed\":" + std::to_string(passed);
    json += ",\"failed\":" + std::to_string(static_cast<int>(runs.size()) - passed);
    json += std::string(",\"success\":") + (exitCode == 0 ? "true" : "false");
    json += ",\"exit_code\":" + std::to_string(exitCode);
    json += ",\"reason\":" + JsonText(reason);
    json += std::string(",\"interrupted\":") + (interrupted ? "true" : "false");
    json += ",\"exit_status\":" + std::to_string(exitCode);
    return json + "}";
}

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

