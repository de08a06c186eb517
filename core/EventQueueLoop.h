#pragma once
#include "core/EventLoop.h"
#include "core/LoopWaiter.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class QueueTimer;

// An event loop of plain C++ for the command line and the tests. With the
// real clock a turn blocks until the next posted call or timer; with the
// manual clock a turn that finds nothing to do jumps the clock to the next
// timer, so time-outs cost no real time. Given a waiter (real clock only),
// the loop sleeps in it and offers its ReadinessWatch to the HID back end.
class EventQueueLoop : public EventLoop {
public:
    enum class Clock { Real, Manual };
    explicit EventQueueLoop(Clock clock = Clock::Real, std::unique_ptr<LoopWaiter> waiter = nullptr);
    ~EventQueueLoop() override;

    void ProcessMessages() override;
    bool Terminated() const override { return terminated_; }
    std::uint32_t TickCount() const override { return static_cast<std::uint32_t>(NowMs()); }
    void Sleep(std::uint32_t ms) override;
    void Post(std::function<void()> fn) override;
    void PostDelayed(std::uint32_t ms, std::function<void()> fn) override;
    void InvokeAndWait(const std::function<void()>& fn) override;
    bool IsLoopThread() const override { return std::this_thread::get_id() == owner_; }
    std::unique_ptr<OneShotTimer> CreateTimer(std::function<void()> onTimer) override;
    ReadinessWatch* Readiness() override { return waiter_.get(); }

    void Terminate();
    // Milliseconds since the loop was made (manual clock: virtual time).
    std::uint64_t NowMs() const;
    // Manual clock: moves time forward and runs what falls due on the way.
    void Advance(std::uint64_t ms);
    // Runs turns until pred() holds or, with the manual clock, nothing is left to do.
    // Returns pred().
    bool RunUntil(const std::function<bool()>& pred, std::uint64_t limitMs = 600000);
    // Nothing posted and no timer pending.
    bool Idle() const;
    void Wake();

private:
    friend class QueueTimer;
    using Key = std::pair<std::uint64_t, std::uint64_t>;  // due time, sequence
    Key Schedule(std::uint64_t due, std::function<void()> fn);
    bool RunReady();
    // The earliest due time of a delayed call or an enabled timer; false when none.
    bool NextDue(std::uint64_t& due) const;
    void WaitInWaiter();

    const Clock clock_;
    const std::thread::id owner_;
    std::atomic<bool> terminated_{false};
    std::uint64_t manualNow_ = 0;
    std::chrono::steady_clock::time_point start_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> posted_;
    std::map<Key, std::function<void()>> timed_;  // loop thread only
    std::uint64_t sequence_ = 0;
    std::vector<QueueTimer*> timers_;  // loop thread only
    std::unique_ptr<LoopWaiter> waiter_;
    bool inWaiter_ = false;  // under mutex_: a Post must wake the waiter
};
