#pragma once
// Simulated targets served as real HID devices through /dev/uhid, so that the
// kernel's HID stack (hid-generic, hidraw) stands between them and the tool.
// The firmware model is the transport-independent TargetModel; each of its
// interfaces is one uhid device. All device-side work runs on one thread of
// the server (its own event loop): uhid events are read by one thread per
// device and handed to it.
#include "sim/TargetModel.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class EventQueueLoop;
class UhidDevice;

class UhidServer {
public:
    UhidServer();
    ~UhidServer();
    UhidServer(const UhidServer&) = delete;
    UhidServer& operator=(const UhidServer&) = delete;

    // Whether /dev/uhid can be used here (root, uhid module loaded).
    static bool Available(std::string& why);

    // Devices, plugged in at once. Returns a handle once their hidraw nodes
    // exist, or 0 with the reason in LastError().
    int AddTarget(const TargetConfig& config);
    int AddKeyboard();
    int AddUnrelated64();
    const std::string& LastError() const { return lastError_; }

    // Takes every interface of the device off the bus, or puts it back, and
    // waits until the kernel has removed or made the hidraw nodes.
    bool Unplug(int handle);
    bool Plug(int handle);

    // Runs fn on the server's thread, where the models live, and waits for it.
    void Call(const std::function<void()>& fn);
    // The model of a target; touch it only inside Call.
    TargetModel& Target(int handle);

    // Interface names as the kernel reports them (HID_NAME).
    static std::string DownloadName(const TargetConfig& config);
    static std::string BridgeName(const TargetConfig& config);
    static constexpr const char* KeyboardName = "QZ47 uhid keyboard";
    static constexpr const char* Unrelated64Name = "QZ47 uhid 64-byte device";
    static constexpr std::uint16_t UnrelatedVendorID = 0xFFFE;

private:
    struct Device;
    int AddDevice(std::unique_ptr<Device> device);
    Device& Slot(int handle);
    void UnplugOnLoop(Device& device);
    void PlugOnLoop(Device& device);

    std::thread thread_;
    std::unique_ptr<EventQueueLoop> loop_;
    std::mutex mutex_;
    std::condition_variable ready_;  // the loop is running
    std::vector<std::unique_ptr<Device>> devices_;
    std::string lastError_;
};
