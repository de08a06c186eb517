#pragma once
// --all: every board of the mode at once. Each board is one run of the core
// as the single-board command makes it (its own session, event loop, reply
// timer and controller on a thread of its own), and sees only the interfaces
// of its own device, the grouping --device uses; nothing of one board's run
// touches another's. The run on the main thread only watches arrivals and
// removals, starts the boards' runs and reports their results.
#include "cli/run/TargetRun.h"
#include "device/DeviceTables.h"
#include "hid/HidTypes.h"

#include <iosfwd>
#include <set>
#include <string>

// What the interfaces of one board share: the device --device groups by.
std::string BoardKeyOf(const HidInterfaceInfo& info);
// How results name a board: its USB serial number when it has one, else the
// port it is plugged into (a USB device's sysfs name such as "1-2.4", a
// simulated board's "sim:0002", the device's location such as Windows'
// "usb-1400-2.4", the last part of a Windows device instance ID, or the
// interface's node).
std::string BoardNameOf(const HidInterfaceInfo& info);
// read: the file of one board, its name (made safe for a file name) before
// the extension of output, which ends in .hex or .bin: "fw-QZ47SIM0001.hex".
std::string BoardOutputName(const std::string& output, const std::string& board);
// The files of the boards read in one invocation (read --all, read --repeat):
// each board's file named after it, and a name met again numbered
// ("fw-1-2.4-2.hex"), so that no board's file replaces another's.
class BoardFileNames {
public:
    explicit BoardFileNames(std::string output) : output_(std::move(output)) {}
    std::string Next(const std::string& board);

private:
    std::string output_;
    std::set<std::string> taken_;
};

// "3 of 4 boards succeeded"
std::string GangTotalLine(int succeeded, int boards);

// Runs the command on every board, once the checks before any board is
// touched have passed (RunTargetCommand makes them). Returns the exit status:
// 0 only when every board succeeded.
int RunGang(const TargetRunOptions& options, const DeviceTables& tables, std::ostream& out, std::ostream& err,
            RunLog& log);
