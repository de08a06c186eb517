#pragma once
#include "core/EventLoop.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

// The core's event loop on Qt's: one turn is one processEvents call that
// waits for the next event when none is pending.
//
// Delayed calls and timers do not use Qt's timers: on Windows those follow
// the system's timer tick (about 15.6 ms; under wine, the tick of its shared
// clock), which would stretch every 1 ms wait of an exchange to a tick. A
// thread of the loop's own waits for the earliest due time on the steady clock
// and posts the call to the loop, which any Qt event loop then delivers (the
// window's, a dialog's, a processEvents turn). Due times lie on the
// millisecond grid of TickCount, as in the command line's loop: a call for
// ms milliseconds runs once the tick count has advanced by ms.
//
// Posted calls go into a queue of the loop's own, which a turn runs from
// directly and which a Qt event also reaches, for Qt's own loops (a dialog's).
// On Windows a turn waits by itself and runs Qt's dispatcher only before it
// waits for a message and otherwise once a frame (see ProcessMessages).
class QtEventLoop : public EventLoop {
public:
    QtEventLoop();
    ~QtEventLoop() override;
    QtEventLoop(const QtEventLoop&) = delete;
    QtEventLoop& operator=(const QtEventLoop&) = delete;

    void ProcessMessages() override;
    bool Terminated() const override { return terminated_; }
    std::uint32_t TickCount() const override;
    void Sleep(std::uint32_t ms) override;
    void Post(std::function<void()> fn) override;
    void PostDelayed(std::uint32_t ms, std::function<void()> fn) override;
    void InvokeAndWait(const std::function<void()>& fn) override;
    bool IsLoopThread() const override;
    std::unique_ptr<OneShotTimer> CreateTimer(std::function<void()> onTimer) override;
#ifdef _WIN32
    void SetTimingSensitive(bool on) override { timingSensitive_ = on; }
#endif

    // The application is closing: waiting operations end.
    void Terminate() { terminated_ = true; }

    using Clock = std::chrono::steady_clock;
    using DueKey = std::pair<Clock::time_point, std::uint64_t>;
    // Thread-safe: fn is posted to the loop at due. The key cancels it.
    DueKey PostAt(Clock::time_point due, std::function<void()> fn);
    // True when the call had not been posted yet.
    bool Cancel(const DueKey& key);
    // When the tick count will have advanced by ms from now.
    Clock::time_point DueAfter(std::uint32_t ms) const;

private:
    void RunDeadlines();

    QObject context_;
    const Clock::time_point start_ = Clock::now();
    std::atomic<bool> terminated_{false};

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<DueKey, std::function<void()>> due_;
    std::uint64_t sequence_ = 0;
    // What the deadline thread waits for: its wake-up time, or max() for a new call.
    Clock::time_point waitingUntil_ = Clock::time_point::max();
    bool stop_ = false;
    std::thread deadlines_;

    // The calls posted, run one at a time by the loop thread.
    bool RunCalls();
    void PostViaQt();
    void TakeDueCalls();
    std::mutex callsMutex_;
    std::deque<std::function<void()>> calls_;  // posted, not yet run
    bool waiting_ = false;                     // the loop thread waits in a turn (Windows)
    bool viaQtPending_ = false;                // a Qt event that runs the calls is on its way
    std::atomic<std::uint64_t> ran_{0};        // calls run so far

#ifdef _WIN32
    // How often the window gets a pass of Qt's dispatcher: a frame at 60 Hz
    // while the loop has time; ten a second while exchanges keep it busy,
    // that is while a call comes within PassGrace of each wait.
    static constexpr auto PassInterval = std::chrono::milliseconds(16);
    static constexpr auto BusyPassInterval = std::chrono::milliseconds(100);
    static constexpr unsigned long PassGrace = 4;
    // While timing sensitive, passes wait up to this long.
    static constexpr auto HeldPassLimit = std::chrono::milliseconds(1000);
    bool timingSensitive_ = false;
    bool Pass();
    bool WaitAndRun(unsigned long ms, bool messages);
    void RunCallsUntilPass(Clock::duration interval);
    static unsigned long MillisecondsUntil(Clock::time_point when);
    Clock::duration SincePass() const;
    bool WaitForCall(unsigned long ms, bool messages = false);
    void* wake_ = nullptr;  // ends the loop thread's wait for a call
    Clock::time_point lastPass_{};
#endif
};
