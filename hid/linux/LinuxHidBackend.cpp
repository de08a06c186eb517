/*
 * Lists the hidraw nodes through libudev, opens them as HidrawConnection objects and reports when
 * nodes come or go. Scan describes each node from udev properties and sysfs without opening it.
 * Open works later from the Path of such a description, so it has to check that the node in /dev
 * is still the same device. The udev context is created, walked and released under UdevLock. The
 * watch given at construction goes to each connection and decides whether it reads on the loop
 * thread or on a thread of its own.
 */
#include "hid/linux/LinuxHidBackend.h"

#include "hid/ReportDescriptor.h"
#include "hid/linux/HidrawConnection.h"
#include "hid/linux/UdevLock.h"
#include "hid/linux/UdevMonitor.h"

#include <fcntl.h>
#include <libudev.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Longest report descriptor the kernel accepts.
constexpr std::size_t MaxDescriptorBytes = 4096;

// The number is kept only for sorting in Scan.
struct Listed {
    HidInterfaceInfo info;
    unsigned number = 0;  // N of hidrawN
};

// Reads a small sysfs file whole; returns the number of bytes read, or -1.
long ReadSysfsFile(const std::string& path, std::uint8_t* buffer, std::size_t capacity)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::size_t total = 0;
    bool failed = false;
    // A read may return less than asked for, so this goes on until end of file or a full buffer. A
    // file longer than capacity is cut there without an error.
    while (total < capacity) {
        const ssize_t n = ::read(fd, buffer + total, capacity - total);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes is the end of the file; only a negative result is a failure, and it discards
        // what was read before.
        failed = n < 0;
        if (n <= 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return failed ? -1 : static_cast<long>(total);
}

// An unreadable or empty descriptor is no reason to drop the interface: it stays listed with
// CapsValid false.
void ReadCapabilities(const char* hidSyspath, HidInterfaceInfo& info)
{
    std::array<std::uint8_t, MaxDescriptorBytes> descriptor{};
    const long n = ReadSysfsFile(std::string(hidSyspath) + "/report_descriptor", descriptor.data(), descriptor.size());
    if (n <= 0) {
        info.CapsValid = false;
        return;
    }
    ParseReportDescriptor(std::span<const std::uint8_t>(descriptor.data(), static_cast<std::size_t>(n)), info);
}

// Call with UdevLock held. The parent devices and the strings belong to node: they must not be
// released here, and are copied because they go when node does. On false, out may be partly filled
// and is to be discarded.
bool DescribeNode(udev_device* node, Listed& out)
{
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(node, "hid", nullptr);
    const char* sysnum = udev_device_get_sysnum(node);
    if (hid == nullptr || sysnum == nullptr)
        return false;
    HidInterfaceInfo& info = out.info;
    info.Path = udev_device_get_syspath(node);
    if (const char* name = udev_device_get_property_value(hid, "HID_NAME"))
        info.Name = name;
    // The USB serial number string, as the kernel's HID core keeps it.
    if (const char* serial = udev_device_get_property_value(hid, "HID_UNIQ"))
        info.Serial = serial;
    info.Location = LocationFromPhys(udev_device_get_property_value(hid, "HID_PHYS"));
    if (!ParseHidId(udev_device_get_property_value(hid, "HID_ID"), info.VendorID, info.ProductID))
        return false;
    ReadCapabilities(udev_device_get_syspath(hid), info);
    // The interfaces of one board share its USB device; a HID device on
    // another bus (uhid, I2C, Bluetooth) is its own.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_device");
    info.DeviceKey = udev_device_get_syspath(usb != nullptr ? usb : hid);
    out.number = static_cast<unsigned>(std::strtoul(sysnum, nullptr, 10));
    return true;
}

// The node's device number as sysfs gives it ("major:minor"); false when the
// interface no longer exists.
bool SysfsDeviceNumber(const std::string& syspath, dev_t& number)
{
    // The zero fill and the byte held back keep the text terminated for sscanf.
    std::uint8_t text[32] = {};
    const long n = ReadSysfsFile(syspath + "/dev", text, sizeof text - 1);
    unsigned major = 0;
    unsigned minor = 0;
    if (n <= 0 || std::sscanf(reinterpret_cast<const char*>(text), "%u:%u", &major, &minor) != 2)
        return false;
    number = makedev(major, minor);
    return true;
}

}  // namespace

// Cuts the interface part off, so that all interfaces of a board give the same place:
// "usb-0000:00:14.0-1.2/input0" becomes "usb-0000:00:14.0-1.2".
std::string LocationFromPhys(const char* phys)
{
    if (phys == nullptr)
        return {};
    std::string location = phys;
    const std::size_t slash = location.rfind('/');
    // Only "/input" followed by digits to the end is removed. "/input" alone or "/input2x" stays,
    // as does any other ending.
    if (slash != std::string::npos && location.compare(slash + 1, 5, "input") == 0 && slash + 6 < location.size() &&
        location.find_first_not_of("0123456789", slash + 6) == std::string::npos)
        location.erase(slash);
    return location;
}

// Takes bus, vendor and product in hex: "0003:00001234:0000ABCD" gives 0x1234 and 0xABCD. The
// outputs are left alone on failure.
bool ParseHidId(const char* text, std::uint16_t& vendorId, std::uint16_t& productId)
{
    if (text == nullptr)
        return false;
    unsigned bus = 0;
    unsigned vendor = 0;
    unsigned product = 0;
    int consumed = 0;
    // consumed is set only once all three numbers were read, so the count has to be tested first.
    // The second test refuses trailing text.
    if (std::sscanf(text, "%x:%x:%x%n", &bus, &vendor, &product, &consumed) != 3 || text[consumed] != '\0')
        return false;
    // The fields are wider than 16 bits in the text; a larger value is refused rather than cut to
    // some other ID.
    if (vendor > 0xFFFF || product > 0xFFFF)
        return false;
    vendorId = static_cast<std::uint16_t>(vendor);
    productId = static_cast<std::uint16_t>(product);
    return true;
}

// Open also passes ENODEV for its own checks, so a node that now belongs to another device is
// reported as gone.
std::string OpenFailureText(const std::string& node, int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
        return "No permission to open " + node + ". Install the udev rule " + UdevRulesFileName +
               " (cmake --install puts it in lib/udev/rules.d; or copy it to /etc/udev/rules.d), run "
               "'udevadm control --reload-rules && udevadm trigger', then plug the device in again.";
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return node + " is no longer present.";
    default:
        return "Cannot open " + node + ": " + std::strerror(error) + ".";
    }
}

LinuxHidBackend::LinuxHidBackend(ReadinessWatch* watch) : watch_(watch)
{
    std::lock_guard lock(UdevLock());
    udev_ = udev_new();
}

LinuxHidBackend::~LinuxHidBackend()
{
    // The monitor goes before the context is released, and before the lock is taken, so its
    // teardown does not run with UdevLock held by this function.
    monitor_.reset();
    std::lock_guard lock(UdevLock());
    if (udev_ != nullptr)
        udev_unref(udev_);
}

// The last part of the sysfs path is the node name: a path ending in "/hidraw3" gives
// "/dev/hidraw3".
std::string LinuxHidBackend::DeviceNode(const HidInterfaceInfo& info)
{
    const auto slash = info.Path.find_last_of('/');
    return "/dev/" + (slash == std::string::npos ? info.Path : info.Path.substr(slash + 1));
}

std::vector<HidInterfaceInfo> LinuxHidBackend::Scan()
{
    std::vector<Listed> listed;
    // A unique_lock, so that it can be let go before the sorting, which needs no udev.
    std::unique_lock lock(UdevLock());
    if (udev_ == nullptr)
        return {};
    udev_enumerate* walk = udev_enumerate_new(udev_);
    if (walk == nullptr)
        return {};
    udev_enumerate_add_match_subsystem(walk, "hidraw");
    udev_enumerate_scan_devices(walk);
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(walk))
    {
        udev_device* node = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
        if (node == nullptr)
            continue;  // gone since the walk began
        Listed item;
        if (DescribeNode(node, item))
            listed.push_back(std::move(item));
        // The item holds its own copies by now, so the node can go, whether it was listed or not.
        udev_device_unref(node);
    }
    udev_enumerate_unref(walk);
    lock.unlock();

    // Sorted by number because text order would put hidraw10 before hidraw2. This gives callers
    // the same order for the same set of nodes.
    std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.number < b.number; });
    std::vector<HidInterfaceInfo> result;
    result.reserve(listed.size());
    for (auto& item : listed)
        result.push_back(std::move(item.info));
    return result;
}

std::unique_ptr<HidConnection> LinuxHidBackend::Open(const HidInterfaceInfo& info, std::string& error)
{
    const std::string node = DeviceNode(info);
    // The expected device number is read from sysfs before the open and compared with the opened
    // descriptor afterwards. Checking the descriptor rather than the path leaves no gap in which
    // the node could change again.
    dev_t expected = 0;
    if (!SysfsDeviceNumber(info.Path, expected)) {
        error = OpenFailureText(node, ENODEV);
        return nullptr;
    }
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = OpenFailureText(node, errno);
        return nullptr;
    }
    // The node may have passed to another device since the walk.
    struct stat status {};
    // No connection owns fd yet, so it must be closed here.
    if (::fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode) || status.st_rdev != expected) {
        ::close(fd);
        error = OpenFailureText(node, ENODEV);
        return nullptr;
    }
    // From here on the connection owns fd and closes it.
    return std::make_unique<HidrawConnection>(fd, watch_);
}

// A second call replaces the earlier monitor, which is gone before the new one starts. The
// callback may run on the caller's thread before this returns, so whatever it uses must be ready
// by then.
void LinuxHidBackend::Watch(std::function<void()> changed)
{
    monitor_.reset();
    monitor_ = std::make_unique<UdevMonitor>(changed);
    // A node that came or went between the caller's first walk and the
    // subscription sent its event to nobody: report a possible change once.
    if (monitor_->Running())
        changed();
}

// False before the first Watch and when the monitor is not running, in which case changes are not
// reported through it.
bool LinuxHidBackend::Watching() const
{
    return monitor_ != nullptr && monitor_->Running();
}
