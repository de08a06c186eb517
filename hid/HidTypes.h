#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Top-level collection capabilities. Report lengths count the report ID byte,
// also for devices that use no report IDs.
struct HidCaps {
    std::uint16_t UsagePage = 0;
    std::uint16_t Usage = 0;
    std::uint16_t InputReportByteLength = 0;
    std::uint16_t OutputReportByteLength = 0;
    std::uint16_t FeatureReportByteLength = 0;
};

// One input value capability: only its usage page and report ID are used.
struct HidValueCap {
    std::uint16_t UsagePage = 0;
    std::uint8_t ReportID = 0;
};

inline constexpr std::size_t MaxValueCaps = 256;

// What a back end knows of one HID interface without opening it.
struct HidInterfaceInfo {
    std::string Path;  // stable key of the interface while it stays plugged in
    // Tells the arrivals of one Path apart. A system that gives a device
    // plugged in again the same interface path (Windows does, for the same
    // port) counts its arrivals here; Path and Arrival together name one
    // arrival, so a removal and an arrival between two scans are never
    // taken for an interface that stayed. 0 where every arrival gets a new Path.
    std::uint32_t Arrival = 0;
    std::string Name;  // human-readable, for listings
    std::string Serial;     // USB serial number string; empty when the device has none
    std::string DeviceKey;  // the same for all interfaces of one USB device; empty: not known
    // Where the device is plugged in, the same for every board that arrives
    // in that place: the USB port path on Linux ("usb-0000:00:14.0-1.2"),
    // the device's location on Windows, a slot number for simulated boards.
    // Empty: not known.
    std::string Location;
    std::uint16_t VendorID = 0;
    std::uint16_t ProductID = 0;
    HidCaps Caps;
    bool CapsValid = false;                  // false: descriptor unreadable or broken
    std::vector<HidValueCap> InputValueCaps;  // at most MaxValueCaps
};
