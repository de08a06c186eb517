// station JOB: the production station on the terminal.
#include "cli/station/StationCommand.h"
#include "cli/Console.h"
#include "cli/SignalWatcher.h"
#include "cli/station/StationScreen.h"
#include "run/RunStatus.h"
#include "run/station/StationHost.h"
#include "run/station/StationOptions.h"
#include "run/station/StationSounds.h"
#include "station/Records.h"

#include <atomic>
#include <ctime>
#include <iostream>

namespace {

std::string LocalTime()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    // The Windows function takes its arguments in the opposite order. Both variants fill the
    // caller's own struct, unlike localtime, which shares one between callers.
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    // A time such as 09:05:07 takes nine characters with its terminating zero.
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

}  // namespace

StationCommand::StationCommand()
    : Command("station", "run a job on every board that arrives, each slot on its own"), options_(StationOptionTable())
{
}

std::span<const OptionInfo> StationCommand::Options() const
{
    // The span points into options_, so it is valid only as long as this command object.
    return options_;
}

void StationCommand::PrintHelp(std::ostream& out) const
{
    out << "Usage: qz47flash-cli station JOB [--db FILE] [--line-db CONNINFO] [--allow-reflash]\n"
           "                            [--operator NAME] [--boards N]\n"
           "                            [--simulate SCENARIO] [--simulate-late MS] [--simulate-swap MS]\n"
           "                            [--simulate-dump PREFIX] [--device-table FILE] [--no-sound]\n"
           "\n"
           "Runs the job on every board of its mode that arrives, each slot on its own,\n"
           "and records every attempt (--db, default " << DefaultRecordsPath() << ").\n"
           "With --line-db (or the job's line_db) the records go on to the line's\n"
           "PostgreSQL database too; the station never waits for it.\n"
           "Ctrl-C ends every run after its command in hand.\n";
}

int StationCommand::Run(const ParsedArgs&, const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err) const
{
    // The station's own parser, shared with the window's station, turns the
    // arguments into its options and checks their values.
    StationOptions options;
    std::string error;
    switch (ParseStationArgs(args, options, error)) {
    case StationArgs::Run: break;
    case StationArgs::Help: PrintHelp(out); return ExitOk;
    case StationArgs::BadUsage: return UsageError(err, error);
    case StationArgs::BadValue:
        err << "qz47flash-cli station: " << error << "\n";
        return ExitUsage;
    }

    // On POSIX a new thread inherits the signal mask of the one that starts it, so blocking has to
    // come before the host or anything else that may start threads.
    SignalWatcher::BlockSignals();
    StationHost host;
    int status = ExitOk;
    // On failure Open also sets the exit status, which is returned unchanged.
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
        // The prompt goes to standard error, which keeps it out of redirected output. End of input
        // leaves the name empty and so ends the command just like a bare Enter.
        err << "Operator: " << std::flush;
        std::string name;
        std::getline(std::cin, name);
        if (name.empty()) {
            err << "qz47flash-cli station: no operator name, nothing was done\n";
            return ExitUsage;
        }
        host.SetOperator(name);
    }

    // Redrawing in place needs a terminal that also takes escapes; with either missing, the screen
    // writes plain lines.
    const bool terminal = IsTerminal(StdOut) && TakesEscapes(StdOut);
    StationScreen screen(out, terminal, LocalTime);
    StationSounds sounds(options.Sound);
    out << "Job " << job.Name << ": " << job.HexFile << ", checksum " << job.ImageChecksum << ", mode "
        << JobModeWord(job.Mode) << (job.Verify ? ", verify" : "") << ", retries " << job.Retries << "\n"
        << "Records: " << host.DatabasePath() << "\n"
        << "Waiting for boards... (Ctrl-C ends the station)\n";
    // The callbacks refer to the local screen, sounds and host, and are set before host.Run so
    // that no early event is missed.
    host.OnEvent = [&](const StationEvent& event) {
        screen.Event(event, host.Engine().Model());
        sounds.Play(event);
    };
    host.OnTick = [&] {
        // The status text is stored first, so that the Draw after it already shows this tick's
        // text.
        screen.LineStatus(host.LineStatusLine());
        screen.Draw(host.Engine().Model());
    };
    host.OnLineNotice = [&](const std::string& text) { screen.Notice(text, host.Engine().Model()); };

    std::atomic<bool> stop{false};
    // The flag is set before the empty task is posted. The task does nothing itself; it gives a
    // waiting loop something to wake for, so that the flag is noticed without waiting for the next
    // event. stop is atomic because the callback may run on another thread.
    SignalWatcher watcher([&] {
        stop = true;
        host.Loop().Post([] {});
    });
    status = host.Run(stop);
    // Taken once more because the text may have changed since the last tick, and Finish shows what
    // is stored here.
    screen.LineStatus(host.LineStatusLine());
    screen.Finish(host.Engine().Model());
    if (stop)
        err << "qz47flash-cli: interrupted\n";
    return status;
}
