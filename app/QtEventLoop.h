#pragma once
#include "core/EventLoop.h"

#include <QElapsedTimer>
#include <QObject>

#include <atomic>

// The core's event loop on Qt's: one turn is one processEvents call that
// waits for the next event when none is pending.
class QtEventLoop : public EventLoop {
public:
    QtEventLoop();
    ~QtEventLoop() override;

    void ProcessMessages() override;
    bool Terminated() const override { return terminated_; }
    std::uint32_t TickCount() const override;
    void Sleep(std::uint32_t ms) override;
    void Post(std::function<void()> fn) override;
    void PostDelayed(std::uint32_t ms, std::function<void()> fn) override;
    void InvokeAndWait(const std::function<void()>& fn) override;
    bool IsLoopThread() const override;
    std::unique_ptr<OneShotTimer> CreateTimer(std::function<void()> onTimer) override;

    // The application is closing: waiting operations end.
    void Terminate() { terminated_ = true; }

private:
    QObject context_;
    QElapsedTimer clock_;
    std::atomic<bool> terminated_{false};
};
