#pragma once
// One board: the single-board command and --repeat, one board after the
// other on the main thread.
#include <iosfwd>

class DeviceSource;
class RunLog;
struct DeviceTables;
struct TargetRunOptions;

// Runs the command once the checks before any board have passed (Launch.h).
// Returns the exit status.
int RunOneBoard(const TargetRunOptions& options, const DeviceTables& tables, DeviceSource& source, std::ostream& out,
                std::ostream& err, RunLog& log);
