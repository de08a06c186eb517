#include "run/DeviceFilter.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

namespace {

// "/dev/hidraw3" (or a link to it) and "hidraw3" name the node hidraw3.
std::string NodeNamed(const std::string& selector)
{
    if (selector.rfind("hidraw", 0) == 0)
        return selector;
    if (selector.rfind("/dev/", 0) != 0)
        return {};
    std::error_code error;
    const auto resolved = std::filesystem::canonical(selector, error);
    return NodeNameOf(error ? selector : resolved.string());
}

// Windows names devices and interfaces without regard to case.
std::string Folded(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

std::string NodeNameOf(const std::string& interfacePath)
{
    const auto slash = interfacePath.find_last_of('/');
    return slash == std::string::npos ? interfacePath : interfacePath.substr(slash + 1);
}

std::string DeviceOf(const HidInterfaceInfo& info)
{
    return info.DeviceKey.empty() ? info.Path : info.DeviceKey;
}

std::vector<HidInterfaceInfo> SelectDevice(const std::string& selector, std::vector<HidInterfaceInfo> interfaces)
{
    const std::string node = NodeNamed(selector);
    const std::string wanted = Folded(selector);
    std::set<std::string> devices{wanted};
    for (const HidInterfaceInfo& info : interfaces) {
        const bool serial = !info.Serial.empty() && info.Serial == selector;
        if (serial || Folded(info.Path) == wanted || (!node.empty() && NodeNameOf(info.Path) == node))
            devices.insert(Folded(DeviceOf(info)));
    }
    std::erase_if(interfaces, [&](const HidInterfaceInfo& info) {
        const bool under = !selector.empty() && Folded(info.Path).rfind(wanted + "/", 0) == 0;
        return !under && !devices.contains(Folded(DeviceOf(info)));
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
