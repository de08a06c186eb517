// The sender over a line database in memory: its order, each record once,
// and its back-off on the time Pass asks for.
#include "line/LineSender.h"

#include "FakeLineLink.h"
#include "LocalRecords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

class Sender : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string message;
        store = RecordStore::Open(TestFolder("sender") + "/records.sqlite", message);
        ASSERT_NE(store, nullptr) << message;
    }
    std::unique_ptr<LineSender> Make(LineSenderTiming timing = {})
    {
        return std::make_unique<LineSender>(*store, link, timing, [] { return std::string("2026-12-16T14:03:07.123Z"); },
                                            [this](const std::string& text) { notices.push_back(text); });
    }
    std::int64_t Unsent()
    {
        std::int64_t count = -1;
        std::string message;
        EXPECT_TRUE(store->CountUnsent(count, message)) << message;
        return count;
    }
    std::unique_ptr<RecordStore> store;
    FakeLineLink link;
    std::vector<std::string> notices;
};

TEST_F(Sender, SendsInOrderEachOnceAcrossAFailedSend)
{
    const auto ids = AddAttempts(*store, "SN", 7);
    LineSenderTiming timing;
    timing.Batch = 3;  // the failure falls into the second batch
    auto sender = Make(timing);
    link.failSend = 5;
    EXPECT_EQ(sender->Pass(), timing.FirstRetryMs);
    EXPECT_EQ(link.Stored(), std::vector<std::string>(ids.begin(), ids.begin() + 4));
    EXPECT_EQ(Unsent(), 3);
    EXPECT_TRUE(sender->BackingOff());

    EXPECT_EQ(sender->Pass(), timing.IdlePollMs);
    EXPECT_EQ(link.Stored(), ids);
    EXPECT_EQ(Unsent(), 0);
    EXPECT_FALSE(sender->BackingOff());
    EXPECT_EQ(link.sent.size(), 8u) << "only the failed record is sent again";
    EXPECT_EQ(link.sent[4], ids[4]);
    EXPECT_EQ(link.sent[5], ids[4]);

    EXPECT_EQ(sender->Pass(), timing.IdlePollMs);
    EXPECT_EQ(link.sent.size(), 8u) << "nothing left to send";
}

// The server committed the record but its reply never came: the record is
// sent again and the line database keeps one.
TEST_F(Sender, ALostReplyStoresTheRecordOnce)
{
    const auto ids = AddAttempts(*store, "SN", 3);
    auto sender = Make();
    link.loseReply = 2;
    sender->Pass();
    EXPECT_EQ(Unsent(), 2) << "the local row stays unsent until the server's reply";
    sender->Pass();
    EXPECT_EQ(link.Stored(), ids);
    EXPECT_EQ(link.sent, (std::vector<std::string>{ids[0], ids[1], ids[1], ids[2]}));
    EXPECT_EQ(Unsent(), 0);
}

TEST_F(Sender, BackOffDoublesToItsBoundAndStartsOverAfterASend)
{
    AddAttempts(*store, "SN", 2);
    LineSenderTiming timing;
    timing.FirstRetryMs = 1000;
    timing.MaxRetryMs = 30000;
    auto sender = Make(timing);
    link.refuseOpens = 8;
    std::vector<std::uint32_t> delays;
    std::uint64_t now = 0;
    for (int i = 0; i < 8; ++i) {
        const std::uint32_t delay = sender->Pass();
        delays.push_back(delay);
        now += delay;
    }
    EXPECT_EQ(delays, (std::vector<std::uint32_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    EXPECT_EQ(now, 121000u);
    EXPECT_TRUE(link.stored.empty());
    EXPECT_EQ(sender->Pass(), timing.IdlePollMs) << "the server answers again";
    EXPECT_EQ(link.stored.size(), 2u);

    AddAttempts(*store, "SN-B", 1);
    link.failSend = static_cast<int>(link.sent.size()) + 1;
    EXPECT_EQ(sender->Pass(), 1000u) << "a new outage starts from the first delay";
    EXPECT_EQ(sender->Pass(), timing.IdlePollMs);
    EXPECT_EQ(link.stored.size(), 3u);
}

// A record committed after the last pass counted is waiting: the station's
// last line never says "all records sent" while one is left.
TEST_F(Sender, ARecordCommittedAfterThePassIsWaiting)
{
    AddAttempts(*store, "SN", 2);
    auto sender = Make();
    sender->Recorded();
    EXPECT_EQ(sender->Status().Waiting, 2) << "counted at once, before the first pass";
    sender->Pass();
    EXPECT_EQ(sender->Status().Waiting, 0);
    AddAttempts(*store, "SN-B", 1);
    sender->Recorded();
    EXPECT_EQ(LineStatusText(sender->Status()), "line database: 1 record waiting (last sent 2026-12-16 14:03:07 UTC)");
    sender->Pass();
    EXPECT_EQ(sender->Status().Waiting, 0);
    EXPECT_EQ(link.stored.size(), 3u);
}

// The backlog shown is the local rows the line database lacks, whatever the
// order of the sender's counts and the station's commits, whoever wrote them.
TEST_F(Sender, TheBacklogIsTheRowsTheLineDatabaseLacks)
{
    AddAttempts(*store, "SN", 3);
    auto sender = Make();
    link.refuseOpens = 100;
    // Committed, counted by a pass, and only then handed over by the station.
    AddAttempts(*store, "SN-B", 1);
    sender->Pass();
    sender->Recorded();
    EXPECT_EQ(LineStatusText(sender->Status()), "line database: 4 records waiting (nothing sent yet)");

    // Another station process writing the same records.
    std::string message;
    auto other = RecordStore::Open(store->Path(), message);
    ASSERT_NE(other, nullptr) << message;
    AddAttempts(*other, "OTHER", 2);
    AddAttempts(*store, "SN-C", 1);
    sender->Recorded();
    EXPECT_EQ(LineStatusText(sender->Status()), "line database: 7 records waiting (nothing sent yet)");
    EXPECT_EQ(Unsent(), 7);
}

// A record the server refuses for good is kept, marked with the server's
// reason, and the ones after it go on; a sender started anew tries it again.
TEST_F(Sender, ARefusedRecordIsKeptAndTheNextOnesGoOn)
{
    const auto ids = AddAttempts(*store, "SN", 5);
    LineSenderTiming timing;
    timing.Batch = 2;  // a refused row in each of the first two batches
    link.refuseSerials = {"SN2", "SN4"};
    auto sender = Make(timing);
    EXPECT_EQ(sender->Pass(), timing.IdlePollMs);
    EXPECT_FALSE(sender->BackingOff()) << "a refusal is no outage";
    EXPECT_EQ(link.Stored(), (std::vector<std::string>{ids[0], ids[2], ids[4]}));
    EXPECT_EQ(Unsent(), 2) << "never marked sent";
    const std::string reason = "value too long for type character varying(8) (SQLSTATE 22001)";
    EXPECT_EQ(LineStatusText(sender->Status()),
              "line database: all records sent (last sent 2026-12-16 14:03:07 UTC); 2 records refused: " + reason);
    EXPECT_EQ(notices, (std::vector<std::string>{"line database: schema created (version 2)",
                                                 "line database: 1 record refused: " + reason +
                                                     " (SN2, slot left, 2026-12-16T14:03:07.123Z): it stays in the "
                                                     "local records"}))
        << "the same reason told once";

    AddAttempts(*store, "SN-B", 1);
    sender->Pass();
    EXPECT_EQ(link.sent.size(), 6u) << "the refused ones are not sent again by this sender";
    EXPECT_EQ(sender->Status().Refused, 2);

    link.refuseSerials.clear();  // the line database's owner changed what it takes
    auto restarted = Make(timing);
    restarted->Pass();
    EXPECT_EQ(link.Stored().size(), 6u);
    EXPECT_EQ(Unsent(), 0);
    EXPECT_EQ(LineStatusText(restarted->Status()), "line database: all records sent (last sent 2026-12-16 14:03:07 UTC)");
}

TEST_F(Sender, StatusAndNoticesForTheScreens)
{
    AddAttempts(*store, "SN", 12);
    auto sender = Make();
    EXPECT_EQ(LineStatusText(sender->Status()), "line database: counting the records waiting (nothing sent yet)");
    link.refuseOpens = 3;
    for (int i = 0; i < 3; ++i)
        sender->Pass();
    EXPECT_EQ(LineStatusText(sender->Status()), "line database: 12 records waiting (nothing sent yet)");
    EXPECT_FALSE(sender->Status().Connected);
    EXPECT_EQ(sender->Status().Problem, link.openProblem);
    sender->Pass();
    EXPECT_EQ(LineStatusText(sender->Status()), "line database: all records sent (last sent 2026-12-16 14:03:07 UTC)");
    EXPECT_TRUE(sender->Status().Connected);
    EXPECT_TRUE(sender->Status().Problem.empty());
    EXPECT_EQ(notices, (std::vector<std::string>{link.openProblem, "line database: schema created (version 2)",
                                                 "line database: reachable again"}))
        << "each change told once, however often it is tried";

    LineStatus one;
    one.Waiting = 1;
    one.LastSentUtc = "2026-12-16T14:03:07.123Z";
    EXPECT_EQ(LineStatusText(one), "line database: 1 record waiting (last sent 2026-12-16 14:03:07 UTC)");
}

TEST_F(Sender, AStopBetweenRecordsLeavesTheRestUnsent)
{
    const auto ids = AddAttempts(*store, "SN", 5);
    auto sender = Make();
    sender->Pass([this] { return link.sent.size() >= 2; });
    EXPECT_EQ(link.Stored(), std::vector<std::string>(ids.begin(), ids.begin() + 2));
    EXPECT_EQ(Unsent(), 3);
}

// The station's thread hands a record over and reads the status while the
// line database hangs in the middle of a send.
TEST(SenderThread, NeverWaitsForTheLineDatabase)
{
    std::string message;
    const std::string path = TestFolder("sender-thread") + "/records.sqlite";
    auto station = RecordStore::Open(path, message);
    ASSERT_NE(station, nullptr) << message;
    const auto ids = AddAttempts(*station, "SN", 2);
    auto link = std::make_unique<FakeLineLink>();
    FakeLineLink& fake = *link;
    fake.holdSends = true;
    auto local = RecordStore::Open(path, message);
    ASSERT_NE(local, nullptr) << message;
    LineSenderThread thread(std::move(local), std::move(link));
    fake.WaitUntilInSend();

    const auto more = AddAttempts(*station, "SN-B", 1);
    thread.Wake();
    const LineStatus status = thread.Status();
    EXPECT_EQ(status.Waiting, 3) << "two counted before the send that hangs, and the one handed over";
    EXPECT_TRUE(status.LastSentUtc.empty());

    fake.Release();
    for (int i = 0; i < 500 && fake.Stored().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(fake.Stored(), (std::vector<std::string>{ids[0], ids[1], more[0]}));
}

// The station's end waits for a record in flight at most its grace; then
// the link gives it up and the record stays unsent for the next start.
TEST(SenderThread, TheEndGivesUpARecordInFlight)
{
    std::string message;
    const std::string path = TestFolder("sender-end") + "/records.sqlite";
    auto station = RecordStore::Open(path, message);
    ASSERT_NE(station, nullptr) << message;
    AddAttempts(*station, "SN", 2);
    FakeLineLink fake;
    fake.holdSends = true;  // a server that never answers
    LineSenderTiming timing;
    timing.StopGraceMs = 0;
    std::atomic<bool> ended{false};
    // Should the end wait for the send, the server answers at last and the
    // checks below fail rather than the test hanging.
    std::thread lateServer([&] {
        for (int i = 0; i < 1000 && !ended; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fake.Release();
    });
    {
        auto local = RecordStore::Open(path, message);
        ASSERT_NE(local, nullptr) << message;
        LineSenderThread thread(std::move(local), std::make_unique<BorrowedLink>(fake), timing);
        fake.WaitUntilInSend();
    }
    ended = true;
    lateServer.join();
    EXPECT_EQ(fake.givenUp, 1);
    EXPECT_TRUE(fake.Stored().empty());
    std::int64_t unsent = 0;
    ASSERT_TRUE(station->CountUnsent(unsent, message)) << message;
    EXPECT_EQ(unsent, 2);
}

}  // namespace
