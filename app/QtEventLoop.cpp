#include "app/QtEventLoop.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

namespace {

class QtTimer : public OneShotTimer {
public:
    QtTimer(QObject* context, std::function<void()> onTimer)
    {
        timer_.setSingleShot(false);  // repeats until its handler disables it
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1000);
        QObject::connect(&timer_, &QTimer::timeout, context, std::move(onTimer));
    }
    bool Enabled() const override { return timer_.isActive(); }
    void SetEnabled(bool enabled) override
    {
        if (enabled && !timer_.isActive())
            timer_.start();
        else if (!enabled)
            timer_.stop();
    }
    std::uint32_t Interval() const override { return static_cast<std::uint32_t>(timer_.interval()); }
    void SetInterval(std::uint32_t ms) override { timer_.setInterval(static_cast<int>(ms)); }

private:
    QTimer timer_;
};

}  // namespace

QtEventLoop::QtEventLoop()
{
    clock_.start();
}

QtEventLoop::~QtEventLoop() = default;

void QtEventLoop::ProcessMessages()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

std::uint32_t QtEventLoop::TickCount() const
{
    return static_cast<std::uint32_t>(clock_.elapsed());
}

void QtEventLoop::Sleep(std::uint32_t ms)
{
    QThread::msleep(ms);
}

void QtEventLoop::Post(std::function<void()> fn)
{
    QMetaObject::invokeMethod(&context_, std::move(fn), Qt::QueuedConnection);
}

void QtEventLoop::PostDelayed(std::uint32_t ms, std::function<void()> fn)
{
    QTimer::singleShot(static_cast<int>(ms), Qt::PreciseTimer, &context_, std::move(fn));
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
    return std::make_unique<QtTimer>(const_cast<QObject*>(&context_), std::move(onTimer));
}
