// qz47flash-cli: the tool without a window. Dispatches to the command named
// by the first argument.
#include "run/Args.h"
#include "cli/Commands.h"
#include "cli/Console.h"

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Add a command here and declare it in Commands.h.
constexpr CliCommand CommandTable[] = {
    {"download", "download a HEX file into the target (Download)", DownloadCommand, DownloadOptions},
    {"flash-test", "write and read back the test pattern (Flash Test)", FlashTestCommand, FlashTestOptions},
    {"restart", "restart the target into its firmware (Reset -> Run)", RestartCommand, RestartOptions},
    {"connect", "initialise the target and calibrate the link (Connect)", ConnectCommand, ConnectOptions},
    {"slave-update", "update the slave controller of an On Board target (Master->Slave)", SlaveUpdateCommand, SlaveUpdateOptions},
    {"read", "read the flash region into a HEX or binary file", ReadCommand, ReadOptions},
    {"erase", "erase the flash region", EraseCommand, EraseOptions},
    {"verify", "compare a HEX file with the flash, writing nothing", VerifyCommand, VerifyOptions},
    {"list", "list the HID interfaces that could be targets", ListCommand, ListOptions},
    {"info", "show checksum, descriptor and mode warnings of a HEX file", InfoCommand, InfoOptions},
    {"station", "run a job on every board that arrives, each slot on its own", StationCommand, StationOptionsList},
    {"udev-rules", "print the udev rules for the device tables in use", UdevRulesCommand, UdevRulesOptions},
    {"job", "write a station job for a HEX file", JobCommand, JobOptions},
    {"records", "show or export the attempts stations recorded", RecordsCommand, RecordsOptions},
};

void PrintUsage(std::ostream& out)
{
    out << "Usage: qz47flash-cli COMMAND [OPTIONS] [ARGS]\n"
           "       qz47flash-cli --help | --version\n"
           "\n"
           "Commands:\n";
    for (const auto& command : CommandTable)
        out << "  " << command.Name << std::string(14 - std::string_view(command.Name).size(), ' ')
            << command.Summary << "\n";
    out << "\nRun 'qz47flash-cli COMMAND --help' for the options of a command.\n"
           "\n"
           "Exit status: 0 success, 1 the operation failed, 2 usage error, file not\n"
           "found or a HEX file refused, 3 no target of the mode, 4 \"H/W not support!\"\n"
           "or \"Find multiple devices!\", 130 interrupted.\n";
}

// Every command with the options its parser takes, one line each:
// "download --mode=MODE -y/--yes ...". The manual and the shell completions
// are checked against it.
void PrintOptionList(std::ostream& out)
{
    for (const auto& command : CommandTable) {
        out << command.Name;
        for (const OptionInfo& option : command.Options()) {
            out << ' ';
            if (option.Short != 0)
                out << '-' << option.Short << '/';
            out << option.Name << (option.TakesValue ? "=VALUE" : "");
        }
        out << '\n';
    }
}

const CliCommand* FindCommand(std::string_view name)
{
    for (const auto& command : CommandTable)
        if (name == command.Name)
            return &command;
    return nullptr;
}

}  // namespace

std::string HelpHint(std::string_view command)
{
    if (command.empty())
        return "Run 'qz47flash-cli --help' for the commands.\n";
    return "Run 'qz47flash-cli " + std::string(command) + " --help' for its options.\n";
}

int main(int argc, char** argv)
{
    PrepareConsole();
    std::vector<std::string> args = Utf8Arguments(argc, argv);
    if (args.empty()) {
        PrintUsage(std::cerr);
        return ExitUsage;
    }
    const std::string& first = args.front();
    if (first == "--help" || first == "-h") {
        PrintUsage(std::cout);
        return ExitOk;
    }
    if (first == "--version" || first == "-V") {
        std::cout << "qz47flash-cli " << QZ47_VERSION << "\n";
        return ExitOk;
    }
    if (first == "--list-options") {
        PrintOptionList(std::cout);
        return ExitOk;
    }
    const CliCommand* command = FindCommand(first);
    if (command == nullptr) {
        std::vector<std::string_view> names;
        for (const auto& known : CommandTable)
            names.push_back(known.Name);
        const bool option = first.starts_with("-");
        std::cerr << "qz47flash-cli: unknown " << (option ? "option" : "command") << " '" << first << "'"
                  << DidYouMean(first, names) << "\n"
                  << HelpHint("");
        return ExitUsage;
    }
    args.erase(args.begin());
    return command->Run(args, std::cout, std::cerr);
}
