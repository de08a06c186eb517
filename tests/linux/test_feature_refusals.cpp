// The mode entry of an On Board target over hidraw connections whose feature
// reports fail as a USB device fails them: a stalled SET_REPORT (EPIPE) is
// the target's refusal of that report and leaves the board usable; ENODEV
// means it has gone.
#include "device/InfoBackend.h"
#include "device/LinkFixture.h"
#include "device/ModeEntry.h"
#include "hid/linux/HidrawConnection.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Feature reports numbered from 0 (the opening report) fail with error; the
// others are accepted and kept.
class StallingConnection : public HidrawConnection {
public:
    StallingConnection(int fd, std::set<int> failing, int error, std::vector<Bytes>& accepted)
        : HidrawConnection(fd), failing_(std::move(failing)), error_(error), accepted_(accepted)
    {
    }

protected:
    int SendFeature(std::uint8_t* report, std::size_t length) override
    {
        if (failing_.count(next_++) != 0)
            return error_;
        accepted_.emplace_back(report, report + length);
        return 0;
    }

private:
    std::set<int> failing_;
    int error_;
    std::vector<Bytes>& accepted_;
    int next_ = 0;
};

// One variant-1 On Board interface whose node is a socket of the test.
class StallingBackend : public InfoBackend {
public:
    StallingBackend(int fd, std::set<int> failing, int error) : fd_(fd), failing_(std::move(failing)), error_(error)
    {
        Interfaces = {DownloadInfo("/dev/hidraw3", ids::V1Vendor, ids::V1FirstProduct + 5)};
    }
    ~StallingBackend() override { ::close(fd_); }
    // Every check-out opens the node anew (the first walk is a probe).
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo&, std::string& error) override
    {
        const int fd = ::dup(fd_);
        if (fd < 0) {
            error = "cannot open";
            return nullptr;
        }
        auto connection = std::make_unique<StallingConnection>(fd, failing_, error_, Accepted);
        Opened = connection.get();
        return connection;
    }

    std::vector<Bytes> Accepted;
    StallingConnection* Opened = nullptr;

private:
    int fd_;
    std::set<int> failing_;
    int error_;
};

struct StallCase {
    const char* Name;
    std::set<int> Failing;  // 0: the opening report, 1-8: the rows
    int Error;
    int Result;
    std::size_t Accepted;
    std::size_t Boxes;
    bool Usable;
};

const StallCase StallCases[] = {
    // A stalled opening report ends the entry silently; the init follows.
    {"OpeningReportStalled", {0}, EPIPE, 0, 0, 0, true},
    // A stalled row: "H/W not support!", the rest not sent, the board still there.
    {"Row3Stalled", {3}, EPIPE, 2, 3, 1, true},
    {"Row3RefusedByUhid", {3}, EIO, 2, 3, 1, true},
    // Pulled during the sequence: the connection is gone for good.
    {"PulledAtRow3", {3, 4, 5, 6, 7, 8}, ENODEV, 2, 3, 1, false},
};

class FeatureStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(FeatureStall, EntryOverHidraw)
{
    const StallCase& c = GetParam();
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    const int peer = fds[1];

    EventQueueLoop loop{EventQueueLoop::Clock::Manual};
    const DeviceTables tables = MakeLinkTables();
    FakeOperator ui;
    auto owned = std::make_unique<StallingBackend>(fds[0], c.Failing, c.Error);
    StallingBackend& backend = *owned;
    HidController hid(loop, std::move(owned));
    Session session(ui, loop, hid, tables);
    hid.OnDeviceChange = [&] { HidCtrlDeviceChange(session); };
    loop.RunUntil([] { return false; });
    ASSERT_EQ(ui.ResultText, "Ready.");
    ASSERT_NE(session.DownloadDevice, nullptr);
    ASSERT_EQ(session.HandshakeVariant, 1);

    EXPECT_EQ(EnterDownloadMode(session, false), c.Result);

    ASSERT_EQ(ui.Boxes.size(), c.Boxes);
    for (const ShownBox& box : ui.Boxes)
        EXPECT_EQ(box.Text, "H/W not support!");
    std::vector<Bytes> expected;
    const auto add = [&](const FeatureReport& r) { expected.emplace_back(r.begin(), r.end()); };
    add(tables.DirectOpeningReport);
    for (const FeatureReport& row : tables.DirectEntrySequence)
        add(row);
    expected.resize(c.Accepted);
    EXPECT_EQ(backend.Accepted, expected);
    EXPECT_EQ(backend.Opened->Usable(), c.Usable);

    // The init command that follows reaches the board unless it has gone.
    Bytes init(64, 0);
    init[0] = 5;
    init[1] = 0x80;
    ASSERT_NE(session.DownloadDevice, nullptr);
    EXPECT_EQ(session.DownloadDevice->WriteFile(init.data(), init.size()), c.Usable);
    if (c.Usable) {
        Bytes got(128);
        const ssize_t n = ::recv(peer, got.data(), got.size(), MSG_DONTWAIT);
        got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        EXPECT_EQ(got, init);
    }
    hid.CheckIn(session.DownloadDevice);
    ::close(peer);
}

INSTANTIATE_TEST_SUITE_P(HidrawConnection, FeatureStall, ::testing::ValuesIn(StallCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
