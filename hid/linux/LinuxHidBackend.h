#pragma once
#include "core/EventLoop.h"
#include "hid/HidBackend.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct udev;
class UdevMonitor;

// The system's HID interfaces: hidraw nodes found through libudev.
// - Scan lists every hidraw node, ordered by its number, with the vendor and
//   product ID and name of its parent hid device and the capabilities of the
//   report descriptor read from sysfs (the node itself is not opened).
// - An interface's Path is its sysfs path, which names the hid device
//   instance: a device that is plugged in again gets a new Path even when it
//   gets the same node (so Arrival stays 0).
// - DeviceKey is the sysfs path of the USB device the interface belongs to,
//   or of its hid device when it has no USB parent (uhid, I2C).
// - Location is the USB port path from HID_PHYS (LocationFromPhys).
// - Open opens the node for reading and writing; Watch follows hidraw add and
//   remove events from the kernel (no udev daemon needed).
class LinuxHidBackend : public HidBackend {
public:
    // watch: the event loop's, when its thread is to read the interfaces'
    // input itself (see HidrawConnection); null: a reading thread per interface.
    explicit LinuxHidBackend(ReadinessWatch* watch = nullptr);
    ~LinuxHidBackend() override;
    LinuxHidBackend(const LinuxHidBackend&) = delete;
    LinuxHidBackend& operator=(const LinuxHidBackend&) = delete;

    std::vector<HidInterfaceInfo> Scan() override;
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo& info, std::string& error) override;
    // Calls changed() from the monitor's thread for every hidraw add or
    // remove, and once from here when the monitor starts (a node may have come
    // or gone since the caller's last Scan).
    void Watch(std::function<void()> changed) override;

    // Whether the hot-plug monitor runs (false before Watch or when the
    // kernel's event socket could not be opened).
    bool Watching() const;

    // The device node of an interface listed by Scan: /dev/hidrawN.
    static std::string DeviceNode(const HidInterfaceInfo& info);

private:
    struct udev* udev_ = nullptr;
    std::unique_ptr<UdevMonitor> monitor_;
    ReadinessWatch* watch_ = nullptr;
};

// Reads the HID_ID property of a hid device, "BBBB:VVVVVVVV:PPPPPPPP" in
// hexadecimal. False when it is malformed or an ID does not fit 16 bits.
bool ParseHidId(const char* text, std::uint16_t& vendorId, std::uint16_t& productId);

// Where a device is plugged in, from the HID_PHYS property of its hid device:
// the physical path without the interface's "/inputN" ("usb-0000:00:14.0-1.2/input0"
// gives "usb-0000:00:14.0-1.2"), so that every interface of the board and every
// board later plugged into the same port give the same text. Empty for none.
std::string LocationFromPhys(const char* phys);

// The reason shown when a device node cannot be opened; for a missing
// permission it names the node and the udev rule that grants access.
std::string OpenFailureText(const std::string& node, int error);

inline constexpr const char* UdevRulesFileName = "70-qz47flash.rules";
