#pragma once
// How a target command runs: the log file around it, the checks before any
// board is touched, the source of the boards, then one board (with
// --repeat, one after the other) or every board at once (--all).
#include "cli/report/RunLog.h"
#include "run/RunOptions.h"

#include <iosfwd>

// Returns the exit status.
int RunTargetCommand(const TargetRunOptions& options, std::ostream& out, std::ostream& err);

// The head of a run's block in the --log file, single board or --all.
RunLogHeader RunLogHeaderOf(const TargetRunOptions& options, const HexFileCheck& file);
