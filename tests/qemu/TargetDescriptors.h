#pragma once
// Report descriptors of the devices served over /dev/uhid: the interfaces of
// our targets and a few unrelated devices, with the capabilities the
// simulated back end announces for the same devices.
#include <cstdint>
#include <vector>

namespace uhid_descriptors {

using Bytes = std::vector<std::uint8_t>;

// Download interface: vendor collection 0xFF00/0x0001; report ID 5 carries
// 63-byte input and output reports whose data is a value on valuePage
// (0x01FF or 0x000C), and the 7-byte feature report of the direct entry
// sequence.
inline Bytes DownloadInterface(std::uint16_t valuePage)
{
    return {
        0x06, 0x00, 0xFF,                                   // Usage Page (0xFF00)
        0x09, 0x01,                                         // Usage (0x01)
        0xA1, 0x01,                                         // Collection (Application)
        0x85, 0x05,                                         //   Report ID (5)
        0x06, static_cast<std::uint8_t>(valuePage & 0xFF),  //   Usage Page (valuePage)
        static_cast<std::uint8_t>(valuePage >> 8),
        0x15, 0x00,        //   Logical Minimum (0)
        0x26, 0xFF, 0x00,  //   Logical Maximum (255)
        0x75, 0x08,        //   Report Size (8)
        0x95, 0x3F,        //   Report Count (63)
        0x09, 0x01,        //   Usage (0x01)
        0x81, 0x02,        //   Input (Data,Var,Abs)
        0x09, 0x02,        //   Usage (0x02)
        0x91, 0x02,        //   Output (Data,Var,Abs)
        0x95, 0x07,        //   Report Count (7)
        0x09, 0x03,        //   Usage (0x03)
        0xB1, 0x02,        //   Feature (Data,Var,Abs)
        0xC0,              // End Collection
    };
}

// Configuration interface of an On Board bridge: 0xFF00/0x000E, an 8-byte
// status input and the 7-byte feature report of the bridge entry sequence,
// both with report ID 9.
inline Bytes BridgeConfig()
{
    return {
        0x06, 0x00, 0xFF,  // Usage Page (0xFF00)
        0x09, 0x0E,        // Usage (0x0E)
        0xA1, 0x01,        // Collection (Application)
        0x85, 0x09,        //   Report ID (9)
        0x15, 0x00,        //   Logical Minimum (0)
        0x26, 0xFF, 0x00,  //   Logical Maximum (255)
        0x75, 0x08,        //   Report Size (8)
        0x95, 0x08,        //   Report Count (8)
        0x09, 0x01,        //   Usage (0x01)
        0x81, 0x02,        //   Input (Data,Var,Abs)
        0x95, 0x07,        //   Report Count (7)
        0x09, 0x02,        //   Usage (0x02)
        0xB1, 0x02,        //   Feature (Data,Var,Abs)
        0xC0,              // End Collection
    };
}

// Touch-screen interface of an On Board bridge: 0x000D/0x0004, a finger
// report and the bridge feature report, both with report ID 9.
inline Bytes BridgeTouch()
{
    return {
        0x05, 0x0D,        // Usage Page (Digitizers)
        0x09, 0x04,        // Usage (Touch Screen)
        0xA1, 0x01,        // Collection (Application)
        0x85, 0x09,        //   Report ID (9)
        0x09, 0x22,        //   Usage (Finger)
        0xA1, 0x02,        //   Collection (Logical)
        0x09, 0x42,        //     Usage (Tip Switch)
        0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01,
        0x81, 0x02,        //     Input (Data,Var,Abs)
        0x95, 0x07, 0x81, 0x03,  // padding
        0x09, 0x51,        //     Usage (Contact Identifier)
        0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x01,
        0x81, 0x02,        //     Input (Data,Var,Abs)
        0x05, 0x01,        //     Usage Page (Generic Desktop)
        0x09, 0x30, 0x09, 0x31,  // X, Y
        0x26, 0xFF, 0x0F, 0x75, 0x10, 0x95, 0x02,
        0x81, 0x02,        //     Input (Data,Var,Abs)
        0xC0,              //   End Collection
        0x06, 0x00, 0xFF,  //   Usage Page (0xFF00)
        0x09, 0x02,        //   Usage (0x02)
        0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x07,
        0xB1, 0x02,        //   Feature (Data,Var,Abs)
        0xC0,              // End Collection
    };
}

// The boot keyboard of the HID class definition.
inline Bytes Keyboard()
{
    return {
        0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
        0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
        0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
        0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0,
    };
}

// A 64-byte device that is not a target: report ID 5 carries a value on the
// vendor page (not 0x01FF or 0x000C) and report ID 3 a consumer value.
inline Bytes Unrelated64()
{
    return {
        0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,  // vendor collection
        0x85, 0x05, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x3F,
        0x09, 0x01, 0x81, 0x02,                    // Input: 63 bytes on 0xFF00
        0x09, 0x02, 0x91, 0x02,                    // Output: 63 bytes
        0x85, 0x03, 0x05, 0x0C, 0x09, 0xE0, 0x95, 0x01,
        0x81, 0x02,                                // Input: volume on the consumer page
        0xC0,
    };
}

}  // namespace uhid_descriptors
