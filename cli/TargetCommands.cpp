// qz47flash-cli download, flash-test, restart, connect and slave-update: the
// command buttons of the window, run from the command line.
#include "cli/Args.h"
#include "cli/Commands.h"
#include "cli/GangRun.h"
#include "cli/RunLog.h"
#include "cli/TargetRun.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ostream>

namespace {

enum CommandBits : unsigned {
    OnDownload = 1u << static_cast<unsigned>(TargetCommand::Download),
    OnFlashTest = 1u << static_cast<unsigned>(TargetCommand::FlashTest),
    OnRestart = 1u << static_cast<unsigned>(TargetCommand::Restart),
    OnConnect = 1u << static_cast<unsigned>(TargetCommand::Connect),
    OnSlaveUpdate = 1u << static_cast<unsigned>(TargetCommand::SlaveUpdate),
    OnAll = OnDownload | OnFlashTest | OnRestart | OnConnect | OnSlaveUpdate,
};

struct TargetOption {
    OptionInfo Info;
    unsigned Commands;
    const char* Argument;  // the value's name in the help, or ""
    const char* Help;
    bool TestingAid = false;
};

constexpr TargetOption TargetOptions[] = {
    {{"--mode", true}, OnAll, "MODE", "download path: ext, bootloader or onboard (default: the mode of the first target found)"},
    {{"--verify", false}, OnDownload, "", "read the region back and compare it after writing"},
    {{"--verify-only", false}, OnDownload | OnFlashTest, "", "neither erase nor write: only read back and compare"},
    {{"--i2c", false}, OnDownload | OnFlashTest | OnConnect, "", "I2C mode: the init command carries the I2C flag"},
    {{"--show-detail", false}, OnDownload | OnFlashTest, "", "mark each differing byte of a mismatch report in red"},
    {{"--delay", true}, OnDownload | OnRestart, "SECONDS", "restart delay, 1 to 15 (default 5); Download restarts On Board targets"},
    {{"--yes", false}, OnDownload, "", "answer the download confirmation with Yes (needed without a terminal)"},
    {{"--force", false}, OnDownload, "", "with --yes: download a HEX file even when the reader found problems in it"},
    {{"--expect-checksum", true}, OnDownload, "XXXX-XXXX", "refuse an image whose checksum is not this one"},
    {{"--wait", true}, OnAll, "SECONDS", "wait up to SECONDS for a target of the mode to arrive"},
    {{"--device", true}, OnAll, "PATH", "only the interfaces of this device: /dev/hidrawN or a path from 'list'"},
    {{"--device-table", true}, OnAll, "FILE", "use the device tables of FILE instead of the built-in ones"},
    {{"--simulate", true}, OnAll, "SCENARIO", "simulated targets instead of the system's HID devices"},
    {{"--log", true}, OnAll, "FILE", "write the whole log to FILE as plain text"},
    {{"--json", false}, OnAll, "", "print one JSON summary on stdout; the log goes to stderr"},
    {{"--repeat", false}, OnAll, "", "production mode: after each board wait for the next one, until Ctrl-C"},
    {{"--repeat-count", true}, OnAll, "N", "with --repeat: stop after N boards"},
    {{"--all", false}, OnAll, "", "every board of the mode at once, each its own run; a line per board and a total"},
    {{"--count", true}, OnAll, "N", "with --all: wait for N boards (with --wait: at most SECONDS)"},
    {{"--quiet", false}, OnAll, "", "print only the result"},
    {{"--beep", false}, OnAll, "", "play the warning tones"},
    {{"--help", false}, OnAll, "", "show this text"},
    {{"--simulate-flash", true}, OnAll, "FILE", "the simulated target's flash holds FILE (65,536 bytes) at the start", true},
    {{"--simulate-dump", true}, OnAll, "FILE", "write the simulated target's flash to FILE at the end", true},
    {{"--simulate-late", true}, OnAll, "MS", "the simulated target arrives MS milliseconds after the start", true},
    {{"--simulate-swap", true}, OnAll, "MS", "with --repeat: after each run the simulated board is pulled and "
                                             "arrives again MS milliseconds later", true},
};

struct CommandText {
    TargetCommand Command;
    const char* Synopsis;
    const char* Description;
};

constexpr CommandText CommandTexts[] = {
    {TargetCommand::Download, "download [OPTIONS] FILE.hex",
     "Downloads FILE.hex as the Download button does: confirmation, mode entry\n"
     "(On Board), init and pacing, erase and write of the flash region, the verify\n"
     "pass with --verify or --verify-only, and in On Board mode the restart.\n"},
    {TargetCommand::FlashTest, "flash-test [OPTIONS]",
     "Writes the test pattern over the flash region and reads it back (Flash Test).\n"
     "Not available in On Board mode.\n"},
    {TargetCommand::Restart, "restart [OPTIONS]",
     "Restarts the target into its firmware after the delay (Reset -> Run).\n"},
    {TargetCommand::Connect, "connect [OPTIONS]",
     "Initialises the target and calibrates the link pacing (Connect).\n"
     "Not available in On Board mode.\n"},
    {TargetCommand::SlaveUpdate, "slave-update [OPTIONS]",
     "Switches an On Board master controller into its slave-update mode and waits\n"
     "until it reports the slave updated (Master->Slave).\n"},
};

constexpr const char* ExitStatusText =
    "Exit status: 0 success, 1 the operation failed, 2 usage error, file not\n"
    "found or a HEX file refused, 3 no target of the mode, 4 \"H/W not support!\"\n"
    "or \"Find multiple devices!\", 130 interrupted. Reset -> Run (also the one\n"
    "that ends an On Board download) succeeds only for a reply of status 0, and\n"
    "Connect only for init status 0 with the target still there at the end.\n";

unsigned BitOf(TargetCommand command)
{
    return 1u << static_cast<unsigned>(command);
}

const CommandText& TextOf(TargetCommand command)
{
    for (const CommandText& text : CommandTexts)
        if (text.Command == command)
            return text;
    return CommandTexts[0];
}

void PrintOptions(std::ostream& out, TargetCommand command, bool testingAids)
{
    for (const TargetOption& option : TargetOptions) {
        if ((option.Commands & BitOf(command)) == 0 || option.TestingAid != testingAids)
            continue;
        std::string left = "  " + std::string(option.Info.Name);
        if (*option.Argument != '\0')
            left += std::string(" ") + option.Argument;
        out << left << std::string(left.size() < 26 ? 26 - left.size() : 1, ' ') << option.Help << "\n";
    }
}

void PrintUsage(std::ostream& out, TargetCommand command)
{
    const CommandText& text = TextOf(command);
    out << "Usage: qz47flash-cli " << text.Synopsis << "\n\n" << text.Description << "\nOptions:\n";
    PrintOptions(out, command, false);
    out << "\nTesting aids (with --simulate; they act on the scenario's first target):\n";
    PrintOptions(out, command, true);
    out << "\n" << ExitStatusText;
}

std::vector<OptionInfo> OptionsOf(TargetCommand command)
{
    std::vector<OptionInfo> infos;
    for (const TargetOption& option : TargetOptions)
        if ((option.Commands & BitOf(command)) != 0)
            infos.push_back(option.Info);
    return infos;
}

bool ParseInteger(const std::string& text, long min, long max, long& value)
{
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return !text.empty() && result.ec == std::errc() && result.ptr == end && value >= min && value <= max;
}

// Seconds with an optional fraction, up to a day, as milliseconds.
bool ParseSeconds(const std::string& text, std::uint32_t& ms)
{
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(seconds) || seconds < 0 ||
        seconds > 86400)
        return false;
    ms = static_cast<std::uint32_t>(std::lround(seconds * 1000));
    return true;
}

class OptionReader {
public:
    OptionReader(const ParsedArgs& parsed, std::string& error) : parsed_(parsed), error_(error) {}

    bool Flag(std::string_view name) const { return parsed_.Has(name); }

    bool Text(std::string_view name, std::string& value) const
    {
        if (const std::string* text = parsed_.Value(name))
            value = *text;
        return true;
    }

    bool Integer(std::string_view name, long min, long max, long& value) const
    {
        const std::string* text = parsed_.Value(name);
        if (text == nullptr || ParseInteger(*text, min, max, value))
            return true;
        error_ = std::string(name) + " wants a whole number from " + std::to_string(min) + " to " +
                 std::to_string(max) + ", not '" + *text + "'";
        return false;
    }

    bool Seconds(std::string_view name, std::uint32_t& ms) const
    {
        const std::string* text = parsed_.Value(name);
        if (text == nullptr || ParseSeconds(*text, ms))
            return true;
        error_ = std::string(name) + " wants a number of seconds, not '" + *text + "'";
        return false;
    }

    bool Mode(int& mode) const
    {
        const std::string* name = parsed_.Value("--mode");
        if (name == nullptr)
            return true;
        const auto index = ParseModeName(*name);
        if (!index) {
            error_ = "unknown mode '" + *name + "' (ext, bootloader or onboard)";
            return false;
        }
        mode = *index;
        return true;
    }

private:
    const ParsedArgs& parsed_;
    std::string& error_;
};

bool ReadSimulation(const OptionReader& read, const ParsedArgs& parsed, SimulationOptions& sim, std::string& error)
{
    long late = 0;
    long swap = 0;
    constexpr long MaxMs = 3600000;
    if (!read.Text("--simulate", sim.Scenario) || !read.Text("--simulate-flash", sim.FlashFile) ||
        !read.Text("--simulate-dump", sim.DumpFile) || !read.Integer("--simulate-late", 1, MaxMs, late) ||
        !read.Integer("--simulate-swap", 1, MaxMs, swap))
        return false;
    sim.LateMs = static_cast<std::uint32_t>(late);
    sim.SwapMs = static_cast<std::uint32_t>(swap);
    const bool aids = parsed.Has("--simulate-flash") || parsed.Has("--simulate-dump") ||
                      parsed.Has("--simulate-late") || parsed.Has("--simulate-swap");
    if (aids && !parsed.Has("--simulate")) {
        error = "the --simulate-* aids need --simulate";
        return false;
    }
    if (parsed.Has("--simulate") && sim.Scenario.empty()) {
        error = "--simulate needs a scenario";
        return false;
    }
    return true;
}

bool ReadOptions(TargetCommand command, const ParsedArgs& parsed, TargetRunOptions& options, std::string& error)
{
    const OptionReader read(parsed, error);
    options.Command = command;
    TerminalSettings& ui = options.Ui;
    long delay = ui.RestartDelay;
    long repeatCount = 0;
    long count = 0;
    if (!read.Mode(ui.Mode) || !read.Integer("--delay", 1, 15, delay) || !read.Seconds("--wait", options.WaitMs) ||
        !read.Integer("--repeat-count", 1, 1000000, repeatCount) || !read.Integer("--count", 1, 1000, count) || !read.Text("--device", options.DevicePath) ||
        !read.Text("--device-table", options.DeviceTableFile) || !read.Text("--log", options.LogFile) ||
        !ReadSimulation(read, parsed, options.Simulate, error))
        return false;
    ui.RestartDelay = static_cast<int>(delay);
    ui.Verify = read.Flag("--verify");
    ui.VerifyOnly = read.Flag("--verify-only");
    ui.I2C = read.Flag("--i2c");
    ui.ShowDetail = read.Flag("--show-detail");
    ui.AssumeYes = read.Flag("--yes");
    ui.Beep = read.Flag("--beep");
    ui.Quiet = read.Flag("--quiet");
    options.Image.Force = read.Flag("--force");
    if (const std::string* text = parsed.Value("--expect-checksum")) {
        options.Image.Checksum = ParseChecksumText(*text);
        if (!options.Image.Checksum) {
            error = "--expect-checksum wants a checksum as info shows it (XXXX-XXXX), not '" + *text + "'";
            return false;
        }
    }
    options.Json = read.Flag("--json");
    options.Repeat = read.Flag("--repeat");
    options.RepeatCount = static_cast<int>(repeatCount);
    if (options.RepeatCount != 0 && !options.Repeat) {
        error = "--repeat-count needs --repeat";
        return false;
    }
    options.All = read.Flag("--all");
    options.Count = static_cast<int>(count);
    if (options.Count != 0 && !options.All) {
        error = "--count needs --all";
        return false;
    }
    if (options.All && !options.DevicePath.empty()) {
        error = "--all takes every board of the mode; --device names one";
        return false;
    }
    if (options.Simulate.SwapMs != 0 && !options.Repeat) {
        error = "--simulate-swap needs --repeat";
        return false;
    }

    const std::size_t files = command == TargetCommand::Download ? 1 : 0;
    if (parsed.Positional.size() != files) {
        error = files == 1 ? "expected one HEX file" : "unexpected argument '" + parsed.Positional.front() + "'";
        return false;
    }
    if (files == 1)
        ui.HexFile = parsed.Positional.front();
    return true;
}

int RunCommandLine(TargetCommand command, const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    const std::vector<OptionInfo> infos = OptionsOf(command);
    ParsedArgs parsed;
    std::string error;
    TargetRunOptions options;
    if (!ParseArgs(args, infos, parsed, error) ||
        (!parsed.Has("--help") && !ReadOptions(command, parsed, options, error))) {
        err << "qz47flash-cli " << CommandName(command) << ": " << error << "\n\n";
        PrintUsage(err, command);
        return ExitUsage;
    }
    if (parsed.Has("--help")) {
        PrintUsage(out, command);
        return ExitOk;
    }
    std::vector<std::string> words = {CommandName(command)};
    words.insert(words.end(), args.begin(), args.end());
    options.CommandLine = JoinCommandLine("qz47flash-cli", words);
    return options.All ? RunGangCommand(options, out, err) : RunTargetCommand(options, out, err);
}

}  // namespace

int DownloadCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    return RunCommandLine(TargetCommand::Download, args, out, err);
}

int FlashTestCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    return RunCommandLine(TargetCommand::FlashTest, args, out, err);
}

int RestartCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    return RunCommandLine(TargetCommand::Restart, args, out, err);
}

int ConnectCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    return RunCommandLine(TargetCommand::Connect, args, out, err);
}

int SlaveUpdateCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    return RunCommandLine(TargetCommand::SlaveUpdate, args, out, err);
}
