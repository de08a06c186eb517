#include "cli/Command.h"
#include "cli/Commands.h"

#include <ostream>

std::string HelpHint(std::string_view command)
{
    if (command.empty())
        return "Run 'qz47flash-cli --help' for the commands.\n";
    return "Run 'qz47flash-cli " + std::string(command) + " --help' for its options.\n";
}

int Command::Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const
{
    ParsedArgs parsed;
    std::string error;
    if (!ParseArgs(args, Options(), parsed, error))
        return UsageError(err, error);
    if (parsed.Has("--help")) {
        PrintHelp(out);
        return ExitOk;
    }
    return Run(parsed, args, out, err);
}

int Command::UsageError(std::ostream& err, std::string_view message) const
{
    err << "qz47flash-cli " << name_ << ": " << message << "\n" << HelpHint(name_);
    return ExitUsage;
}
