// Input reports handed from a real reading thread to the loop thread.
#include "core/EventQueueLoop.h"
#include "hid/HidController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// What the reading thread did, shared with the test.
struct ReaderLog {
    int Reports = 0;                 // how many to deliver
    std::atomic<int> Entered{0};     // sink calls begun
    std::atomic<int> Returned{0};    // sink calls finished
    std::atomic<int> Handled{0};     // reports the handler has seen
    std::vector<int> HandledAtReturn;  // reader thread only; read after join
};

class ThreadConnection : public HidConnection {
public:
    explicit ThreadConnection(ReaderLog& log) : log_(log) {}
    ~ThreadConnection() override
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool Write(const std::uint8_t*, std::size_t) override { return true; }
    bool SetFeature(const std::uint8_t*, std::size_t) override { return false; }
    void StartReading(std::function<void(const std::uint8_t*, std::size_t)> sink) override
    {
        thread_ = std::thread([this, sink = std::move(sink)] {
            for (int i = 0; i < log_.Reports && !stop_; ++i) {
                std::uint8_t report[64] = {5, static_cast<std::uint8_t>(i)};
                log_.Entered = i + 1;
                sink(report, sizeof report);
                log_.HandledAtReturn.push_back(log_.Handled.load());
                log_.Returned = i + 1;
            }
        });
    }

private:
    ReaderLog& log_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ThreadBackend : public HidBackend {
public:
    explicit ThreadBackend(ReaderLog& log) : log_(log) {}
    std::vector<HidInterfaceInfo> Scan() override
    {
        HidInterfaceInfo info;
        info.Path = "thread:0";
        info.CapsValid = true;
        return {info};
    }
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo&, std::string&) override
    {
        return std::make_unique<ThreadConnection>(log_);
    }
    void Watch(std::function<void()>) override {}

private:
    ReaderLog& log_;
};

bool WaitFor(const std::function<bool()>& done)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    return done();
}

TEST(ControllerThreads, EachReportIsHandledOnTheLoopThreadBeforeTheReaderGoesOn)
{
    EventQueueLoop loop(EventQueueLoop::Clock::Real);
    ReaderLog log;
    log.Reports = 20;
    HidController hid(loop, std::make_unique<ThreadBackend>(log));
    // Wakes the loop now and then, so that a lost report ends the wait at its limit.
    auto heartbeat = loop.CreateTimer([] {});
    heartbeat->SetInterval(50);
    heartbeat->SetEnabled(true);
    std::vector<int> order;
    hid.OnDeviceData = [&](HidDevice&, std::uint8_t id, const std::uint8_t* data, std::uint16_t size) {
        EXPECT_TRUE(loop.IsLoopThread());
        EXPECT_EQ(id, 5);
        EXPECT_EQ(size, 63);
        // The reader is still inside the hand-off of this very report.
        EXPECT_EQ(log.Returned.load(), data[0]);
        order.push_back(data[0]);
        ++log.Handled;
    };
    HidDevice* device = nullptr;
    ASSERT_TRUE(hid.CheckOutByIndex(device, 0));
    // The last hand-off ends on the loop thread; the check-in then joins the reader.
    EXPECT_TRUE(loop.RunUntil([&] { return log.Handled == log.Reports; }, 10000));
    hid.CheckIn(device);

    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i)
        expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(order, expected);
    ASSERT_EQ(log.HandledAtReturn.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(log.HandledAtReturn[static_cast<std::size_t>(i)], i + 1) << "report " << i;
}

TEST(ControllerThreads, CheckInReleasesAWaitingReaderAndDropsItsReport)
{
    EventQueueLoop loop(EventQueueLoop::Clock::Real);
    ReaderLog log;
    log.Reports = 1;
    HidController hid(loop, std::make_unique<ThreadBackend>(log));
    hid.OnDeviceData = [&](HidDevice&, std::uint8_t, const std::uint8_t*, std::uint16_t) { ++log.Handled; };
    HidDevice* device = nullptr;
    ASSERT_TRUE(hid.CheckOutByIndex(device, 0));
    ASSERT_TRUE(WaitFor([&] { return log.Entered == 1; }));

    hid.CheckIn(device);  // without pumping: must not wait for the loop
    EXPECT_EQ(log.Returned.load(), 1);
    loop.RunUntil([&] { return loop.Idle(); }, 1000);
    EXPECT_EQ(log.Handled.load(), 0);
}

}  // namespace
