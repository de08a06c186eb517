#pragma once
// The commands of qz47flash-cli. Each command lives in a file of its own and
// is listed in the command table of main.cpp.
#include "run/Args.h"
#include "run/RunStatus.h"

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

// A command gets the arguments after its name.
using CommandFunction = int (*)(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The options a command's parser takes.
using OptionsFunction = std::vector<OptionInfo> (*)();

struct CliCommand {
    const char* Name;
    const char* Summary;
    CommandFunction Run;
    OptionsFunction Options;
};

// info [--mode ext|bootloader|onboard] [--image OUT.bin] FILE.hex
int InfoCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
std::vector<OptionInfo> InfoOptions();
// list [--device PATH] [--device-table FILE] [--simulate SCENARIO]
int ListCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
std::vector<OptionInfo> ListOptions();
// udev-rules [--device-table FILE]
int UdevRulesCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
std::vector<OptionInfo> UdevRulesOptions();

// job FILE.hex --mode MODE -o JOB [--verify] [--retries N] [--station NAME] ...
int JobCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
std::vector<OptionInfo> JobOptions();
// records [--db FILE] [--job NAME] [--serial S] [--slot S] [--since T] [--until T] [--result pass|fail] [--csv|--json]
int RecordsCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
std::vector<OptionInfo> RecordsOptions();

// The commands that talk to a target (TargetCommands.cpp).
int DownloadCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int FlashTestCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int RestartCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int ConnectCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int SlaveUpdateCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int ReadCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int EraseCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int VerifyCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
std::vector<OptionInfo> DownloadOptions();
std::vector<OptionInfo> FlashTestOptions();
std::vector<OptionInfo> RestartOptions();
std::vector<OptionInfo> ConnectOptions();
std::vector<OptionInfo> SlaveUpdateOptions();
std::vector<OptionInfo> ReadOptions();
std::vector<OptionInfo> EraseOptions();
std::vector<OptionInfo> VerifyOptions();

// station JOB [--db FILE] [--allow-reflash] [--simulate SCENARIO] ... (station/StationCommand.cpp)
int StationCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
std::vector<OptionInfo> StationOptionsList();

// The line after a usage error: where the help is. command may be empty.
std::string HelpHint(std::string_view command);
