#include "hid/ReportDescriptor.h"
#include "qemu/TargetDescriptors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The download interface of our targets: vendor collection, report ID 5 with
// 63-byte input and output reports whose data is a value on page 0x01FF, and
// a 7-byte feature report for the direct mode-entry sequence.
const Bytes DownloadInterface = uhid_descriptors::DownloadInterface(0x01FF);

// The same protocol carried on the consumer page, without a feature report.
const Bytes DownloadInterfaceConsumer = {
    0x05, 0x0C,        // Usage Page (Consumer)
    0x09, 0x01,        // Usage (Consumer Control)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x05,        //   Report ID (5)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x3F,        //   Report Count (63)
    0x09, 0x01,        //   Usage (0x01)
    0x81, 0x02,        //   Input (Data,Var,Abs)
    0x09, 0x01,        //   Usage (0x01)
    0x91, 0x02,        //   Output (Data,Var,Abs)
    0xC0,              // End Collection
};

// Vendor report ID 5 of 63 bytes, but as an array of bytes: no value at all.
const Bytes DownloadSizedArray = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,  // vendor collection
    0x85, 0x05, 0x15, 0x00, 0x26, 0xFF, 0x00,  // report ID 5, 0..255
    0x75, 0x08, 0x95, 0x3F,                    // 63 bytes
    0x19, 0x00, 0x2A, 0xFF, 0x00,              // Usage Minimum (0), Usage Maximum (255)
    0x81, 0x00,                                // Input (Data,Array,Abs)
    0x09, 0x01, 0x91, 0x02,                    // Output (Data,Var,Abs)
    0xC0,
};

// A multi-touch screen: finger input report 1, contact-count feature report 2,
// a 256-byte vendor blob as feature report 3, and a second top-level
// collection for device configuration with feature report 4.
const Bytes MultiTouchDigitizer = {
    0x05, 0x0D,        // Usage Page (Digitizers)
    0x09, 0x04,        // Usage (Touch Screen)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x01,        //   Report ID (1)
    0x09, 0x22,        //   Usage (Finger)
    0xA1, 0x02,        //   Collection (Logical)
    0x09, 0x42,        //     Usage (Tip Switch)
    0x15, 0x00,        //     Logical Minimum (0)
    0x25, 0x01,        //     Logical Maximum (1)
    0x75, 0x01,        //     Report Size (1)
    0x95, 0x01,        //     Report Count (1)
    0x81, 0x02,        //     Input (Data,Var,Abs): a button
    0x95, 0x07,        //     Report Count (7)
    0x81, 0x03,        //     Input (Cnst,Var,Abs): padding
    0x75, 0x08,        //     Report Size (8)
    0x95, 0x01,        //     Report Count (1)
    0x09, 0x51,        //     Usage (Contact Identifier)
    0x81, 0x02,        //     Input (Data,Var,Abs)
    0x05, 0x01,        //     Usage Page (Generic Desktop)
    0x26, 0xFF, 0x0F,  //     Logical Maximum (4095)
    0x75, 0x10,        //     Report Size (16)
    0x95, 0x02,        //     Report Count (2)
    0x09, 0x30,        //     Usage (X)
    0x09, 0x31,        //     Usage (Y)
    0x81, 0x02,        //     Input (Data,Var,Abs)
    0xC0,              //   End Collection
    0x05, 0x0D,        //   Usage Page (Digitizers)
    0x09, 0x54,        //   Usage (Contact Count)
    0x25, 0x7F,        //   Logical Maximum (127)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x01,        //   Report Count (1)
    0x81, 0x02,        //   Input (Data,Var,Abs)
    0x85, 0x02,        //   Report ID (2)
    0x09, 0x55,        //   Usage (Contact Count Maximum)
    0x25, 0x0A,        //   Logical Maximum (10)
    0xB1, 0x02,        //   Feature (Data,Var,Abs)
    0x85, 0x03,        //   Report ID (3)
    0x06, 0x00, 0xFF,  //   Usage Page (0xFF00)
    0x09, 0xC5,        //   Usage (0xC5)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x96, 0x00, 0x01,  //   Report Count (256)
    0xB1, 0x02,        //   Feature (Data,Var,Abs)
    0xC0,              // End Collection
    0x05, 0x0D,        // Usage Page (Digitizers)
    0x09, 0x0E,        // Usage (Device Configuration)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x04,        //   Report ID (4)
    0x09, 0x23,        //   Usage (Device Settings)
    0xA1, 0x02,        //   Collection (Logical)
    0x09, 0x52,        //     Usage (Device Mode)
    0x09, 0x53,        //     Usage (Device Identifier)
    0x25, 0x0A,        //     Logical Maximum (10)
    0x95, 0x02,        //     Report Count (2)
    0xB1, 0x02,        //     Feature (Data,Var,Abs)
    0xC0,              //   End Collection
    0xC0,              // End Collection
};

// The configuration interface of an on-board bridge: feature report 9 only.
const Bytes BridgeConfigVendor = {
    0x06, 0x00, 0xFF,  // Usage Page (0xFF00)
    0x09, 0x0E,        // Usage (0x0E)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x09,        //   Report ID (9)
    0x09, 0x01,        //   Usage (0x01)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x07,        //   Report Count (7)
    0xB1, 0x02,        //   Feature (Data,Var,Abs)
    0xC0,              // End Collection
};

const Bytes BridgeConfigDigitizer = {
    0x05, 0x0D, 0x09, 0x0E, 0xA1, 0x01,  // Digitizers, Device Configuration
    0x85, 0x09, 0x06, 0x00, 0xFF, 0x09, 0x01,
    0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x07,
    0xB1, 0x02,  // Feature (Data,Var,Abs)
    0xC0,
};

// A single-touch screen with report ID 2.
const Bytes TouchScreen = {
    0x05, 0x0D,        // Usage Page (Digitizers)
    0x09, 0x04,        // Usage (Touch Screen)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x02,        //   Report ID (2)
    0x09, 0x22,        //   Usage (Finger)
    0xA1, 0x00,        //   Collection (Physical)
    0x09, 0x42,        //     Usage (Tip Switch)
    0x09, 0x32,        //     Usage (In Range)
    0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x02,
    0x81, 0x02,        //     Input (Data,Var,Abs): two buttons
    0x95, 0x06, 0x81, 0x01,  // Input (Cnst,Array,Abs): padding
    0x05, 0x01,        //     Usage Page (Generic Desktop)
    0x09, 0x30,        //     Usage (X)
    0x09, 0x31,        //     Usage (Y)
    0x26, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x02,
    0x81, 0x02,        //     Input (Data,Var,Abs)
    0xC0,              //   End Collection
    0xC0,              // End Collection
};

// The boot keyboard of the HID class definition.
const Bytes BootKeyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,        // Generic Desktop, Keyboard
    0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7,        // modifier keys
    0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08,
    0x81, 0x02,                                // Input (Data,Var,Abs): 8 buttons
    0x95, 0x01, 0x75, 0x08, 0x81, 0x01,        // reserved byte
    0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05,
    0x91, 0x02,                                // Output: 5 LEDs
    0x95, 0x01, 0x75, 0x03, 0x91, 0x01,        // Output padding
    0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65,
    0x81, 0x00,                                // Input (Data,Array,Abs): key codes
    0xC0,
};

// A boot mouse with a wheel.
const Bytes WheelMouse = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01,        // Generic Desktop, Mouse
    0x09, 0x01, 0xA1, 0x00,                    // Pointer, Physical
    0x05, 0x09, 0x19, 0x01, 0x29, 0x03,        // buttons 1..3
    0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01,
    0x81, 0x02,
    0x95, 0x01, 0x75, 0x05, 0x81, 0x03,        // padding
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38,  // X, Y, Wheel
    0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x03,
    0x81, 0x06,                                // Input (Data,Var,Rel)
    0xC0, 0xC0,
};

// Push saves report size 8 and the vendor page; the 2-byte-wide field in
// between does not leak into the output report declared after Pop. A long
// item sits in the middle and is skipped.
const Bytes PushPopAndLongItem = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
    0x85, 0x05, 0x75, 0x08, 0x95, 0x3F,
    0xA4,                    // Push
    0x05, 0x0C, 0x75, 0x10, 0x95, 0x02,
    0x09, 0x01, 0x81, 0x02,  // Input: two 16-bit values on the consumer page
    0xFE, 0x03, 0x20, 0x85, 0x01, 0xC0,  // long item whose data looks like items
    0xB4,                    // Pop
    0x09, 0x02, 0x91, 0x02,  // Output: 63 bytes on the vendor page
    0xC0,
};

// A four-byte usage names its own page; a short usage takes the page in force
// at its main item, even when the page item follows the usage.
const Bytes ExtendedAndLateUsagePage = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
    0x85, 0x05, 0x75, 0x08, 0x95, 0x01,
    0x0B, 0x01, 0x00, 0xFF, 0x01,  // Usage (0x01FF:0001)
    0x81, 0x02,                    // Input
    0x09, 0x02,                    // Usage (0x02)
    0x05, 0x0C,                    // Usage Page (Consumer)
    0x81, 0x02,                    // Input
    0xC0,
};

struct Case {
    std::string name;
    Bytes descriptor;
    HidCaps caps;
    std::vector<HidValueCap> valueCaps;
};

HidCaps Caps(std::uint16_t page, std::uint16_t usage, std::uint16_t in, std::uint16_t out, std::uint16_t feature)
{
    return HidCaps{page, usage, in, out, feature};
}

std::string Describe(const std::vector<HidValueCap>& caps)
{
    std::string text;
    char entry[24];
    for (const auto& cap : caps) {
        std::snprintf(entry, sizeof entry, "(%04X,%u) ", cap.UsagePage, static_cast<unsigned>(cap.ReportID));
        text += entry;
    }
    return text;
}

const Case ValidCases[] = {
    {"DownloadInterface", DownloadInterface, Caps(0xFF00, 0x01, 64, 64, 8), {{0x01FF, 5}}},
    {"DownloadInterfaceConsumer", DownloadInterfaceConsumer, Caps(0x000C, 0x01, 64, 64, 0), {{0x000C, 5}}},
    {"DownloadSizedArray", DownloadSizedArray, Caps(0xFF00, 0x01, 64, 64, 0), {}},
    {"MultiTouchDigitizer", MultiTouchDigitizer, Caps(0x000D, 0x04, 8, 0, 257),
     {{0x000D, 1}, {0x0001, 1}, {0x0001, 1}, {0x000D, 1}}},
    {"BridgeConfigVendor", BridgeConfigVendor, Caps(0xFF00, 0x0E, 0, 0, 8), {}},
    {"BridgeConfigDigitizer", BridgeConfigDigitizer, Caps(0x000D, 0x0E, 0, 0, 8), {}},
    {"TouchScreen", TouchScreen, Caps(0x000D, 0x04, 6, 0, 0), {{0x0001, 2}, {0x0001, 2}}},
    {"BootKeyboard", BootKeyboard, Caps(0x0001, 0x06, 9, 2, 0), {}},
    {"WheelMouse", WheelMouse, Caps(0x0001, 0x02, 5, 0, 0), {{0x0001, 0}, {0x0001, 0}, {0x0001, 0}}},
    {"PushPopAndLongItem", PushPopAndLongItem, Caps(0xFF00, 0x01, 5, 64, 0), {{0x000C, 5}}},
    {"ExtendedAndLateUsagePage", ExtendedAndLateUsagePage, Caps(0xFF00, 0x01, 3, 0, 0), {{0x01FF, 5}, {0x000C, 5}}},
    // The devices the qemu test serves through uhid.
    {"UhidDownload01FF", uhid_descriptors::DownloadInterface(0x01FF), Caps(0xFF00, 0x01, 64, 64, 8), {{0x01FF, 5}}},
    {"UhidDownload000C", uhid_descriptors::DownloadInterface(0x000C), Caps(0xFF00, 0x01, 64, 64, 8), {{0x000C, 5}}},
    {"UhidBridgeConfig", uhid_descriptors::BridgeConfig(), Caps(0xFF00, 0x0E, 9, 0, 8), {{0xFF00, 9}}},
    {"UhidBridgeTouch", uhid_descriptors::BridgeTouch(), Caps(0x000D, 0x04, 7, 0, 8),
     {{0x000D, 9}, {0x0001, 9}, {0x0001, 9}}},
    {"UhidKeyboard", uhid_descriptors::Keyboard(), Caps(0x0001, 0x06, 9, 2, 0), {}},
    {"UhidUnrelated64", uhid_descriptors::Unrelated64(), Caps(0xFF00, 0x01, 64, 64, 0), {{0xFF00, 5}, {0x000C, 3}}},
};

class ValidDescriptor : public testing::TestWithParam<Case> {};

TEST_P(ValidDescriptor, GivesTheCapabilitiesWindowsReports)
{
    const Case& c = GetParam();
    HidInterfaceInfo info;
    ASSERT_TRUE(ParseReportDescriptor(c.descriptor, info));
    EXPECT_TRUE(info.CapsValid);
    EXPECT_EQ(info.Caps.UsagePage, c.caps.UsagePage);
    EXPECT_EQ(info.Caps.Usage, c.caps.Usage);
    EXPECT_EQ(info.Caps.InputReportByteLength, c.caps.InputReportByteLength);
    EXPECT_EQ(info.Caps.OutputReportByteLength, c.caps.OutputReportByteLength);
    EXPECT_EQ(info.Caps.FeatureReportByteLength, c.caps.FeatureReportByteLength);
    EXPECT_EQ(Describe(info.InputValueCaps), Describe(c.valueCaps));
}

INSTANTIATE_TEST_SUITE_P(ReportDescriptor, ValidDescriptor, testing::ValuesIn(ValidCases),
                         [](const auto& param) { return param.param.name; });

Bytes WithoutLast(const Bytes& bytes, std::size_t n)
{
    return Bytes(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(n));
}

Bytes Wrapped(const Bytes& body)
{
    Bytes bytes = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01};
    bytes.insert(bytes.end(), body.begin(), body.end());
    bytes.push_back(0xC0);
    return bytes;
}

struct BrokenCase {
    std::string name;
    Bytes descriptor;
};

const BrokenCase BrokenCases[] = {
    {"Empty", {}},
    {"CutInsideItemData", WithoutLast(DownloadInterface, 23)},  // ends in Logical Maximum's data
    {"CutBeforeEndCollection", WithoutLast(DownloadInterface, 1)},
    {"EndCollectionWithoutCollection", {0x05, 0x01, 0x09, 0x02, 0xC0}},
    {"OnlyGlobals", {0x05, 0x01, 0x75, 0x08, 0x95, 0x01}},
    {"InputOutsideCollection", {0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xA1, 0x01, 0xC0}},
    {"PopWithoutPush", Wrapped({0xB4})},
    {"PushStackOverflow", Wrapped({0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4})},
    {"ReportIdZero", Wrapped({0x85, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02})},
    {"ReportIdTooLarge", Wrapped({0x86, 0x00, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02})},
    {"DataBeforeFirstReportId", Wrapped({0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0x85, 0x05, 0x81, 0x02})},
    {"ReservedItemType", Wrapped({0x0C})},
    {"UnknownMainItem", Wrapped({0xD0})},
    {"UnknownGlobalItem", Wrapped({0xC4})},
    {"LongItemCutShort", Wrapped({0xFE, 0x10, 0x00, 0x01})},
    {"LongItemPrefixAtEnd", {0xA1, 0x01, 0xC0, 0xFE, 0x02}},
    {"ReportSizeTooWide", Wrapped({0x76, 0x2C, 0x01, 0x95, 0x01, 0x81, 0x02})},
    {"ReportTooLong", Wrapped({0x75, 0xFF, 0x97, 0xFF, 0xFF, 0x00, 0x00, 0x81, 0x02})},
};

class BrokenDescriptor : public testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenDescriptor, FailsTheCapabilityTestWithNothingLeftOver)
{
    // Start from a parsed download interface so that stale results would show.
    HidInterfaceInfo info;
    ASSERT_TRUE(ParseReportDescriptor(DownloadInterface, info));
    // A copy on the heap, exactly as long as the descriptor: reads past its
    // end show up under the address sanitizer.
    const auto& bytes = GetParam().descriptor;
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    std::copy(bytes.begin(), bytes.end(), exact.get());

    EXPECT_FALSE(ParseReportDescriptor(std::span<const std::uint8_t>(exact.get(), bytes.size()), info));
    EXPECT_FALSE(info.CapsValid);
    EXPECT_EQ(info.Caps.UsagePage, 0);
    EXPECT_EQ(info.Caps.Usage, 0);
    EXPECT_EQ(info.Caps.InputReportByteLength, 0);
    EXPECT_EQ(info.Caps.OutputReportByteLength, 0);
    EXPECT_EQ(info.Caps.FeatureReportByteLength, 0);
    EXPECT_TRUE(info.InputValueCaps.empty());
}

INSTANTIATE_TEST_SUITE_P(ReportDescriptor, BrokenDescriptor, testing::ValuesIn(BrokenCases),
                         [](const auto& param) { return param.param.name; });

TEST(ReportDescriptor, EveryPrefixOfAOneCollectionDescriptorIsRejected)
{
    for (const Bytes* descriptor : {&DownloadInterface, &TouchScreen, &BootKeyboard, &PushPopAndLongItem}) {
        for (std::size_t length = 0; length < descriptor->size(); ++length) {
            HidInterfaceInfo info;
            const Bytes prefix(descriptor->begin(), descriptor->begin() + static_cast<std::ptrdiff_t>(length));
            EXPECT_FALSE(ParseReportDescriptor(prefix, info)) << "prefix of " << length << " bytes";
        }
    }
}

TEST(ReportDescriptor, ValueCapabilitiesStopAtTheRoomOfTheCapsBuffer)
{
    // One input item naming 300 usages, and a second item after it.
    Bytes body = {0x85, 0x05, 0x75, 0x08, 0x96, 0x2C, 0x01};  // Report Count (300)
    for (int i = 0; i < 300; ++i) {
        body.push_back(0x09);
        body.push_back(static_cast<std::uint8_t>(i));
    }
    body.insert(body.end(), {0x81, 0x02, 0x95, 0x01, 0x09, 0x01, 0x81, 0x02});
    HidInterfaceInfo info;
    ASSERT_TRUE(ParseReportDescriptor(Wrapped(body), info));
    EXPECT_EQ(info.InputValueCaps.size(), MaxValueCaps);
    EXPECT_EQ(info.Caps.InputReportByteLength, 302);
}

}  // namespace
