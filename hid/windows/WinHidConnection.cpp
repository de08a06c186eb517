#include "hid/windows/WinHidConnection.h"

#include "hid/windows/HidApi.h"

#include <winioctl.h>
#include <hidclass.h>

#include <algorithm>
#include <cstring>

struct WinHidConnection::Transfer {
    explicit Transfer(std::size_t length) : Event(CreateEventW(nullptr, TRUE, FALSE, nullptr)), Buffer(length) {}
    ~Transfer()
    {
        if (Event != nullptr)
            CloseHandle(Event);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    HANDLE Event;
    OVERLAPPED Overlapped{};
    std::vector<std::uint8_t> Buffer;
};

bool PadReport(const std::uint8_t* data, std::size_t length, std::vector<std::uint8_t>& buffer)
{
    if (data == nullptr || length == 0)
        return false;
    const std::size_t kept = std::min(length, buffer.size());
    if (std::any_of(data + kept, data + length, [](std::uint8_t byte) { return byte != 0; }))
        return false;
    std::memcpy(buffer.data(), data, kept);
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(kept), buffer.end(), std::uint8_t{0});
    return true;
}

namespace {

// Not in MinGW-w64's winerror.h.
constexpr unsigned long ErrorNoSuchDevice = 433;

}  // namespace

bool WinFailureMeansGone(unsigned long error, const std::function<bool()>& deviceAnswers)
{
    switch (error) {
    case ERROR_DEVICE_NOT_CONNECTED:  // the usual one for an unplugged device
    case ERROR_FILE_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ErrorNoSuchDevice:
    case ERROR_BAD_COMMAND:
    case ERROR_INVALID_HANDLE:
    case ERROR_OPERATION_ABORTED:     // the system ended the I/O of a removed device
        return true;
    case ERROR_GEN_FAILURE:           // a stalled report, or a surprise removal
    case ERROR_IO_DEVICE:
    case ERROR_NOT_READY:
        return deviceAnswers && !deviceAnswers();
    default:
        return false;
    }
}

WinHidConnection::WinHidConnection(void* handle, bool featureOnly, const HidCaps& caps)
    : handle_(handle),
      stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      readDone_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      featureOnly_(featureOnly),
      caps_(caps),
      input_(caps.InputReportByteLength),
      output_(std::make_unique<Transfer>(caps.OutputReportByteLength)),
      feature_(std::make_unique<Transfer>(caps.FeatureReportByteLength))
{
    // Windows holds 32 input reports by default; a burst of replies beyond
    // that while the reading thread waits would be lost.
    if (!featureOnly_ && caps.InputReportByteLength > 0)
        HidD_SetNumInputBuffers(handle_, InputBuffers);
}

WinHidConnection::~WinHidConnection()
{
    if (reader_.joinable()) {
        SetEvent(stop_);
        reader_.join();
    }
    for (HANDLE event : {stop_, readDone_})
        if (event != nullptr)
            CloseHandle(event);
    CloseHandle(handle_);
}

unsigned long WinHidConnection::InputBufferCount() const
{
    ULONG count = 0;
    return HidD_GetNumInputBuffers(handle_, &count) ? count : 0;
}

void WinHidConnection::Failed(unsigned long error, bool meansGone)
{
    lastError_ = error;
    if (meansGone)
        gone_ = true;
}

bool WinHidConnection::DeviceAnswers() const
{
    // Served by the HID class driver from what it holds, without a request
    // to the device; it fails once the device has been removed.
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    return HidD_GetAttributes(handle_, &attributes) != FALSE;
}

bool WinHidConnection::Send(std::unique_ptr<Transfer>& transfer, bool feature, const std::uint8_t* data,
                            std::size_t length)
{
    if (gone_ || !transfer || transfer->Event == nullptr || !PadReport(data, length, transfer->Buffer))
        return false;
    Transfer& io = *transfer;
    io.Overlapped = OVERLAPPED{};
    io.Overlapped.hEvent = io.Event;
    ResetEvent(io.Event);
    const auto size = static_cast<DWORD>(io.Buffer.size());
    // A feature report through its IOCTL rather than HidD_SetFeature, which
    // waits for the driver without a limit of its own.
    const BOOL started = feature ? DeviceIoControl(handle_, IOCTL_HID_SET_FEATURE, io.Buffer.data(), size, nullptr, 0,
                                                   nullptr, &io.Overlapped)
                                 : WriteFile(handle_, io.Buffer.data(), size, nullptr, &io.Overlapped);
    const auto answers = [this] { return DeviceAnswers(); };
    if (!started) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            Failed(error, WinFailureMeansGone(error, answers));
            return false;
        }
        if (WaitForSingleObject(io.Event, feature ? FeatureTimeoutMs : WriteTimeoutMs) != WAIT_OBJECT_0) {
            // The device takes no more reports for now.
            CancelIoEx(handle_, &io.Overlapped);
            if (WaitForSingleObject(io.Event, CancelWaitMs) != WAIT_OBJECT_0) {
                // The system has not ended it: the buffer and the OVERLAPPED
                // stay its own for good, and this device is not used again.
                transfer.release();
                Failed(ERROR_TIMEOUT, true);
                return false;
            }
            DWORD done = 0;
            const BOOL ended = GetOverlappedResult(handle_, &io.Overlapped, &done, FALSE);
            if (ended && (feature || done == size))
                return true;  // completed before the cancellation reached it
            // Ended by the cancellation, or failed on its own meanwhile.
            const DWORD error = ended ? ERROR_TIMEOUT : GetLastError();
            const bool cancelled = error == ERROR_OPERATION_ABORTED || error == ERROR_TIMEOUT;
            Failed(cancelled ? ERROR_TIMEOUT : error, !cancelled && WinFailureMeansGone(error, answers));
            return false;
        }
    }
    DWORD done = 0;
    if (!GetOverlappedResult(handle_, &io.Overlapped, &done, TRUE)) {
        const DWORD error = GetLastError();
        Failed(error, WinFailureMeansGone(error, answers));
        return false;
    }
    return feature || done == size;
}

bool WinHidConnection::Write(const std::uint8_t* data, std::size_t length)
{
    return !featureOnly_ && Send(output_, false, data, length);
}

bool WinHidConnection::SetFeature(const std::uint8_t* data, std::size_t length)
{
    return Send(feature_, true, data, length);
}

void WinHidConnection::StartReading(std::function<void(const std::uint8_t*, std::size_t)> sink)
{
    if (reader_.joinable() || featureOnly_ || input_.empty() || stop_ == nullptr || readDone_ == nullptr)
        return;
    sink_ = std::move(sink);
    reader_ = std::thread([this] { ReadLoop(); });
}

void WinHidConnection::ReadLoop()
{
    const HANDLE events[2] = {stop_, readDone_};
    while (!gone_) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = readDone_;
        ResetEvent(readDone_);
        DWORD got = 0;
        if (!ReadFile(handle_, input_.data(), static_cast<DWORD>(input_.size()), nullptr, &overlapped)) {
            const DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING) {
                Failed(error, true);
                return;
            }
            const DWORD woken = WaitForMultipleObjects(2, events, FALSE, INFINITE);
            if (woken != WAIT_OBJECT_0 + 1) {
                // Shutting down (or the wait itself failed): the read must
                // have ended before input_ may go.
                CancelIoEx(handle_, &overlapped);
                GetOverlappedResult(handle_, &overlapped, &got, TRUE);
                if (woken != WAIT_OBJECT_0)
                    Failed(GetLastError(), true);
                return;
            }
        }
        if (!GetOverlappedResult(handle_, &overlapped, &got, TRUE)) {
            const DWORD error = GetLastError();
            const bool stopping = WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0;
            Failed(error, !(stopping && error == ERROR_OPERATION_ABORTED));
            return;
        }
        if (got > 0 && sink_)
            sink_(input_.data(), got);
    }
}
