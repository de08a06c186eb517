#pragma once
#include "core/EventLoop.h"
#include "hid/HidBackend.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

// One opened hidraw node. Given the event loop's ReadinessWatch, the loop
// thread waits for its input itself and the report is read and handed to the
// sink on that thread (the sink may destroy the connection). Otherwise a
// reading thread hands each input report to the sink; it waits in poll()
// beside an eventfd, so destroying the connection wakes it and joins it at
// once. A reader that is inside the sink when the connection is destroyed
// must be let go by the sink's owner first (the controller's mailbox does
// that on check-in).
//
// Once a read, write or feature report finds the device gone (see
// HidrawFailureMeansGone; end of file and hang-up count too) the connection
// stays unusable: every later Write and SetFeature fails without touching the
// device.
enum class HidrawCall { Read, Write, SetFeature };

// Whether a failed call with this errno means that the device has gone,
// rather than that this one report failed.
bool HidrawFailureMeansGone(HidrawCall call, int error);

class HidrawConnection : public HidConnection {
public:
    // Takes ownership of fd: an open hidraw node, or in tests any descriptor
    // that keeps message boundaries (a SOCK_SEQPACKET socket).
    // watch: the loop's, on whose thread the connection is used; null: a reading thread.
    explicit HidrawConnection(int fd, ReadinessWatch* watch = nullptr);
    ~HidrawConnection() override;
    HidrawConnection(const HidrawConnection&) = delete;
    HidrawConnection& operator=(const HidrawConnection&) = delete;

    bool Write(const std::uint8_t* data, std::size_t length) override;
    // HIDIOCSFEATURE; a failed ioctl is the target's refusal unless it says
    // the device has gone.
    bool SetFeature(const std::uint8_t* data, std::size_t length) override;
    // Starts reading (on the loop thread or a reading thread); later calls are ignored.
    void StartReading(std::function<void(const std::uint8_t* report, std::size_t length)> sink) override;

    bool Usable() const { return !gone_; }

    // Longest report read or sent; hidraw reports are at most this long.
    static constexpr std::size_t MaxReportBytes = 4096;

protected:
    // The HIDIOCSFEATURE call: 0, or the errno it failed with.
    virtual int SendFeature(std::uint8_t* report, std::size_t length);

private:
    void ReadLoop();
    // The loop thread: the node has input or an error.
    void ReadReady();
    void NoteFailure(HidrawCall call, int error);

    int fd_;
    int wake_;
    std::atomic<bool> gone_{false};
    std::thread reader_;
    ReadinessWatch* watch_ = nullptr;
    bool watched_ = false;
    std::function<void(const std::uint8_t*, std::size_t)> sink_;
    std::uint8_t input_[MaxReportBytes] = {};    // reading thread only
    std::uint8_t feature_[MaxReportBytes] = {};  // caller's thread only
};
