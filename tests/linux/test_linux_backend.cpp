// What the Linux back end decides without a HID device: the texts of a
// failed open, the reading of HID_ID, and the check that a node still
// belongs to the interface that was listed.
#include "hid/linux/LinuxHidBackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct OpenFailureCase {
    const char* name;
    int error;
    std::vector<std::string> mentions;
};

const OpenFailureCase OpenFailureCases[] = {
    {"PermissionDenied", EACCES, {"/dev/hidraw7", "70-qz47flash.rules", "/etc/udev/rules.d", "udevadm", "plug"}},
    {"NotPermitted", EPERM, {"/dev/hidraw7", "70-qz47flash.rules", "udevadm"}},
    {"Gone", ENODEV, {"/dev/hidraw7 is no longer present."}},
    {"Missing", ENOENT, {"/dev/hidraw7 is no longer present."}},
    {"Busy", EBUSY, {"Cannot open /dev/hidraw7: Device or resource busy."}},
};

class OpenFailure : public testing::TestWithParam<OpenFailureCase> {};

TEST_P(OpenFailure, NamesTheNodeAndWhatToDo)
{
    const std::string text = OpenFailureText("/dev/hidraw7", GetParam().error);
    for (const auto& part : GetParam().mentions)
        EXPECT_NE(text.find(part), std::string::npos) << "missing \"" << part << "\" in: " << text;
}

TEST(OpenFailure, OnlyAMissingPermissionTalksAboutTheRule)
{
    for (int error : {ENODEV, ENOENT, EBUSY, EIO})
        EXPECT_EQ(OpenFailureText("/dev/hidraw0", error).find("udev"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(LinuxHidBackend, OpenFailure, testing::ValuesIn(OpenFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct HidIdCase {
    const char* text;
    bool valid;
    std::uint16_t vendor;
    std::uint16_t product;
};

TEST(LinuxHidBackend, ReadsVendorAndProductFromHidId)
{
    const HidIdCase cases[] = {
        {"0003:0000046D:0000C52B", true, 0x046D, 0xC52B},
        {"0003:00001A86:0000E5E3", true, 0x1A86, 0xE5E3},
        {"0018:000004F3:00002A4B", true, 0x04F3, 0x2A4B},  // I2C
        {"0003:0000FFFF:00000000", true, 0xFFFF, 0x0000},
        {"0003:00010000:00000001", false, 0, 0},  // vendor wider than 16 bits
        {"0003:0000046D", false, 0, 0},
        {"0003:0000046D:0000C52B:1", false, 0, 0},
        {"garbage", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        std::uint16_t vendor = 0;
        std::uint16_t product = 0;
        EXPECT_EQ(ParseHidId(c.text, vendor, product), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(vendor, c.vendor) << c.text;
            EXPECT_EQ(product, c.product) << c.text;
        }
    }
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    EXPECT_FALSE(ParseHidId(nullptr, vendor, product));
}

// Every interface of a board, and every board later plugged into the same
// port, gives one location; only a trailing "/inputN" is the interface's.
TEST(LinuxHidBackend, LocationIsThePortPathWithoutTheInterface)
{
    const std::pair<const char*, const char*> cases[] = {
        {"usb-0000:00:14.0-1.2/input0", "usb-0000:00:14.0-1.2"},
        {"usb-0000:00:14.0-1.2/input12", "usb-0000:00:14.0-1.2"},
        {"usb-0000:00:14.0-1.2.3", "usb-0000:00:14.0-1.2.3"},
        {"qz47-fixture/slot-2/input1", "qz47-fixture/slot-2"},
        {"qz47-fixture/inputs", "qz47-fixture/inputs"},  // not an interface number
        {"usb-1/input", "usb-1/input"},
        {"", ""},
    };
    for (const auto& [phys, location] : cases)
        EXPECT_EQ(LocationFromPhys(phys), location) << phys;
    EXPECT_EQ(LocationFromPhys(nullptr), "");
}

// A stand-in for a hidraw node's sysfs directory: its name gives the node
// (/dev/<name>) and its "dev" file the device number the node must have.
class FakeSysfs : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qz47-sysfs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    HidInterfaceInfo Interface(const std::string& nodeName, const char* deviceNumber)
    {
        const auto dir = root_ / nodeName;
        std::filesystem::create_directories(dir);
        if (deviceNumber != nullptr)
            std::ofstream(dir / "dev") << deviceNumber << "\n";
        HidInterfaceInfo info;
        info.Path = dir.string();
        return info;
    }

    std::filesystem::path root_;
};

TEST_F(FakeSysfs, OpensTheNodeThatStillBelongsToTheInterface)
{
    LinuxHidBackend backend;
    std::string error;
    auto connection = backend.Open(Interface("null", "1:3"), error);  // /dev/null is 1:3
    ASSERT_NE(connection, nullptr) << error;
    EXPECT_TRUE(error.empty());
    const std::uint8_t report[64] = {5};
    EXPECT_TRUE(connection->Write(report, sizeof report));
}

TEST_F(FakeSysfs, RefusesANodeThatPassedToAnotherDevice)
{
    LinuxHidBackend backend;
    std::string error;
    EXPECT_EQ(backend.Open(Interface("null", "1:5"), error), nullptr);
    EXPECT_EQ(error, "/dev/null is no longer present.");
}

TEST_F(FakeSysfs, RefusesAnInterfaceThatHasLeftSysfs)
{
    LinuxHidBackend backend;
    std::string error;
    EXPECT_EQ(backend.Open(Interface("hidraw93", nullptr), error), nullptr);
    EXPECT_EQ(error, "/dev/hidraw93 is no longer present.");
}

TEST(LinuxHidBackend, StartingToWatchReportsAPossibleChangeAtOnce)
{
    // Nodes that came between the first walk and the subscription would
    // otherwise go unnoticed until the next event.
    std::atomic<int> calls{0};
    LinuxHidBackend backend;
    backend.Watch([&] { ++calls; });
    if (!backend.Watching())
        GTEST_SKIP() << "no kernel uevent socket here";
    EXPECT_GE(calls.load(), 1);
}

TEST(LinuxHidBackend, TheNodeIsNamedAfterTheSysfsEntry)
{
    HidInterfaceInfo info;
    info.Path = "/sys/devices/virtual/misc/uhid/0003:1A86:E5E3.0004/hidraw/hidraw12";
    EXPECT_EQ(LinuxHidBackend::DeviceNode(info), "/dev/hidraw12");
}

}  // namespace
