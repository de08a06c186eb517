/*
 * Narrows a back end to the interfaces of one device. Each scan's result goes through
 * SelectDevice, which first collects the device keys the selector leads to and then keeps the
 * interfaces that share one of them, so naming one interface brings in its siblings. Opening and
 * watching pass straight to the wrapped back end, so change notices are not filtered.
 */
#include "cli/DeviceFilter.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <utility>

namespace {

std::string Parent(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A USB interface folder of sysfs: "1-2:1.0", "3-1.4.2:1.1".
bool IsUsbInterfaceFolder(const std::string& name)
{
    static const std::regex pattern(R"(\d+-\d+(\.\d+)*:\d+\.\d+)");
    return std::regex_match(name, pattern);
}

// "/dev/hidraw3" (or a link to it) and "hidraw3" name the node hidraw3.
std::string NodeNamed(const std::string& selector)
{
    if (selector.rfind("hidraw", 0) == 0)
        return selector;
    if (selector.rfind("/dev/", 0) != 0)
        return {};
    std::error_code error;
    // Links are followed, so an alias ends at its hidraw node. When the path cannot be resolved,
    // its own last part serves: "/dev/hidraw3" gives "hidraw3".
    const auto resolved = std::filesystem::canonical(selector, error);
    return NodeNameOf(error ? selector : resolved.string());
}

}  // namespace

std::string NodeNameOf(const std::string& interfacePath)
{
    const auto slash = interfacePath.find_last_of('/');
    return slash == std::string::npos ? interfacePath : interfacePath.substr(slash + 1);
}

std::string DeviceKeyOf(const std::string& interfacePath)
{
    if (interfacePath.rfind("sim:", 0) == 0) {
        // In "sim:0001:download" the last colon is at 8, which leaves "sim:0001"; in "sim:0001" it
        // is the one at 3, and the path stays whole.
        const auto colon = interfacePath.find_last_of(':');
        return colon > 3 ? interfacePath.substr(0, colon) : interfacePath;
    }
    const auto hidraw = interfacePath.find("/hidraw/");
    if (hidraw == std::string::npos)
        return interfacePath;
    const std::string hidDevice = interfacePath.substr(0, hidraw);
    const std::string usbInterface = Parent(hidDevice);
    if (IsUsbInterfaceFolder(NodeNameOf(usbInterface)))
        return Parent(usbInterface);
    return hidDevice;
}

std::vector<HidInterfaceInfo> SelectDevice(const std::string& selector, std::vector<HidInterfaceInfo> interfaces)
{
    const std::string node = NodeNamed(selector);
    // The selector is a key itself, since a device path such as "sim:0001" need not equal the path
    // of an interface.
    std::set<std::string> keys{selector};
    for (const HidInterfaceInfo& info : interfaces) {
        const bool serial = !info.Serial.empty() && info.Serial == selector;
        if (serial || info.Path == selector || (!node.empty() && NodeNameOf(info.Path) == node))
            keys.insert(DeviceKeyOf(info.Path));
    }
    std::erase_if(interfaces, [&](const HidInterfaceInfo& info) {
        // The added slash keeps ".../1-2" from taking in ".../1-21".
        const bool under = !selector.empty() && info.Path.rfind(selector + "/", 0) == 0;
        return !under && !keys.contains(DeviceKeyOf(info.Path));
    });
    return interfaces;
}

DeviceFilterBackend::DeviceFilterBackend(std::unique_ptr<HidBackend> inner, std::string selector)
    : inner_(std::move(inner)), selector_(std::move(selector))
{
}

std::vector<HidInterfaceInfo> DeviceFilterBackend::Scan()
{
    return SelectDevice(selector_, inner_->Scan());
}

std::unique_ptr<HidConnection> DeviceFilterBackend::Open(const HidInterfaceInfo& info, std::string& error)
{
    return inner_->Open(info, error);
}

void DeviceFilterBackend::Watch(std::function<void()> changed)
{
    inner_->Watch(std::move(changed));
}
