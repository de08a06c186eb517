#include "hid/linux/HidrawConnection.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool HidrawFailureMeansGone(HidrawCall call, int error)
{
    // What hidraw gives once a device has gone, and what a device that is
    // still there gives when it refuses one report:
    //
    //   call     gone                            still there
    //   read     EIO (hidraw: the device was     EINTR, EAGAIN
    //            removed), any other errno
    //   write    ENODEV (removed, also a uhid    EIO (uhid: one report lost),
    //            device), ESHUTDOWN (a USB       EPIPE (a stalled endpoint),
    //            transfer killed as the host     EPROTO, ETIMEDOUT (one
    //            side went away)                 transfer failed)
    //   feature  ENODEV, ESHUTDOWN, as write     EPIPE (USB: the device stalled
    //                                            the SET_REPORT request, its
    //                                            standard refusal), EIO (uhid:
    //                                            the device side refused),
    //                                            EPROTO, ETIMEDOUT, ENOTTY
    //
    // Measured on a USB board pulled out of its port (usbhid on the dummy
    // host controller): a write under way fails with EPROTO, the next one
    // with ENODEV, a feature report with ENODEV, and the pending read with
    // EIO within 20 ms. So a refusal is answered for that one report, and a
    // removal is still seen at once, by the read and by the next write.
    switch (call) {
    case HidrawCall::Read:
        return error != EINTR && error != EAGAIN;
    case HidrawCall::Write:
    case HidrawCall::SetFeature:
        return error == ENODEV || error == ESHUTDOWN;
    }
    return false;
}

HidrawConnection::HidrawConnection(int fd, ReadinessWatch* watch)
    : fd_(fd), wake_(watch != nullptr ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), watch_(watch)
{
}

HidrawConnection::~HidrawConnection()
{
    if (watched_)
        watch_->Remove(fd_);
    if (reader_.joinable()) {
        const std::uint64_t one = 1;
        // An eventfd write of 1 cannot fail short of an overflow of its counter.
        [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
        reader_.join();
    }
    if (wake_ >= 0)
        ::close(wake_);
    ::close(fd_);
}

void HidrawConnection::NoteFailure(HidrawCall call, int error)
{
    if (HidrawFailureMeansGone(call, error))
        gone_ = true;
}

bool HidrawConnection::Write(const std::uint8_t* data, std::size_t length)
{
    if (gone_ || data == nullptr || length == 0)
        return false;
    ssize_t written;
    do {
        written = ::write(fd_, data, length);
    } while (written < 0 && errno == EINTR);
    if (written < 0)
        NoteFailure(HidrawCall::Write, errno);
    return written == static_cast<ssize_t>(length);
}

bool HidrawConnection::SetFeature(const std::uint8_t* data, std::size_t length)
{
    if (gone_ || data == nullptr || length == 0 || length > sizeof feature_)
        return false;
    std::memcpy(feature_, data, length);
    int error;
    do {
        error = SendFeature(feature_, length);
    } while (error == EINTR);
    if (error != 0)
        NoteFailure(HidrawCall::SetFeature, error);
    return error == 0;
}

int HidrawConnection::SendFeature(std::uint8_t* report, std::size_t length)
{
    return ::ioctl(fd_, HIDIOCSFEATURE(length), report) < 0 ? errno : 0;
}

void HidrawConnection::StartReading(std::function<void(const std::uint8_t*, std::size_t)> sink)
{
    if (watch_ != nullptr) {
        if (watched_ || gone_)
            return;
        sink_ = std::move(sink);
        // The loop thread must never block in a read that finds nothing.
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        watched_ = watch_->Add(fd_, [this] { ReadReady(); });
        return;
    }
    if (reader_.joinable() || wake_ < 0)
        return;
    sink_ = std::move(sink);
    reader_ = std::thread([this] { ReadLoop(); });
}

void HidrawConnection::ReadReady()
{
    // On the stack: the sink may destroy this connection.
    std::uint8_t report[MaxReportBytes];
    const ssize_t n = ::read(fd_, report, sizeof report);
    if (n > 0) {
        if (sink_)
            sink_(report, static_cast<std::size_t>(n));
        return;
    }
    if (n < 0 && !HidrawFailureMeansGone(HidrawCall::Read, errno))
        return;
    gone_ = true;  // end of file, or the device has gone
    watch_->Remove(fd_);
    watched_ = false;
}

void HidrawConnection::ReadLoop()
{
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!gone_) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            gone_ = true;
            break;
        }
        if (fds[1].revents != 0)
            break;  // the connection is being destroyed
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(fd_, input_, sizeof input_);
            if (n > 0) {
                if (sink_)
                    sink_(input_, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && !HidrawFailureMeansGone(HidrawCall::Read, errno))
                continue;
            gone_ = true;  // end of file, or the device has gone
            break;
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            gone_ = true;
            break;
        }
    }
}
