#pragma once
#include <functional>
#include <thread>

struct udev;
struct udev_monitor;

// Follows hidraw add and remove events on the kernel's uevent socket (the
// "kernel" source of libudev: it works without a udev daemon) and calls
// changed() on its own thread for each. Destroying it stops the thread.
class UdevMonitor {
public:
    explicit UdevMonitor(std::function<void()> changed);
    ~UdevMonitor();
    UdevMonitor(const UdevMonitor&) = delete;
    UdevMonitor& operator=(const UdevMonitor&) = delete;

    // False when the event socket could not be opened: no notices will come.
    bool Running() const { return thread_.joinable(); }

private:
    void Run();
    // Takes one event off the socket: whether it was a hidraw add or remove.
    bool ReceivePlugChange();

    std::function<void()> changed_;
    struct udev* udev_ = nullptr;  // its own context: libudev objects are not shared between threads
    struct udev_monitor* monitor_ = nullptr;
    int wake_ = -1;
    std::thread thread_;
};
