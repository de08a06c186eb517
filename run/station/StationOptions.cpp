#include "run/station/StationOptions.h"

#include <cstdlib>

namespace {

std::uint32_t Milliseconds(const std::string& text, bool& ok)
{
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    ok = !text.empty() && *end == '\0' && value <= 3'600'000;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::vector<OptionInfo> StationOptionTable()
{
    return {{"--db", true},           {"--line-db", true},     {"--allow-reflash"},     {"--operator", true},      {"--boards", true},
            {"--simulate", true},     {"--simulate-late", true}, {"--simulate-swap", true}, {"--simulate-dump", true},
            {"--device-table", true},
            {"--no-sound"},           {"--help", false, 'h'}};
}

StationArgs ParseStationArgs(const std::vector<std::string>& args, StationOptions& options, std::string& error)
{
    const auto known = StationOptionTable();
    ParsedArgs parsed;
    if (!ParseArgs(args, known, parsed, error))
        return StationArgs::BadUsage;
    if (parsed.Has("--help"))
        return StationArgs::Help;
    if (parsed.Positional.size() != 1) {
        error = "give one job file";
        return StationArgs::BadUsage;
    }
    options.JobFile = parsed.Positional.front();
    if (const std::string* db = parsed.Value("--db"))
        options.Database = *db;
    if (const std::string* line = parsed.Value("--line-db"))
        options.LineDb = *line;
    options.AllowReflash = parsed.Has("--allow-reflash");
    if (const std::string* name = parsed.Value("--operator"))
        options.Operator = *name;
    if (const std::string* table = parsed.Value("--device-table"))
        options.DeviceTableFile = *table;
    else
        options.DeviceTableFile = EnvironmentSetting(DeviceTablesVariable);
    if (const std::string* scenario = parsed.Value("--simulate"))
        options.Simulate.Scenario = *scenario;
    else
        options.Simulate.Scenario = EnvironmentSetting(SimulateVariable);
    options.Sound = !parsed.Has("--no-sound");
    bool ok = true;
    if (const std::string* n = parsed.Value("--boards"))
        options.Boards = static_cast<int>(Milliseconds(*n, ok));
    if (const std::string* ms = parsed.Value("--simulate-late"); ms && ok)
        options.Simulate.LateMs = Milliseconds(*ms, ok);
    if (const std::string* ms = parsed.Value("--simulate-swap"); ms && ok)
        options.SimulateSwapMs = Milliseconds(*ms, ok);
    if (!ok) {
        error = "--boards, --simulate-late and --simulate-swap take a whole number";
        return StationArgs::BadValue;
    }
    if (const std::string* prefix = parsed.Value("--simulate-dump"))
        options.SimulateDumpPrefix = *prefix;
    if ((options.Simulate.LateMs != 0 || options.SimulateSwapMs != 0 || !options.SimulateDumpPrefix.empty()) &&
        !options.Simulate.Active()) {
        error = "--simulate-late, --simulate-swap and --simulate-dump need --simulate";
        return StationArgs::BadValue;
    }
    return StationArgs::Run;
}
