/*
 * Runs a StationHost on its own std::thread and passes copies of its state to the thread this
 * object lives in. Run opens the host, hooks its callbacks and stays in host.Run until the station
 * ends; the callbacks post queued lambdas that emit the signals. Stop works in the other
 * direction, through stop_ and the loop_ pointer guarded by loopMutex_.
 */
#include "app/station/StationThread.h"

#include "run/station/StationSounds.h"
#include "run/station/StationText.h"

#include <QDateTime>
#include <QMetaObject>

StationThread::StationThread(StationOptions options, bool sound, QObject* parent)
    : QObject(parent), options_(std::move(options)), sound_(sound)
{
    qRegisterMetaType<std::vector<SlotView>>("std::vector<SlotView>");
    qRegisterMetaType<StationCounts>("StationCounts");
}

StationThread::~StationThread()
{
    // Run uses this object's members until it returns, so the thread must be joined before they
    // are destroyed.
    Stop();
    if (thread_.joinable())
        thread_.join();
}

void StationThread::Start()
{
    // Call once: assigning over a thread that is still joinable terminates the program.
    thread_ = std::thread([this] { Run(); });
}

void StationThread::Stop()
{
    // Set before loop_ is looked at, so a stop asked for while loop_ is still null is kept in the
    // flag host.Run receives. The empty post only wakes the loop.
    stop_ = true;
    std::lock_guard lock(loopMutex_);
    if (loop_ != nullptr)
        loop_->Post([] {});
}

void StationThread::Run()
{
    StationHost host;  // made here: its event loop belongs to this thread
    std::string message;
    int status = 0;
    const bool ok = host.Open(options_, message, status);
    const QString records = ok ? QString::fromStdString(host.DatabasePath()) : QString();
    // Queued calls arrive in order, so a receiver can set itself up on Opened before the first
    // Slots reaches it.
    QMetaObject::invokeMethod(this, [this, ok, text = QString::fromStdString(message), records] {
        emit Opened(ok, text, records);
    }, Qt::QueuedConnection);
    if (!ok) {
        QMetaObject::invokeMethod(this, [this, status] { emit Finished(status); }, Qt::QueuedConnection);
        return;
    }
    StationSounds sounds(sound_);
    const auto publish = [this, &host] {
        const StationModel& model = host.Engine().Model();
        // Copied on the station thread, because the model may change while the call waits in the
        // queue.
        QMetaObject::invokeMethod(this, [this, views = model.Slots(), counts = model.Counts()] {
            emit Slots(views, counts);
        }, Qt::QueuedConnection);
    };
    host.OnEvent = [&](const StationEvent& event) {
        const std::string time = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")).toStdString();
        QMetaObject::invokeMethod(this, [this, line = QString::fromStdString(StationEventLine(event, time))] {
            emit Event(line);
        }, Qt::QueuedConnection);
        sounds.Play(event);
        publish();
    };
    std::string lineShown;
    const auto publishLine = [this, &host, &lineShown] {
        std::string line = host.LineStatusLine();
        if (line == lineShown)
            return;
        lineShown = line;
        QMetaObject::invokeMethod(this, [this, text = QString::fromStdString(line)] { emit LineStatus(text); },
                                  Qt::QueuedConnection);
    };
    host.OnTick = [&] {
        publish();
        publishLine();
    };
    host.OnLineNotice = [&](const std::string& text) {
        const std::string time = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")).toStdString();
        QMetaObject::invokeMethod(this, [this, line = QString::fromStdString(time + " " + text)] {
            emit Event(line);
        }, Qt::QueuedConnection);
    };
    {
        std::lock_guard lock(loopMutex_);
        loop_ = &host.Loop();
    }
    publish();
    status = host.Run(stop_);
    {
        std::lock_guard lock(loopMutex_);
        // The host and its loop end with Run; clearing the pointer under the lock keeps a later
        // Stop from posting to a destroyed loop.
        loop_ = nullptr;
    }
    publish();
    QMetaObject::invokeMethod(this, [this, status] { emit Finished(status); }, Qt::QueuedConnection);
}
