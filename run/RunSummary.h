#pragma once
// What one run of a target command came to: its verdict, its exit status and
// the summary that --json and --repeat print.
#include "core/Colour.h"
#include "core/JsonString.h"
#include "core/Outcome.h"
#include "core/Session.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// "download", "flash-test", "restart", "connect", "slave-update", "read", "erase", "verify".
const char* CommandName(TargetCommand command);
// "ext", "bootloader", "onboard"; "none" for any other index.
const char* ModeName(int mode);
// "init", "erase", "write", "verify", "read", "restart", "slave"; "" for none.
const char* RunStepName(RunStep step);

struct RunRecord {
    TargetCommand Command = TargetCommand::Download;
    int Mode = -1;
    bool VerifyOnly = false;
    bool HaveDevice = false;
    std::uint16_t VendorID = 0;
    std::uint16_t ProductID = 0;
    std::string Serial;                // the board's USB serial number; empty: none
    std::string Checksum;              // of the image downloaded, read or verified against; empty: none
    std::vector<std::string> Results;  // every text the result panel showed, in order
    Colour ResultColour = Colour::Black;
    std::vector<std::string> Boxes;    // the message boxes shown
    // How the core said the command ended, in order: the verdicts, the
    // restart after one, refusals, the target leaving. Every decision below
    // is taken from these, never from the texts shown.
    std::vector<CommandOutcome> Outcomes;
    std::string Elapsed;               // as the time label shows it
    std::uint32_t ElapsedMs = 0;
    int Commands = 0;                  // download commands sent
    int Failures = 0;                  // exchanges without an accepted reply of status 0
    int InitStatus = -1;               // status of the last accepted init reply; -1: none
    int RestartStatus = -1;            // status of the last accepted restart reply; -1: none
    bool PresentAtEnd = true;          // the target was still there when the command ended
    bool Interrupted = false;
    bool OutputFailed = false;         // read: the file could not be written
    std::string Output;                // read: the file written
    // Why the run ended before it began (a reason word of ReasonOf, such as
    // "input findings"); empty when it began.
    std::string Refusal;
    std::string Step;                  // the step the command reached: "init", "erase", ...; empty: none
    StageTimes Stages;                 // where the command's time went
    DownloadCounts Counts;             // a download's blocks and chunks

    // The last text of the result panel; empty when the run showed none.
    std::string Result() const { return Results.empty() ? std::string() : Results.back(); }
};

// Whether the core told of command's success among outcomes (a read-back complete, say).
bool Succeeded(const std::vector<CommandOutcome>& outcomes, TargetCommand command);
// Whether command came to a verdict of its own (success, failure or abort): it
// began, with its image loaded and confirmed or its file read.
bool Began(const std::vector<CommandOutcome>& outcomes, TargetCommand command);

// Whether the run did what its command is for: decided from how the core
// said it ended, never from the absence of errors. The run's last end must
// be the command's success: a target gone after it leaves none. A Download
// in On Board mode ends with the restart, so it succeeded when the download
// did and the restart did. Connect shows "Init Device...Success!" whatever
// status the init reply carries, and Reset -> Run "...Success." whatever
// status the restart reply carries; a script is told success only for
// status 0 (and, for Connect, a target still there at the end).
bool RunSucceeded(const RunRecord& run);

// Why a run did not succeed, as scripts read it: "file not found", "not
// confirmed", "no target", "multiple devices", "hardware not supported",
// "input findings", "checksum mismatch", "tables refused", "interrupted",
// "operation failed" (and the words of other early ends); empty for success.
std::string ReasonOf(const RunRecord& run);
// The step that failed ("init", "erase", "write", "verify", "restart",
// "slave") of a run whose operation failed; empty otherwise.
std::string FailedPassOf(const RunRecord& run);

// 0 success, 1 failure, 2 "File not found!" or an image refused, 4 a refusal box ("H/W not
// support!", "Find multiple devices!"), 130 interrupted.
int ExitStatusOf(const RunRecord& run);

// One line of --repeat: "Board 3: Download Success. (1.25 s)".
std::string BoardLine(int board, const RunRecord& run);
// The last line of --repeat: "Boards: 3, passed: 2, failed: 1".
std::string TotalLine(const std::vector<RunRecord>& runs);

// The total of a set of --all: "3 of 4 boards succeeded".
std::string SetTotalLine(int succeeded, int boards);

// A field put before a --json object's own: its name and its value as JSON
// text (a board's name or number, the set of --all).
struct JsonField {
    std::string Name;
    std::string Value;
};

// The --json object of one run (one line; with --repeat one per board, the
// board's number given).
std::string JsonRun(const RunRecord& run, int exitCode, int board = 0);
std::string JsonRun(const RunRecord& run, int exitCode, const std::vector<JsonField>& head);
// The last line of --repeat --json: boards, passed, failed and the exit code.
std::string JsonTotal(const std::vector<RunRecord>& runs, int exitCode, bool interrupted,
                      const std::vector<JsonField>& head = {});

// "init 35 ms, erase 168 ms, ...": the stages that ran, in their order; "" for none.
std::string StagesText(const StageTimes& stages);

