#include "run/Boards.h"

#include "device/DeviceTables.h"
#include "device/Discovery.h"
#include "hid/HidController.h"
#include "run/DeviceFilter.h"

#include <algorithm>
#include <cctype>
#include <regex>

namespace {

bool IsUsbPortName(const std::string& name)
{
    static const std::regex pattern(R"(\d+-\d+(\.\d+)*)");
    return std::regex_match(name, pattern);
}

// Windows' location path of a USB device, "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(4)",
// as "usb-1400-2.4": the host controller's PCI device and function, then the
// ports from the root hub down. Any other location stays as it is.
std::string ShortLocation(const std::string& location)
{
    static const std::regex path(R"(.*PCI\(([0-9A-Fa-f]+)\)#USBROOT\(\d+\)((#USB\(\d+\))+))");
    std::smatch match;
    if (!std::regex_match(location, match, path))
        return location;
    std::string name = "usb-" + match[1].str() + "-";
    static const std::regex port(R"(USB\((\d+)\))");
    const std::string ports = match[2].str();
    bool first = true;
    for (auto it = std::sregex_iterator(ports.begin(), ports.end(), port); it != std::sregex_iterator(); ++it) {
        name += (first ? "" : ".") + (*it)[1].str();
        first = false;
    }
    return name;
}

}  // namespace

std::string BoardKeyOf(const HidInterfaceInfo& info)
{
    return DeviceOf(info);
}

std::string BoardNameOf(const HidInterfaceInfo& info)
{
    // A simulated board is named as --device and the testing aids name it.
    const std::string key = BoardKeyOf(info);
    if (key.rfind("sim:", 0) == 0)
        return key;
    if (!info.Serial.empty())
        return info.Serial;
    const std::string last = NodeNameOf(key);
    if (IsUsbPortName(last))
        return last;
    // A Windows device (its key is the instance ID, "USB\VID_FFF0&PID_4701\5&2A3B1C&0&4"):
    // its location, else the last part of the ID, tells the devices of one
    // model apart. Elsewhere the location can be a name that many devices
    // share (a virtual device's phys), so the node names the board.
    if (const auto backslash = key.find_last_of('\\'); backslash != std::string::npos && backslash + 1 < key.size())
        return info.Location.empty() ? key.substr(backslash + 1) : ShortLocation(info.Location);
    return NodeNameOf(info.Path);
}

std::string BoardOutputName(const std::string& output, const std::string& board)
{
    std::string safe = board;
    for (char& c : safe)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            c = '_';
    const std::size_t dot = output.size() - 4;  // the name ends in .hex or .bin
    return output.substr(0, dot) + "-" + safe + output.substr(dot);
}

std::string BoardFileNames::Next(const std::string& board)
{
    // Compared without case, as Windows compares file names.
    const auto taken = [this](const std::string& file) {
        std::string key = file;
        for (char& c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return !taken_.insert(key).second;
    };
    std::string file = BoardOutputName(output_, board);
    for (int n = 2; taken(file); ++n)
        file = BoardOutputName(output_, board + "-" + std::to_string(n));
    return file;
}

std::vector<HidInterfaceInfo> BoardFilterBackend::Scan()
{
    auto interfaces = inner_->Scan();
    std::erase_if(interfaces, [this](const HidInterfaceInfo& info) { return BoardKeyOf(info) != key_; });
    return interfaces;
}

std::vector<PresentBoard> ScanBoards(HidController& hid, const DeviceTables& tables, int& mode)
{
    std::vector<PresentBoard> boards;
    hid.Enumerate([&](HidDevice& device, int) {
        if (!PassesCapabilityTest(device))
            return true;
        const DeviceClass found = ClassifyIds(tables, device.VendorID(), device.ProductID());
        if (found.Mode == NoMode)
            return true;
        if (mode == NoMode)
            mode = found.Mode;
        if (found.Mode != mode)
            return true;
        const HidInterfaceInfo& info = device.Info();
        const std::string key = BoardKeyOf(info);
        auto known = std::find_if(boards.begin(), boards.end(), [&](const PresentBoard& b) { return b.Key == key; });
        if (known == boards.end()) {
            PresentBoard board;
            board.Key = key;
            board.Name = BoardNameOf(info);
            board.Location = info.Location.empty() ? key : info.Location;
            board.Serial = info.Serial;
            board.Arrival = key + "#" + info.Path + "#" + std::to_string(info.Arrival);
            boards.push_back(std::move(board));
            known = boards.end() - 1;
        }
        // As the session's walk: the last interface of the board decides.
        known->Slave = found.Variant == 1;
        return true;
    });
    return boards;
}
