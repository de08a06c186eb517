#pragma once
// Ctrl-C (and SIGTERM on POSIX systems) while a target command runs. The
// first one calls onFirst (which hands the abort to the event loop), a second
// one ends the program at once with status 130. No handler ever runs in the
// middle of the tool's work:
// - POSIX: the signals are blocked in every thread and taken by one thread of
//   their own with sigwait() (SignalWatcherPosix.cpp);
// - Windows: a console control handler, which the system runs on a thread of
//   its own (SignalWatcherWindows.cpp).
#include <atomic>
#include <functional>
#include <thread>

class SignalWatcher {
public:
    // POSIX: blocks SIGINT and SIGTERM in the calling thread; threads started
    // later inherit the mask. Call before any other thread is started.
    static void BlockSignals();

    // onFirst runs on the watcher's thread.
    explicit SignalWatcher(std::function<void()> onFirst);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    bool Interrupted() const { return interrupted_; }

    // One interruption, on the watcher's thread.
    void Deliver();

private:
    void Run();

    std::function<void()> onFirst_;
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
