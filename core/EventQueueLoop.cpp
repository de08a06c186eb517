#include "core/EventQueueLoop.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

// A timer keeps its own due time and is looked at by the loop on every turn,
// so arming it allocates nothing.
class QueueTimer : public OneShotTimer {
public:
    QueueTimer(EventQueueLoop& loop, std::function<void()> onTimer) : loop_(loop), onTimer_(std::move(onTimer))
    {
        // The loop keeps a bare pointer, which the destructor takes out again, so a timer must be
        // destroyed before its loop.
        loop_.timers_.push_back(this);
    }
    ~QueueTimer() override { std::erase(loop_.timers_, this); }

    bool Enabled() const override { return enabled_; }
    void SetEnabled(bool enabled) override
    {
        // Enabling a timer that already runs leaves its due time alone.
        if (enabled && !enabled_)
            due_ = loop_.NowMs() + interval_;
        enabled_ = enabled;
    }
    std::uint32_t Interval() const override { return interval_; }
    void SetInterval(std::uint32_t ms) override
    {
        interval_ = ms;
        if (enabled_)
            due_ = loop_.NowMs() + interval_;
    }

    bool DueBy(std::uint64_t now) const { return enabled_ && due_ <= now; }
    bool Pending(std::uint64_t& due) const
    {
        if (enabled_)
            due = std::min(due, due_);
        return enabled_;
    }
    // While enabled it goes on firing every interval.
    void Fire(std::uint64_t now)
    {
        // Set before the handler runs, so that a handler's own change to the interval or the
        // enabled state holds. Counting from now drops missed firings: due at 1000 but fired at
        // 1300, a 1000 ms timer is next due at 2300.
        due_ = now + interval_;
        onTimer_();
    }

private:
    EventQueueLoop& loop_;
    std::function<void()> onTimer_;
    bool enabled_ = false;
    std::uint32_t interval_ = 1000;
    std::uint64_t due_ = 0;
};

EventQueueLoop::EventQueueLoop(Clock clock, std::unique_ptr<LoopWaiter> waiter)
    : clock_(clock),
      owner_(std::this_thread::get_id()),
      start_(std::chrono::steady_clock::now()),
      waiter_(clock == Clock::Real ? std::move(waiter) : nullptr)
{
}

EventQueueLoop::~EventQueueLoop() = default;

std::uint64_t EventQueueLoop::NowMs() const
{
    if (clock_ == Clock::Manual)
        return manualNow_;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
}

EventQueueLoop::Key EventQueueLoop::Schedule(std::uint64_t due, std::function<void()> fn)
{
    // The sequence number keeps keys unique and runs calls with the same due time in the order
    // they were scheduled.
    Key key{due, ++sequence_};
    timed_.emplace(key, std::move(fn));
    return key;
}

void EventQueueLoop::Post(std::function<void()> fn)
{
    bool inWaiter = false;
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(fn));
        // Read under the same lock as the push: either WaitInWaiter finds the call and does not
        // sleep, or the flag is seen here and the waiter is woken.
        inWaiter = inWaiter_;
    }
    if (inWaiter)
        waiter_->Wake();
    else
        wake_.notify_all();
}

// Set under the lock that the wait checks its condition under: set outside
// it, the flag and its wake-up could fall between the waiting thread's check
// and its sleep, and that thread would sleep on for good.
void EventQueueLoop::Terminate()
{
    {
        std::lock_guard lock(mutex_);
        terminated_ = true;
    }
    Wake();
}

void EventQueueLoop::Wake()
{
    wake_.notify_all();
    if (waiter_)
        waiter_->Wake();
}

void EventQueueLoop::PostDelayed(std::uint32_t ms, std::function<void()> fn)
{
    Schedule(NowMs() + ms, std::move(fn));
}

void EventQueueLoop::InvokeAndWait(const std::function<void()>& fn)
{
    if (IsLoopThread()) {
        fn();
        return;
    }
    // Shared ownership keeps the mutex alive until the loop thread has unlocked it, even if the
    // caller has already returned.
    auto done = std::make_shared<bool>(false);
    auto doneMutex = std::make_shared<std::mutex>();
    auto doneCv = std::make_shared<std::condition_variable>();
    Post([&fn, done, doneMutex, doneCv] {
        fn();
        std::lock_guard lock(*doneMutex);
        *done = true;
        doneCv->notify_all();
    });
    std::unique_lock lock(*doneMutex);
    doneCv->wait(lock, [&] { return *done || terminated_; });
}

std::unique_ptr<OneShotTimer> EventQueueLoop::CreateTimer(std::function<void()> onTimer)
{
    return std::make_unique<QueueTimer>(*this, std::move(onTimer));
}

bool EventQueueLoop::RunReady()
{
    bool ran = false;
    // The calls posted before this turn, one at a time, so that a call may
    // itself pump the loop (a nested wait) without disturbing this turn.
    std::size_t pending = 0;
    {
        std::lock_guard lock(mutex_);
        // The count bounds the turn: a call that posts itself again can't keep it going forever.
        pending = posted_.size();
    }
    for (; pending > 0; --pending) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (posted_.empty())
                break;
            fn = std::move(posted_.front());
            posted_.pop_front();
        }
        fn();
        ran = true;
    }
    // Everything due now, in order of due time; entries scheduled meanwhile
    // for the same instant run in this turn as well.
    const std::uint64_t now = NowMs();
    while (!timed_.empty() && timed_.begin()->first.first <= now) {
        // Taken out of the map before it runs, so the call may schedule others or pump the loop
        // without running twice.
        auto node = timed_.extract(timed_.begin());
        node.mapped()();
        ran = true;
    }
    // A handler may make or destroy timers: walk by index.
    for (std::size_t i = 0; i < timers_.size(); ++i) {
        if (timers_[i]->DueBy(now)) {
            timers_[i]->Fire(now);
            ran = true;
        }
    }
    return ran;
}

bool EventQueueLoop::NextDue(std::uint64_t& due) const
{
    due = timed_.empty() ? UINT64_MAX : timed_.begin()->first.first;
    bool any = !timed_.empty();
    // Pending comes first in the test because it also lowers due; placed after any, it would be
    // skipped once any is true.
    for (const QueueTimer* timer : timers_)
        any = timer->Pending(due) || any;
    return any;
}

void EventQueueLoop::ProcessMessages()
{
    if (RunReady())
        return;
    std::uint64_t due = 0;
    if (clock_ == Clock::Manual) {
        bool postedMeanwhile = false;
        {
            // Another thread (a reading thread) may still post; give it a moment.
            std::unique_lock lock(mutex_);
            if (posted_.empty() && !NextDue(due))
                wake_.wait_for(lock, std::chrono::milliseconds(20), [&] { return !posted_.empty() || terminated_; });
            postedMeanwhile = !posted_.empty();
        }
        // A posted call runs before time moves.
        if (!postedMeanwhile && NextDue(due))
            manualNow_ = std::max(manualNow_, due);
        RunReady();
        return;
    }
    if (waiter_) {
        WaitInWaiter();
        RunReady();
        return;
    }
    {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return !posted_.empty() || terminated_; };
        if (!NextDue(due))
            wake_.wait(lock, ready);
        else
            wake_.wait_until(lock, start_ + std::chrono::milliseconds(due), ready);
    }
    RunReady();
}

// Sleeps in the waiter until a call is posted, a handle is ready (its
// handler runs inside Wait) or the next timer falls due.
void EventQueueLoop::WaitInWaiter()
{
    {
        std::lock_guard lock(mutex_);
        if (!posted_.empty() || terminated_)
            return;
        inWaiter_ = true;
    }
    int timeoutMs = -1;
    std::uint64_t due = 0;
    if (NextDue(due)) {
        const std::uint64_t now = NowMs();
        // A due time already past gives 0, as the unsigned difference would wrap. Due 1500 at 1200
        // gives 300.
        timeoutMs = due <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(due - now, INT32_MAX));
    }
    waiter_->Wait(timeoutMs);
    std::lock_guard lock(mutex_);
    inWaiter_ = false;
}

// With the manual clock nothing that falls due runs here; it waits for the next turn.
void EventQueueLoop::Sleep(std::uint32_t ms)
{
    if (clock_ == Clock::Manual)
        manualNow_ += ms;
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void EventQueueLoop::Advance(std::uint64_t ms)
{
    const std::uint64_t target = manualNow_ + ms;
    std::uint64_t due = 0;
    while (NextDue(due) && due <= target) {
        manualNow_ = std::max(manualNow_, due);
        RunReady();
    }
    // A call that waited in a nested turn may have taken the clock further.
    manualNow_ = std::max(manualNow_, target);
    RunReady();
}

bool EventQueueLoop::RunUntil(const std::function<bool()>& pred, std::uint64_t limitMs)
{
    const std::uint64_t end = NowMs() + limitMs;
    while (!pred() && NowMs() < end && !terminated_) {
        // Without this an idle manual clock would stand still and the loop could go on forever.
        if (clock_ == Clock::Manual && Idle())
            break;
        ProcessMessages();
    }
    return pred();
}

bool EventQueueLoop::Idle() const
{
    std::uint64_t due = 0;
    std::lock_guard lock(mutex_);
    return posted_.empty() && !NextDue(due);
}
