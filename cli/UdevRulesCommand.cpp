// qz47flash-cli udev-rules: the udev rules that give access to the targets of
// the device tables in use, as the build writes them for the built-in tables.
#include "run/Args.h"
#include "cli/Commands.h"
#include "cli/UdevRulesCommand.h"
#include "device/DeviceTables.h"
#include "packaging/UdevRules.h"

#include <ostream>

namespace {

// Prints udev rules for the device tables in use, on the output stream alone, so that the text can
// be piped into a rules file. Run settles the path of the tables, from the environment or the
// option, has ActiveDeviceTables load them and passes the result to UdevRulesText.
constexpr const char* UdevRulesUsage =
    "Usage: qz47flash-cli udev-rules [--device-table FILE]\n"
    "\n"
    "Prints the udev rules that let the logged-in user and the members of the\n"
    "group plugdev open the HID interfaces of every target and bridge of the\n"
    "device tables (the built-in ones, or those of FILE or QZ47_DEVICE_TABLES):\n"
    "\n"
    "  qz47flash-cli udev-rules --device-table my.conf | sudo tee /etc/udev/rules.d/70-qz47flash.rules\n"
    "  sudo udevadm control --reload-rules && sudo udevadm trigger\n"
    "\n"
    "Options:\n"
    "      --device-table FILE   use the device tables of FILE\n"
    "  -h, --help                show this text\n";

// Has static storage because Options() returns a span into it. The help text above is written by
// hand and has to follow a change here.
constexpr OptionInfo UdevRulesOptionTable[] = {
    {"--device-table", true},
    {"--help", false, 'h'},
};

}  // namespace

UdevRulesCommand::UdevRulesCommand() : Command("udev-rules", "print the udev rules for the device tables in use") {}

std::span<const OptionInfo> UdevRulesCommand::Options() const
{
    return UdevRulesOptionTable;
}

void UdevRulesCommand::PrintHelp(std::ostream& out) const
{
    out << UdevRulesUsage;
}

int UdevRulesCommand::Run(const ParsedArgs& parsed, const std::vector<std::string>&, std::ostream& out,
                          std::ostream& err) const
{
    if (!parsed.Positional.empty())
        return UsageError(err, "unexpected argument '" + parsed.Positional.front() + "'");
    // The option overwrites the environment's path, the same precedence as in the target commands.
    std::string path = EnvironmentSetting(DeviceTablesVariable);
    if (const std::string* option = parsed.Value("--device-table"))
        path = *option;
    std::string error;
    const DeviceTables* tables = ActiveDeviceTables(path, error);
    // Tables that can't be had count as a usage error. The message goes to err and nothing to out,
    // so a pipe never carries it into the rules.
    if (tables == nullptr) {
        err << "qz47flash-cli udev-rules: " << error << "\n";
        return ExitUsage;
    }
    out << UdevRulesText(*tables);
    return ExitOk;
}
