#include "core/EventQueueLoop.h"

#include <algorithm>
#include <chrono>

class QueueTimer : public OneShotTimer {
public:
    QueueTimer(EventQueueLoop& loop, std::function<void()> onTimer) : loop_(loop), onTimer_(std::move(onTimer)) {}
    ~QueueTimer() override { Stop(); }

    bool Enabled() const override { return enabled_; }
    void SetEnabled(bool enabled) override
    {
        if (enabled == enabled_)
            return;
        enabled_ = enabled;
        if (enabled)
            Start();
        else
            Stop();
    }
    std::uint32_t Interval() const override { return interval_; }
    void SetInterval(std::uint32_t ms) override
    {
        interval_ = ms;
        if (enabled_) {
            Stop();
            Start();
        }
    }

private:
    void Start()
    {
        scheduled_ = true;
        key_ = loop_.Schedule(loop_.NowMs() + interval_, [this] { Fire(); });
    }
    void Stop()
    {
        if (scheduled_)
            loop_.Cancel(key_);
        scheduled_ = false;
    }
    void Fire()
    {
        scheduled_ = false;
        onTimer_();
        if (enabled_ && !scheduled_)
            Start();
    }

    EventQueueLoop& loop_;
    std::function<void()> onTimer_;
    bool enabled_ = false;
    bool scheduled_ = false;
    std::uint32_t interval_ = 1000;
    EventQueueLoop::Key key_{};
};

EventQueueLoop::EventQueueLoop(Clock clock)
    : clock_(clock), owner_(std::this_thread::get_id()), start_(std::chrono::steady_clock::now())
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
    Key key{due, ++sequence_};
    timed_.emplace(key, std::move(fn));
    return key;
}

void EventQueueLoop::Cancel(const Key& key)
{
    timed_.erase(key);
}

void EventQueueLoop::Post(std::function<void()> fn)
{
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(fn));
    }
    wake_.notify_all();
}

void EventQueueLoop::Wake()
{
    wake_.notify_all();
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
        auto node = timed_.extract(timed_.begin());
        node.mapped()();
        ran = true;
    }
    return ran;
}

void EventQueueLoop::ProcessMessages()
{
    if (RunReady())
        return;
    if (clock_ == Clock::Manual) {
        bool postedMeanwhile = false;
        {
            // Another thread (a reading thread) may still post; give it a moment.
            std::unique_lock lock(mutex_);
            if (posted_.empty() && timed_.empty())
                wake_.wait_for(lock, std::chrono::milliseconds(20), [&] { return !posted_.empty() || terminated_; });
            postedMeanwhile = !posted_.empty();
        }
        if (!postedMeanwhile && !timed_.empty())
            manualNow_ = std::max(manualNow_, timed_.begin()->first.first);
        RunReady();
        return;
    }
    {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return !posted_.empty() || terminated_; };
        if (timed_.empty()) {
            wake_.wait(lock, ready);
        } else {
            const auto due = start_ + std::chrono::milliseconds(timed_.begin()->first.first);
            wake_.wait_until(lock, due, ready);
        }
    }
    RunReady();
}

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
    while (!timed_.empty() && timed_.begin()->first.first <= target) {
        manualNow_ = std::max(manualNow_, timed_.begin()->first.first);
        RunReady();
    }
    manualNow_ = target;
    RunReady();
}

bool EventQueueLoop::RunUntil(const std::function<bool()>& pred, std::uint64_t limitMs)
{
    const std::uint64_t end = NowMs() + limitMs;
    while (!pred() && NowMs() < end && !terminated_) {
        if (clock_ == Clock::Manual && Idle())
            break;
        ProcessMessages();
    }
    return pred();
}

bool EventQueueLoop::Idle() const
{
    std::lock_guard lock(mutex_);
    return posted_.empty() && timed_.empty();
}
