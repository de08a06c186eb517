#pragma once
// Ctrl-C and SIGTERM while a target command runs. The signals are blocked in
// every thread and taken by one thread of their own with sigwait(), so no
// handler ever runs in the middle of the tool's work: the first signal calls
// onFirst (which hands the abort to the event loop), a second one ends the
// program at once with status 130.
#include <atomic>
#include <functional>
#include <thread>

class SignalWatcher {
public:
    // Blocks SIGINT and SIGTERM in the calling thread; threads started later
    // inherit the mask. Call before any other thread is started.
    static void BlockSignals();

    // onFirst runs on the watcher's thread.
    explicit SignalWatcher(std::function<void()> onFirst);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    bool Interrupted() const { return interrupted_; }

private:
    void Run();

    std::function<void()> onFirst_;
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
