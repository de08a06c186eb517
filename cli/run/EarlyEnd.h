#pragma once
// Every end of a target command before a board's command runs, the same for
// one board and for --all: the message on standard error and in the log,
// the log's result, with --json the object that tells scripts why, and the
// exit status.
#include "run/RunOptions.h"

#include <functional>
#include <iosfwd>
#include <string>

class HidController;
class RunLog;
struct DeviceTables;

// An end before any run. Returns status.
int EndEarly(const TargetRunOptions& options, std::ostream& out, std::ostream& err, RunLog& log, int status,
             const char* reason, const std::string& message, const std::string& result = "", int mode = NoMode);

// Ctrl-C before any board's command began.
int EndInterrupted(const TargetRunOptions& options, std::ostream& out, std::ostream& err, RunLog& log, int mode);

// No target (of mode, when one is chosen) was found: the message (empty: "no
// target ... found"), why, from a walk over hid's interfaces, and "No
// Device." as the result, shown by sayNoDevice.
int EndNoTarget(const TargetRunOptions& options, std::ostream& out, std::ostream& err, RunLog& log,
                HidController& hid, const DeviceTables& tables, int mode, const std::string& message,
                const std::function<void()>& sayNoDevice);

// The buttons the window would not offer for the target found: Flash Test and
// Connect in On Board mode, Master to Slave without a slave controller.
// ExitOk, or the status of the early end.
int EndIfUnavailable(const TargetRunOptions& options, std::ostream& out, std::ostream& err, RunLog& log, int mode,
                     bool slaveShown);
