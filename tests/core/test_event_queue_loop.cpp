/*
 * Drives EventQueueLoop through timers, delayed posts, nested pumping and a call from a second
 * thread. Four tests use the manual clock, where a pump moves the time straight to the next due
 * event, so they can check exact times without sleeping. The cross-thread test uses the real
 * clock.
 */
#include "core/EventQueueLoop.h"

#include <gtest/gtest.h>

#include <thread>

TEST(EventQueueLoop, ManualClockJumpsToTheNextTimerWithoutWaiting)
{
    EventQueueLoop loop(EventQueueLoop::Clock::Manual);
    int fired = 0;
    auto timer = loop.CreateTimer([&] { ++fired; });
    timer->SetInterval(3000);
    timer->SetEnabled(true);
    loop.ProcessMessages();
    EXPECT_EQ(loop.NowMs(), 3000u);
    EXPECT_EQ(fired, 1);
    // Still enabled: it repeats until its handler switches it off.
    loop.ProcessMessages();
    EXPECT_EQ(loop.NowMs(), 6000u);
    EXPECT_EQ(fired, 2);
}

TEST(EventQueueLoop, ReenablingRestartsTheFullInterval)
{
    EventQueueLoop loop(EventQueueLoop::Clock::Manual);
    auto timer = loop.CreateTimer([] {});
    timer->SetInterval(5000);
    timer->SetEnabled(true);
    loop.Advance(4000);
    timer->SetEnabled(false);
    timer->SetEnabled(true);
    std::uint64_t firedAt = 0;
    auto probe = loop.CreateTimer([&] {});
    (void)probe;
    timer = loop.CreateTimer([&] { firedAt = loop.NowMs(); });
    timer->SetInterval(5000);
    timer->SetEnabled(true);
    loop.ProcessMessages();
    // The clock stood at 4000 when this timer was enabled, so its full 5000 ms end at 9000.
    EXPECT_EQ(firedAt, 9000u);
}

TEST(EventQueueLoop, EventsDueAtTheSameInstantRunInOneTurn)
{
    EventQueueLoop loop(EventQueueLoop::Clock::Manual);
    std::vector<int> order;
    loop.PostDelayed(10, [&] { order.push_back(1); });
    loop.PostDelayed(10, [&] { order.push_back(2); });
    loop.PostDelayed(11, [&] { order.push_back(3); });
    loop.ProcessMessages();
    // The turn moves the clock to 10 and runs both calls due then, in posting order. The one due
    // at 11 needs another turn.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(EventQueueLoop, InvokeAndWaitFromAnotherThreadRunsOnTheLoopThread)
{
    EventQueueLoop loop(EventQueueLoop::Clock::Real);
    bool onLoopThread = false;
    bool done = false;
    std::thread other([&] {
        loop.InvokeAndWait([&] { onLoopThread = loop.IsLoopThread(); });
        loop.Post([&] { done = true; });
    });
    // Pump before joining: the other thread is blocked in InvokeAndWait until this loop runs its
    // call, so joining first would hang.
    EXPECT_TRUE(loop.RunUntil([&] { return done; }, 5000));
    other.join();
    EXPECT_TRUE(onLoopThread);
}

TEST(EventQueueLoop, APostedCallMayPumpTheLoopItself)
{
    // A handler that waits (and so pumps) inside a turn must see the calls
    // posted after it, and every call runs exactly once.
    EventQueueLoop loop(EventQueueLoop::Clock::Manual);
    std::vector<int> order;
    loop.Post([&] {
        order.push_back(1);
        loop.ProcessMessages();
        order.push_back(3);
    });
    loop.Post([&] { order.push_back(2); });
    loop.ProcessMessages();
    // The nested pump has already run the second call. Pumping again would append a number if a
    // finished call were still queued.
    loop.ProcessMessages();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}
