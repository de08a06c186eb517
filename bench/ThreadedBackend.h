#pragma once
// One simulated target served the way the system's HID stack serves a real
// one: the connection's reading thread takes up each input report the moment
// it exists and hands it to the sink, which returns once the report has been
// handled on the event-loop thread.
//
// The target itself lives on that reading thread, standing in for the device
// and the kernel below the read: a report due at a time wakes the reader at
// that time, as an interrupt would. The target's delays run from the moment a
// command was written, as a device's clock would, so nothing of the simulation
// is charged to the host. Its waits end a little early and spin out the rest,
// since the system's timed waits wake tens of microseconds late; that spin is
// the simulated device's processor time, kept apart from the host's.
// Without spinning (SetSpinning(false)) a reply is due when the timed wait
// ends: no processor time of the host is spent on the device, which matters
// once several simulated boards share the machine's processors.
#include "device/DeviceTables.h"
#include "hid/HidBackend.h"
#include "sim/TargetModel.h"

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
#include <vector>

class ThreadedConnection;

class ThreadedBackend : public HidBackend {
public:
    using Clock = std::chrono::steady_clock;

    ThreadedBackend(const TargetConfig& config, const DeviceTables& tables);
    ~ThreadedBackend() override;
    ThreadedBackend(const ThreadedBackend&) = delete;
    ThreadedBackend& operator=(const ThreadedBackend&) = delete;

    std::vector<HidInterfaceInfo> Scan() override;
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo& info, std::string& error) override;
    void Watch(std::function<void()>) override {}
    // Whether timed waits end early and spin out the rest (the default). Set
    // before the target is opened.
    void SetSpinning(bool spin) { spin_ = spin; }

    // Commands (not fillers) written so far, in all and by command code.
    std::uint64_t CommandsWritten() const { return commands_.load(); }
    std::uint64_t CommandsWritten(std::uint8_t code) const { return byCode_[code].load(); }

    // Processor time of the reading thread, split into the host's part
    // (handing reports over) and the simulated target's part.
    double ReaderCpuSeconds() const;
    double SimulatedTargetCpuSeconds() const;

    // Where the time of each exchange goes: the moments a command was
    // written, its reply was due from the target, the reading thread handed it
    // over and the reply handler ran. Kept for the first MaxStamps commands.
    enum Moment { Written, Due, Read, Handled, Moments };
    static constexpr std::size_t MaxStamps = 4096;
    void Stamp(Moment moment, Clock::time_point at = Clock::now());
    struct Spread {
        double Mean = 0;
        double Median = 0;
        double P99 = 0;
    };
    // (to - from) in microseconds, from one exchange's moment to the same or
    // the next exchange's.
    Spread Span(Moment from, Moment to, bool nextExchange = false) const;

private:
    friend class ThreadedConnection;

    struct Output {
        std::array<std::uint8_t, 64> Report{};
        Clock::time_point WrittenAt;
    };

    void Write(const std::uint8_t* data, std::size_t length);
    // The reading thread: keeps the target's time and hands its reports to the sink.
    void Run(const std::function<void(const std::uint8_t*, std::size_t)>& sink);
    void WaitForWork(std::unique_lock<std::mutex>& lock);
    void RunTarget(std::unique_lock<std::mutex>& lock);
    void SpinUntil(Clock::time_point due);
    void Stop();

    TargetConfig config_;
    std::unique_ptr<TargetModel> model_;  // reading thread only

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Output> outputs_;
    bool stop_ = false;
    std::thread reader_;

    // Reading thread only: the target's own notion of now, its pending
    // actions, the reports it sent and how early timed waits end.
    Clock::time_point now_;
    std::multimap<Clock::time_point, std::function<void()>> timed_;
    std::vector<std::array<std::uint8_t, 64>> sent_;
    Clock::duration lead_{};
    bool spin_ = true;

    std::atomic<std::int64_t> simulatedNanos_{0};
    std::atomic<std::uint64_t> commands_{0};
    std::array<std::atomic<std::uint64_t>, 256> byCode_{};
    std::array<std::array<std::atomic<std::int64_t>, Moments>, MaxStamps> stamps_{};
    std::atomic<std::size_t> stamped_{0};
};
