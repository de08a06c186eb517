// The line database against a real PostgreSQL 15 server that each test
// starts for itself (Debian's postgresql-15).
#include "core/Uuid.h"
#include "line/ConnInfo.h"
#include "line/HostLookup.h"
#include "line/LineDatabase.h"
#include "line/LineLeases.h"
#include "line/LineSender.h"
#include "line/PassedCheck.h"

#include "LocalRecords.h"
#include "PgServer.h"
#include "TestPaths.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
                      r.FailedPass, r.Reason, r.ElapsedMs, r.Stages.Ms, r.Attempt, r.ToolVersion, r.UnitSerial,
                      r.UnitChecksum, r.AttemptId);
}

// A row as a station of schema version 1 stored it (its columns only).
std::string VersionOneRow(int number, bool success)
{
    return "INSERT INTO attempts (attempt_id, host, time_utc, utc_offset_minutes, job, station, slot, operator, lot, "
           "serial, vendor_id, product_id, mode, file, image_checksum, file_sha256, result, success, failed_pass, "
           "reason, elapsed_ms, attempt, tool_version) VALUES (gen_random_uuid(), 'bench-3', "
           "'2026-12-16T14:03:07.123Z', 60, 'panel-7', 'line-1', 'left', 'Kim', 'L-118', 'SN" +
           std::to_string(number) + "', 1240, 63278, 'onboard', 'panel-7.hex', '00FE-F088', 'aa', 'r', " +
           (success ? "true" : "false") + ", '', '', 8123, 1, '0.1.0')";
}

TEST_F(LineServer, TheSchemaIsCreatedAndUpgradedWithoutLosingARow)
{
    auto db = Connect();
    ASSERT_NE(db, nullptr);
    std::string notice;
    std::string message;
    ASSERT_TRUE(db->EnsureSchema(notice, message, 1)) << message;
    EXPECT_EQ(notice, "line database: schema created (version 1)");
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(server.Exec(VersionOneRow(i, i != 3), message)) << message;

    ASSERT_TRUE(db->EnsureSchema(notice, message, 2)) << message;
    EXPECT_EQ(notice, "line database: schema upgraded from version 1 to 2");
    ASSERT_TRUE(db->EnsureSchema(notice, message, 2)) << message;
    EXPECT_EQ(notice, "") << "said once";
    EXPECT_EQ(server.Value("SELECT count(*) FROM attempts"), "3");
    EXPECT_EQ(server.Value("SELECT passed || '/' || failed || '/' || first_pass_yield_percent FROM yield_by_station"),
              "2/1/66.7");
    EXPECT_EQ(server.Value("SELECT slot || ' ' || passed || ' ' || hour_utc FROM yield_by_slot_hour"),
              "left 2 2026-12-16 14:00:00");
    // Read before the unit serial's columns: none, and a filter by one matches no row.
    std::vector<LineRecord> rows;
    ASSERT_TRUE(db->Query({}, rows, message)) << message;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_FALSE(rows[0].Record.UnitSerial);
    RecordFilter byUnit;
    byUnit.UnitSerial = 1;
    ASSERT_TRUE(db->Query(byUnit, rows, message)) << message;
    EXPECT_TRUE(rows.empty());

    ASSERT_TRUE(db->EnsureSchema(notice, message)) << message;
    EXPECT_EQ(notice, "line database: schema upgraded from version 2 to 4");
    int version = 0;
    ASSERT_TRUE(db->SchemaVersion(version, message)) << message;
    EXPECT_EQ(version, 4);
    EXPECT_EQ(server.Value("SELECT count(*) || ' ' || count(unit_serial) || ' ' || count(*) FILTER (WHERE "
                           "unit_checksum = '') FROM attempts"),
              "3 0 3")
        << "every row kept, none with a unit serial";
    EXPECT_EQ(server.Value("SELECT passed || '/' || failed FROM yield_by_station"), "2/1");
    EXPECT_EQ(server.Value("SELECT count(*) FROM unit_serial_leases"), "0");
    ASSERT_TRUE(db->Query({}, rows, message)) << message;
    EXPECT_EQ(rows.size(), 3u);

    // A later version that fails half-way changes nothing.
    std::vector<LineSchemaStep> steps = LineSchemaSteps();
    steps.push_back({5, "ALTER TABLE attempts ADD COLUMN board_note text; SELECT no_such_function();"});
    EXPECT_FALSE(db->EnsureSchema(steps, notice, message));
    EXPECT_NE(message.find("cannot upgrade the line database to schema version 5"), std::string::npos) << message;
    EXPECT_EQ(server.Value("SELECT version FROM qz47flash_schema"), "4");
    EXPECT_EQ(server.Value("SELECT count(*) FROM information_schema.columns WHERE column_name = 'board_note'"), "0");
    EXPECT_EQ(server.Value("SELECT count(*) FROM attempts"), "3");

    steps.back() = {5, "ALTER TABLE attempts ADD COLUMN board_note text NOT NULL DEFAULT ''"};
    auto again = Connect();
    ASSERT_TRUE(again->EnsureSchema(steps, notice, message)) << message;
    EXPECT_EQ(notice, "line database: schema upgraded from version 4 to 5");
    EXPECT_EQ(server.Value("SELECT count(*) FROM attempts WHERE board_note = ''"), "3");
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
    plain.UnitSerial = 999999999999999999;
    plain.UnitChecksum = "0123-ABCD";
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
    filter = {};
    filter.UnitSerial = 999999999999999999;
    ASSERT_TRUE(db->Query(filter, rows, message)) << message;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Record.Serial, "A1");
    filter.UnitSerial = 99999999999999999;
    ASSERT_TRUE(db->Query(filter, rows, message)) << message;
    EXPECT_TRUE(rows.empty());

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
    EXPECT_EQ(notices.front(), "line database: schema created (version " + std::to_string(LineSchemaVersion()) + ")");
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
    const std::string command = CliProgram() + " " + arguments + " 2>&1";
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
    added[1].UnitSerial = 42;
    added[1].UnitChecksum = "0FE1-2A3B";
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

    // A board's attempts by its unit serial, as the local records list them.
    std::vector<AttemptRecord> unit = {added[1]};
    unit[0].Id = 2;
    for (const char* format : {"--csv", "--json"}) {
        const std::string found = RunCli("records --line-db " + conninfo + " --unit-serial 42 " + format, status);
        EXPECT_EQ(status, 0) << found;
        std::ostringstream want;
        RecordExtras its{{"attempt_id", "host"}, {{added[1].AttemptId, "bench-3"}}};
        if (std::string(format) == "--csv")
            WriteRecordsCsv(want, unit, &its);
        else
            WriteRecordsJsonLines(want, unit, &its);
        EXPECT_EQ(found, want.str());
    }
    EXPECT_EQ(RunCli("records --line-db " + conninfo + " --unit-serial 43 --csv", status), header.str());
    EXPECT_EQ(status, 0);
}

UnitSerialField LeasedRange(std::int64_t first, std::int64_t last, int lease)
{
    UnitSerialField field;
    field.Address = 0xE000;
    field.First = first;
    field.Last = last;
    field.Lease = lease;
    return field;
}

TEST_F(LineServer, LeasesTakenAtOnceNeverOverlapAndEndWithTheRange)
{
    {
        std::string notice, message;
        ASSERT_TRUE(Connect()->EnsureSchema(notice, message)) << message;
    }
    const UnitSerialField field = LeasedRange(1, 1000, 7);
    std::vector<std::vector<UnitSerialLease>> taken(4);
    std::vector<std::string> problems(4);
    std::vector<std::thread> takers;
    for (std::size_t t = 0; t < taken.size(); ++t)
        takers.emplace_back([&, t] {
            std::string message;
            auto db = LineDatabase::Connect(server.ConnInfo(), message);
            const LineDatabase::LeaseTaker taker{"panel-7", "bench-" + std::to_string(t), "line-1", NewUuid()};
            for (bool usedUp = false; db != nullptr && !usedUp;) {
                UnitSerialLease lease;
                if (!db->TakeUnitSerialLease(field, taker, lease, usedUp, message)) {
                    problems[t] = message;
                    return;
                }
                if (!usedUp)
                    taken[t].push_back(lease);
            }
        });
    for (std::thread& taker : takers)
        taker.join();
    std::vector<UnitSerialLease> all;
    for (std::size_t t = 0; t < taken.size(); ++t) {
        EXPECT_EQ(problems[t], "");
        EXPECT_FALSE(taken[t].empty()) << "taker " << t << " got no lease";
        all.insert(all.end(), taken[t].begin(), taken[t].end());
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.First < b.First; });
    ASSERT_EQ(all.size(), 143u);  // 142 of 7 and the last 6
    std::int64_t next = 1;
    for (const UnitSerialLease& lease : all) {
        EXPECT_EQ(lease.First, next) << "a gap or an overlap";
        EXPECT_EQ(lease.Last, std::min<std::int64_t>(lease.First + 6, 1000));
        next = lease.Last + 1;
    }
    EXPECT_EQ(server.Value("SELECT count(DISTINCT host) FROM unit_serial_leases"), "4");

    // Another range over the end of this one starts after every lease it overlaps.
    std::string message;
    auto db = Connect();
    UnitSerialLease lease;
    bool usedUp = true;
    ASSERT_TRUE(db->TakeUnitSerialLease(LeasedRange(990, 1100, 50), {"panel-8", "bench-9", "line-2", NewUuid()},
                                        lease, usedUp, message))
        << message;
    EXPECT_FALSE(usedUp);
    EXPECT_EQ(lease.First, 1001);
    EXPECT_EQ(lease.Last, 1050);
    EXPECT_EQ(server.Value("SELECT job || ' ' || station || ' ' || range_first || '..' || range_last FROM "
                           "unit_serial_leases WHERE id = " + std::to_string(lease.LineId)),
              "panel-8 line-2 990..1100");
}

// A station's book over the line's leases: the numbers it takes and writes.
struct LeasedStation {
    LeasedStation(const std::string& conninfo, const std::string& path, const std::string& host)
        : leases(conninfo, host, "line-1", "panel-7")
    {
        std::string message;
        book = UnitSerialBook::Open(path, &leases, message);
        EXPECT_NE(book, nullptr) << message;
    }
    // The next number for the holder, written; 0 when none came within about 10 s.
    std::int64_t Next(const UnitSerialField& field, const std::string& holder)
    {
        for (int tries = 0; tries < 100; ++tries) {
            const UnitSerialGrant grant = book->Take(field, {holder, "panel-7", "", std::nullopt});
            if (grant.Result == UnitSerialGrant::Outcome::Fresh) {
                std::string message;
                EXPECT_TRUE(book->MarkWritten(grant.Number, holder, message)) << message;
                return grant.Number;
            }
            EXPECT_EQ(grant.Result, UnitSerialGrant::Outcome::NoLease) << grant.Message;
            if (grant.Result != UnitSerialGrant::Outcome::NoLease)
                return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return 0;
    }
    LineUnitSerialLeases leases;
    std::unique_ptr<UnitSerialBook> book;
};

TEST_F(LineServer, ThreeStationsTakingNumbersAtOnceNeverShareOne)
{
    const UnitSerialField field = LeasedRange(1, 100000, 10);
    std::vector<std::vector<std::int64_t>> numbers(3);
    std::vector<std::thread> stations;
    for (std::size_t n = 0; n < numbers.size(); ++n)
        stations.emplace_back([&, n] {
            LeasedStation station(server.ConnInfo(), folder + "/station" + std::to_string(n) + ".sqlite",
                                  "bench-" + std::to_string(n));
            for (int i = 0; station.book != nullptr && i < 45; ++i)
                numbers[n].push_back(station.Next(field, "line-1/" + std::to_string(i % 4)));
        });
    for (std::thread& station : stations)
        station.join();
    std::vector<std::int64_t> all;
    for (const auto& taken : numbers) {
        EXPECT_EQ(taken.size(), 45u);
        all.insert(all.end(), taken.begin(), taken.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a number was given twice";
    EXPECT_GT(all.front(), 0) << "a station got no number";
    // Each station takes its next lease ahead, so at most two leases each are not used up.
    EXPECT_LE(all.back(), 135 + 3 * 20);
}

TEST_F(LineServer, TheRangeUsedUpOnTheLineIsSaid)
{
    const UnitSerialField field = LeasedRange(5, 7, 2);
    LeasedStation one(server.ConnInfo(), folder + "/one.sqlite", "bench-1");
    LeasedStation two(server.ConnInfo(), folder + "/two.sqlite", "bench-2");
    std::vector<std::int64_t> numbers;
    for (int i = 0; i < 3; ++i)
        numbers.push_back(one.Next(field, "line-1/1"));
    EXPECT_EQ(numbers, (std::vector<std::int64_t>{5, 6, 7}));
    for (LeasedStation* station : {&one, &two}) {
        const UnitSerialGrant grant = station->book->Take(field, {"line-1/2", "panel-7", "", std::nullopt});
        EXPECT_EQ(grant.Result, UnitSerialGrant::Outcome::RangeUsedUp) << grant.Message;
        EXPECT_EQ(grant.Message, "Unit serials used up: 5..7");
    }
}

// Records of the given unit serials, as the sender stores them.
void SendUnitSerials(LineDatabase& db, const std::vector<std::int64_t>& numbers)
{
    for (const std::int64_t number : numbers) {
        AttemptRecord record = SampleAttempt("U" + std::to_string(number), true);
        record.AttemptId = NewUuid();
        record.UnitSerial = number;
        record.UnitChecksum = "0000-0001";
        std::string message;
        EXPECT_TRUE(db.Insert(record, "bench-1", message)) << message;
    }
}

TEST_F(LineServer, AStationStartedAgainGoesOnWithItsLeaseARestoredOneTakesANewOne)
{
    const UnitSerialField field = LeasedRange(1, 100000, 10);
    const std::string path = folder + "/station.sqlite";
    const std::string backup = folder + "/backup.sqlite";
    std::vector<std::int64_t> given;
    {
        LeasedStation station(server.ConnInfo(), path, "bench-1");
        for (int i = 0; i < 3; ++i)
            given.push_back(station.Next(field, "line-1/1"));
    }
    EXPECT_EQ(given, (std::vector<std::int64_t>{1, 2, 3}));
    std::filesystem::copy_file(path, backup);  // closed: everything is in the main file
    {
        // Started again: what is left of its own lease first.
        LeasedStation station(server.ConnInfo(), path, "bench-1");
        for (int i = 0; i < 9; ++i)
            given.push_back(station.Next(field, "line-1/1"));
    }
    EXPECT_EQ(given, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    auto db = Connect();
    SendUnitSerials(*db, given);

    // The PC restored from the backup: its lease 1..10 is stale, and so is
    // every number of it. A new lease starts after the leases the line knows.
    std::filesystem::copy_file(backup, path, std::filesystem::copy_options::overwrite_existing);
    {
        LeasedStation station(server.ConnInfo(), path, "bench-1");
        const std::int64_t next = station.Next(field, "line-1/1");
        EXPECT_GT(next, 20) << "a number handed out before the restore was given again";
    }

    // A database copied to another PC does not take this one's leases either.
    const std::string copy = folder + "/copy.sqlite";
    std::filesystem::copy_file(backup, copy);
    LeasedStation other(server.ConnInfo(), copy, "bench-2");
    EXPECT_GT(other.Next(field, "line-1/1"), 30);
}

}  // namespace
