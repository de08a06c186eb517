// The window's event loop: delayed calls and the reply timer run on the
// loop's own deadline thread rather than Qt's timers, so their order, their
// cancelling and their delivery outside ProcessMessages are its own to get
// right. The delays here are a few milliseconds; the checks are on order and
// on what must never run, not on timing.
#include "app/QtEventLoop.h"

#include <QEventLoop>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Wakes a loop that would otherwise wait for ever: unless disarmed within
// the time, it posts a Qt call (onFire, or nothing) and says so.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds within, std::function<void()> onFire = [] {})
        : thread_([this, within, onFire = std::move(onFire)] {
              std::unique_lock lock(mutex_);
              if (!disarmed_.wait_for(lock, within, [this] { return stop_; })) {
                  fired_ = true;
                  QMetaObject::invokeMethod(&rescue_, onFire, Qt::QueuedConnection);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        disarmed_.notify_all();
        thread_.join();
    }
    bool Fired() const { return fired_; }

private:
    QObject rescue_;
    std::mutex mutex_;
    std::condition_variable disarmed_;
    bool stop_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

}  // namespace

class TestQtEventLoop : public QObject {
    Q_OBJECT

private slots:
    void DelayedCallsRunInDueOrderAndEqualDueTimesInPostingOrder()
    {
        QtEventLoop loop;
        std::string order;
        // Posted in an order that is neither the due order nor its reverse.
        // Due times from one base: posting may take milliseconds on a busy machine.
        const std::vector<std::pair<std::uint32_t, char>> calls = {
            {6, 'd'}, {2, 'b'}, {0, 'a'}, {6, 'e'}, {4, 'c'}, {2, 'B'}};
        const auto base = loop.DueAfter(20);
        const auto due = base + std::chrono::milliseconds(2);
        for (const auto& [ms, name] : calls)
            loop.PostAt(base + std::chrono::milliseconds(ms), [&order, name = name] { order += name; });
        // Calls with the very same due time keep the order they were given in.
        loop.PostAt(due, [&order] { order += '1'; });
        loop.PostAt(due, [&order] { order += '2'; });
        QTRY_COMPARE(order.size(), calls.size() + 2);
        const std::size_t b = order.find('b');
        QVERIFY2(order.front() == 'a' && b < order.find('B') && order.find('1') < order.find('2') &&
                     order.find('B') < order.find('c') && order.find('c') < order.find('d') &&
                     order.find('d') < order.find('e'),
                 order.c_str());
    }

    void TimerRepeatsUntilDisabledAndADisabledTimerNeverFires()
    {
        QtEventLoop loop;
        int fired = 0;
        int stale = 0;
        std::unique_ptr<OneShotTimer> repeating;
        repeating = loop.CreateTimer([&] {
            if (++fired == 3)
                repeating->SetEnabled(false);  // as the reply timer's handler does
        });
        repeating->SetInterval(1);
        repeating->SetEnabled(true);
        QTRY_COMPARE(fired, 3);

        // Disabled, re-armed with a new interval, or destroyed while its
        // firing may already be on its way: the old firing must not count.
        auto disabled = loop.CreateTimer([&] { ++stale; });
        disabled->SetInterval(1);
        disabled->SetEnabled(true);
        disabled->SetEnabled(false);
        auto rearmed = loop.CreateTimer([&] { ++stale; });
        rearmed->SetInterval(1);
        rearmed->SetEnabled(true);
        rearmed->SetInterval(60000);
        auto destroyed = loop.CreateTimer([&] { ++stale; });
        destroyed->SetInterval(1);
        destroyed->SetEnabled(true);
        destroyed.reset();
        QTest::qWait(30);
        QCOMPARE(stale, 0);
        QCOMPARE(fired, 3);
        QVERIFY(rearmed->Enabled());
        QVERIFY(!disabled->Enabled());
    }

    void DelayedCallsAndTimersReachANestedEventLoop()
    {
        // A modal box runs its own event loop: the simulated target's replies
        // and the reply timer must go on in it.
        QtEventLoop loop;
        QEventLoop nested;
        bool delayed = false;
        std::unique_ptr<OneShotTimer> timer;
        timer = loop.CreateTimer([&] {
            timer->SetEnabled(false);
            if (delayed)
                nested.quit();
        });
        loop.PostDelayed(1, [&] { delayed = true; });
        timer->SetInterval(5);
        timer->SetEnabled(true);
        QTimer::singleShot(5000, &nested, [&] { nested.exit(1); });
        QCOMPARE(nested.exec(), 0);
        QVERIFY(delayed);
    }

    void DelayedCallPostedFromAnotherThreadRunsOnTheLoopThread()
    {
        QtEventLoop loop;
        bool onLoopThread = false;
        bool ran = false;
        std::thread other([&] {
            loop.PostDelayed(1, [&] {
                onLoopThread = loop.IsLoopThread();
                ran = true;
            });
        });
        other.join();
        QTRY_VERIFY(ran);
        QVERIFY(onLoopThread);
    }

    void EachReplyFromAReadingThreadEndsTheWaitForIt()
    {
        // Command and reply, over and over: the loop thread waits in
        // ProcessMessages for the reply that a reading thread posts. A turn
        // that handles the reply and then goes on waiting for some other
        // event would hang here; a watchdog then wakes the loop with a plain
        // Qt call so that the test ends, and the test fails.
        QtEventLoop loop;
        QObject rescue;
        std::mutex mutex;
        std::condition_variable changed;
        int asked = 0;
        int progress = 0;
        bool done = false;
        int answered = 0;  // on the loop thread
        std::atomic<bool> rescued{false};
        constexpr int Exchanges = 50;

        std::thread reader([&] {
            for (int served = 0; served < Exchanges; ++served) {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return asked > served || done; });
                if (done)
                    return;
                lock.unlock();
                loop.Post([&] { ++answered; });
            }
        });
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            while (!done) {
                const int seen = progress;
                if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return done || progress != seen; })) {
                    rescued = true;
                    QMetaObject::invokeMethod(&rescue, [] {}, Qt::QueuedConnection);
                }
            }
        });
        for (int i = 1; i <= Exchanges && !rescued; ++i) {
            {
                std::lock_guard lock(mutex);
                asked = i;
            }
            changed.notify_all();
            while (answered < i && !rescued)
                loop.ProcessMessages();
            {
                std::lock_guard lock(mutex);
                progress = i;
            }
            changed.notify_all();
        }
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        changed.notify_all();
        reader.join();
        watchdog.join();
        QVERIFY2(!rescued, "a reply was handled but ProcessMessages went on waiting");
    }

    void ACallThatWaitsInALoopOfItsOwnSeesTheCallsBehindIt_data()
    {
        QTest::addColumn<bool>("dialog");
        QTest::newRow("turns of the core's loop") << false;
        QTest::newRow("a dialog's loop") << true;
    }

    // Two replies come together; the handler of the first waits, in turns of
    // the loop or in a modal box, for the second. Run as one batch, the
    // second would wait behind the first for ever.
    void ACallThatWaitsInALoopOfItsOwnSeesTheCallsBehindIt()
    {
        QFETCH(bool, dialog);
        QtEventLoop loop;
        bool firstDone = false;
        bool secondRan = false;
        QEventLoop box;
        Watchdog watchdog(std::chrono::seconds(10), [&] { box.quit(); });
        const auto first = [&] {
            if (dialog) {
                if (!secondRan)
                    box.exec();
            } else {
                while (!secondRan && !watchdog.Fired())
                    loop.ProcessMessages();
            }
            firstDone = true;
        };
        const auto second = [&] {
            secondRan = true;
            box.quit();
        };
        std::thread reader([&] {
            loop.Post(first);
            loop.Post(second);
        });
        while (!firstDone && !watchdog.Fired())
            loop.ProcessMessages();
        reader.join();
        QVERIFY2(!watchdog.Fired(), "the first call never saw the second");
        QVERIFY(secondRan);
    }

    // A call that posts itself again keeps the loop busy; Qt's own events
    // (a repaint, a click) must still come through.
    void QtEventsComeThroughWhileCallsKeepComing()
    {
        QtEventLoop loop;
        QObject receiver;
        bool qtEventRan = false;
        bool stop = false;
        int calls = 0;
        std::function<void()> again = [&] {
            ++calls;
            if (!stop)
                loop.Post(again);
        };
        loop.Post(again);
        QMetaObject::invokeMethod(&receiver, [&] { qtEventRan = true; }, Qt::QueuedConnection);
        Watchdog watchdog(std::chrono::seconds(10));
        while (!qtEventRan && !watchdog.Fired())
            loop.ProcessMessages();
        stop = true;
        QVERIFY2(qtEventRan, "the loop's own calls held up Qt's events");
        QVERIFY(calls > 0);
    }

    // The pacing is chosen by timing a few exchanges; on Windows a pass of
    // the window (its repaints) in the middle of them would skew the choice,
    // so Qt's events wait until the measuring ends.
    void QtEventsWaitWhileExchangesAreTimed()
    {
#ifndef _WIN32
        QSKIP("here every turn is one of Qt's own: the loop has no passes to hold back");
#else
        QtEventLoop loop;
        QObject receiver;
        bool settled = false;
        loop.Post([&] { settled = true; });
        while (!settled)
            loop.ProcessMessages();  // the first turn gives the window its pass

        loop.SetTimingSensitive(true);
        bool qtEventRan = false;
        QMetaObject::invokeMethod(&receiver, [&] { qtEventRan = true; }, Qt::QueuedConnection);
        // Exchanges of 1 ms for a few frames' time.
        const std::uint32_t start = loop.TickCount();
        int replies = 0;
        while (loop.TickCount() - start < 50 && !qtEventRan) {
            const int before = replies;
            loop.PostDelayed(1, [&] { ++replies; });
            while (replies == before)
                loop.ProcessMessages();
        }
        QVERIFY2(!qtEventRan, "a pass fell between timed exchanges");

        loop.SetTimingSensitive(false);
        Watchdog watchdog(std::chrono::seconds(10));
        while (!qtEventRan && !watchdog.Fired())
            loop.ProcessMessages();
        QVERIFY(qtEventRan);
#endif
    }
};

QTEST_MAIN(TestQtEventLoop)
#include "test_qt_event_loop.moc"
