// The window's event loop: delayed calls and the reply timer run on the
// loop's own deadline thread rather than Qt's timers, so their order, their
// cancelling and their delivery outside ProcessMessages are its own to get
// right. The delays here are a few milliseconds; the checks are on order and
// on what must never run, not on timing.
#include "app/QtEventLoop.h"

#include <QEventLoop>
#include <QTimer>
#include <QtTest>

#include <string>
#include <thread>
#include <vector>

class TestQtEventLoop : public QObject {
    Q_OBJECT

private slots:
    void DelayedCallsRunInDueOrderAndEqualDueTimesInPostingOrder()
    {
        QtEventLoop loop;
        std::string order;
        // Posted in an order that is neither the due order nor its reverse.
        const std::vector<std::pair<std::uint32_t, char>> calls = {
            {6, 'd'}, {2, 'b'}, {0, 'a'}, {6, 'e'}, {4, 'c'}, {2, 'B'}};
        const auto due = QtEventLoop::Clock::now() + std::chrono::milliseconds(2);
        for (const auto& [ms, name] : calls)
            loop.PostDelayed(ms, [&order, name = name] { order += name; });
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
};

QTEST_MAIN(TestQtEventLoop)
#include "test_qt_event_loop.moc"
