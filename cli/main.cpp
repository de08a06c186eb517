// qz47flash-cli: the tool without a window. Dispatches to the command named
// by the first argument.
#include "run/Args.h"
#include "cli/CommandTable.h"
#include "cli/Commands.h"
#include "cli/Console.h"

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Picks the command named by the first argument and lets it run on the rest; its result is the
// exit status. A few words are answered here before the lookup: help, version and the option list.
// The commands come from AllCommands(), which also feeds the usage text and the suggestions for a
// mistyped name.
void PrintUsage(std::ostream& out)
{
    out << "Usage: qz47flash-cli COMMAND [OPTIONS] [ARGS]\n"
           "       qz47flash-cli --help | --version\n"
           "\n"
           "Commands:\n";
    // A name must stay shorter than 14 characters to keep a gap: slave-update has 12 and gets 2
    // spaces. Beyond 14 the unsigned subtraction would wrap.
    for (const Command* command : AllCommands())
        out << "  " << command->Name() << std::string(14 - command->Name().size(), ' ') << command->Description()
            << "\n";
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
    for (const Command* command : AllCommands()) {
        out << command->Name();
        for (const OptionInfo& option : command->Options()) {
            out << ' ';
            if (option.Short != 0)
                out << '-' << option.Short << '/';
            out << option.Name << (option.TakesValue ? "=VALUE" : "");
        }
        out << '\n';
    }
}

}  // namespace

int main(int argc, char** argv)
{
    PrepareConsole();
    std::vector<std::string> args = Utf8Arguments(argc, argv);
    // A call without arguments is an error, so the usage goes to stderr with a failing status;
    // when asked for with --help it goes to stdout with success.
    if (args.empty()) {
        PrintUsage(std::cerr);
        return ExitUsage;
    }
    // Refers into args, so it must not be used after the erase below.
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
    const Command* command = FindCommand(first);
    if (command == nullptr) {
        std::vector<std::string_view> names;
        for (const Command* known : AllCommands())
            names.push_back(known->Name());
        // Only the wording depends on this; a leading dash makes it an unknown option.
        const bool option = first.starts_with("-");
        std::cerr << "qz47flash-cli: unknown " << (option ? "option" : "command") << " '" << first << "'"
                  << DidYouMean(first, names) << "\n"
                  << HelpHint("");
        return ExitUsage;
    }
    // The command expects its own arguments only, without its name.
    args.erase(args.begin());
    return command->Execute(args, std::cout, std::cerr);
}
