#pragma once
// Runs one of the commands that talk to a target, the way the window runs
// its buttons: the same session, the same device-change handling, the same
// core operations, with the command line's operator in place of the window.
#include "cli/run/ImageCheck.h"
#include "cli/report/RunLog.h"
#include "cli/report/RunSummary.h"
#include "sim/SimulationAids.h"
#include "cli/report/TerminalOperator.h"

#include <cstdint>
#include <iosfwd>
#include <string>

struct TargetRunOptions {
    TargetCommand Command = TargetCommand::Download;
    TerminalSettings Ui;         // mode, check boxes, delay, --yes, --quiet, the HEX file
    std::uint32_t WaitMs = 0;    // --wait: how long to wait for a target of the mode
    std::string DevicePath;      // --device
    std::string DeviceTableFile; // --device-table
    SimulationOptions Simulate;  // --simulate and its testing aids
    std::string CommandLine;     // as given, for the --log header
    std::string LogFile;         // --log
    std::string OutputFile;      // read --output: FILE.hex or FILE.bin
    bool Json = false;           // --json: the summary on stdout, the log on stderr
    bool Repeat = false;         // --repeat: one board after the other
    int RepeatCount = 0;         // --repeat-count: stop after this many boards (0: until interrupted)
    bool All = false;            // --all: every board of the mode at once (GangRun.h)
    int Count = 0;               // --count: with --all, the number of boards to wait for
    ImageRules Image;            // --force, --expect-checksum (AssumeYes is taken from Ui)
};

// One board, or every board with --all. Returns the exit status.
int RunTargetCommand(const TargetRunOptions& options, std::ostream& out, std::ostream& err);

// The head of a run's block in the --log file, single board or --all.
RunLogHeader RunLogHeaderOf(const TargetRunOptions& options, const HexFileCheck& file);

// An end before any run: the message on standard error and in the log and,
// with --json, the object that tells scripts why. Returns status.
int EndEarly(const TargetRunOptions& options, std::ostream& out, std::ostream& err, RunLog& log, int status,
             const char* reason, const std::string& message, const std::string& result = "", int mode = NoMode);
