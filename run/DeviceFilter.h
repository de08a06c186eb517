#pragma once
// --device: the command line considers only the interfaces of one device.
// The device is named by its USB serial number, by one of its interfaces (its
// hidraw node, /dev/hidrawN or the interface's path as `list` prints it) or by
// the device itself (a USB device's sysfs folder, a Windows device instance
// ID, a simulated device "sim:NNNN"); every interface of that device takes
// part, so an On Board target keeps its second interface. Names are compared
// without regard to ASCII case, as Windows does (serial numbers exactly).
#include "hid/HidBackend.h"

#include <memory>
#include <string>
#include <vector>

// The device an interface belongs to: the DeviceKey its back end gives it
// (a USB device's sysfs folder, a Windows device instance ID, "sim:NNNN"),
// or where that is unknown the interface's own path.
std::string DeviceOf(const HidInterfaceInfo& info);

// The last part of an interface's path: its node name for the hidraw ones.
std::string NodeNameOf(const std::string& interfacePath);

// The interfaces of the device that selector names, in their order.
std::vector<HidInterfaceInfo> SelectDevice(const std::string& selector, std::vector<HidInterfaceInfo> interfaces);

// A back end that shows only the interfaces of the selected device.
class DeviceFilterBackend : public HidBackend {
public:
    DeviceFilterBackend(std::unique_ptr<HidBackend> inner, std::string selector);

    std::vector<HidInterfaceInfo> Scan() override;
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo& info, std::string& error) override;
    void Watch(std::function<void()> changed) override;

private:
    std::unique_ptr<HidBackend> inner_;
    std::string selector_;
};
