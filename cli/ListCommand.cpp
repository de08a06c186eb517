// qz47flash-cli list: the HID interfaces that could carry the download
// protocol, as the device walk sees them.
#include "run/Args.h"
#include "cli/Commands.h"
#include "cli/ListCommand.h"
#include "run/DeviceFilter.h"
#include "run/DeviceSurvey.h"
#include "run/RunSummary.h"
#include "sim/SimulationAids.h"
#include "core/Controls.h"
#include "core/EventQueueLoop.h"
#include "device/DeviceTables.h"
#include "device/Discovery.h"
#include "hid/AccessHint.h"
#include "hid/Backends.h"
#include "hid/HidController.h"
#include "sim/SimBackend.h"

#include <cstdio>
#include <ostream>

namespace {

constexpr const char* ListUsage =
    "Usage: qz47flash-cli list [OPTIONS]\n"
    "\n"
    "Lists the HID interfaces that pass the capability test of the device walk\n"
    "(64-byte input and output reports with the download report), in the walk's\n"
    "order: USB IDs, the mode and handshake variant the device tables give them\n"
    "('unknown' for IDs in no table), whether the interface can be opened now,\n"
    "its USB serial number ('-' for none) and its path; --device takes the path\n"
    "or the serial number. An interface that cannot be opened is followed by the\n"
    "reason. When no target is found, the lines after the list say why.\n"
    "\n"
    "Options:\n"
    "      --json                print the interfaces as a JSON array\n"
    "      --device PATH|SERIAL  only the interfaces of this device\n"
    "      --device-table FILE   use the device tables of FILE (or QZ47_DEVICE_TABLES)\n"
    "      --simulate SCENARIO   simulated targets (or QZ47_SIMULATE)\n"
    "  -h, --help                show this text\n"
    "\n"
    "Exit status: 0 when at least one interface is listed, 3 when none, 2 for a\n"
    "usage error.\n";

// The long names here are the keys that Has and Value are asked for later, so a renamed option
// must change in both places.
constexpr OptionInfo ListOptionTable[] = {
    {"--json", false},
    {"--device", true},
    {"--device-table", true},
    {"--simulate", true},
    {"--help", false, 'h'},
};

std::string IdText(std::uint16_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
    return text;
}

// Two blanks follow even a text that is wider than its column, so neighbouring columns never run
// together; the rest of that row just moves right. "yes" at width 4 becomes six characters.
std::string Padded(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text + "  ";
}

std::string ModeText(const SurveyedInterface& entry)
{
    return entry.Mode == NoMode ? "unknown" : ModeName(entry.Mode);
}

void PrintTable(std::ostream& out, const DeviceSurvey& survey, const std::string& tablesFile)
{
    // The widths here must match those of the rows below: 9 is an ID pair such as "1A2B:3C4D". The
    // path comes last because its length has no limit and it needs no padding.
    out << Padded("VID:PID", 9) << Padded("MODE", 10) << Padded("VARIANT", 7) << Padded("OPEN", 4)
        << Padded("SERIAL", 12) << "PATH\n";
    for (const SurveyedInterface& entry : survey.Capable) {
        const HidInterfaceInfo& info = entry.Info;
        out << Padded(IdText(info.VendorID) + ":" + IdText(info.ProductID), 9) << Padded(ModeText(entry), 10)
            << Padded(entry.Mode == NoMode ? "-" : std::to_string(entry.Variant), 7)
            << Padded(entry.Openable ? "yes" : "no", 4) << Padded(info.Serial.empty() ? "-" : info.Serial, 12)
            << info.Path;
        if (!info.Name.empty())
            out << "  (" << info.Name << ")";
        out << "\n";
        // The reason goes on an indented line of its own below the row. Without an error text from
        // the survey, a general guess takes its place.
        if (!entry.Openable)
            out << "    "
                << (entry.OpenError.empty() ? "cannot be opened (held by another program?)"
                                            : AccessHint(entry.OpenError, tablesFile))
                << "\n";
    }
}

// Writes one array on a single line, "[]" when nothing was found. Where the table shows "-" or
// "unknown", a script gets null: for the serial number, the mode and the variant, and also for a
// missing open error. The name stays a string even when empty. The IDs are strings of four hex
// digits, since JSON has no hex numbers.
void PrintJson(std::ostream& out, const DeviceSurvey& survey, const std::string& tablesFile)
{
    out << "[";
    bool first = true;
    for (const SurveyedInterface& entry : survey.Capable) {
        const HidInterfaceInfo& info = entry.Info;
        // The comma goes before each entry but the first, so none trails at the end, which JSON
        // forbids.
        out << (first ? "" : ",") << "{\"path\":" << JsonString(info.Path) << ",\"name\":" << JsonString(info.Name)
            << ",\"serial\":" << (info.Serial.empty() ? "null" : JsonString(info.Serial))
            << ",\"vendor_id\":" << JsonString(IdText(info.VendorID))
            << ",\"product_id\":" << JsonString(IdText(info.ProductID))
            << ",\"mode\":" << (entry.Mode == NoMode ? "null" : JsonString(ModeName(entry.Mode)))
            << ",\"variant\":" << (entry.Mode == NoMode ? "null" : std::to_string(entry.Variant))
            << ",\"open\":" << (entry.Openable ? "true" : "false")
            << ",\"open_error\":" << (entry.OpenError.empty() ? "null" : JsonString(AccessHint(entry.OpenError, tablesFile)))
            << "}";
        first = false;
    }
    out << "]\n";
}

// A scenario selects the simulated targets, an empty one the system's own HID interfaces. A null
// result means that no back end could be made, and the caller then prints error.
std::unique_ptr<HidBackend> MakeBackend(EventLoop& loop, const DeviceTables& tables, const std::string& scenario,
                                        const ParsedArgs& parsed, std::string& error)
{
    std::unique_ptr<HidBackend> backend;
    if (!scenario.empty()) {
        SimulationOptions options;
        options.Scenario = scenario;
        backend = Simulation::MakeBackend(loop, tables, options, error);
    } else {
        backend = MakeSystemHidBackend(loop, error, StringsWantedFor(tables));
    }
    // The filter is wrapped around whichever back end was made, so --device works the same for
    // simulated and real devices. A failed back end is left null and not wrapped.
    if (backend)
        if (const std::string* path = parsed.Value("--device"))
            backend = std::make_unique<DeviceFilterBackend>(std::move(backend), *path);
    return backend;
}

// The command line wins over the environment; the variable is asked only when the option was not
// given.
std::string OptionOrVariable(const ParsedArgs& parsed, std::string_view option, const char* variable)
{
    if (const std::string* value = parsed.Value(option))
        return *value;
    return EnvironmentSetting(variable);
}

}  // namespace

ListCommand::ListCommand() : Command("list", "list the HID interfaces that could be targets") {}

std::span<const OptionInfo> ListCommand::Options() const
{
    return ListOptionTable;
}

void ListCommand::PrintHelp(std::ostream& out) const
{
    out << ListUsage;
}

int ListCommand::Run(const ParsedArgs& parsed, const std::vector<std::string>&, std::ostream& out,
                     std::ostream& err) const
{
    if (!parsed.Positional.empty())
        return UsageError(err, "unexpected argument '" + parsed.Positional.front() + "'");
    const std::string tablesFile = OptionOrVariable(parsed, "--device-table", DeviceTablesVariable);
    std::string error;
    const DeviceTables* tables = ActiveDeviceTables(tablesFile, error);
    if (tables == nullptr) {
        err << "qz47flash-cli list: " << error << "\n";
        return ExitUsage;
    }
    EventQueueLoop loop;
    auto backend = MakeBackend(loop, *tables, OptionOrVariable(parsed, "--simulate", SimulateVariable), parsed, error);
    if (!backend) {
        err << "qz47flash-cli list: " << error << "\n";
        return ExitUsage;
    }
    HidController hid(loop, std::move(backend));
    const DeviceSurvey survey = SurveyDevices(hid, *tables, true);

    if (parsed.Has("--json"))
        PrintJson(out, survey, tablesFile);
    else if (survey.Capable.empty())
        out << "No Device.\n";
    else
        PrintTable(out, survey, tablesFile);
    // Why nothing can be used: on stderr, so the listing stays what it was.
    for (const std::string& line : WhyNoTarget(survey, NoMode, tablesFile))
        err << line << "\n";
    return survey.Capable.empty() ? ExitNoTarget : ExitOk;
}
