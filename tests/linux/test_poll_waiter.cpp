// The event loop sleeping in poll() over the hidraw descriptors: the loop
// thread reads each input report itself, with no reading thread and no
// hand-off. Descriptors that stand in for a device node: a SOCK_SEQPACKET
// socket keeps report boundaries as hidraw does; closing its far end is the
// unplug.
#include "core/EventQueueLoop.h"
#include "hid/HidController.h"
#include "hid/linux/HidrawConnection.h"
#include "hid/linux/PollWaiter.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Report(std::uint8_t id, std::uint8_t fill)
{
    Bytes report(64, fill);
    report[0] = id;
    return report;
}

int ThreadsOfThisProcess()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir))
            count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

// One interface whose node is a socket of the test, opened with the loop's watch.
class WatchedSocketBackend : public HidBackend {
public:
    WatchedSocketBackend(int device, ReadinessWatch* watch) : device_(device), watch_(watch) {}
    std::vector<HidInterfaceInfo> Scan() override
    {
        HidInterfaceInfo info;
        info.Path = "socket";
        info.CapsValid = true;
        return {info};
    }
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo&, std::string& error) override
    {
        if (device_ < 0) {
            error = "opened already";
            return nullptr;
        }
        auto connection = std::make_unique<HidrawConnection>(std::exchange(device_, -1), watch_);
        opened = connection.get();
        return connection;
    }
    void Watch(std::function<void()>) override {}

    HidrawConnection* opened = nullptr;

private:
    int device_;
    ReadinessWatch* watch_;
};

// A loop sleeping in a PollWaiter, a controller on it, one socket interface checked out.
struct WatchedRig {
    int device = -1;
    int peer = -1;
    EventQueueLoop loop{EventQueueLoop::Clock::Real, std::make_unique<PollWaiter>()};
    WatchedSocketBackend* backend = nullptr;
    std::unique_ptr<HidController> controller;
    HidDevice* checkedOut = nullptr;

    WatchedRig()
    {
        std::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        device = fds[0];
        peer = fds[1];
        auto owned = std::make_unique<WatchedSocketBackend>(device, loop.Readiness());
        backend = owned.get();
        controller = std::make_unique<HidController>(loop, std::move(owned));
        loop.RunUntil([&] { return loop.Idle(); });  // the controller's first notice
    }
    ~WatchedRig()
    {
        controller->CheckIn(checkedOut);
        if (peer >= 0)
            ::close(peer);
    }
    void Send(const Bytes& report) const
    {
        ASSERT_EQ(::write(peer, report.data(), report.size()), static_cast<ssize_t>(report.size()));
    }
};

TEST(PollWaiter, TheLoopOffersItsWatchOnlyOnTheRealClock)
{
    EventQueueLoop real(EventQueueLoop::Clock::Real, std::make_unique<PollWaiter>());
    EventQueueLoop manual(EventQueueLoop::Clock::Manual, std::make_unique<PollWaiter>());
    EventQueueLoop plain(EventQueueLoop::Clock::Real);
    EXPECT_NE(real.Readiness(), nullptr);
    EXPECT_EQ(manual.Readiness(), nullptr);
    EXPECT_EQ(plain.Readiness(), nullptr);
}

TEST(PollWaiter, ReportsAreReadAndHandledOnTheLoopThreadWithoutAReadingThread)
{
    WatchedRig rig;
    std::vector<std::pair<std::thread::id, Bytes>> delivered;
    rig.controller->OnDeviceData = [&](HidDevice&, std::uint8_t id, const std::uint8_t* data, std::uint16_t size) {
        Bytes report{id};
        report.insert(report.end(), data, data + size);
        delivered.emplace_back(std::this_thread::get_id(), report);
    };
    const int threadsBefore = ThreadsOfThisProcess();
    ASSERT_TRUE(rig.controller->CheckOutByIndex(rig.checkedOut, 0));
    EXPECT_EQ(ThreadsOfThisProcess(), threadsBefore) << "a reading thread was started";

    const std::vector<Bytes> sent = {Report(5, 0x42), Report(5, 0x43), Report(9, 0x44)};
    for (const Bytes& report : sent)
        rig.Send(report);
    ASSERT_TRUE(rig.loop.RunUntil([&] { return delivered.size() == sent.size(); }, 5000));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(delivered[i].first, std::this_thread::get_id());
        EXPECT_EQ(delivered[i].second, sent[i]);
    }
    // Output still goes out on the same node.
    const Bytes command = Report(5, 0x80);
    ASSERT_TRUE(rig.checkedOut->WriteFile(command.data(), command.size()));
    Bytes received(128);
    received.resize(static_cast<std::size_t>(::read(rig.peer, received.data(), received.size())));
    EXPECT_EQ(received, command);
}

TEST(PollWaiter, AnInterfaceCheckedInByItsOwnReportHandlerIsHeardNoMore)
{
    WatchedRig rig;
    int handled = 0;
    rig.controller->OnDeviceData = [&](HidDevice&, std::uint8_t, const std::uint8_t*, std::uint16_t) {
        ++handled;
        rig.controller->CheckIn(rig.checkedOut);  // closes the node inside its own handler
    };
    ASSERT_TRUE(rig.controller->CheckOutByIndex(rig.checkedOut, 0));
    rig.Send(Report(5, 1));
    rig.Send(Report(5, 2));
    ASSERT_TRUE(rig.loop.RunUntil([&] { return handled > 0; }, 5000));
    EXPECT_EQ(rig.checkedOut, nullptr);

    // The loop goes on serving posted calls and timers; the second report is never read.
    bool posted = false;
    bool timed = false;
    rig.loop.Post([&] { posted = true; });
    rig.loop.PostDelayed(20, [&] { timed = true; });
    ASSERT_TRUE(rig.loop.RunUntil([&] { return posted && timed; }, 5000));
    EXPECT_EQ(handled, 1);
}

TEST(PollWaiter, AnUnpluggedNodeTurnsUnusableAndLeavesTheWait)
{
    WatchedRig rig;
    rig.controller->OnDeviceData = [](HidDevice&, std::uint8_t, const std::uint8_t*, std::uint16_t) {};
    ASSERT_TRUE(rig.controller->CheckOutByIndex(rig.checkedOut, 0));
    ::close(rig.peer);
    rig.peer = -1;
    ASSERT_TRUE(rig.loop.RunUntil([&] { return !rig.backend->opened->Usable(); }, 5000));

    // A node still in the poll set after hang-up would end every wait at
    // once; with it removed the loop sleeps until its timer.
    bool timed = false;
    rig.loop.PostDelayed(50, [&] { timed = true; });
    int turns = 0;
    while (!timed && turns < 1000) {
        rig.loop.ProcessMessages();
        ++turns;
    }
    EXPECT_TRUE(timed);
    EXPECT_LE(turns, 5);
    const Bytes command = Report(5, 0x80);
    EXPECT_FALSE(rig.checkedOut->WriteFile(command.data(), command.size()));
}

TEST(PollWaiter, ACallPostedFromAnotherThreadOrTheEndWakesASleepingLoop)
{
    EventQueueLoop loop(EventQueueLoop::Clock::Real, std::make_unique<PollWaiter>());
    std::atomic<bool> ran{false};
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        loop.Post([&] { ran = true; });
    });
    loop.ProcessMessages();  // nothing pending, no timer: sleeps until the post
    poster.join();
    if (!ran)
        loop.ProcessMessages();
    EXPECT_TRUE(ran);

    std::thread ender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        loop.Terminate();
    });
    while (!loop.Terminated())
        loop.ProcessMessages();
    ender.join();
}

TEST(PollWaiter, InvokeAndWaitFromAnotherThreadRunsOnTheSleepingLoop)
{
    EventQueueLoop loop(EventQueueLoop::Clock::Real, std::make_unique<PollWaiter>());
    std::thread::id ranOn;
    bool ran = false;
    std::thread caller([&] { loop.InvokeAndWait([&] { ranOn = std::this_thread::get_id(), ran = true; }); });
    while (!ran)
        loop.ProcessMessages();
    caller.join();  // returns once the call has run
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

}  // namespace
