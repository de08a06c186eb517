// station JOB: the production station on the terminal.
#include "run/Args.h"
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/SignalWatcher.h"
#include "run/station/StationHost.h"
#include "cli/station/StationScreen.h"
#include "run/station/StationSounds.h"
#include "station/Records.h"

#include <ctime>
#include <iostream>

namespace {

std::string LocalTime()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

std::uint32_t Milliseconds(const std::string& text, bool& ok)
{
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    ok = !text.empty() && *end == '\0' && value <= 3'600'000;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::vector<OptionInfo> StationOptionsList()
{
    return {{"--db", true},           {"--allow-reflash"},     {"--operator", true},      {"--boards", true},
            {"--simulate", true},     {"--simulate-late", true}, {"--simulate-swap", true}, {"--device-table", true},
            {"--no-sound"},           {"--help", false, 'h'}};
}

int StationCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    const auto known = StationOptionsList();
    ParsedArgs parsed;
    std::string error;
    if (!ParseArgs(args, known, parsed, error)) {
        err << "qz47flash-cli station: " << error << "\n" << HelpHint("station");
        return ExitUsage;
    }
    if (parsed.Has("--help")) {
        out << "Usage: qz47flash-cli station JOB [--db FILE] [--allow-reflash] [--operator NAME] [--boards N]\n"
               "                            [--simulate SCENARIO] [--simulate-late MS] [--simulate-swap MS]\n"
               "                            [--device-table FILE] [--no-sound]\n"
               "\n"
               "Runs the job on every board of its mode that arrives, each slot on its own,\n"
               "and records every attempt (--db, default " << DefaultRecordsPath() << ").\n"
               "Ctrl-C ends every run after its command in hand.\n";
        return ExitOk;
    }
    if (parsed.Positional.size() != 1) {
        err << "qz47flash-cli station: give one job file\n" << HelpHint("station");
        return ExitUsage;
    }
    StationOptions options;
    options.JobFile = parsed.Positional.front();
    if (const std::string* db = parsed.Value("--db"))
        options.Database = *db;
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
    bool ok = true;
    if (const std::string* n = parsed.Value("--boards"))
        options.Boards = static_cast<int>(Milliseconds(*n, ok));
    if (const std::string* ms = parsed.Value("--simulate-late"); ms && ok)
        options.Simulate.LateMs = Milliseconds(*ms, ok);
    if (const std::string* ms = parsed.Value("--simulate-swap"); ms && ok)
        options.SimulateSwapMs = Milliseconds(*ms, ok);
    if (!ok) {
        err << "qz47flash-cli station: --boards, --simulate-late and --simulate-swap take a whole number\n";
        return ExitUsage;
    }
    if ((options.Simulate.LateMs != 0 || options.SimulateSwapMs != 0) && !options.Simulate.Active()) {
        err << "qz47flash-cli station: --simulate-late and --simulate-swap need --simulate\n";
        return ExitUsage;
    }

    SignalWatcher::BlockSignals();
    StationHost host;
    int status = ExitOk;
    if (!host.Open(options, error, status)) {
        err << "qz47flash-cli station: " << error << "\n";
        return status;
    }
    const Job& job = host.TheJob();
    if (job.OperatorName.empty()) {
        // Asked once at the start; without a terminal it must be given.
        if (!IsTerminal(StdIn)) {
            err << "qz47flash-cli station: the job names no operator: give --operator NAME\n";
            return ExitUsage;
        }
        err << "Operator: " << std::flush;
        std::string name;
        std::getline(std::cin, name);
        if (name.empty()) {
            err << "qz47flash-cli station: no operator name, nothing was done\n";
            return ExitUsage;
        }
        host.SetOperator(name);
    }

    const bool terminal = IsTerminal(StdOut) && TakesEscapes(StdOut);
    StationScreen screen(out, terminal, LocalTime);
    StationSounds sounds(!parsed.Has("--no-sound"));
    out << "Job " << job.Name << ": " << job.HexFile << ", checksum " << job.ImageChecksum << ", mode "
        << JobModeWord(job.Mode) << (job.Verify ? ", verify" : "") << ", retries " << job.Retries << "\n"
        << "Records: " << host.DatabasePath() << "\n"
        << "Waiting for boards... (Ctrl-C ends the station)\n";
    host.OnEvent = [&](const StationEvent& event) {
        screen.Event(event, host.Engine().Model());
        if (event.What == StationEvent::Kind::Passed)
            sounds.Passed();
        else if (event.What == StationEvent::Kind::Failed || event.What == StationEvent::Kind::Refused)
            sounds.Failed();
    };
    host.OnTick = [&] { screen.Draw(host.Engine().Model()); };

    std::atomic<bool> stop{false};
    SignalWatcher watcher([&] {
        stop = true;
        host.Loop().Post([] {});
    });
    status = host.Run(stop);
    screen.Finish(host.Engine().Model());
    if (stop)
        err << "qz47flash-cli: interrupted\n";
    return status;
}
