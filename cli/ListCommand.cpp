// qz47flash-cli list: the HID interfaces that could carry the download
// protocol, as the device walk sees them.
#include "cli/Args.h"
#include "cli/Commands.h"
#include "cli/DeviceFilter.h"
#include "cli/RunSummary.h"
#include "cli/SimulationAids.h"
#include "core/Controls.h"
#include "core/EventQueueLoop.h"
#include "device/DeviceTables.h"
#include "device/Discovery.h"
#include "hid/Backends.h"
#include "hid/HidController.h"
#include "hid/sim/SimBackend.h"

#include <cstdio>
#include <ostream>

namespace {

constexpr const char* ListUsage =
    "Usage: qz47flash-cli list [--device PATH] [--device-table FILE] [--simulate SCENARIO]\n"
    "\n"
    "Lists the HID interfaces that pass the capability test of the device walk\n"
    "(64-byte input and output reports with the download report), in the walk's\n"
    "order: USB IDs, the mode and handshake variant the device tables give them\n"
    "('unknown' for IDs in no table), whether the interface can be opened now, and\n"
    "its path, which --device takes. An interface that cannot be opened is\n"
    "followed by the reason.\n"
    "\n"
    "  --device PATH         only the interfaces of this device\n"
    "  --device-table FILE   use the device tables of FILE\n"
    "  --simulate SCENARIO   simulated targets instead of the system's HID devices\n"
    "  --help                show this text\n"
    "\n"
    "Exit status: 0 when at least one interface is listed, 3 when none, 2 for a\n"
    "usage error.\n";

constexpr OptionInfo ListOptions[] = {
    {"--device", true},
    {"--device-table", true},
    {"--simulate", true},
    {"--help", false},
};

constexpr std::uint16_t DownloadReportLength = 64;

bool PassesCapabilityTest(HidDevice& device)
{
    const HidCaps caps = device.Caps();
    return caps.InputReportByteLength == DownloadReportLength && caps.OutputReportByteLength == DownloadReportLength &&
           HasDownloadReport(device);
}

struct Identity {
    int Mode = NoMode;
    int Variant = 0;
};

// The classification of the device walk: the On Board range first, then every
// matching row of the table, a later one overriding an earlier one.
Identity Classify(const DeviceTables& tables, std::uint16_t vendorId, std::uint16_t productId)
{
    Identity identity;
    if (InIdRange(tables.OnBoardRange, vendorId, productId)) {
        identity.Mode = OnBoard;
        return identity;
    }
    for (const DeviceTableRow& row : tables.DeviceTable) {
        if (row.VendorID == vendorId && row.ProductID == productId) {
            identity.Mode = row.Mode;
            identity.Variant = row.Variant;
        }
    }
    return identity;
}

std::string IdText(std::uint16_t vendorId, std::uint16_t productId)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%04X", static_cast<unsigned>(vendorId), static_cast<unsigned>(productId));
    return text;
}

std::string Padded(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text + "  ";
}

std::unique_ptr<HidBackend> MakeBackend(EventLoop& loop, const DeviceTables& tables, const ParsedArgs& parsed,
                                        std::string& error)
{
    std::unique_ptr<HidBackend> backend;
    if (const std::string* scenario = parsed.Value("--simulate")) {
        SimulationOptions options;
        options.Scenario = *scenario;
        backend = Simulation::MakeBackend(loop, tables, options, error);
    } else {
        backend = MakeHidBackend(loop, tables, "", error);
    }
    if (backend)
        if (const std::string* path = parsed.Value("--device"))
            backend = std::make_unique<DeviceFilterBackend>(std::move(backend), *path);
    return backend;
}

}  // namespace

int ListCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    ParsedArgs parsed;
    std::string error;
    if (!ParseArgs(args, ListOptions, parsed, error)) {
        err << "qz47flash-cli list: " << error << "\n\n" << ListUsage;
        return ExitUsage;
    }
    if (parsed.Has("--help")) {
        out << ListUsage;
        return ExitOk;
    }
    if (!parsed.Positional.empty()) {
        err << "qz47flash-cli list: unexpected argument '" << parsed.Positional.front() << "'\n\n" << ListUsage;
        return ExitUsage;
    }
    const std::string* tablesPath = parsed.Value("--device-table");
    const DeviceTables* tables = ActiveDeviceTables(tablesPath != nullptr ? *tablesPath : "", error);
    if (tables == nullptr) {
        err << "qz47flash-cli list: " << error << "\n";
        return ExitUsage;
    }
    EventQueueLoop loop;
    auto backend = MakeBackend(loop, *tables, parsed, error);
    if (!backend) {
        err << "qz47flash-cli list: " << error << "\n";
        return ExitUsage;
    }
    HidController hid(loop, std::move(backend));

    int listed = 0;
    hid.Enumerate([&](HidDevice& device, int index) {
        if (!PassesCapabilityTest(device))
            return true;
        if (listed++ == 0)
            out << Padded("VID:PID", 9) << Padded("MODE", 10) << Padded("VARIANT", 7) << Padded("OPEN", 4) << "PATH\n";
        const Identity identity = Classify(*tables, device.VendorID(), device.ProductID());
        HidDevice* opened = nullptr;
        const bool openable = hid.CheckOutByIndex(opened, index);
        const std::string reason = openable ? std::string() : hid.LastOpenError();
        hid.CheckIn(opened);
        out << Padded(IdText(device.VendorID(), device.ProductID()), 9)
            << Padded(identity.Mode == NoMode ? "unknown" : ModeName(identity.Mode), 10)
            << Padded(identity.Mode == NoMode ? "-" : std::to_string(identity.Variant), 7)
            << Padded(openable ? "yes" : "no", 4) << device.Path();
        if (!device.Info().Name.empty())
            out << "  (" << device.Info().Name << ")";
        out << "\n";
        if (!openable)
            out << "    " << (reason.empty() ? "cannot be opened (held by another program?)" : reason) << "\n";
        return true;
    });
    if (listed == 0) {
        out << "No Device.\n";
        return ExitNoTarget;
    }
    return ExitOk;
}
