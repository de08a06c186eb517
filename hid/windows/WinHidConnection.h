#pragma once
// One opened HID interface on Windows.
// - Reports go out padded with zeros to exactly the interface's report
//   lengths (HidP_GetCaps, report ID byte included), which Windows requires.
//   A report longer than the interface's loses only a tail of zeros (the
//   mode-entry rows are 8 bytes; a bridge may declare shorter feature
//   reports); one whose excess carries data is refused, never cut.
// - Output and feature reports go out as overlapped I/O with a time-out:
//   on expiry the I/O is cancelled and its end awaited for a bounded time.
//   One that completed in that race counts as sent. One that the system
//   has not ended by then leaves its buffer to the system (never freed) and
//   the device counts as gone.
// - Input reports come from one reading thread with an overlapped ReadFile,
//   over an input buffer of InputBuffers reports. Destroying the connection
//   sets the stop event, cancels the pending read with CancelIoEx and waits
//   until it has ended (the buffer stays alive till then) before it joins
//   the thread and closes the handle.
// - Once a read fails for any other reason than that cancellation, or a write
//   or feature report fails in a way that means the device has left (see
//   WinFailureMeansGone), the device counts as gone: later Write and
//   SetFeature calls fail without touching it. Any other failure is only the
//   refusal of that one report (a stalled feature report is the target's
//   refusal).
// - A feature-only connection (a zero-access handle, for an interface the
//   system holds) sends feature reports and nothing else.
#include "hid/HidBackend.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class WinHidConnection : public HidConnection {
public:
    // Takes ownership of handle, opened with FILE_FLAG_OVERLAPPED.
    WinHidConnection(void* handle, bool featureOnly, const HidCaps& caps);
    ~WinHidConnection() override;
    WinHidConnection(const WinHidConnection&) = delete;
    WinHidConnection& operator=(const WinHidConnection&) = delete;

    bool Write(const std::uint8_t* data, std::size_t length) override;
    bool SetFeature(const std::uint8_t* data, std::size_t length) override;
    // Starts the reading thread; ignored for a feature-only connection, for an
    // interface without input reports and on later calls.
    void StartReading(std::function<void(const std::uint8_t* report, std::size_t length)> sink) override;

    bool Usable() const { return !gone_; }
    bool FeatureOnly() const { return featureOnly_; }
    // The system's error code of the last failed call (0: none yet).
    unsigned long LastError() const { return lastError_; }
    // The number of input reports the system holds for this handle (0: unknown).
    unsigned long InputBufferCount() const;

    // How long a write or a feature report may take before it is cancelled.
    static constexpr unsigned long WriteTimeoutMs = 2000;
    static constexpr unsigned long FeatureTimeoutMs = 2000;
    // How long a cancelled write or feature report may take to end.
    static constexpr unsigned long CancelWaitMs = 500;
    // Input reports held by the system between two reads, as hidraw holds.
    static constexpr unsigned long InputBuffers = 64;

    // One overlapped transfer's event, OVERLAPPED and buffer, which must
    // stay alive until the system has ended the transfer.
    struct Transfer;

private:
    void ReadLoop();
    void Failed(unsigned long error, bool meansGone);
    bool Send(std::unique_ptr<Transfer>& transfer, bool feature, const std::uint8_t* data, std::size_t length);
    bool DeviceAnswers() const;

    void* handle_;
    void* stop_;        // manual-reset event: the reader is to end
    void* readDone_;    // the pending read's event
    const bool featureOnly_;
    const HidCaps caps_;
    std::atomic<bool> gone_{false};
    std::atomic<unsigned long> lastError_{0};
    std::thread reader_;
    std::function<void(const std::uint8_t*, std::size_t)> sink_;
    std::vector<std::uint8_t> input_;     // reading thread only, sized once
    std::unique_ptr<Transfer> output_;    // caller's thread only, sized once
    std::unique_ptr<Transfer> feature_;   // caller's thread only, sized once
};

// Whether a failed write or feature report with this system error code
// means that the device has left. Some codes mean that for certain; a few
// (ERROR_GEN_FAILURE, which some host controllers give on surprise removal
// and a target gives for a stalled report) only when the device no longer
// answers a request the HID class driver serves itself: deviceAnswers is
// asked for those alone.
bool WinFailureMeansGone(unsigned long error, const std::function<bool()>& deviceAnswers);

// Copies a report of length bytes into buffer, whose size is the interface's
// report length, and fills the rest with zeros; bytes past the buffer's size
// are dropped when all of them are zero. False (buffer untouched) when the
// report is empty or its excess carries data.
bool PadReport(const std::uint8_t* data, std::size_t length, std::vector<std::uint8_t>& buffer);
