#pragma once
// The options of a target command, one board or every board (--all).
#include "operations/EraseGate.h"
#include "run/ImageCheck.h"
#include "run/RunOperator.h"
#include "run/RunSummary.h"
#include "sim/SimulationAids.h"

#include <cstdint>
#include <functional>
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
    bool All = false;            // --all: every board of the mode at once (AllBoardsRun.h)
    int Count = 0;               // --count: with --all, the number of boards to wait for
    ImageRules Image;            // --force, --expect-checksum (AssumeYes is taken from Ui)
    DownloadSettings Download;    // --skip-blank, --update
    // A station's board: called in a download after the mode entry and the
    // init, right before anything is erased (Session::BeforeErase).
    EraseGate BeforeErase;
};
