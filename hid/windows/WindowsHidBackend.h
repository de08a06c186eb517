#pragma once
// The system's HID interfaces on Windows, through the HID class driver.
// - Scan lists the interfaces of the HID device interface class through
//   SetupDi, ordered by path, each described through a zero-access handle:
//   USB IDs (HidD_GetAttributes), capabilities and input value capabilities
//   (HidD_GetPreparsedData, HidP_GetCaps, HidP_GetValueCaps; report lengths
//   count the report ID byte). DeviceKey is the device instance ID of the USB
//   device the interface belongs to, Location that device's location path.
//   The class driver answers all of these without asking the device; the
//   product and serial strings, which it does not, come from
//   ReadInterfaceStrings (see DeferredStrings), and Name is "HID device
//   VVVV:PPPP" until then.
// - Windows gives a device plugged in again on the same port the same path:
//   Arrival tells the arrivals apart (see ArrivalBook), and Open refuses an
//   arrival that has ended.
// - Open opens the interface for overlapped reading and writing, shared.
//   Where the system refuses that for an interface without output reports
//   (a touch screen it holds, say), a zero-access handle still carries
//   feature reports.
// - Watch follows arrivals and removals through DeviceNotifier.
#include "hid/ArrivalBook.h"
#include "hid/HidBackend.h"
#include "hid/windows/DeviceNotifier.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class WindowsHidBackend : public HidBackend {
public:
    explicit WindowsHidBackend(DeviceNotifier::Route route = DeviceNotifier::Route::Best);
    ~WindowsHidBackend() override;

    std::vector<HidInterfaceInfo> Scan() override;
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo& info, std::string& error) override;
    // Calls changed() on the notifier's thread for every arrival and removal,
    // and once from here when the notifier has registered (an interface may
    // have come or gone since the caller's last Scan).
    void Watch(std::function<void()> changed) override;

    DeviceNotifier::Source Notices() const;
    // The notifier's message-only window, if it uses one (tests send it messages).
    void* NoticeWindow() const;

private:
    const DeviceNotifier::Route route_;
    ArrivalBook arrivals_;
    std::function<void()> changed_;
    std::unique_ptr<DeviceNotifier> notifier_;
};

// The product and serial strings of the interface at path: two requests to
// the device, each of which may take seconds on a device that does not
// answer. False when the interface cannot be opened.
bool ReadInterfaceStrings(const std::string& path, std::string& product, std::string& serial);

// The reason shown when an interface cannot be opened, in Windows terms, for
// the system's error code.
std::string WinOpenFailureText(const std::string& name, const std::string& path, unsigned long error);
