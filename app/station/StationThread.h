#pragma once
// The station of a window, on a thread of its own: the station runs on its
// own event loop there (as on the command line) and the window is handed a
// copy of the slots after every change, through Qt's queued calls.
#include "run/station/StationHost.h"

#include <QObject>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

class StationThread : public QObject {
    Q_OBJECT
public:
    explicit StationThread(StationOptions options, bool sound, QObject* parent = nullptr);
    ~StationThread() override;  // stops the station and waits for its attempts to end

    // Opens the station (job, records, devices) and runs it; Opened tells
    // how that went, Slots each change, Event each line of the screen.
    void Start();
    void Stop();

signals:
    void Opened(bool ok, const QString& message, const QString& records);
    void Slots(const std::vector<SlotView>& views, const StationCounts& counts);
    void Event(const QString& line);
    // The line database's backlog line, when it changed.
    void LineStatus(const QString& line);
    void Finished(int status);

private:
    void Run();

    StationOptions options_;
    bool sound_;
    std::atomic<bool> stop_{false};
    std::mutex loopMutex_;  // the loop is the station thread's; Stop wakes it
    EventQueueLoop* loop_ = nullptr;
    std::thread thread_;
};
