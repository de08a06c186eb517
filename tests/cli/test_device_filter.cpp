// --device: which interfaces belong to the device the operator names.
#include "cli/DeviceFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Must stay above the two paths built from it: namespace-scope strings in one source file are
// initialised from top to bottom.
const std::string UsbDevice = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
const std::string UsbDownload = UsbDevice + "/1-2:1.0/0003:FFF8:5A00.0007/hidraw/hidraw3";
// Same device folder as UsbDownload, but another interface (1.1) and another node. Selecting
// either must give both.
const std::string UsbBridge = UsbDevice + "/1-2:1.1/0003:FFF8:5A00.0008/hidraw/hidraw4";
const std::string OtherUsb = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3.4:1.0/0003:046D:C52B.0009/hidraw/hidraw5";
const std::string UhidTarget = "/sys/devices/virtual/misc/uhid/0003:FFF0:4701.0001/hidraw/hidraw0";
// Differs from UhidTarget only in the instance number and the node, so a match on the shared
// folder or the IDs would take both.
const std::string UhidOther = "/sys/devices/virtual/misc/uhid/0003:FFF0:4701.0002/hidraw/hidraw1";

struct KeyCase {
    std::string Path;
    std::string Key;
};

class DeviceKey : public testing::TestWithParam<KeyCase> {};

TEST_P(DeviceKey, NamesThePhysicalDevice)
{
    EXPECT_EQ(DeviceKeyOf(GetParam().Path), GetParam().Key);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DeviceKey,
    testing::Values(KeyCase{UsbDownload, UsbDevice}, KeyCase{UsbBridge, UsbDevice},
                    // A USB hub port path with dots is still a USB interface folder.
                    KeyCase{OtherUsb, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3"},
                    // Virtual devices have no USB parent: each hid device is its own.
                    KeyCase{UhidTarget, "/sys/devices/virtual/misc/uhid/0003:FFF0:4701.0001"},
                    KeyCase{"sim:0001:download", "sim:0001"}, KeyCase{"sim:0002.3:bridge", "sim:0002.3"},
                    KeyCase{"/dev/something", "/dev/something"}, KeyCase{"sim:", "sim:"}));

std::vector<HidInterfaceInfo> Interfaces(const std::vector<std::string>& paths)
{
    std::vector<HidInterfaceInfo> interfaces;
    for (const auto& path : paths) {
        HidInterfaceInfo info;
        info.Path = path;
        interfaces.push_back(info);
    }
    return interfaces;
}

// Reduces the result to its paths, in order, so the comparison also covers the order of the
// interfaces.
std::vector<std::string> Paths(const std::vector<HidInterfaceInfo>& interfaces)
{
    std::vector<std::string> paths;
    for (const auto& info : interfaces)
        paths.push_back(info.Path);
    return paths;
}

// Expected lists the paths in the order of the full list in the test; an empty list means that the
// selector matches nothing.
struct SelectCase {
    const char* Name;
    std::string Selector;
    std::vector<std::string> Expected;
};

class Selection : public testing::TestWithParam<SelectCase> {};

TEST_P(Selection, KeepsTheInterfacesOfTheNamedDeviceOnly)
{
    const auto all = Interfaces({UhidTarget, UsbDownload, UsbBridge, OtherUsb, UhidOther, "sim:0001:download",
                                 "sim:0001:bridge", "sim:0002:download", "sim:0010:download"});
    EXPECT_EQ(Paths(SelectDevice(GetParam().Selector, all)), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Selectors, Selection,
    testing::Values(
        // A node name or /dev path picks the node's device, its second interface included.
        SelectCase{"NodeOfDownload", "/dev/hidraw3", {UsbDownload, UsbBridge}},
        SelectCase{"NodeOfBridge", "hidraw4", {UsbDownload, UsbBridge}},
        SelectCase{"InterfacePath", UsbBridge, {UsbDownload, UsbBridge}},
        SelectCase{"UsbDeviceFolder", UsbDevice, {UsbDownload, UsbBridge}},
        SelectCase{"VirtualDevice", "/dev/hidraw0", {UhidTarget}},
        SelectCase{"SimulatedInterface", "sim:0001:bridge", {"sim:0001:download", "sim:0001:bridge"}},
        SelectCase{"SimulatedDevice", "sim:0001", {"sim:0001:download", "sim:0001:bridge"}},
        // sim:0001 must not take sim:0010 by its prefix.
        SelectCase{"NoPrefixMatch", "sim:001", {}},
        SelectCase{"UnknownNode", "/dev/hidraw9", {}},
        SelectCase{"NodeNumberIsWhole", "/dev/hidraw", {}}),
    [](const testing::TestParamInfo<SelectCase>& info) { return std::string(info.param.Name); });

}  // namespace
