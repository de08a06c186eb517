/*
 * Waits on a thread of its own for hidraw events and calls changed_ for those that are an add or a
 * remove. The constructor builds context, monitor, filter and eventfd in turn and starts the
 * thread last, so Run finds them all valid and a failed step leaves no thread. The destructor
 * wakes the thread through the eventfd and joins it before releasing what it uses.
 */
#include "hid/linux/UdevMonitor.h"

#include "hid/linux/UdevLock.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

UdevMonitor::UdevMonitor(std::function<void()> changed) : changed_(std::move(changed))
{
    std::lock_guard lock(UdevLock());
    udev_ = udev_new();
    if (udev_ != nullptr)
        monitor_ = udev_monitor_new_from_netlink(udev_, "kernel");
    if (monitor_ == nullptr)
        return;
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0)
        return;
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0)
        return;
    thread_ = std::thread([this] { Run(); });
}

UdevMonitor::~UdevMonitor()
{
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (wake_ >= 0)
        ::close(wake_);
    // Taken only after the join: the thread may need this lock in ReceivePlugChange before it can
    // see the wake-up and end.
    std::lock_guard lock(UdevLock());
    if (monitor_ != nullptr)
        udev_monitor_unref(monitor_);
    if (udev_ != nullptr)
        udev_unref(udev_);
}

bool UdevMonitor::ReceivePlugChange()
{
    std::lock_guard lock(UdevLock());
    udev_device* device = udev_monitor_receive_device(monitor_);
    if (device == nullptr)
        return false;
    const char* action = udev_device_get_action(device);
    const bool plugChange = action != nullptr && (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0);
    udev_device_unref(device);
    return plugChange;
}

void UdevMonitor::Run()
{
    pollfd fds[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before the socket, so that a stop request wins over events still queued there.
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        // The lock is released when ReceivePlugChange returns, so changed_ may itself take
        // UdevLock, which is not recursive.
        if (ReceivePlugChange())
            changed_();
    }
}
