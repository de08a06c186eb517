// qz47flash-cli: the tool without a window. Dispatches to the command named
// by the first argument.
#include "cli/Commands.h"
#include "cli/Console.h"

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Add a command here and declare it in Commands.h.
constexpr CliCommand CommandTable[] = {
    {"download", "download a HEX file into the target (Download)", DownloadCommand},
    {"flash-test", "write and read back the test pattern (Flash Test)", FlashTestCommand},
    {"restart", "restart the target into its firmware (Reset -> Run)", RestartCommand},
    {"connect", "initialise the target and calibrate the link (Connect)", ConnectCommand},
    {"slave-update", "update the slave controller of an On Board target (Master->Slave)", SlaveUpdateCommand},
    {"list", "list the HID interfaces that could be targets", ListCommand},
    {"info", "show checksum, descriptor and mode warnings of a HEX file", InfoCommand},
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

const CliCommand* FindCommand(std::string_view name)
{
    for (const auto& command : CommandTable)
        if (name == command.Name)
            return &command;
    return nullptr;
}

}  // namespace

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
    if (first == "--version") {
        std::cout << "qz47flash-cli " << QZ47_VERSION << "\n";
        return ExitOk;
    }
    const CliCommand* command = FindCommand(first);
    if (command == nullptr) {
        std::cerr << "qz47flash-cli: unknown command '" << first << "'\n\n";
        PrintUsage(std::cerr);
        return ExitUsage;
    }
    args.erase(args.begin());
    return command->Run(args, std::cout, std::cerr);
}
