#pragma once
#include <cstdint>
#include <functional>
#include <memory>

// A repeating timer with the Enabled/Interval semantics of the reply timer:
// while enabled it calls its handler every Interval milliseconds; disabling
// and enabling it again starts a full interval.
class OneShotTimer {
public:
    virtual ~OneShotTimer() = default;
    virtual bool Enabled() const = 0;
    virtual void SetEnabled(bool enabled) = 0;
    virtual std::uint32_t Interval() const = 0;
    virtual void SetInterval(std::uint32_t ms) = 0;
};

// Lets a HID back end have the loop thread itself wait for input on the
// system's I/O handles (file descriptors), in place of a reading thread per
// interface. Called on the loop thread only.
class ReadinessWatch {
public:
    virtual ~ReadinessWatch() = default;
    // From the next turn on, onReady runs on the loop thread whenever the
    // handle has input or an error pending; it must take that input, or
    // Remove the handle. False when the handle cannot be watched.
    virtual bool Add(std::intptr_t handle, std::function<void()> onReady) = 0;
    // Safe inside any onReady, its own included: the handler is not called again.
    virtual void Remove(std::intptr_t handle) = 0;
};

// The event loop of the thread that runs the whole tool. Every callback given
// here runs on that thread.
class EventLoop {
public:
    virtual ~EventLoop() = default;

    // Handles the events that are pending. When none is pending it may block
    // until the next one arrives (a posted call, a timer, operator input).
    virtual void ProcessMessages() = 0;
    // True once the application is closing.
    virtual bool Terminated() const = 0;
    // Millisecond tick counter; wraps modulo 2^32.
    virtual std::uint32_t TickCount() const = 0;
    // Blocks the loop thread for ms milliseconds without handling events.
    virtual void Sleep(std::uint32_t ms) = 0;

    // Thread-safe: runs fn on the loop thread in a later turn.
    virtual void Post(std::function<void()> fn) = 0;
    // Runs fn on the loop thread after ms milliseconds (call from the loop thread).
    virtual void PostDelayed(std::uint32_t ms, std::function<void()> fn) = 0;
    // Thread-safe: runs fn on the loop thread and returns once it has run.
    // Called on the loop thread itself it runs fn at once.
    virtual void InvokeAndWait(const std::function<void()>& fn) = 0;
    // True on the loop thread.
    virtual bool IsLoopThread() const = 0;

    virtual std::unique_ptr<OneShotTimer> CreateTimer(std::function<void()> onTimer) = 0;

    // The loop's waiting on I/O handles; null when it has none.
    virtual ReadinessWatch* Readiness() { return nullptr; }

    // While on, the caller measures how long its exchanges take: the loop
    // holds back work of its own that would fall into those times (a
    // window's repaints), for a moment at most.
    virtual void SetTimingSensitive(bool /*on*/) {}
};
