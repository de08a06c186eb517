// qz47flash-cli download, flash-test, restart, connect and slave-update (the
// command buttons of the window, run from the command line), read, erase and
// verify.
#include "run/Args.h"
#include "cli/Commands.h"
#include "cli/TargetCommands.h"
#include "cli/report/RunLog.h"
#include "cli/run/Launch.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ostream>

namespace {

// Turns the words after a target command into one TargetRunOptions and hands it to
// RunTargetCommand, whose result becomes the exit status. TargetOptions is the one table behind
// parsing and help: each row carries a bit mask of the commands that take it, and OptionsOf and
// PrintOptions filter by that mask. Run calls TakeOptions, which reads the values through
// OptionReader, checks how they combine and last counts the positional files. The run starts only
// after those checks have passed; the first failure leaves its text in error and ends as a usage
// error.
enum CommandBits : unsigned {
    OnDownload = 1u << static_cast<unsigned>(TargetCommand::Download),
    OnFlashTest = 1u << static_cast<unsigned>(TargetCommand::FlashTest),
    OnRestart = 1u << static_cast<unsigned>(TargetCommand::Restart),
    OnConnect = 1u << static_cast<unsigned>(TargetCommand::Connect),
    OnSlaveUpdate = 1u << static_cast<unsigned>(TargetCommand::SlaveUpdate),
    OnRead = 1u << static_cast<unsigned>(TargetCommand::Read),
    OnErase = 1u << static_cast<unsigned>(TargetCommand::Erase),
    OnVerify = 1u << static_cast<unsigned>(TargetCommand::Verify),
    OnRegion = OnRead | OnErase | OnVerify,
    // A new command needs its bit in here as well, or it gets none of the shared options, not even
    // --help.
    OnAll = OnDownload | OnFlashTest | OnRestart | OnConnect | OnSlaveUpdate | OnRegion,
};

// Info is what the parser gets; the other fields serve the filter and the help. A command whose
// bit is missing from Commands loses the option in its help and in its parser's list alike.
struct TargetOption {
    OptionInfo Info;
    unsigned Commands;
    const char* Argument;  // the value's name in the help, or ""
    const char* Help;
    // Moves the row to the second list of the help; OptionsOf does not look at it, so parsing
    // treats the row like the others.
    bool TestingAid = false;
};

// The help prints the rows in this order. A row only makes an option known: apart from --help, its
// value takes effect through the lookup of the same name in TakeOptions or its helpers, so a new
// option needs both. OnAll & ~OnErase takes a single command out: erase has neither --all nor
// --count.
constexpr TargetOption TargetOptions[] = {
    {{"--mode", true}, OnAll, "MODE", "download path: ext, bootloader or onboard (default: the mode of the first target found)"},
    {{"--verify", false}, OnDownload, "", "read the region back and compare it after writing"},
    {{"--verify-only", false}, OnDownload | OnFlashTest, "", "neither erase nor write: only read back and compare"},
    {{"--skip-blank", false}, OnDownload, "", "leave out the chunks of all 0xFF in the blocks this run has erased"},
    {{"--update", false}, OnDownload, "", "read the region first; erase and write only the blocks that differ"},
    {{"--i2c", false}, OnDownload | OnFlashTest | OnConnect | OnRegion, "", "I2C mode: the init command carries the I2C flag"},
    {{"--show-detail", false}, OnDownload | OnFlashTest | OnVerify, "", "mark each differing byte of a mismatch report in red"},
    {{"--delay", true}, OnDownload | OnRestart | OnRegion, "SECONDS", "restart delay, 1 to 15 (default 5); On Board targets are restarted at the end"},
    {{"--yes", false, 'y'}, OnDownload | OnErase, "", "answer the confirmation with Yes (needed without a terminal)"},
    {{"--output", true, 'o'}, OnRead, "FILE", "where the flash goes: FILE.hex (Intel HEX) or FILE.bin (the region's bytes)"},
    {{"--force", false}, OnDownload, "", "with --yes: download a HEX file even when the reader found problems in it"},
    {{"--expect-checksum", true}, OnDownload, "XXXX-XXXX", "refuse an image whose checksum is not this one"},
    {{"--wait", true}, OnAll, "SECONDS", "wait up to SECONDS for a target of the mode to arrive"},
    {{"--device", true}, OnAll, "PATH|SERIAL", "only the interfaces of one device: /dev/hidrawN, a path or serial number from 'list'"},
    {{"--device-table", true}, OnAll, "FILE", "use the device tables of FILE instead of the built-in ones"},
    {{"--simulate", true}, OnAll, "SCENARIO", "simulated targets instead of the system's HID devices"},
    {{"--log", true}, OnAll, "FILE", "append the whole log to FILE as plain text, each run with a header and a footer"},
    {{"--json", false}, OnAll, "", "print one JSON summary on stdout (with --repeat: one line per board and a "
                                   "total); the log goes to stderr"},
    {{"--repeat", false}, OnAll, "", "production mode: after each board wait for the next one, until Ctrl-C"},
    {{"--repeat-count", true}, OnAll, "N", "with --repeat: stop after N boards"},
    {{"--all", false}, OnAll & ~OnErase, "", "every board of the mode at once, each its own run; a line per board and a total"},
    {{"--count", true}, OnAll & ~OnErase, "N", "with --all: wait for N boards (with --wait: at most SECONDS)"},
    {{"--quiet", false, 'q'}, OnAll, "", "print only the result (and the progress bar on a terminal)"},
    {{"--verbose", false, 'v'}, OnAll, "", "print the whole log, every command and reply"},
    {{"--no-progress", false}, OnAll, "", "no progress bar"},
    {{"--beep", false}, OnAll, "", "play the warning tones"},
    {{"--help", false, 'h'}, OnAll, "", "show this text"},
    {{"--simulate-flash", true}, OnAll, "FILE", "the simulated target's flash holds FILE (65,536 bytes) at the start", true},
    {{"--simulate-dump", true}, OnAll, "FILE", "write the simulated target's flash to FILE at the end", true},
    {{"--simulate-late", true}, OnAll, "MS", "the simulated target arrives MS milliseconds after the start", true},
    {{"--simulate-swap", true}, OnAll, "MS", "with --repeat: after each run the simulated board is pulled and "
                                             "arrives again MS milliseconds later", true},
};

// Ends the help of each target command. PrintUsage in main.cpp has the statuses in a shorter text
// of its own, so a changed status has to be changed in both.
constexpr const char* ExitStatusText =
    "Exit status: 0 success, 1 the operation failed, 2 usage error, file not\n"
    "found or a HEX file refused, 3 no target of the mode, 4 \"H/W not support!\"\n"
    "or \"Find multiple devices!\", 130 interrupted. Reset -> Run (also the one\n"
    "that ends an On Board download) succeeds only for a reply of status 0, and\n"
    "Connect only for init status 0 with the target still there at the end.\n";

// The shift needs enumerator values below the bit width of unsigned, and CommandBits must be built
// the same way for the masks to match.
unsigned BitOf(TargetCommand command)
{
    return 1u << static_cast<unsigned>(command);
}

// Prints one of the two option lists of the help: the ordinary rows or, with testingAids, the rows
// marked as such. PrintHelp calls it once for each.
void PrintOptions(std::ostream& out, TargetCommand command, bool testingAids)
{
    for (const TargetOption& option : TargetOptions) {
        if ((option.Commands & BitOf(command)) == 0 || option.TestingAid != testingAids)
            continue;
        // The six spaces are as wide as "  -y, ", so the long names line up whether or not there
        // is a short one.
        std::string left = option.Info.Short != 0 ? std::string("  -") + option.Info.Short + ", " : "      ";
        left += option.Info.Name;
        if (*option.Argument != '\0')
            left += std::string(" ") + option.Argument;
        // The help text starts at column 30, or one space after a longer left part: "--device
        // PATH|SERIAL" with its indent takes 26 characters and gets 4 spaces, "--expect-checksum
        // XXXX-XXXX" takes 33 and gets 1.
        out << left << std::string(left.size() < 30 ? 30 - left.size() : 1, ' ') << option.Help << "\n";
    }
}

// The rows for one command, testing aids included, reduced to what the parser needs. The
// constructor of TargetCommandBase keeps the result, so the table is filtered once per command
// object.
std::vector<OptionInfo> OptionsOf(TargetCommand command)
{
    std::vector<OptionInfo> infos;
    for (const TargetOption& option : TargetOptions)
        if ((option.Commands & BitOf(command)) != 0)
            infos.push_back(option.Info);
    return infos;
}

// Takes the whole text or nothing: "12x", " 12", "+12" and an empty text fail, as does a number
// too large for long. A number outside min to max fails too, but has then already been stored in
// value, so callers must not use value after false.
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
    // strtod also accepts "inf" and "nan", which the isfinite test below refuses, and stops at the
    // first character it can't use, so "5s" leaves end short of the text's end and fails.
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(seconds) || seconds < 0 ||
        seconds > 86400)
        return false;
    // The limit of a day keeps this within 32 bits: 86400 s are 86,400,000 ms. A value of 2.5
    // gives 2500.
    ms = static_cast<std::uint32_t>(std::lround(seconds * 1000));
    return true;
}

// Reads single options under one contract: an option that was not given leaves the caller's
// variable as it is and counts as success, so defaults are set before the call. Only a bad value
// returns false, with the message in error. It holds references to both constructor arguments and
// must not outlive them.
class OptionReader {
public:
    OptionReader(const ParsedArgs& parsed, std::string& error) : parsed_(parsed), error_(error) {}

    bool Flag(std::string_view name) const { return parsed_.Has(name); }

    // Cannot fail; it returns true so that it can stand in the same && chains as the readers that
    // can.
    bool Text(std::string_view name, std::string& value) const
    {
        if (const std::string* text = parsed_.Value(name))
            value = *text;
        return true;
    }

    // The range is also used to tell "not given" apart: callers start value at 0 and pass a min of
    // 1, so a 0 afterwards means the option was absent.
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

    // Without --mode the default in mode stays, and an unknown name leaves it untouched too.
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

bool DeviceTableOption(const OptionReader& read, std::string& path)
{
    // The environment's setting goes in first and the option then overwrites it, so the option
    // wins when both are there.
    path = EnvironmentSetting(DeviceTablesVariable);
    return read.Text("--device-table", path);
}

// Settles the scenario first and then checks the aids against it, since the scenario may come from
// the environment without any --simulate on the command line.
bool ReadSimulation(const OptionReader& read, const ParsedArgs& parsed, SimulationOptions& sim, std::string& error)
{
    long late = 0;
    long swap = 0;
    constexpr long MaxMs = 3600000;
    // The window's variable, unless the option is given.
    sim.Scenario = EnvironmentSetting(SimulateVariable);
    // The chain stops at the first bad value, so error describes that one and is not overwritten
    // by a later one.
    if (!read.Text("--simulate", sim.Scenario) || !read.Text("--simulate-flash", sim.FlashFile) ||
        !read.Text("--simulate-dump", sim.DumpFile) || !read.Integer("--simulate-late", 1, MaxMs, late) ||
        !read.Integer("--simulate-swap", 1, MaxMs, swap))
        return false;
    // MaxMs, an hour in milliseconds, and the start value 0 make both casts lossless; 0 stands for
    // an aid that was not given.
    sim.LateMs = static_cast<std::uint32_t>(late);
    sim.SwapMs = static_cast<std::uint32_t>(swap);
    const bool aids = parsed.Has("--simulate-flash") || parsed.Has("--simulate-dump") ||
                      parsed.Has("--simulate-late") || parsed.Has("--simulate-swap");
    // This asks the settled options and not whether --simulate was given, so that a scenario set
    // by the variable can count too.
    if (aids && !sim.Active()) {
        error = "the --simulate-* aids need --simulate";
        return false;
    }
    // An empty value given on the command line has replaced the variable's scenario by now; it is
    // refused instead of being taken as a request without simulation.
    if (parsed.Has("--simulate") && sim.Scenario.empty()) {
        error = "--simulate needs a scenario";
        return false;
    }
    return true;
}

// Compares without regard to case, but only path is lowered: extension must be passed in lower
// case. "FW.HEX" matches ".hex".
bool HasExtension(const std::string& path, std::string_view extension)
{
    // Requires at least one character before the extension, so ".hex" alone is no file name here,
    // and keeps the subtraction below from wrapping.
    if (path.size() <= extension.size())
        return false;
    const std::string tail = path.substr(path.size() - extension.size());
    // The cast matters for bytes above 127, as in UTF-8 names: tolower is undefined for negative
    // values other than EOF.
    return std::equal(tail.begin(), tail.end(), extension.begin(), extension.end(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// Only read has an output file; for the other commands this succeeds without looking. The
// extension is checked here, before a target is touched, because it names the file format.
bool ReadOutput(TargetCommand command, const OptionReader& read, TargetRunOptions& options, std::string& error)
{
    if (command != TargetCommand::Read)
        return true;
    // The result can be ignored, as Text has no failure; a missing option shows as the empty name
    // tested next.
    read.Text("--output", options.OutputFile);
    if (options.OutputFile.empty()) {
        error = "read needs --output FILE.hex or --output FILE.bin";
        return false;
    }
    if (!HasExtension(options.OutputFile, ".hex") && !HasExtension(options.OutputFile, ".bin")) {
        error = "--output wants a name ending in .hex or .bin, not '" + options.OutputFile + "'";
        return false;
    }
    return true;
}

// The two levels exclude each other, so the order of the choice below never decides between them.
// Progress is independent: --no-progress goes with either.
bool ReadLevel(const OptionReader& read, TerminalSettings& ui, std::string& error)
{
    if (read.Flag("--quiet") && read.Flag("--verbose")) {
        error = "--quiet and --verbose do not go together";
        return false;
    }
    ui.Output = read.Flag("--quiet") ? OutputLevel::Quiet
                : read.Flag("--verbose") ? OutputLevel::Verbose
                                         : OutputLevel::Normal;
    ui.Progress = !read.Flag("--no-progress");
    return true;
}

// Fills options from the parsed words. On false error is set and options is only partly filled, so
// it must not be run.
bool TakeOptions(TargetCommand command, const ParsedArgs& parsed, TargetRunOptions& options, std::string& error)
{
    const OptionReader read(parsed, error);
    options.Command = command;
    TerminalSettings& ui = options.Ui;
    // Starts from the default in the settings, because Integer leaves it alone when --delay is
    // absent.
    long delay = ui.RestartDelay;
    long repeatCount = 0;
    long count = 0;
    // Values are read before combinations are checked, and left to right up to the first failure,
    // which fixes the message shown when several are wrong.
    if (!read.Mode(ui.Mode) || !read.Integer("--delay", 1, 15, delay) || !read.Seconds("--wait", options.WaitMs) ||
        !read.Integer("--repeat-count", 1, 1000000, repeatCount) || !read.Integer("--count", 1, 1000, count) ||
        !read.Text("--device", options.DevicePath) || !DeviceTableOption(read, options.DeviceTableFile) ||
        !read.Text("--log", options.LogFile) || !ReadSimulation(read, parsed, options.Simulate, error) ||
        !ReadOutput(command, read, options, error) || !ReadLevel(read, ui, error))
        return false;
    ui.RestartDelay = static_cast<int>(delay);
    // No line here asks which command runs: an option outside the command's mask is not in the
    // list its parser gets, so its flag is simply not set.
    ui.Verify = read.Flag("--verify");
    ui.VerifyOnly = read.Flag("--verify-only");
    ui.I2C = read.Flag("--i2c");
    options.Download.SkipBlank = read.Flag("--skip-blank");
    options.Download.Update = read.Flag("--update");
    ui.ShowDetail = read.Flag("--show-detail");
    ui.AssumeYes = read.Flag("--yes");
    ui.Beep = read.Flag("--beep");
    // verify compares the whole region and reports every difference, as Verify Only does.
    ui.VerifyOnly = ui.VerifyOnly || command == TargetCommand::Verify;
    options.Image.Force = read.Flag("--force");
    // The checksum is parsed now, so that a mistyped one is a usage error and not a mismatch found
    // later.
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
    // 0 can only mean that the option was absent, as the accepted range starts at 1; the same
    // holds for Count and SwapMs below.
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
    // One names a single device and the other takes the whole set, so neither could be honoured
    // fully.
    if (options.All && !options.DevicePath.empty()) {
        error = "--all takes every board of the mode; --device names one";
        return false;
    }
    if (options.Simulate.SwapMs != 0 && !options.Repeat) {
        error = "--simulate-swap needs --repeat";
        return false;
    }

    // Only download and verify take a file; for the others any positional argument is an error.
    const std::size_t files = command == TargetCommand::Download || command == TargetCommand::Verify ? 1 : 0;
    if (parsed.Positional.size() != files) {
        // With files at 0 a mismatch means at least one argument is there, so front() is valid;
        // with files at 1 there may be none, and that message does not use it.
        error = files == 1 ? "expected one HEX file" : "unexpected argument '" + parsed.Positional.front() + "'";
        return false;
    }
    if (files == 1)
        ui.HexFile = parsed.Positional.front();
    return true;
}

}  // namespace

// Stores views, not copies, of synopsis and help: the text must live as long as the command, as
// the string literals passed below do. options_ is a member because Options() hands out a span
// into it.
TargetCommandBase::TargetCommandBase(TargetCommand command, std::string_view description, std::string_view synopsis,
                                     std::string_view help)
    : Command(CommandName(command), description), command_(command), synopsis_(synopsis), help_(help),
      options_(OptionsOf(command))
{
}

void TargetCommandBase::PrintHelp(std::ostream& out) const
{
    out << "Usage: qz47flash-cli " << synopsis_ << "\n\n" << help_ << "\nOptions:\n";
    PrintOptions(out, command_, false);
    out << "\nTesting aids (with --simulate; they act on the scenario's first target):\n";
    PrintOptions(out, command_, true);
    out << "\n" << ExitStatusText;
}

// Gets the arguments twice: parsed for their meaning, args for the command line as it was typed.
int TargetCommandBase::Run(const ParsedArgs& parsed, const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err) const
{
    TargetRunOptions options;
    std::string error;
    if (!TakeOptions(command_, parsed, options, error))
        return UsageError(err, error);
    // main removes the command's name before it passes the arguments on, so it is put back in
    // front here.
    std::vector<std::string> words = {std::string(Name())};
    words.insert(words.end(), args.begin(), args.end());
    options.CommandLine = JoinCommandLine("qz47flash-cli", words);
    return RunTargetCommand(options, out, err);
}

// The synopsis shows FILE.hex outside the brackets because TakeOptions refuses the command without
// it.
DownloadCommand::DownloadCommand()
    : TargetCommandBase(TargetCommand::Download, "download a HEX file into the target (Download)",
                        "download [OPTIONS] FILE.hex",
                        "Downloads FILE.hex as the Download button does: confirmation, mode entry\n"
                        "(On Board), init and pacing, erase and write of the flash region, the verify\n"
                        "pass with --verify or --verify-only, and in On Board mode the restart.\n")
{
}

// Takes --verify-only, --i2c and --show-detail beside the common options, but no --delay.
FlashTestCommand::FlashTestCommand()
    : TargetCommandBase(TargetCommand::FlashTest, "write and read back the test pattern (Flash Test)",
                        "flash-test [OPTIONS]",
                        "Writes the test pattern over the flash region and reads it back (Flash Test).\n"
                        "Not available in On Board mode.\n")
{
}

// Takes --delay but not --i2c; connect has it the other way round.
RestartCommand::RestartCommand()
    : TargetCommandBase(TargetCommand::Restart, "restart the target into its firmware (Reset -> Run)",
                        "restart [OPTIONS]", "Restarts the target into its firmware after the delay (Reset -> Run).\n")
{
}

ConnectCommand::ConnectCommand()
    : TargetCommandBase(TargetCommand::Connect, "initialise the target and calibrate the link (Connect)",
                        "connect [OPTIONS]",
                        "Initialises the target and calibrates the link pacing (Connect).\n"
                        "Not available in On Board mode.\n")
{
}

// Has only the options common to the target commands, plus --all and --count.
SlaveUpdateCommand::SlaveUpdateCommand()
    : TargetCommandBase(TargetCommand::SlaveUpdate, "update the slave controller of an On Board target (Master->Slave)",
                        "slave-update [OPTIONS]",
                        "Switches an On Board master controller into its slave-update mode and waits\n"
                        "until it reports the slave updated (Master->Slave).\n")
{
}

// --output stands outside the brackets of the synopsis: it is written like an option, but
// ReadOutput demands it.
ReadCommand::ReadCommand()
    : TargetCommandBase(TargetCommand::Read, "read the flash region into a HEX or binary file",
                        "read [OPTIONS] --output FILE.hex|FILE.bin",
                        "Reads the flash region of the mode with read commands, as the verify pass\n"
                        "does, into an Intel HEX file (which info, verify and download take) or the\n"
                        "region's raw bytes, and prints the checksum of the 64 KB image read (bytes\n"
                        "outside the region count as 0xFF). On Board: mode entry first, restart last.\n"
                        "With --all every board's flash goes to a file of its own, the board's name\n"
                        "before the extension: --output fw.hex gives fw-SERIAL.hex.\n")
{
}

// Beside download the only command with --yes.
EraseCommand::EraseCommand()
    : TargetCommandBase(TargetCommand::Erase, "erase the flash region", "erase [OPTIONS]",
                        "Erases the flash region of the mode, after a confirmation (--yes).\n"
                        "On Board: mode entry first, restart last.\n")
{
}

// Needs no flag for its behaviour: TakeOptions turns VerifyOnly on for this command, and
// --verify-only is not among its options.
VerifyCommand::VerifyCommand()
    : TargetCommandBase(TargetCommand::Verify, "compare a HEX file with the flash, writing nothing",
                        "verify [OPTIONS] FILE.hex",
                        "Compares the flash region with FILE.hex without erasing or writing and\n"
                        "without asking; every differing chunk is reported. Ends with \"Verify Success.\"\n"
                        "or \"Verify Fail!\". On Board: mode entry first, restart after a success.\n"
                        "With --all every board is compared; 0 only when every board matches.\n")
{
}
