// The hidraw connection on descriptors that stand in for a device node: a
// SOCK_SEQPACKET socket keeps report boundaries as hidraw does, and a pty
// master whose other end was closed fails its reads with EIO as an unplugged
// hidraw node does.
#include "core/EventQueueLoop.h"
#include "hid/HidController.h"
#include "hid/linux/HidrawConnection.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct SocketPair {
    int device = -1;  // the end handed to the connection
    int peer = -1;    // the test's end, playing the device

    SocketPair()
    {
        std::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        device = fds[0];
        peer = fds[1];
    }
    ~SocketPair()
    {
        if (peer >= 0)
            ::close(peer);
    }
    void Send(const Bytes& report) const
    {
        ASSERT_EQ(::write(peer, report.data(), report.size()), static_cast<ssize_t>(report.size()));
    }
    Bytes Receive() const
    {
        Bytes buffer(256);
        const ssize_t n = ::read(peer, buffer.data(), buffer.size());
        buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buffer;
    }
};

// Collects what the reading thread hands over.
struct RecordingSink {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Bytes> reports;
    std::vector<std::thread::id> threads;

    auto Sink()
    {
        return [this](const std::uint8_t* report, std::size_t length) {
            std::lock_guard lock(mutex);
            reports.emplace_back(report, report + length);
            threads.push_back(std::this_thread::get_id());
            arrived.notify_all();
        };
    }
    void WaitFor(std::size_t count)
    {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return reports.size() >= count; });
    }
};

Bytes Report(std::uint8_t id, std::size_t length, std::uint8_t fill)
{
    Bytes report(length, fill);
    report[0] = id;
    return report;
}

void WaitUntilUnusable(const HidrawConnection& connection)
{
    while (connection.Usable())
        std::this_thread::yield();
}

TEST(HidrawConnection, HandsEachInputReportWholeAndInOrderFromItsOwnThread)
{
    SocketPair pair;
    RecordingSink sink;
    HidrawConnection connection(pair.device);
    connection.StartReading(sink.Sink());
    const std::vector<Bytes> sent = {Report(5, 64, 0xA5), Report(9, 8, 0x11), Report(5, 1, 0), Report(5, 64, 0x5A)};
    for (const auto& report : sent)
        pair.Send(report);
    sink.WaitFor(sent.size());
    std::lock_guard lock(sink.mutex);
    EXPECT_EQ(sink.reports, sent);
    for (const auto& id : sink.threads)
        EXPECT_NE(id, std::this_thread::get_id());
}

TEST(HidrawConnection, WritesOneOutputReportPerCall)
{
    SocketPair pair;
    HidrawConnection connection(pair.device);
    const Bytes first = Report(5, 64, 0x80);
    const Bytes second = Report(5, 64, 0xFF);
    EXPECT_TRUE(connection.Write(first.data(), first.size()));
    EXPECT_TRUE(connection.Write(second.data(), second.size()));
    EXPECT_EQ(pair.Receive(), first);
    EXPECT_EQ(pair.Receive(), second);
}

TEST(HidrawConnection, ARefusedFeatureReportLeavesTheInterfaceUsable)
{
    // A socket knows no HIDIOCSFEATURE: the ioctl fails as a refusal does.
    SocketPair pair;
    HidrawConnection connection(pair.device);
    const Bytes feature = Report(9, 8, 0);
    EXPECT_FALSE(connection.SetFeature(feature.data(), feature.size()));
    EXPECT_TRUE(connection.Usable());
    const Bytes tooLong(HidrawConnection::MaxReportBytes + 1, 9);
    EXPECT_FALSE(connection.SetFeature(tooLong.data(), tooLong.size()));
    const Bytes output = Report(5, 64, 1);
    EXPECT_TRUE(connection.Write(output.data(), output.size()));
    EXPECT_EQ(pair.Receive(), output);
}

TEST(HidrawConnection, DestroyingAnIdleConnectionStopsItsReaderAndClosesTheNode)
{
    SocketPair pair;
    RecordingSink sink;
    {
        HidrawConnection connection(pair.device);
        connection.StartReading(sink.Sink());
    }
    // The node is closed: the device's side sees its end of the link go.
    char byte = 0;
    EXPECT_EQ(::read(pair.peer, &byte, 1), 0);
    EXPECT_TRUE(sink.reports.empty());
}

TEST(HidrawConnection, OnlyFailuresOfAGoneDeviceMakeItUnusable)
{
    const struct {
        HidrawCall call;
        int error;
        bool gone;
    } cases[] = {
        {HidrawCall::Read, EIO, true},              // hidraw's answer once the device was removed
        {HidrawCall::Read, EINTR, false},           // a signal, read again
        {HidrawCall::Read, EAGAIN, false},
        {HidrawCall::Write, ENODEV, true},          // removed device
        {HidrawCall::Write, ESHUTDOWN, true},       // a USB transfer killed with its host side
        {HidrawCall::Write, EIO, false},            // one report lost on the way
        {HidrawCall::Write, EPIPE, false},          // a stalled interrupt endpoint
        {HidrawCall::Write, EPROTO, false},         // a transfer cut off; the next one says ENODEV
        {HidrawCall::Write, ETIMEDOUT, false},
        {HidrawCall::SetFeature, ENODEV, true},     // removed device
        {HidrawCall::SetFeature, ESHUTDOWN, true},  // a USB transfer killed with its host side
        {HidrawCall::SetFeature, EPIPE, false},     // USB: the device stalled the request
        {HidrawCall::SetFeature, EIO, false},       // uhid: the device side refused
        {HidrawCall::SetFeature, EPROTO, false},
        {HidrawCall::SetFeature, ETIMEDOUT, false},
        {HidrawCall::SetFeature, ENOTTY, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HidrawFailureMeansGone(c.call, c.error), c.gone)
            << "call " << static_cast<int>(c.call) << ", errno " << c.error;
}

// A socket node whose feature reports fail with one errno, as a device on a
// real USB stack fails them: EPIPE when it stalls the request, ENODEV once
// it has gone.
class FeatureFailingConnection : public HidrawConnection {
public:
    FeatureFailingConnection(int fd, int error) : HidrawConnection(fd), error_(error) {}
    int calls = 0;

protected:
    int SendFeature(std::uint8_t*, std::size_t) override
    {
        ++calls;
        return error_;
    }

private:
    int error_;
};

TEST(HidrawConnection, AStalledFeatureReportIsARefusalAndTheBoardStaysUsable)
{
    SocketPair pair;
    FeatureFailingConnection connection(pair.device, EPIPE);
    const Bytes feature = Report(5, 8, 0);
    EXPECT_FALSE(connection.SetFeature(feature.data(), feature.size()));
    EXPECT_FALSE(connection.SetFeature(feature.data(), feature.size()));
    EXPECT_EQ(connection.calls, 2);  // each report is asked of the device
    EXPECT_TRUE(connection.Usable());
    const Bytes init = Report(5, 64, 0x80);
    EXPECT_TRUE(connection.Write(init.data(), init.size()));
    EXPECT_EQ(pair.Receive(), init);
}

TEST(HidrawConnection, AFeatureReportThatFindsTheDeviceGoneEndsTheConnection)
{
    SocketPair pair;
    FeatureFailingConnection connection(pair.device, ENODEV);
    const Bytes feature = Report(5, 8, 0);
    EXPECT_FALSE(connection.SetFeature(feature.data(), feature.size()));
    EXPECT_FALSE(connection.Usable());
    EXPECT_FALSE(connection.SetFeature(feature.data(), feature.size()));
    EXPECT_EQ(connection.calls, 1);  // not asked again
    const Bytes init = Report(5, 64, 0x80);
    EXPECT_FALSE(connection.Write(init.data(), init.size()));
}

// Ends of a device link whose far side goes away in the two ways the kernel
// reports an unplugged hidraw node: end of file, or a read that fails with EIO.
struct GoneCase {
    const char* name;
    void (*make)(int& device, int& far);
};

void MakeSocket(int& device, int& far)
{
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    device = fds[0];
    far = fds[1];
}

void MakePty(int& device, int& far)
{
    device = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(device, 0);
    ASSERT_EQ(::grantpt(device), 0);
    ASSERT_EQ(::unlockpt(device), 0);
    far = ::open(::ptsname(device), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(far, 0);
}

class DeviceGone : public testing::TestWithParam<GoneCase> {};

TEST_P(DeviceGone, TheInterfaceTurnsUnusableForGood)
{
    int device = -1;
    int far = -1;
    GetParam().make(device, far);
    RecordingSink sink;
    HidrawConnection connection(device);
    connection.StartReading(sink.Sink());
    ASSERT_TRUE(connection.Usable());

    ::close(far);
    WaitUntilUnusable(connection);

    const Bytes output = Report(5, 64, 0x80);
    const Bytes feature = Report(5, 8, 0);
    EXPECT_FALSE(connection.Write(output.data(), output.size()));
    EXPECT_FALSE(connection.SetFeature(feature.data(), feature.size()));
    EXPECT_FALSE(connection.Usable());
    EXPECT_TRUE(sink.reports.empty());
}

INSTANTIATE_TEST_SUITE_P(HidrawConnection, DeviceGone,
                         testing::Values(GoneCase{"EndOfFile", MakeSocket}, GoneCase{"ReadFailsWithEIO", MakePty}),
                         [](const auto& info) { return std::string(info.param.name); });

// A back end with one interface whose node is a socket of the test.
class SocketBackend : public HidBackend {
public:
    explicit SocketBackend(int device) : device_(device) {}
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
        return std::make_unique<HidrawConnection>(std::exchange(device_, -1));
    }
    void Watch(std::function<void()>) override {}

private:
    int device_;
};

struct Delivered {
    std::thread::id thread;
    std::uint8_t reportId;
    Bytes data;
};

TEST(HidrawConnection, ReportsReachTheControllerOnTheLoopThread)
{
    SocketPair pair;
    EventQueueLoop loop(EventQueueLoop::Clock::Real);
    HidController controller(loop, std::make_unique<SocketBackend>(pair.device));
    std::vector<Delivered> delivered;
    controller.OnDeviceData = [&](HidDevice&, std::uint8_t id, const std::uint8_t* data, std::uint16_t size) {
        delivered.push_back({std::this_thread::get_id(), id, Bytes(data, data + size)});
    };
    HidDevice* device = nullptr;
    ASSERT_TRUE(controller.CheckOutByIndex(device, 0));

    const Bytes reply = Report(5, 64, 0x42);
    pair.Send(reply);
    pair.Send(Report(5, 64, 0x43));
    ASSERT_TRUE(loop.RunUntil([&] { return delivered.size() == 2; }));
    EXPECT_EQ(delivered[0].thread, std::this_thread::get_id());
    EXPECT_EQ(delivered[0].reportId, 5);
    EXPECT_EQ(delivered[0].data, Bytes(reply.begin() + 1, reply.end()));
    EXPECT_EQ(delivered[1].data.front(), 0x43);
    controller.CheckIn(device);
}

TEST(HidrawConnection, CheckInLetsGoOfAReaderWaitingInTheHandOff)
{
    SocketPair pair;
    EventQueueLoop loop(EventQueueLoop::Clock::Real);
    HidController controller(loop, std::make_unique<SocketBackend>(pair.device));
    loop.RunUntil([&] { return loop.Idle(); });  // the controller's first notice
    int deliveries = 0;
    controller.OnDeviceData = [&](HidDevice&, std::uint8_t, const std::uint8_t*, std::uint16_t) { ++deliveries; };
    HidDevice* device = nullptr;
    ASSERT_TRUE(controller.CheckOutByIndex(device, 0));

    // The loop does not run: the reader hands the first report over and
    // waits for the loop thread to take it.
    pair.Send(Report(5, 64, 1));
    pair.Send(Report(5, 64, 2));
    while (loop.Idle())
        std::this_thread::yield();

    controller.CheckIn(device);  // must return although the report was never handled
    EXPECT_EQ(device, nullptr);
    loop.RunUntil([&] { return loop.Idle(); });
    EXPECT_EQ(deliveries, 0);
    // The node was closed: end of file, or a reset when the reader had no
    // time to take the second report before it stopped.
    char byte = 0;
    const ssize_t n = ::read(pair.peer, &byte, 1);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n;
}

}  // namespace
