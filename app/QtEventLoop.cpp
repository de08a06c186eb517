#include "app/QtEventLoop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

#ifdef _WIN32
#include <windows.h>
#include <timeapi.h>

#include <algorithm>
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

#ifdef _WIN32
// A turn on Windows. Qt's dispatcher, asked to wait, first hands out the
// calls posted so far and then waits for the next window message, even when
// one of those calls was what the caller waits for: a reply would be seen only
// at the next message (a timer, the mouse), up to the reply time-out later.
// And each of its passes costs several calls into the window system (a
// lookup of the queue, its own timer set and killed), which under wine are
// round trips to another process, and its repaints go through wine's X11
// driver: a pass took 6 ms on average, several times an exchange with a
// board. So a turn waits for the loop's own calls by itself, on an event
// that Post sets, and gives the dispatcher a pass (window messages, repaints,
// Qt's posted events) a frame after the last one while the loop has time,
// only every BusyPassInterval while exchanges keep it busy, and none while
// the caller measures the times of its exchanges (up to HeldPassLimit).
void QtEventLoop::ProcessMessages()
{
    TakeDueCalls();
    if (RunCalls()) {
        // Calls that come without a pause still leave the window its passes.
        if (SincePass() >= (timingSensitive_ ? HeldPassLimit : 2 * BusyPassInterval))
            Pass();
        return;
    }
    if (timingSensitive_ && SincePass() < HeldPassLimit) {
        RunCallsUntilPass(HeldPassLimit);
        return;
    }
    if (SincePass() >= BusyPassInterval) {
        // While exchanges keep the loop busy the window gets a pass now and
        // then, at the start of a wait, where it costs an exchange least.
        if (!Pass())
            WaitAndRun(INFINITE, true);
        return;
    }
    if (SincePass() >= PassInterval) {
        // A call that comes soon is most likely a reply: it goes first.
        if (!WaitAndRun(PassGrace, false) && !Pass())
            WaitAndRun(INFINITE, true);
        return;
    }
    RunCallsUntilPass(PassInterval);
}

// Only the loop's own calls end this wait; the pass comes once interval has
// gone by since the last one. (A wait also ends early for a delayed call that
// is due a moment later.)
void QtEventLoop::RunCallsUntilPass(Clock::duration interval)
{
    if (!WaitAndRun(MillisecondsUntil(lastPass_ + interval), false) && SincePass() >= interval)
        Pass();
}

DWORD QtEventLoop::MillisecondsUntil(Clock::time_point when)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
    return static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Waits as WaitForCall does and runs the calls; true when one ran.
bool QtEventLoop::WaitAndRun(DWORD ms, bool messages)
{
    if (WaitForCall(ms, messages))
        return RunCalls();
    if (messages)
        Pass();
    return false;
}

bool QtEventLoop::Pass()
{
    lastPass_ = Clock::now();
    const std::uint64_t ranBefore = ran_.load();
    return QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents) || ran_.load() != ranBefore;
}

QtEventLoop::Clock::duration QtEventLoop::SincePass() const
{
    return Clock::now() - lastPass_;
}

// True when a call was posted or fell due; with messages, false also when a
// window message came. The loop thread takes the calls that fall due during
// its wait itself, rather than waiting for the deadline thread to hand them on.
bool QtEventLoop::WaitForCall(DWORD ms, bool messages)
{
    {
        std::lock_guard lock(mutex_);
        if (!due_.empty())
            ms = std::min(ms, MillisecondsUntil(due_.begin()->first.first));
    }
    {
        std::lock_guard lock(callsMutex_);
        if (!calls_.empty())
            return true;
        waiting_ = true;
    }
    HANDLE posted = wake_;
    const DWORD woken = messages ? MsgWaitForMultipleObjectsEx(1, &posted, ms, QS_ALLINPUT,
                                                               MWMO_ALERTABLE | MWMO_INPUTAVAILABLE)
                                 : WaitForSingleObjectEx(posted, ms, TRUE);
    {
        std::lock_guard lock(callsMutex_);
        waiting_ = false;
    }
    TakeDueCalls();
    std::lock_guard lock(callsMutex_);
    return woken == WAIT_OBJECT_0 || !calls_.empty();
}

#else
void QtEventLoop::ProcessMessages()
{
    TakeDueCalls();
    if (RunCalls())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    else
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}
#endif

// The calls due by now join the queue, in due order, behind those posted.
void QtEventLoop::TakeDueCalls()
{
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    while (!due_.empty() && due_.begin()->first.first <= now) {
        auto node = due_.extract(due_.begin());
        std::lock_guard callsLock(callsMutex_);
        calls_.push_back(std::move(node.mapped()));
    }
}

// One call at a time from the queue, so that a call that waits in a loop of
// its own (a nested turn, a dialog) still sees the calls behind it; at most
// the calls there at the start, so that a call that posts itself again does
// not hold up the window.
bool QtEventLoop::RunCalls()
{
    std::size_t left = 0;
    {
        std::lock_guard lock(callsMutex_);
        left = calls_.size();
    }
    for (std::size_t n = 0; n < left; ++n) {
        std::function<void()> call;
        bool reachViaQt = false;
        {
            std::lock_guard lock(callsMutex_);
            if (calls_.empty())
                return n > 0;
            call = std::move(calls_.front());
            calls_.pop_front();
            reachViaQt = !calls_.empty() && !viaQtPending_;
            viaQtPending_ = viaQtPending_ || reachViaQt;
        }
        if (reachViaQt)
            PostViaQt();
        ++ran_;
        call();
    }
    return left > 0;
}

void QtEventLoop::PostViaQt()
{
    QMetaObject::invokeMethod(
        &context_,
        [this] {
            {
                std::lock_guard lock(callsMutex_);
                viaQtPending_ = false;
            }
            RunCalls();
        },
        Qt::QueuedConnection);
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

// A call ends the loop thread's wait in a turn; while the loop thread is
// elsewhere (a handler, a dialog's loop, Qt's own wait) it reaches it through
// Qt as well, so that any Qt event loop runs it.
void QtEventLoop::Post(std::function<void()> fn)
{
    [[maybe_unused]] bool wake = false;
    bool viaQt = false;
    {
        std::lock_guard lock(callsMutex_);
        wake = waiting_ && calls_.empty();
        viaQt = !waiting_ && !viaQtPending_;
        viaQtPending_ = viaQtPending_ || viaQt;
        calls_.push_back(std::move(fn));
    }
#ifdef _WIN32
    if (wake)
        SetEvent(wake_);
#endif
    if (viaQt)
        PostViaQt();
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
        // The deadline thread wakes by itself at the time it waits for; it is
        // woken only for a call due before then. A reply timer re-armed on
        // each exchange so costs it nothing.
        earliest = due < waitingUntil_;
        if (earliest)
            waitingUntil_ = due;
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
            waitingUntil_ = Clock::time_point::max();
            changed_.wait(lock);
            continue;
        }
        const Clock::time_point next = due_.begin()->first.first;
        if (Clock::now() < next) {
            waitingUntil_ = next;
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
