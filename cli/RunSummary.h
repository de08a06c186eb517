#pragma once
// What one run of a target command came to: its verdict, its exit status and
// the summary that --json and --repeat print.
#include "core/Colour.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class TargetCommand { Download, FlashTest, Restart, Connect, SlaveUpdate, Read, Erase, Verify };

// "download", "flash-test", "restart", "connect", "slave-update", "read", "erase", "verify".
const char* CommandName(TargetCommand command);
// "ext", "bootloader", "onboard"; "none" for any other index.
const char* ModeName(int mode);

struct RunRecord {
    TargetCommand Command = TargetCommand::Download;
    int Mode = -1;
    bool VerifyOnly = false;
    bool HaveDevice = false;
    std::uint16_t VendorID = 0;
    std::uint16_t ProductID = 0;
    std::string Checksum;              // of the image downloaded, read or verified against; empty: none
    std::vector<std::string> Results;  // every text the result panel showed, in order
    Colour ResultColour = Colour::Black;
    std::vector<std::string> Boxes;    // the message boxes shown
    std::string Elapsed;               // as the time label shows it
    std::uint32_t ElapsedMs = 0;
    int Commands = 0;                  // download commands sent
    int Failures = 0;                  // exchanges without an accepted reply of status 0
    int InitStatus = -1;               // status of the last accepted init reply; -1: none
    bool Interrupted = false;
    bool OutputFailed = false;         // read: the file could not be written
    std::string Refusal;               // why the image was not downloaded ("input findings", ...); empty: not refused

    // The last text of the result panel; empty when the run showed none.
    std::string Result() const { return Results.empty() ? std::string() : Results.back(); }
};

// Whether the run did what its command is for: decided from the texts the
// result panel showed, never from the absence of errors. A Download in On
// Board mode ends with the restart, so it succeeded when the download did
// and the restart did. Connect shows "Init Device...Success!" whatever status
// the init reply carries; a script is told success only for status 0.
bool RunSucceeded(const RunRecord& run);

// 0 success, 1 failure, 2 "File not found!" or an image refused, 4 a refusal box ("H/W not
// support!", "Find multiple devices!"), 130 interrupted.
int ExitStatusOf(const RunRecord& run);

// One line of --repeat: "Board 3: Download Success. (1.25 s)".
std::string BoardLine(int board, const RunRecord& run);
// The last line of --repeat: "Boards: 3, passed: 2, failed: 1".
std::string TotalLine(const std::vector<RunRecord>& runs);

// The --json object of the last run; with repeat, also every board's run and
// the totals. runs holds at least one record.
std::string JsonSummary(const std::vector<RunRecord>& runs, bool repeat, int exitStatus);

// A JSON string literal of text.
std::string JsonString(std::string_view text);
