#pragma once
// One simulated target served the way the system's HID stack serves a real
// one: the target keeps real time on a device thread of its own, and the
// connection's reading thread hands each input report to the sink and waits
// until it has been handled on the event-loop thread.
//
// The target's delays run from the moment an output report was written, as a
// device's clock would, so the thread hop into the simulated device costs
// the host nothing it would not pay with real hardware.
#include "device/DeviceTables.h"
#include "hid/HidBackend.h"
#include "hid/sim/TargetModel.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

class ThreadedConnection;

class ThreadedBackend : public HidBackend {
public:
    ThreadedBackend(const TargetConfig& config, const DeviceTables& tables);
    ~ThreadedBackend() override;
    ThreadedBackend(const ThreadedBackend&) = delete;
    ThreadedBackend& operator=(const ThreadedBackend&) = delete;

    std::vector<HidInterfaceInfo> Scan() override;
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo& info, std::string& error) override;
    void Watch(std::function<void()>) override {}

    // Commands (not fillers) written so far, in all and by command code.
    std::uint64_t CommandsWritten() const { return commands_.load(); }
    std::uint64_t CommandsWritten(std::uint8_t code) const { return byCode_[code].load(); }
    // Whether the device thread got real-time scheduling.
    bool TargetRealTime() const { return realTime_.load(); }

    // Where the time of each exchange goes: the moments a command was written,
    // its reply left the target, the reading thread took it up and the reply
    // handler ran. Kept for the first MaxStamps commands.
    enum Moment { Written, Sent, Read, Handled, Moments };
    static constexpr std::size_t MaxStamps = 4096;
    void Stamp(Moment moment);
    // Spread of (to - from) in microseconds over the stamped exchanges, from
    // one exchange's moment to the same or the next exchange's, with delayMs
    // taken off (the target's own reply time).
    struct Spread {
        double Mean = 0;
        double Median = 0;
        double P99 = 0;
    };
    Spread Span(Moment from, Moment to, bool nextExchange = false, double delayMs = 0) const;

    // Processor time of the device thread and of the open connection's reading thread.
    double TargetCpuSeconds();
    double ReaderCpuSeconds();

private:
    friend class ThreadedConnection;
    using Clock = std::chrono::steady_clock;

    struct Output {
        std::array<std::uint8_t, 64> Report{};
        Clock::time_point WrittenAt;
    };

    void Write(const std::uint8_t* data, std::size_t length);
    void Attach(ThreadedConnection* connection);
    void Detach(ThreadedConnection* connection);
    void RunTarget();
    void WaitUntilDue(std::unique_lock<std::mutex>& lock, Clock::time_point due);

    std::unique_ptr<TargetModel> model_;  // device thread only
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Output> outputs_;
    bool stop_ = false;
    ThreadedConnection* connection_ = nullptr;  // guarded by mutex_

    // Device thread only: the target's own notion of now, and its pending actions.
    Clock::time_point now_;
    std::multimap<Clock::time_point, std::function<void()>> timed_;
    Clock::duration lead_{};  // how much earlier than due its timed waits end

    std::atomic<bool> realTime_{false};
    std::atomic<std::uint64_t> commands_{0};
    std::array<std::atomic<std::uint64_t>, 256> byCode_{};
    std::array<std::array<std::atomic<std::int64_t>, Moments>, MaxStamps> stamps_{};
    std::atomic<std::size_t> stamped_{0};
    std::thread target_;
};
