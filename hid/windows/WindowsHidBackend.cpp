#include "hid/windows/WindowsHidBackend.h"

#include "hid/windows/HidApi.h"
#include "hid/windows/WinHidConnection.h"
#include "hid/windows/WinText.h"

#include <cfgmgr32.h>
#include <setupapi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cwchar>

namespace {

// USB string descriptors hold at most 126 characters.
constexpr std::size_t MaxStringChars = 127;
constexpr std::size_t DeviceIdChars = 200;

// Closes a handle when it goes out of scope.
class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle()
    {
        if (Valid())
            CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE Get() const { return handle_; }
    HANDLE Release()
    {
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }

private:
    HANDLE handle_;
};

HANDLE OpenInterface(const std::wstring& path, DWORD access)
{
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

std::string StringOf(const wchar_t* text, std::size_t room = MaxStringChars)
{
    return Utf8Of(std::wstring_view(text, wcsnlen(text, room)));
}

void ReadCapabilities(HANDLE device, HidInterfaceInfo& info)
{
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(device, &preparsed))
        return;
    HIDP_CAPS caps{};
    if (HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS) {
        // Lengths as Windows gives them: the report ID byte included.
        info.Caps.UsagePage = caps.UsagePage;
        info.Caps.Usage = caps.Usage;
        info.Caps.InputReportByteLength = caps.InputReportByteLength;
        info.Caps.OutputReportByteLength = caps.OutputReportByteLength;
        info.Caps.FeatureReportByteLength = caps.FeatureReportByteLength;
        info.CapsValid = true;
        std::array<HIDP_VALUE_CAPS, MaxValueCaps> values{};
        USHORT count = static_cast<USHORT>(values.size());
        if (caps.NumberInputValueCaps > 0 &&
            HidP_GetValueCaps(HidP_Input, values.data(), &count, preparsed) == HIDP_STATUS_SUCCESS) {
            for (USHORT i = 0; i < count && i < values.size(); ++i)
                info.InputValueCaps.push_back({values[i].UsagePage, values[i].ReportID});
        }
    }
    HidD_FreePreparsedData(preparsed);
}

void ReadStrings(HANDLE device, std::string& product, std::string& serial)
{
    wchar_t text[MaxStringChars + 1] = {};
    if (HidD_GetProductString(device, text, sizeof text - sizeof text[0]))
        product = StringOf(text);
    std::fill(std::begin(text), std::end(text), L'\0');
    if (HidD_GetSerialNumberString(device, text, sizeof text - sizeof text[0]))
        serial = StringOf(text);
}

std::wstring DeviceIdOf(DEVINST node)
{
    wchar_t id[DeviceIdChars] = {};
    if (CM_Get_Device_IDW(node, id, static_cast<ULONG>(std::size(id)), 0) != CR_SUCCESS)
        return {};
    return id;
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix)
{
    return _wcsnicmp(text.c_str(), prefix, std::wcslen(prefix)) == 0;
}

// The device all interfaces of one board share: above the HID collection
// nodes ("HID\\..."), and for a composite USB device above the node of its
// USB interface ("USB\\VID_xxxx&PID_yyyy&MI_nn\\...").
DEVINST DeviceNodeOf(DEVINST interfaceNode)
{
    DEVINST node = interfaceNode;
    std::wstring id = DeviceIdOf(node);
    DEVINST parent = 0;
    while (StartsWith(id, L"HID\\") && CM_Get_Parent(&parent, node, 0) == CR_SUCCESS) {
        node = parent;
        id = DeviceIdOf(node);
    }
    const bool usbInterface = StartsWith(id, L"USB\\") && id.find(L"&MI_") != std::wstring::npos;
    if (usbInterface && CM_Get_Parent(&parent, node, 0) == CR_SUCCESS && !DeviceIdOf(parent).empty())
        node = parent;
    return node;
}

// A text property of a device node; the first string of a list.
std::string NodeText(DEVINST node, ULONG property)
{
    wchar_t text[512] = {};
    ULONG bytes = sizeof text - 2 * sizeof text[0];  // room for a list's two closing zeros
    if (CM_Get_DevNode_Registry_PropertyW(node, property, nullptr, text, &bytes, 0) != CR_SUCCESS)
        return {};
    return StringOf(text, std::size(text));
}

// Where the device is plugged in: its location path ("PCIROOT(0)#PCI(1400)#
// USBROOT(0)#USB(2)#USB(4)"), which stays the same for the port whatever the
// order the system found the hubs in; else its location text
// ("Port_#0004.Hub_#0003").
std::string LocationOf(DEVINST node)
{
    std::string location = NodeText(node, CM_DRP_LOCATION_PATHS);
    return location.empty() ? NodeText(node, CM_DRP_LOCATION_INFORMATION) : location;
}

// Describes one interface through a zero-access handle, which the system
// grants also for the keyboards and mice it holds.
bool Describe(const std::wstring& path, DEVINST node, HidInterfaceInfo& info)
{
    Handle device(OpenInterface(path, 0));
    if (!device.Valid())
        return false;
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    if (!HidD_GetAttributes(device.Get(), &attributes))
        return false;
    info.Path = Utf8Of(path);
    info.VendorID = attributes.VendorID;
    info.ProductID = attributes.ProductID;
    ReadCapabilities(device.Get(), info);
    // The strings cost requests to the device: see ReadInterfaceStrings.
    char name[32];
    std::snprintf(name, sizeof name, "HID device %04X:%04X", info.VendorID, info.ProductID);
    info.Name = name;
    const DEVINST usbDevice = DeviceNodeOf(node);
    info.DeviceKey = Utf8Of(DeviceIdOf(usbDevice));
    info.Location = LocationOf(usbDevice);
    return true;
}

// Every present interface of the HID class, in the system's order.
std::vector<HidInterfaceInfo> ListInterfaces()
{
    std::vector<HidInterfaceInfo> listed;
    GUID hidClass{};
    HidD_GetHidGuid(&hidClass);
    HDEVINFO set = SetupDiGetClassDevsW(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return listed;
    std::vector<std::uint8_t> detailBuffer;
    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof interfaceData;
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hidClass, index, &interfaceData); ++index) {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            continue;
        detailBuffer.assign(size, 0);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detailBuffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA deviceData{};
        deviceData.cbSize = sizeof deviceData;
        if (!SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, detail, size, nullptr, &deviceData))
            continue;
        HidInterfaceInfo info;
        if (Describe(detail->DevicePath, deviceData.DevInst, info))
            listed.push_back(std::move(info));
    }
    SetupDiDestroyDeviceInfoList(set);
    return listed;
}

}  // namespace

std::string WinOpenFailureText(const std::string& name, const std::string& path, unsigned long error)
{
    switch (error) {
    case ERROR_ACCESS_DENIED:
        // A collection the system keeps to itself; another program holding
        // the device gives a sharing violation instead.
        return "Windows refused to open " + name + " (" + path +
               ") for reading and writing: access denied. Windows keeps keyboard, mouse, pen and touch-screen "
               "collections for itself, and no program can open them for that.";
    case ERROR_SHARING_VIOLATION:
        return name + " (" + path + ") is in use by another program, which does not share it: close that program.";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
        return name + " (" + path + ") is no longer present.";
    default:
        return "Cannot open " + name + " (" + path + "): " + ErrorText(error) + ".";
    }
}

bool ReadInterfaceStrings(const std::string& path, std::string& product, std::string& serial)
{
    Handle device(OpenInterface(WideOf(path), 0));
    if (!device.Valid())
        return false;
    ReadStrings(device.Get(), product, serial);
    return true;
}

WindowsHidBackend::WindowsHidBackend(DeviceNotifier::Route route) : route_(route) {}

WindowsHidBackend::~WindowsHidBackend()
{
    notifier_.reset();
}

std::vector<HidInterfaceInfo> WindowsHidBackend::Scan()
{
    auto listed = ListInterfaces();
    std::sort(listed.begin(), listed.end(),
              [](const HidInterfaceInfo& a, const HidInterfaceInfo& b) { return a.Path < b.Path; });
    std::vector<std::string> paths;
    paths.reserve(listed.size());
    for (const auto& info : listed)
        paths.push_back(info.Path);
    const auto arrivals = arrivals_.Scanned(paths);
    for (std::size_t i = 0; i < listed.size(); ++i)
        listed[i].Arrival = arrivals[i];
    return listed;
}

std::unique_ptr<HidConnection> WindowsHidBackend::Open(const HidInterfaceInfo& info, std::string& error)
{
    const std::string& name = info.Name.empty() ? info.Path : info.Name;
    // The path may already belong to the device's next arrival.
    if (arrivals_.Current(info.Path) != info.Arrival) {
        error = WinOpenFailureText(name, info.Path, ERROR_DEVICE_NOT_CONNECTED);
        return nullptr;
    }
    const std::wstring path = WideOf(info.Path);
    Handle device(OpenInterface(path, GENERIC_READ | GENERIC_WRITE));
    if (device.Valid())
        return std::make_unique<WinHidConnection>(device.Release(), false, info.Caps);
    const DWORD refusal = GetLastError();
    const bool held = refusal == ERROR_ACCESS_DENIED || refusal == ERROR_SHARING_VIOLATION;
    // An interface without output reports is only ever sent feature reports:
    // those still pass through a handle without read or write access.
    if (held && info.CapsValid && info.Caps.OutputReportByteLength == 0 && info.Caps.FeatureReportByteLength > 0) {
        Handle featureOnly(OpenInterface(path, 0));
        if (featureOnly.Valid())
            return std::make_unique<WinHidConnection>(featureOnly.Release(), true, info.Caps);
    }
    error = WinOpenFailureText(name, info.Path, refusal);
    return nullptr;
}

void WindowsHidBackend::Watch(std::function<void()> changed)
{
    notifier_.reset();
    changed_ = std::move(changed);
    notifier_ = std::make_unique<DeviceNotifier>(
        [this](const std::string& path, bool arrived) {
            if (!arrived)
                arrivals_.Removed(path);
            if (changed_)
                changed_();
        },
        route_);
    // An interface that came or went between the caller's first walk and the
    // registration sent its notice to nobody: report a possible change once.
    if (notifier_->Registered() != DeviceNotifier::Source::None && changed_)
        changed_();
}

DeviceNotifier::Source WindowsHidBackend::Notices() const
{
    return notifier_ ? notifier_->Registered() : DeviceNotifier::Source::None;
}

void* WindowsHidBackend::NoticeWindow() const
{
    return notifier_ ? notifier_->Window() : nullptr;
}
