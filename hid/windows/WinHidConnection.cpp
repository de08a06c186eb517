#include "hid/windows/WinHidConnection.h"

#include "hid/windows/HidApi.h"

#include <algorithm>
#include <cstring>

bool PadReport(const std::uint8_t* data, std::size_t length, std::vector<std::uint8_t>& buffer)
{
    if (data == nullptr || length == 0 || length > buffer.size())
        return false;
    std::memcpy(buffer.data(), data, length);
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(length), buffer.end(), std::uint8_t{0});
    return true;
}

bool WinFailureMeansGone(unsigned long error)
{
    switch (error) {
    case ERROR_DEVICE_NOT_CONNECTED:  // the usual one for an unplugged device
    case ERROR_FILE_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_COMMAND:
    case ERROR_INVALID_HANDLE:
    case ERROR_OPERATION_ABORTED:     // the system ended the I/O of a removed device
        return true;
    default:
        return false;
    }
}

WinHidConnection::WinHidConnection(void* handle, bool featureOnly, const HidCaps& caps)
    : handle_(handle),
      stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      readDone_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      writeDone_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      featureOnly_(featureOnly),
      caps_(caps),
      input_(caps.InputReportByteLength),
      output_(caps.OutputReportByteLength),
      feature_(caps.FeatureReportByteLength)
{
}

WinHidConnection::~WinHidConnection()
{
    if (reader_.joinable()) {
        SetEvent(stop_);
        reader_.join();
    }
    for (HANDLE event : {stop_, readDone_, writeDone_})
        if (event != nullptr)
            CloseHandle(event);
    CloseHandle(handle_);
}

void WinHidConnection::Failed(unsigned long error, bool meansGone)
{
    lastError_ = error;
    if (meansGone)
        gone_ = true;
}

bool WinHidConnection::Write(const std::uint8_t* data, std::size_t length)
{
    if (gone_ || featureOnly_ || writeDone_ == nullptr || !PadReport(data, length, output_))
        return false;
    OVERLAPPED overlapped{};
    overlapped.hEvent = writeDone_;
    ResetEvent(writeDone_);
    DWORD written = 0;
    if (!WriteFile(handle_, output_.data(), static_cast<DWORD>(output_.size()), nullptr, &overlapped)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            Failed(error, WinFailureMeansGone(error));
            return false;
        }
        if (WaitForSingleObject(writeDone_, WriteTimeoutMs) != WAIT_OBJECT_0) {
            // The device takes no more reports for now; the buffer must stay
            // untouched until the cancelled write has ended.
            CancelIoEx(handle_, &overlapped);
            GetOverlappedResult(handle_, &overlapped, &written, TRUE);
            Failed(ERROR_TIMEOUT, false);
            return false;
        }
    }
    if (!GetOverlappedResult(handle_, &overlapped, &written, TRUE)) {
        const DWORD error = GetLastError();
        Failed(error, WinFailureMeansGone(error));
        return false;
    }
    return written == output_.size();
}

bool WinHidConnection::SetFeature(const std::uint8_t* data, std::size_t length)
{
    if (gone_ || !PadReport(data, length, feature_))
        return false;
    if (HidD_SetFeature(handle_, feature_.data(), static_cast<ULONG>(feature_.size())))
        return true;
    const DWORD error = GetLastError();
    Failed(error, WinFailureMeansGone(error));
    return false;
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
