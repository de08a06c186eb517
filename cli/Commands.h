#pragma once
// The commands of qz47flash-cli. Each command lives in a file of its own and
// is listed in the command table (CommandTable.cpp).
#include "cli/Args.h"

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

// Exit statuses shared by all commands.
inline constexpr int ExitOk = 0;
inline constexpr int ExitFailure = 1;      // the operation ran and failed
inline constexpr int ExitUsage = 2;        // bad arguments, or a file that cannot be opened
inline constexpr int ExitNoTarget = 3;     // no target of the mode (after --wait)
inline constexpr int ExitRefused = 4;      // "H/W not support!" or "Find multiple devices!"
inline constexpr int ExitInterrupted = 130;  // Ctrl-C or SIGTERM

// station JOB [--db FILE] [--allow-reflash] [--simulate SCENARIO] ... (station/StationCommand.cpp)
int StationCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
std::vector<OptionInfo> StationOptionsList();

// The line after a usage error: where the help is. command may be empty.
std::string HelpHint(std::string_view command);
