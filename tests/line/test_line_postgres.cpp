// The line database against a real PostgreSQL 15 server that each test
// starts for itself (Debian's postgresql-15).
#include "line/ConnInfo.h"
#include "line/HostLookup.h"
#include "line/LineDatabase.h"
#include "line/LineSender.h"
#include "line/PassedCheck.h"

#include "LocalRecords.h"
#include "PgServer.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

namespace {

class LineServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!PgServer::Installed())
            GTEST_SKIP() << "PostgreSQL 15 is not installed (" << PgServer::BinDir()
                         << "; Debian: postgresql-15): the line database's server tests do not run";
        std::string message;
        ASSERT_TRUE(server.Start(message)) << message;
        folder = TestFolder("line");
    }
    std::unique_ptr<LineDatabase> Connect()
    {
        std::string message;
        auto db = LineDatabase::Connect(server.ConnInfo(), message);
        EXPECT_NE(db, nullptr) << message;
        return db;
    }
    std::unique_ptr<RecordStore> Local(const std::string& name = "records.sqlite")
    {
        std::string message;
        auto store = RecordStore::Open(folder + "/" + name, message);
        EXPECT_NE(store, nullptr) << message;
        return store;
    }
    // attempt id -> how often the line database holds it
    std::map<std::string, int> Held()
    {
        auto db = Connect();
        std::vector<LineRecord> rows;
        std::string message;
        EXPECT_TRUE(db->Query({}, rows, message)) << message;
        std::map<std::string, int> held;
        for (const LineRecord& row : rows)
            ++held[row.Record.AttemptId];
        return held;
    }
    PgServer server;
    std::string folder;
};

// Every field, for comparing whole records (Id is each database's own).
auto Fields(const AttemptRecord& r)
{
    return std::tuple(r.TimeUtc, r.UtcOffsetMinutes, r.Job, r.Station, r.Slot, r.OperatorName, r.Lot, r.Serial,
                      r.VendorId, r.ProductId, r.Mode, r.File, r.ImageChecksum, r.FileSha256, r.Result, r.Success,
                      r.FailedPass, r.Reason, r.ElapsedMs, r.Stages.Ms, r.Attempt, r.ToolVersion, r.AttemptId);
}

TEST_F(LineServer, TheSchemaIsCreatedAndUpgradedWithoutLosingARow)
{
    auto db = Connect();
    ASSERT_NE(db, nullptr);
    std::string notice;
    std::string message;
    ASSERT_TRUE(db->EnsureSchema(notice, message, 1)) << message;
    EXPECT_EQ(notice, "line database: schema created (version 1)");
    auto local = Local();
    AddAttempts(*local, "SN", 3);
    std::vector<AttemptRecord> rows;
    ASSERT_TRUE(local->Unsent(10, rows, message)) << message;
    for (const AttemptRecord& row : rows)
        ASSERT_TRUE(db->Insert(row, "bench-3", message)) << message;

    ASSERT_TRUE(db->EnsureSchema(notice, message)) << message;
    EXPECT_EQ(notice, "line database: schema upgraded from version 1 to 2");
    ASSERT_TRUE(db->EnsureSchema(notice, message)) << message;
    EXPECT_EQ(notice, "") << "said once";
    int version = 0;
    ASSERT_TRUE(db->SchemaVersion(version, message)) << message;
    EXPECT_EQ(version, 2);
    EXPECT_EQ(server.Value("SELECT count(*) FROM attempts"), "3");
    EXPECT_EQ(server.Value("SELECT passed || '/' || failed || '/' || first_pass_yield_percent FROM yield_by_station"),
              "2/1/66.7");
    EXPECT_EQ(server.Value("SELECT slot || ' ' || passed || ' ' || hour_utc FROM yield_by_slot_hour"),
              "left 2 2026-12-16 14:00:00");

    // A later version that fails half-way changes nothing.
    std::vector<LineSchemaStep> steps = LineSchemaSteps();
    steps.push_back({3, "ALTER TABLE attempts ADD COLUMN unit_serial text; SELECT no_such_function();"});
    EXPECT_FALSE(db->EnsureSchema(steps, notice, message));
    EXPECT_NE(message.find("cannot upgrade the line database to schema version 3"), std::string::npos) << message;
    EXPECT_EQ(server.Value("SELECT version FROM qz47flash_schema"), "2");
    EXPECT_EQ(server.Value("SELECT count(*) FROM information_schema.columns WHERE column_name = 'unit_serial'"), "0");
    EXPECT_EQ(server.Value("SELECT count(*) FROM attempts"), "3");

    steps.back() = {3, "ALTER TABLE attempts ADD COLUMN unit_serial text NOT NULL DEFAULT ''"};
    auto again = Connect();
    ASSERT_TRUE(again->EnsureSchema(steps, notice, message)) << message;
    EXPECT_EQ(notice, "line database: schema upgraded from version 2 to 3");
    EXPECT_EQ(server.Value("SELECT count(*) FROM attempts WHERE unit_serial = ''"), "3");
}

TEST_F(LineServer, ARecordSentTwiceIsStoredOnceAndReadsBackWhole)
{
    auto db = Connect();
    std::string notice;
    std::string message;
    ASSERT_TRUE(db->EnsureSchema(notice, message)) << message;
    auto local = Local();
    AttemptRecord odd = SampleAttempt("SN \"7\", it's\nhere; DROP TABLE attempts; --", false, 2);
    odd.OperatorName = "Jürgen 張";
    odd.VendorId = 0xFFFF;
    odd.Stages.Clear();
    odd.Stages[Stage::Restart] = 0;
    odd.TimeUtc = "2026-12-16T23:59:59.999Z";
    AttemptRecord plain = SampleAttempt("A1", true);
    plain.Station = "line-2";
    ASSERT_TRUE(local->Add(odd, message)) << message;
    ASSERT_TRUE(local->Add(plain, message)) << message;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(db->Insert(odd, "bench-3", message)) << message;
        ASSERT_TRUE(db->Insert(plain, "bench-4", message)) << message;
    }
    std::vector<LineRecord> rows;
    ASSERT_TRUE(db->Query({}, rows, message)) << message;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(Fields(rows[0].Record), Fields(plain)) << "oldest first";
    EXPECT_EQ(rows[0].Host, "bench-4");
    EXPECT_EQ(Fields(rows[1].Record), Fields(odd));
    EXPECT_EQ(rows[1].Host, "bench-3");

    RecordFilter filter;
    filter.Station = "line-2";
    ASSERT_TRUE(db->Query(filter, rows, message)) << message;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Record.Serial, "A1");
    filter = {};
    filter.Since = "2026-12-16T15:00";
    filter.Until = "2026-12-17";
    ASSERT_TRUE(db->Query(filter, rows, message)) << message;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Record.Serial, odd.Serial);
    filter = {};
    filter.Success = false;
    filter.Serial = odd.Serial;
    ASSERT_TRUE(db->Query(filter, rows, message)) << message;
    EXPECT_EQ(rows.size(), 1u);

    bool passed = true;
    ASSERT_TRUE(db->PassedBefore("panel-7", "A1", passed, message)) << message;
    EXPECT_TRUE(passed);
    ASSERT_TRUE(db->PassedBefore("panel-7", odd.Serial, passed, message)) << message;
    EXPECT_FALSE(passed) << "it only failed";
    ASSERT_TRUE(db->PassedBefore("panel-8", "A1", passed, message)) << message;
    EXPECT_FALSE(passed) << "another job";
}

// The server stopped like a crash with records in flight, started again: the
// line database ends with every local row exactly once.
TEST_F(LineServer, TheSenderDrainsItsBacklogAfterAnImmediateStop)
{
    auto station = Local();
    auto ids = AddAttempts(*station, "SN", 600);
    LineSenderTiming timing;
    timing.FirstRetryMs = 50;
    timing.MaxRetryMs = 400;
    timing.Batch = 20;
    std::vector<std::string> notices;
    std::mutex noticeMutex;
    {
        LineSenderThread sender(Local(), MakePgLineLink(server.ConnInfo(), "bench-3"), timing,
                                [&](const std::string& text) {
                                    const std::lock_guard lock(noticeMutex);
                                    notices.push_back(text);
                                });
        const auto waitFor = [&](const std::function<bool()>& done) {
            for (int i = 0; i < 3000 && !done(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return done();
        };
        ASSERT_TRUE(waitFor([&] { return sender.Status().LastSentUtc.size() > 0; })) << LineStatusText(sender.Status());
        std::string message;
        ASSERT_TRUE(server.Stop(true, message)) << message;  // most likely in the middle of the backlog
        std::int64_t unsentAtStop = 0;
        ASSERT_TRUE(station->CountUnsent(unsentAtStop, message)) << message;
        RecordProperty("unsent_at_stop", static_cast<int>(unsentAtStop));
        const auto more = AddAttempts(*station, "SN-B", 20);
        ids.insert(ids.end(), more.begin(), more.end());
        sender.Wake();
        ASSERT_TRUE(waitFor([&] { return !sender.Status().Problem.empty(); })) << LineStatusText(sender.Status());
        EXPECT_GT(sender.Status().Waiting, 0);
        ASSERT_TRUE(server.Start(message)) << message;
        ASSERT_TRUE(waitFor([&] { return sender.Status().Waiting == 0; })) << LineStatusText(sender.Status());
    }
    const auto held = Held();
    EXPECT_EQ(held.size(), ids.size());
    for (const std::string& id : ids)
        EXPECT_EQ(held.count(id) == 1 ? held.at(id) : 0, 1) << id;
    const std::lock_guard lock(noticeMutex);
    ASSERT_GE(notices.size(), 3u);
    EXPECT_EQ(notices.front(), "line database: schema created (version 2)");
    EXPECT_EQ(notices.back(), "line database: reachable again");
}

TEST_F(LineServer, AStationStartsItsSenderWithItsHostName)
{
    std::string message;
    const std::string path = folder + "/records.sqlite";
    EXPECT_EQ(StartLineSender(path, server.ConnInfo() + " password=Pw-77", {}, message), nullptr);
    EXPECT_NE(message.find("must not carry a password"), std::string::npos) << message;
    EXPECT_EQ(message.find("Pw-77"), std::string::npos) << message;

    auto station = Local();
    const auto ids = AddAttempts(*station, "SN", 3);
    {
        const auto sender = StartLineSender(path, server.ConnInfo(), {}, message);
        ASSERT_NE(sender, nullptr) << message;
        for (int i = 0; i < 3000 && sender->Status().Waiting != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(LineStatusText(sender->Status()).substr(0, 41), "line database: all records sent (last sen");
    }
    EXPECT_EQ(server.Value("SELECT string_agg(DISTINCT host, ',') || ' ' || count(*) FROM attempts"),
              LocalHostName() + " 3");
}

// A station killed between the server's commit and marking its row sends
// the row again when it starts; the line database keeps the one it has.
TEST_F(LineServer, ARowSentAgainAfterAKillIsStoredOnce)
{
    auto station = Local();
    const auto ids = AddAttempts(*station, "SN", 5);
    auto link = MakePgLineLink(server.ConnInfo(), "bench-3");
    LineSender(*station, *link).Pass();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder + "/records.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE attempts SET line_sent = 0 WHERE serial IN ('SN2', 'SN4')", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    auto restarted = Local();
    auto newLink = MakePgLineLink(server.ConnInfo(), "bench-3");
    LineSender sender(*restarted, *newLink);
    sender.Pass();
    EXPECT_EQ(sender.Status().Waiting, 0);
    const auto held = Held();
    EXPECT_EQ(held.size(), 5u);
    for (const std::string& id : ids)
        EXPECT_EQ(held.count(id) == 1 ? held.at(id) : 0, 1) << id;
}

TEST_F(LineServer, ARefusedLoginKeepsTheBacklogAndSaysWhy)
{
    std::string message;
    ASSERT_TRUE(server.Exec("CREATE ROLE clerk LOGIN PASSWORD 'Right-horse-7'; GRANT CREATE ON SCHEMA public TO clerk",
                            message))
        << message;
    ASSERT_TRUE(server.RequirePasswordFor("clerk", message)) << message;
    auto station = Local();
    AddAttempts(*station, "SN", 4);
    const std::string conninfo = server.ConnInfo("clerk");

    setenv("PGPASSWORD", "Wrong-horse-7", 1);
    auto link = MakePgLineLink(conninfo, "bench-3");
    LineSender sender(*station, *link);
    EXPECT_EQ(sender.Pass(), LineSenderTiming{}.FirstRetryMs);
    const LineStatus refused = sender.Status();
    EXPECT_EQ(refused.Waiting, 4);
    EXPECT_NE(refused.Problem.find("password authentication failed for user \"clerk\""), std::string::npos)
        << refused.Problem;
    EXPECT_EQ(refused.Problem.find("horse"), std::string::npos) << refused.Problem;

    // The password where it belongs: the sender goes on.
    setenv("PGPASSWORD", "Right-horse-7", 1);
    sender.Pass();
    unsetenv("PGPASSWORD");
    EXPECT_EQ(sender.Status().Waiting, 0) << sender.Status().Problem;
    EXPECT_EQ(server.Value("SELECT count(DISTINCT host) || ' ' || count(*) FROM attempts"), "1 4");
}

// A listening socket that never answers: a server that hangs.
class SilentServer {
public:
    SilentServer()
    {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(socket_, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(socket_, 8) == 0 &&
            getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { close(socket_); }
    int Port() const { return port_; }

private:
    int socket_ = -1;
    int port_ = 0;
};

TEST_F(LineServer, PassedBeforeAnswersWithinItsBoundOrNotAtAll)
{
    auto db = Connect();
    std::string notice;
    std::string message;
    ASSERT_TRUE(db->EnsureSchema(notice, message)) << message;
    AttemptRecord passed = SampleAttempt("P1", true);
    passed.AttemptId = "5f0c8f0e-3c1e-4a57-9b9e-4f1c2b7d0a11";
    ASSERT_TRUE(db->Insert(passed, "bench-3", message)) << message;

    LinePassedCheck check(server.ConnInfo());
    EXPECT_EQ(check.Ask("panel-7", "P1", 2000, message), LineAnswer::Passed) << message;
    EXPECT_EQ(check.Ask("panel-7", "P2", 2000, message), LineAnswer::NotPassed) << message;
    EXPECT_EQ(check.Ask("panel-7", "", 2000, message), LineAnswer::NotPassed);

    ASSERT_TRUE(server.Stop(true, message)) << message;
    EXPECT_EQ(check.Ask("panel-7", "P1", 300, message), LineAnswer::NoAnswer);
    EXPECT_FALSE(message.empty());
    ASSERT_TRUE(server.Start(message)) << message;
    EXPECT_EQ(check.Ask("panel-7", "P1", 2000, message), LineAnswer::Passed) << "asked again after the restart: "
                                                                              << message;

    SilentServer silent;
    ASSERT_NE(silent.Port(), 0);
    LinePassedCheck hanging("hostaddr=127.0.0.1 port=" + std::to_string(silent.Port()) + " user=qz47");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(hanging.Ask("panel-7", "P1", 300, message), LineAnswer::NoAnswer);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(message, "the line database did not answer in time");
    EXPECT_LT(took.count(), 2000) << "the bound holds, not libpq's 5 s connect time-out";
}

// The station's loop hands the question over and goes on; the answer comes
// back on the asker's thread.
TEST_F(LineServer, TheAskerAnswersOnItsOwnThread)
{
    auto db = Connect();
    std::string notice;
    std::string message;
    ASSERT_TRUE(db->EnsureSchema(notice, message)) << message;
    AttemptRecord passed = SampleAttempt("P1", true);
    passed.AttemptId = "5f0c8f0e-3c1e-4a57-9b9e-4f1c2b7d0a12";
    ASSERT_TRUE(db->Insert(passed, "bench-3", message)) << message;

    std::mutex mutex;
    std::condition_variable answered;
    std::vector<std::pair<std::string, LineAnswer>> answers;
    const auto record = [&](const std::string& serial) {
        return [&, serial](LineAnswer answer, const std::string&) {
            const std::lock_guard lock(mutex);
            answers.emplace_back(serial, answer);
            answered.notify_all();
        };
    };
    {
        LinePassedAsker asker(server.ConnInfo());
        asker.Ask("panel-7", "P1", 2000, record("P1"));
        asker.Ask("panel-7", "P2", 2000, record("P2"));
        std::unique_lock lock(mutex);
        ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(10), [&] { return answers.size() == 2; }));
    }
    EXPECT_EQ(answers, (std::vector<std::pair<std::string, LineAnswer>>{{"P1", LineAnswer::Passed},
                                                                         {"P2", LineAnswer::NotPassed}}));

    SilentServer silent;
    answers.clear();
    {
        LinePassedAsker asker("hostaddr=127.0.0.1 port=" + std::to_string(silent.Port()) + " user=qz47");
        const auto start = std::chrono::steady_clock::now();
        for (const char* serial : {"S1", "S2", "S3"})
            asker.Ask("panel-7", serial, 600, record(serial));
        std::unique_lock lock(mutex);
        ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(10), [&] { return answers.size() == 3; }));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::milliseconds(1500)) << "one after another would take 1.8 s";
    }
    EXPECT_EQ(answers, (std::vector<std::pair<std::string, LineAnswer>>{
                           {"S1", LineAnswer::NoAnswer}, {"S2", LineAnswer::NoAnswer}, {"S3", LineAnswer::NoAnswer}}))
        << "each within its own bound from when it was asked";
}

bool WaitUntil(const std::function<bool()>& done, int seconds = 30)
{
    for (int i = 0; i < seconds * 100 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// A server that holds the insert (its table locked by another session): the
// station's end cancels it after the grace, and the record stays unsent.
TEST_F(LineServer, TheEndCancelsARecordTheServerHolds)
{
    auto db = Connect();
    std::string notice;
    std::string message;
    ASSERT_TRUE(db->EnsureSchema(notice, message)) << message;
    auto station = Local();
    const auto ids = AddAttempts(*station, "SN", 2);
    PGconn* locker = PQconnectdb(server.ConnInfo().c_str());
    ASSERT_EQ(PQstatus(locker), CONNECTION_OK) << PQerrorMessage(locker);
    PQclear(PQexec(locker, "BEGIN; LOCK TABLE attempts IN ACCESS EXCLUSIVE MODE"));
    // Should the end wait for the insert, the lock goes after a while and
    // the checks below fail rather than the test hanging.
    std::atomic<bool> ended{false};
    std::thread unlock([&] {
        for (int i = 0; i < 2000 && !ended; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        PQclear(PQexec(locker, "COMMIT"));
    });
    const std::string waiting = "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'qz47flash' AND "
                                "wait_event_type = 'Lock'";
    LineSenderTiming timing;
    timing.StopGraceMs = 200;
    auto sender = std::make_unique<LineSenderThread>(Local(), MakePgLineLink(server.ConnInfo(), "bench-3"), timing);
    EXPECT_TRUE(WaitUntil([&] { return server.Value(waiting) == "1"; })) << "the insert waits for the lock";
    const auto start = std::chrono::steady_clock::now();
    sender.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    const bool cancelled = WaitUntil([&] { return server.Value(waiting) == "0"; }, 5);
    ended = true;
    unlock.join();
    PQfinish(locker);
    EXPECT_LT(took, std::chrono::seconds(3)) << "the grace, not the server, bounds the end";
    EXPECT_TRUE(cancelled) << "the server was told to end the insert";
    EXPECT_EQ(server.Value("SELECT count(*) FROM attempts"), "0");
    std::int64_t unsent = 0;
    ASSERT_TRUE(station->CountUnsent(unsent, message)) << message;
    EXPECT_EQ(unsent, 2);

    // The next start sends them.
    auto link = MakePgLineLink(server.ConnInfo(), "bench-3");
    LineSender(*station, *link).Pass();
    const auto held = Held();
    EXPECT_EQ(held.size(), 2u);
    for (const std::string& id : ids)
        EXPECT_EQ(held.count(id) == 1 ? held.at(id) : 0, 1) << id;
}

// A server that takes the connection and then says nothing: the end does
// not wait for the connect time-out either.
TEST_F(LineServer, TheEndDoesNotWaitForAConnectionThatHangs)
{
    SilentServer silent;
    ASSERT_NE(silent.Port(), 0);
    auto station = Local();
    AddAttempts(*station, "SN", 1);
    LineSenderTiming timing;
    timing.StopGraceMs = 200;
    auto sender = std::make_unique<LineSenderThread>(
        Local(), MakePgLineLink("host=localhost port=" + std::to_string(silent.Port()) + " user=qz47", "bench-3"), timing);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // connecting
    const auto start = std::chrono::steady_clock::now();
    sender.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "not libpq's 5 s connect time-out";
    std::int64_t unsent = 0;
    std::string message;
    ASSERT_TRUE(station->CountUnsent(unsent, message)) << message;
    EXPECT_EQ(unsent, 1);
}

// A record the server refuses itself (a constraint, bytes its encoding does
// not take) is kept locally with the server's reason; the rest go on, and a
// server that is away refuses nothing.
TEST_F(LineServer, ARecordTheServerRefusesIsKeptAndTheRestGoOn)
{
    auto db = Connect();
    std::string notice;
    std::string message;
    ASSERT_TRUE(db->EnsureSchema(notice, message)) << message;
    ASSERT_TRUE(server.Exec("ALTER TABLE attempts ADD CONSTRAINT no_poison CHECK (serial <> 'POISON')", message))
        << message;
    auto station = Local();
    auto ids = AddAttempts(*station, "SN", 2);
    AttemptRecord poison = SampleAttempt("POISON", true);
    AttemptRecord badText = SampleAttempt("BAD-TEXT", true);
    badText.OperatorName = "Kim \xff\xfe";
    ASSERT_TRUE(station->Add(poison, message)) << message;
    ASSERT_TRUE(station->Add(badText, message)) << message;
    const auto more = AddAttempts(*station, "SN-B", 2);
    ids.insert(ids.end(), more.begin(), more.end());

    auto link = MakePgLineLink(server.ConnInfo(), "bench-3");
    std::vector<std::string> notices;
    LineSender sender(*station, *link, {}, {}, [&](const std::string& text) { notices.push_back(text); });
    EXPECT_EQ(sender.Pass(), LineSenderTiming{}.IdlePollMs);
    const auto held = Held();
    EXPECT_EQ(held.size(), 4u);
    for (const std::string& id : ids)
        EXPECT_EQ(held.count(id) == 1 ? held.at(id) : 0, 1) << id;
    const LineStatus status = sender.Status();
    EXPECT_EQ(std::tuple(status.Waiting, status.Refused), std::tuple(std::int64_t{0}, std::int64_t{2}));
    EXPECT_NE(status.Refusal.find("invalid byte sequence for encoding \"UTF8\""), std::string::npos) << status.Refusal;
    EXPECT_NE(status.Refusal.find("(SQLSTATE 22021)"), std::string::npos) << status.Refusal;

    sqlite3* local = nullptr;
    ASSERT_EQ(sqlite3_open((folder + "/records.sqlite").c_str(), &local), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(local, "SELECT line_refused FROM attempts WHERE serial = 'POISON' AND line_sent = 0", -1,
                       &query, nullptr);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    const std::string reason = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
    sqlite3_finalize(query);
    sqlite3_close(local);
    EXPECT_EQ(reason, "new row for relation \"attempts\" violates check constraint \"no_poison\" (SQLSTATE 23514)");
    ASSERT_EQ(notices.size(), 2u) << "one for each reason";
    EXPECT_EQ(notices[0].rfind("line database: 1 record refused: " + reason + " (POISON, slot left, ", 0), 0u)
        << notices[0];

    ASSERT_TRUE(server.Stop(true, message)) << message;
    AddAttempts(*station, "SN-C", 1);
    EXPECT_EQ(sender.Pass(), LineSenderTiming{}.FirstRetryMs) << "away: tried again after the back-off";
    EXPECT_EQ(std::tuple(sender.Status().Waiting, sender.Status().Refused), std::tuple(std::int64_t{1}, std::int64_t{2}));
}

// A role that may not insert refuses every record alike: that is the line
// database's set-up, not a record's fault; tried again, none marked refused.
TEST_F(LineServer, ARoleThatMayNotInsertRefusesNoRecord)
{
    auto db = Connect();
    std::string notice;
    std::string message;
    ASSERT_TRUE(db->EnsureSchema(notice, message)) << message;
    ASSERT_TRUE(server.Exec("CREATE ROLE clerk LOGIN; GRANT CREATE ON SCHEMA public TO clerk; "
                            "GRANT SELECT ON ALL TABLES IN SCHEMA public TO clerk",
                            message))
        << message;
    auto station = Local();
    AddAttempts(*station, "SN", 2);
    auto link = MakePgLineLink(server.ConnInfo("clerk"), "bench-3");
    LineSender sender(*station, *link);
    EXPECT_EQ(sender.Pass(), LineSenderTiming{}.FirstRetryMs) << "tried again after the back-off";
    EXPECT_EQ(std::tuple(sender.Status().Waiting, sender.Status().Refused), std::tuple(std::int64_t{2}, std::int64_t{0}))
        << sender.Status().Problem;
    EXPECT_NE(sender.Status().Problem.find("permission denied for table attempts"), std::string::npos)
        << "not the insert that failed: " << sender.Status().Problem;

    ASSERT_TRUE(server.Exec("GRANT INSERT ON ALL TABLES IN SCHEMA public TO clerk; "
                            "GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO clerk",
                            message))
        << message;
    sender.Pass();
    EXPECT_EQ(sender.Status().Waiting, 0) << sender.Status().Problem;
    EXPECT_EQ(server.Value("SELECT count(*) FROM attempts"), "2");
}

// Before any station has made the schema, nothing has passed on the line.
TEST_F(LineServer, PassedBeforeOnAFreshLineDatabaseIsNotPassed)
{
    std::string message;
    LinePassedCheck check(server.ConnInfo());
    EXPECT_EQ(check.Ask("panel-7", "P1", 2000, message), LineAnswer::NotPassed) << message;
    auto db = Connect();
    bool passed = true;
    EXPECT_TRUE(db->PassedBefore("panel-7", "P1", passed, message)) << message;
    EXPECT_FALSE(passed);
    EXPECT_EQ(server.Value("SELECT to_regclass('attempts') IS NULL"), "t") << "asking made nothing";
}

// A port no one listens on now, on 127.0.0.1.
int FreePort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(probe);
    return port;
}

// The host name is looked up by the tool, libpq connects to the address, and
// sslmode=verify-full still checks the server's certificate against the name.
TEST_F(LineServer, VerifyFullChecksTheNameOfALookedUpHost)
{
    std::string message;
    ASSERT_TRUE(server.Stop(false, message)) << message;
    const std::string dir = server.Folder();
    const std::string make =
        "cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=line-ca -keyout ca.key -out ca.crt"
        " && for name in localhost other.invalid; do openssl req -newkey rsa:2048 -nodes -subj /CN=$name"
        " -keyout $name.key -out $name.csr && printf 'subjectAltName=DNS:%s\\n' $name > $name.ext"
        " && openssl x509 -req -in $name.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile $name.ext"
        " -out $name.crt && chmod 600 $name.key; done >openssl.log 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << "openssl: see " << dir << "/openssl.log";
    for (const char* file : {"localhost.key", "localhost.crt", "other.invalid.key", "other.invalid.crt"})
        ASSERT_TRUE(server.GiveToServer(dir + "/" + file)) << file;
    server.Port = FreePort();
    ASSERT_NE(server.Port, 0);
    const std::string conninfo = "host=localhost port=" + std::to_string(server.Port) +
                                 " user=qz47 dbname=postgres sslmode=verify-full sslrootcert=" + dir + "/ca.crt";
    for (const std::string name : {"localhost", "other.invalid"}) {
        server.ExtraOptions = "-c listen_addresses=127.0.0.1 -c ssl=on -c ssl_cert_file=" + dir + "/" + name +
                              ".crt -c ssl_key_file=" + dir + "/" + name + ".key";
        ASSERT_TRUE(server.Start(message)) << message;
        const auto db = LineDatabase::Connect(conninfo, message);
        if (name == "localhost") {
            EXPECT_NE(db, nullptr) << message;
        } else {
            EXPECT_EQ(db, nullptr);
            EXPECT_NE(message.find("does not match host name \"localhost\""), std::string::npos) << message;
        }
        ASSERT_TRUE(server.Stop(false, message)) << message;
    }
}

std::string RunCli(const std::string& arguments, int& status)
{
    const std::string command = std::string(QZ47_CLI) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    std::size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, count);
    status = WEXITSTATUS(pclose(pipe));
    return output;
}

TEST_F(LineServer, RecordsReadsTheLineDatabase)
{
    auto station = Local();
    std::string message;
    std::vector<AttemptRecord> added = {SampleAttempt("A", false), SampleAttempt("A", true, 2), SampleAttempt("B", true),
                                        SampleAttempt("C", true)};
    added[2].Slot = "right";
    added[3].Station = "line-2";
    for (AttemptRecord& record : added)
        ASSERT_TRUE(station->Add(record, message)) << message;
    int status = -1;
    const std::string conninfo = "'" + server.ConnInfo() + "'";
    std::ostringstream header;
    RecordExtras none{{"attempt_id", "host"}, {}};
    WriteRecordsCsv(header, {}, &none);
    EXPECT_EQ(RunCli("records --line-db " + conninfo + " --csv", status), header.str()) << "no schema yet: no rows";
    EXPECT_EQ(status, 0);

    auto link = MakePgLineLink(server.ConnInfo(), "bench-3");
    LineSender(*station, *link).Pass();
    const std::string csv = RunCli("records --line-db " + conninfo + " --csv --station line-1", status);
    EXPECT_EQ(status, 0) << csv;
    std::ostringstream expected;
    RecordExtras extras{{"attempt_id", "host"}, {}};
    std::vector<AttemptRecord> lineOne(added.begin(), added.begin() + 3);
    for (const AttemptRecord& record : lineOne)
        extras.Values.push_back({record.AttemptId, "bench-3"});
    for (std::size_t i = 0; i < lineOne.size(); ++i)
        lineOne[i].Id = static_cast<std::int64_t>(i + 1);
    WriteRecordsCsv(expected, lineOne, &extras);
    EXPECT_EQ(csv, expected.str());

    const std::string yield = RunCli("records --line-db " + conninfo + " --yield", status);
    EXPECT_EQ(status, 0) << yield;
    EXPECT_EQ(yield,
              "STATION  SLOT   PASSED  FAILED  FIRST-PASS YIELD\n"
              "line-1   left   1       1       0.0 % (0 of 1)\n"
              "line-1   right  1       0       100.0 % (1 of 1)\n"
              "line-2   left   1       0       100.0 % (1 of 1)\n"
              "all             3       1       66.7 % (2 of 3)\n");

    const std::string refused = RunCli("records --line-db 'postgresql://qz47:Pw-77@localhost/postgres'", status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(refused.find("must not carry a password"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("Pw-77"), std::string::npos) << refused;

    // The line's rows carry no unit serial: the filter is refused, not ignored.
    const std::string unit = RunCli("records --line-db " + conninfo + " --unit-serial 5", status);
    EXPECT_EQ(status, 2) << unit;
    EXPECT_NE(unit.find("does not go with --line-db"), std::string::npos) << unit;
}

}  // namespace
