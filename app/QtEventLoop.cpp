#include "app/QtEventLoop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

#ifdef _WIN32
#include <windows.h>
#include <timeapi.h>
#endif

namespace {

// Repeats every interval while enabled; the handler may disable it.
class QtTimer : public OneShotTimer {
public:
    QtTimer(QtEventLoop& loop, std::function<void()> onTimer)
        : loop_(loop), state_(std::make_shared<State>(State{std::move(onTimer)}))
    {
    }
    ~QtTimer() override { Disarm(); }

    bool Enabled() const override { return state_->Enabled; }
    void SetEnabled(bool enabled) override
    {
        if (enabled && !state_->Enabled)
            Arm();
        else if (!enabled)
            Disarm();
    }
    std::uint32_t Interval() const override { return interval_; }
    void SetInterval(std::uint32_t ms) override
    {
        interval_ = ms;
        if (state_->Enabled) {
            Disarm();
            Arm();
        }
    }

private:
    struct State {
        std::function<void()> OnTimer;
        bool Enabled = false;
        std::uint64_t Generation = 0;  // a firing of an earlier arming is stale
    };

    void Arm()
    {
        state_->Enabled = true;
        const std::uint64_t generation = ++state_->Generation;
        key_ = loop_.PostAt(loop_.DueAfter(interval_),
                            [this, alive = std::weak_ptr<State>(state_), generation] {
                                const auto state = alive.lock();
                                if (!state || !state->Enabled || state->Generation != generation)
                                    return;
                                armed_ = false;
                                Arm();  // the next interval runs from now, as a repeating timer's
                                state->OnTimer();
                            });
        armed_ = true;
    }
    void Disarm()
    {
        state_->Enabled = false;
        ++state_->Generation;
        if (armed_)
            loop_.Cancel(key_);
        armed_ = false;
    }

    QtEventLoop& loop_;
    std::shared_ptr<State> state_;
    std::uint32_t interval_ = 1000;
    QtEventLoop::DueKey key_{};
    bool armed_ = false;
};

}  // namespace

QtEventLoop::QtEventLoop()
{
#ifdef _WIN32
    // Sleep and the waits of the deadline thread to the millisecond.
    timeBeginPeriod(1);
    wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
#endif
    deadlines_ = std::thread([this] { RunDeadlines(); });
}

QtEventLoop::~QtEventLoop()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    deadlines_.join();
#ifdef _WIN32
    timeEndPeriod(1);
    CloseHandle(wake_);
#endif
}

void QtEventLoop::ProcessMessages()
{
#ifdef _WIN32
    // Asked to wait, Qt's Windows dispatcher first hands out the calls posted
    // so far and then waits for the next window message, even when one of
    // those calls was what the caller waits for: a reply handled there would
    // be seen only at the next message (a timer, the mouse), up to the reply
    // time-out later. So the turn hands out what is there and waits only when
    // nothing was handled, for a message or for a call posted since.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    const std::uint64_t ranBefore = ran_.load();
    if (dispatcher->processEvents(QEventLoop::AllEvents) || ran_.load() != ranBefore)
        return;
    HANDLE posted = wake_;
    MsgWaitForMultipleObjectsEx(1, &posted, INFINITE, QS_ALLINPUT, MWMO_ALERTABLE | MWMO_INPUTAVAILABLE);
    dispatcher->processEvents(QEventLoop::AllEvents);
#else
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
#endif
}

std::uint32_t QtEventLoop::TickCount() const
{
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
}

QtEventLoop::Clock::time_point QtEventLoop::DueAfter(std::uint32_t ms) const
{
    const auto tick = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
    return start_ + tick + std::chrono::milliseconds(ms);
}

void QtEventLoop::Sleep(std::uint32_t ms)
{
    QThread::msleep(ms);
}

void QtEventLoop::Post(std::function<void()> fn)
{
    QMetaObject::invokeMethod(
        &context_,
        [this, fn = std::move(fn)] {
            ++ran_;
            fn();
        },
        Qt::QueuedConnection);
#ifdef _WIN32
    SetEvent(wake_);
#endif
}

void QtEventLoop::PostDelayed(std::uint32_t ms, std::function<void()> fn)
{
    if (ms == 0)
        Post(std::move(fn));
    else
        PostAt(DueAfter(ms), std::move(fn));
}

QtEventLoop::DueKey QtEventLoop::PostAt(Clock::time_point due, std::function<void()> fn)
{
    DueKey key;
    bool earliest = false;
    {
        std::lock_guard lock(mutex_);
        key = {due, ++sequence_};
        earliest = due_.empty() || key < due_.begin()->first;
        due_.emplace(key, std::move(fn));
    }
    if (earliest)
        changed_.notify_one();
    return key;
}

bool QtEventLoop::Cancel(const DueKey& key)
{
    std::lock_guard lock(mutex_);
    return due_.erase(key) != 0;
}

// Posts each call when it is due, earliest first; calls due at the same time
// keep the order they were given in.
void QtEventLoop::RunDeadlines()
{
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (due_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const Clock::time_point next = due_.begin()->first.first;
        if (Clock::now() < next) {
            changed_.wait_until(lock, next);
            continue;
        }
        auto node = due_.extract(due_.begin());
        Post(std::move(node.mapped()));
    }
}

void QtEventLoop::InvokeAndWait(const std::function<void()>& fn)
{
    if (IsLoopThread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(&context_, fn, Qt::BlockingQueuedConnection);
}

bool QtEventLoop::IsLoopThread() const
{
    return QThread::currentThread() == context_.thread();
}

std::unique_ptr<OneShotTimer> QtEventLoop::CreateTimer(std::function<void()> onTimer)
{
    return std::make_unique<QtTimer>(*this, std::move(onTimer));
}
