#pragma once
// The station's options, read once for the command line's station and the
// station window alike:
//   JOB [--db FILE] [--line-db CONNINFO] [--allow-reflash] [--operator NAME] [--boards N]
//       [--simulate SCENARIO] [--simulate-late MS] [--simulate-swap MS]
//       [--simulate-dump PREFIX]
//       [--device-table FILE] [--no-sound]
// QZ47_SIMULATE and QZ47_DEVICE_TABLES stand in for --simulate and
// --device-table, as the other programs read them.
#include "run/Args.h"
#include "sim/SimulationAids.h"

#include <cstdint>
#include <string>
#include <vector>

struct StationOptions {
    std::string JobFile;
    std::string Database;          // --db; empty: DefaultRecordsPath()
    std::string LineDb;            // --line-db; empty: the job's line_db, if any
    std::string DeviceTableFile;   // --device-table
    SimulationOptions Simulate;    // --simulate and --simulate-late
    // Simulated boards: a board is taken out this long after its slot shows
    // its result, and another (a new serial number) put in this long later.
    std::uint32_t SimulateSwapMs = 0;
    // Simulated boards: each board's flash is written to PREFIX-<serial>.bin
    // when it is taken out, and the boards still in when the station ends.
    std::string SimulateDumpPrefix;
    bool AllowReflash = false;     // --allow-reflash, or the job's allow_reflash
    std::string Operator;          // --operator, or the job's; asked for when both are empty
    int Boards = 0;                // --boards: end once this many boards are done (0: until stopped)
    bool Sound = true;             // --no-sound: none
};

std::vector<OptionInfo> StationOptionTable();

enum class StationArgs {
    Run,       // options hold what to run
    Help,      // --help
    BadUsage,  // an unknown option, a missing value or not one job file: error says which
    BadValue,  // a number or an aid that does not fit: error says which
};

StationArgs ParseStationArgs(const std::vector<std::string>& args, StationOptions& options, std::string& error);
