// qz47flash-cli: the tool without a window. Dispatches to the command named
// by the first argument.
#include "cli/Commands.h"

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Add a command here and declare it in Commands.h.
constexpr CliCommand CommandTable[] = {
    {"info", "show checksum, descriptor and mode warnings of a HEX file", InfoCommand},
};

void PrintUsage(std::ostream& out)
{
    out << "Usage: qz47flash-cli COMMAND [OPTIONS] [ARGS]\n"
           "       qz47flash-cli --help | --version\n"
           "\n"
           "Commands:\n";
    for (const auto& command : CommandTable)
        out << "  " << command.Name << std::string(12 - std::string_view(command.Name).size(), ' ')
            << command.Summary << "\n";
    out << "\nRun 'qz47flash-cli COMMAND --help' for the options of a command.\n";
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
    std::vector<std::string> args(argv + 1, argv + argc);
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
