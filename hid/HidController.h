#pragma once
#include "hid/HidBackend.h"
#include "hid/HidTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

class EventLoop;
class HidController;

// One HID interface in the controller's list.
class HidDevice {
public:
    std::uint16_t VendorID() const { return info_.VendorID; }
    std::uint16_t ProductID() const { return info_.ProductID; }
    // All zero when the capabilities could not be read.
    HidCaps Caps() const { return info_.CapsValid ? info_.Caps : HidCaps{}; }
    // Fills up to capacity input value capabilities; returns HidStatusSuccess
    // or HidStatusFailure. count is in/out: room on entry, entries filled on return.
    std::uint32_t GetInputValueCaps(HidValueCap* buffer, std::uint32_t& count) const;
    bool PluggedIn() const { return pluggedIn_; }
    bool IsCheckedOut() const { return checkedOut_; }
    const HidInterfaceInfo& Info() const { return info_; }
    const std::string& Path() const { return info_.Path; }

    // Output report of the given length (report ID in byte 0). False when not open.
    bool WriteFile(const std::uint8_t* report, std::size_t length);
    // Feature report; true when the target accepted it. False when the
    // interface is not open (not checked out, not being offered to a
    // predicate, or unplugged) or the target refused.
    bool SetFeature(const std::uint8_t* buffer, std::size_t length);

    static constexpr std::uint32_t HidStatusSuccess = 0x00110000;
    static constexpr std::uint32_t HidStatusFailure = 0xC0110001;

private:
    friend class HidController;
    explicit HidDevice(HidInterfaceInfo info) : info_(std::move(info)) {}
    bool CanTalk() const { return pluggedIn_ && connection_ != nullptr; }

    HidInterfaceInfo info_;
    bool pluggedIn_ = true;
    bool checkedOut_ = false;
    bool offered_ = false;  // being offered to a check-out predicate
    std::unique_ptr<HidConnection> connection_;
};

// The list of HID interfaces, their check-out and check-in, input report
// delivery and device-change notices, all on the event-loop thread.
class HidController {
public:
    HidController(EventLoop& loop, std::unique_ptr<HidBackend> backend);
    ~HidController();
    HidController(const HidController&) = delete;
    HidController& operator=(const HidController&) = delete;

    // Once shortly after construction (through the event loop) and after each
    // change of the set of interfaces.
    std::function<void()> OnDeviceChange;
    // One call per input report of a checked-out interface: report ID, then
    // the remaining bytes.
    std::function<void(HidDevice& device, std::uint8_t reportId, const std::uint8_t* data, std::uint16_t size)> OnDeviceData;

    // Calls handler for each plugged-in interface in list order until it returns false.
    void Enumerate(const std::function<bool(HidDevice& device, int index)>& handler);
    bool CheckOutByIndex(HidDevice*& variable, int index);
    bool CheckOutByID(HidDevice*& variable, std::uint16_t vendorId, std::uint16_t productId);
    bool CheckOutByCallback(HidDevice*& variable, const std::function<bool(HidDevice& device)>& predicate);
    // Gives the interface back (destroys it when unplugged); variable becomes null.
    void CheckIn(HidDevice*& variable);
    // Destroys a checked-out device object: the interface, if still plugged
    // in, stays in the list at its place as a fresh one; variable becomes null.
    void Release(HidDevice*& variable);

    int Count() const { return static_cast<int>(devices_.size()); }
    HidDevice* At(int index) const;
    // Why the last check-out could not open its interface (empty if it could).
    const std::string& LastOpenError() const { return lastOpenError_; }
    // Reads the set of interfaces again now; fires OnDeviceChange when it changed.
    void Rescan();

private:
    bool Open(HidDevice& device);
    void Close(HidDevice& device);
    void Deliver(HidDevice* device, const std::uint8_t* report, std::size_t length);
    void Forget(HidDevice* device);

    EventLoop& loop_;
    std::unique_ptr<HidBackend> backend_;
    std::vector<std::unique_ptr<HidDevice>> devices_;
    std::string lastOpenError_;
    std::vector<std::pair<HidDevice*, std::shared_ptr<struct Mailbox>>> mailboxes_;
    std::shared_ptr<bool> alive_;
};
