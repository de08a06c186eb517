#pragma once
// --device: the command line considers only the interfaces of one device.
// The device is named by its USB serial number, by one of its interfaces (its
// hidraw node, /dev/hidrawN or the interface's path as `list` prints it) or by the path of the device
// itself (a USB device's sysfs folder, a simulated device "sim:NNNN"); every
// interface of that device takes part, so an On Board target keeps its
// second interface.
#include "hid/HidBackend.h"

#include <memory>
#include <string>
#include <vector>

// What the interfaces of one device have in common:
//   sysfs .../1-2/1-2:1.0/0003:VVVV:PPPP.NNNN/hidraw/hidrawN -> .../1-2 (the USB device)
//   sysfs .../uhid/0003:VVVV:PPPP.NNNN/hidraw/hidrawN        -> .../0003:VVVV:PPPP.NNNN
//   sim:NNNN:download                                        -> sim:NNNN
// Any other path is its own device.
std::string DeviceKeyOf(const std::string& interfacePath);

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
