#pragma once
// --all: every board of the mode at once. Each board is a BoardSession on a
// thread of its own (its own session, event loop, reply timer and
// controller) and sees only the interfaces of its own device, the grouping
// --device uses; nothing of one board's run touches another's. The main
// thread only watches arrivals and removals, starts the boards' runs and
// collects their results.
#include <iosfwd>

class DeviceSource;
class RunLog;
struct DeviceTables;
struct TargetRunOptions;

// Runs the command on every board once the checks before any board have
// passed (Launch.h). Returns the exit status: 0 only when every board succeeded.
int RunAllBoards(const TargetRunOptions& options, const DeviceTables& tables, DeviceSource& source, std::ostream& out,
                 std::ostream& err, RunLog& log);
