// --device: which interfaces belong to the device the operator names.
#include "run/DeviceFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The paths below are built from this string while the program starts, in the order of the file,
// so it has to stay above them.
const std::string UsbDevice = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
const std::string UsbDownload = UsbDevice + "/1-2:1.0/0003:FFF8:5A00.0007/hidraw/hidraw3";
const std::string UsbBridge = UsbDevice + "/1-2:1.1/0003:FFF8:5A00.0008/hidraw/hidraw4";
const std::string OtherUsb = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3.4:1.0/0003:046D:C52B.0009/hidraw/hidraw5";
const std::string UhidTarget = "/sys/devices/virtual/misc/uhid/0003:FFF0:4701.0001/hidraw/hidraw0";
// This differs from UhidTarget only in the number after the IDs and in the node. Vendor and
// product alone cannot tell the two apart.
const std::string UhidOther = "/sys/devices/virtual/misc/uhid/0003:FFF0:4701.0002/hidraw/hidraw1";

// The key is the interface's path without its last two parts, the hidraw folder and the node.
const std::string UhidTargetKey = "/sys/devices/virtual/misc/uhid/0003:FFF0:4701.0001";
const std::string UhidOtherKey = "/sys/devices/virtual/misc/uhid/0003:FFF0:4701.0002";
const std::string OtherUsbKey = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3";
// A composite USB board on Windows: its interfaces share the USB device's instance ID.
const std::string WinDevice = R"(USB\VID_FFF8&PID_5A00\5&2C3D&0&2)";
// The two Windows paths of the board have different instance parts, 7&1a2b and 7&3c4d, so only the
// key given by the back end shows that they belong together.
const std::string WinDownload = R"(\\?\hid#vid_fff8&pid_5a00&mi_00#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";
const std::string WinBridge = R"(\\?\hid#vid_fff8&pid_5a00&mi_01#7&3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";
const std::string WinKeyboard = R"(\\?\hid#vid_046d&pid_c52b&mi_00#7&5e6f&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";

struct Listed {
    std::string Path;
    std::string DeviceKey;  // as the back end gives it; empty: unknown
};

// The interfaces as the back ends list them.
std::vector<HidInterfaceInfo> Interfaces(const std::vector<Listed>& listed)
{
    // Fields other than path and key keep their defaults, so no selection tested here can depend
    // on a serial number or a location.
    std::vector<HidInterfaceInfo> interfaces;
    for (const auto& item : listed) {
        HidInterfaceInfo info;
        info.Path = item.Path;
        info.DeviceKey = item.DeviceKey;
        interfaces.push_back(info);
    }
    return interfaces;
}

TEST(DeviceOf, IsTheBackEndsKeyOrElseThePathItself)
{
    // The second interface has no key, so its path stands in for one, and it forms a device with
    // no other interface.
    const auto interfaces = Interfaces({{UsbDownload, UsbDevice}, {"/dev/something", ""}});
    EXPECT_EQ(DeviceOf(interfaces[0]), UsbDevice);
    EXPECT_EQ(DeviceOf(interfaces[1]), "/dev/something");
}

// Reduces interfaces to their paths but keeps their order, so the comparison also checks that
// SelectDevice returns them in the order listed.
std::vector<std::string> Paths(const std::vector<HidInterfaceInfo>& interfaces)
{
    std::vector<std::string> paths;
    for (const auto& info : interfaces)
        paths.push_back(info.Path);
    return paths;
}

// Expected must follow the order of the list in the test below, not the order in which a selector
// might find the interfaces.
struct SelectCase {
    const char* Name;
    std::string Selector;
    std::vector<std::string> Expected;
};

class Selection : public testing::TestWithParam<SelectCase> {};

TEST_P(Selection, KeepsTheInterfacesOfTheNamedDeviceOnly)
{
    // All selectors run against this one list, which mixes Linux, simulated and Windows
    // interfaces, so each case also proves that the other devices are left out.
    const auto all = Interfaces({{UhidTarget, UhidTargetKey},
                                 {UsbDownload, UsbDevice},
                                 {UsbBridge, UsbDevice},
                                 {OtherUsb, OtherUsbKey},
                                 {UhidOther, UhidOtherKey},
                                 {"sim:0001:download", "sim:0001"},
                                 {"sim:0001:bridge", "sim:0001"},
                                 {"sim:0002:download", "sim:0002"},
                                 {"sim:0010:download", "sim:0010"},
                                 {WinDownload, WinDevice},
                                 {WinBridge, WinDevice},
                                 {WinKeyboard, ""}});
    EXPECT_EQ(Paths(SelectDevice(GetParam().Selector, all)), GetParam().Expected);
}

// A selector finds an interface first and then takes all that share its key: /dev/hidraw3 matches
// the node at the end of UsbDownload, whose key is UsbDevice, and so UsbBridge comes along. Names
// must match whole: "sim:001" begins "sim:0010" and "/dev/hidraw" begins every node, yet both
// select nothing. Ignoring case applies to the match only, and the paths come back as they were
// listed.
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
        SelectCase{"NodeNumberIsWhole", "/dev/hidraw", {}},
        // Windows: the device instance ID or any interface path, in any case.
        SelectCase{"WindowsDevice", WinDevice, {WinDownload, WinBridge}},
        SelectCase{"WindowsDeviceOtherCase", R"(usb\vid_fff8&pid_5a00\5&2c3d&0&2)", {WinDownload, WinBridge}},
        SelectCase{"WindowsInterfaceUpperCase",
                   R"(\\?\HID#VID_FFF8&PID_5A00&MI_01#7&3C4D&0&0000#{4D1E55B2-F16F-11CF-88CB-001111000030})",
                   {WinDownload, WinBridge}},
        // Without a key an interface is a device of its own.
        SelectCase{"InterfaceWithoutKey", WinKeyboard, {WinKeyboard}}),
    [](const testing::TestParamInfo<SelectCase>& info) { return std::string(info.param.Name); });

}  // namespace
