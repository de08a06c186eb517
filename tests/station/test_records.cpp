/*
 * Checks the SQLite store of flashing attempts together with the yield figures and exports made
 * from its records. Sample builds a record, Add stores it and fills in its row id and attempt id,
 * and Query or Unsent reads it back for comparison through Fields. Tests of the fixture share one
 * database path per test, and each Open is a separate connection, so closing and reopening shows
 * what is really in the file. Where the platform has fork, further tests use writer processes, one
 * of them killed while writing, and change the environment to check time stamps and the default
 * path.
 */
#include "station/Records.h"

#include "core/Utf8Path.h"

#include "core/Uuid.h"
#include "station/RecordYield.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <sstream>
#include <tuple>

#ifndef _WIN32
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// Every field, for comparing whole records.
auto Fields(const AttemptRecord& r)
{
    // The tuple holds copies and compares member by member. A field that is added to AttemptRecord
    // but not here would go unchecked in the round trips.
    return std::tuple(r.Id, r.TimeUtc, r.UtcOffsetMinutes, r.Job, r.Station, r.Slot, r.OperatorName, r.Lot, r.Serial,
                      r.VendorId, r.ProductId, r.Mode, r.File, r.ImageChecksum, r.FileSha256, r.Result, r.Success,
                      r.FailedPass, r.Reason, r.ElapsedMs, r.Stages.Ms, r.Attempt, r.ToolVersion, r.UnitSerial, r.UnitChecksum,
                      r.AttemptId);
}

// A complete record with fixed values. Id, AttemptId, UnitSerial and UnitChecksum stay unset: the
// first two are filled in by Add, the others by tests that need them.
AttemptRecord Sample(const std::string& serial, bool success, int attempt = 1)
{
    AttemptRecord r;
    r.TimeUtc = "2026-12-16T14:03:07.123Z";
    r.UtcOffsetMinutes = 60;
    r.Job = "panel-7";
    r.Station = "line-1";
    r.Slot = "usb-0000:00:14.0-1.2";
    r.OperatorName = "Kim";
    r.Lot = "L-118";
    r.Serial = serial;
    r.VendorId = 0x04D8;
    r.ProductId = 0xF72E;
    r.Mode = 2;
    r.File = "/srv/fw/panel-7.hex";
    r.ImageChecksum = "00FE-F088";
    r.FileSha256 = std::string(64, 'a');
    r.Result = success ? "Download Success." : "Download Fail!";
    r.Success = success;
    r.FailedPass = success ? "" : "verify";
    r.Reason = success ? "" : "operation failed";
    r.ElapsedMs = 8123;
    r.Stages[Stage::Entry] = 410;
    // Zero is a measured time and differs from a stage that was not run. Restart is left unset
    // here, and an unset stage is exported as an empty CSV field or a JSON null.
    r.Stages[Stage::Init] = 0;
    r.Stages[Stage::Erase] = 1200;
    r.Stages[Stage::Write] = 5000;
    r.Stages[Stage::Verify] = 1500;
    r.Attempt = attempt;
    r.ToolVersion = "0.1.0";
    return r;
}

class Records : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::path(::testing::TempDir()) /
               ("records-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Neither this folder nor "sub" is made again here, so opening the store has to create
        // both.
        fs::remove_all(dir_);
        path_ = Utf8FromPath(dir_ / "sub" / "records.sqlite");
    }
    // Opens one more connection to the test's database. The check does not end the test, so a
    // failed open still returns null to the caller.
    std::unique_ptr<RecordStore> Open()
    {
        std::string message;
        auto store = RecordStore::Open(path_, message);
        EXPECT_NE(store, nullptr) << message;
        return store;
    }
    // Returns the matching rows in ascending id order, the order the tests index by. The default
    // filter has no conditions and selects the whole table.
    std::vector<AttemptRecord> All(RecordStore& store, const RecordFilter& filter = {})
    {
        std::vector<AttemptRecord> rows;
        std::string message;
        EXPECT_TRUE(store.Query(filter, rows, message)) << message;
        return rows;
    }
    fs::path dir_;
    std::string path_;
};

TEST_F(Records, SchemaIsCreatedInWalMode)
{
    // The store lives just until the end of this statement, so its connection is closed before the
    // file is opened directly below.
    ASSERT_NE(Open(), nullptr);  // creates the folder too
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    // Runs a query and gives the first column of its rows as text.
    const auto text = [&](const char* sql) {
        sqlite3_stmt* statement = nullptr;
        std::vector<std::string> values;
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        // The text SQLite hands out is valid until the next step, so it is copied into a string at
        // once.
        while (sqlite3_step(statement) == SQLITE_ROW)
            values.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        // An unfinalized statement would make sqlite3_close refuse to close the connection.
        sqlite3_finalize(statement);
        return values;
    };
    // WAL mode is stored in the database file, so this plain connection sees it although it did
    // not ask for it.
    EXPECT_EQ(text("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(text("PRAGMA user_version"), std::vector<std::string>{"1"});
    std::vector<std::string> columns = RecordColumns();
    // Three columns exist in the table but not in RecordColumns, the list of exported ones. They
    // follow the exported columns, and the comparison below fixes the order as well as the names.
    columns.insert(columns.end(), {"attempt_id", "line_sent", "line_refused"});
    EXPECT_EQ(text("SELECT name FROM pragma_table_info('attempts') ORDER BY cid"), columns);
    sqlite3_close(db);
    ASSERT_NE(Open(), nullptr);  // opening an existing database changes nothing
}

TEST_F(Records, EveryColumnRoundTripsThroughASecondConnection)
{
    auto writer = Open();
    // The reader is opened before any row exists, so it has to see what another connection commits
    // later.
    auto reader = Open();
    // Quotes, a comma and a line end in one value show that it is stored as data and not pasted
    // into the SQL.
    AttemptRecord odd = Sample("SN \"7\", line\nbreak", false, 3);
    odd.OperatorName = "Jürgen 張";
    odd.VendorId = 0xFFFF;
    odd.ProductId = 0;
    odd.Mode = 0;
    // After clearing, Restart is the one stage with a time, and that time is 0. The stages that
    // come back must keep 0 and unset apart.
    odd.Stages.Clear();
    odd.Stages[Stage::Restart] = 0;
    AttemptRecord plain = Sample("A1", true);
    plain.Mode = 1;
    // Beyond 32 bits, and beyond the 53 bits a double holds exactly, so the number has to stay an
    // integer all the way.
    plain.UnitSerial = 999999999999999999;
    plain.UnitChecksum = "00FE-F1A0";
    std::string message;
    ASSERT_TRUE(writer->Add(odd, message)) << message;
    ASSERT_TRUE(writer->Add(plain, message)) << message;
    // Add writes the new row id into the record it is given, which the whole-record comparisons
    // below rely on.
    EXPECT_LT(odd.Id, plain.Id);
    const auto rows = All(*reader);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(Fields(rows[0]), Fields(odd));
    EXPECT_EQ(Fields(rows[1]), Fields(plain));
}

TEST_F(Records, FiltersAndPassedBefore)
{
    auto store = Open();
    // Indices 0 and 1 are two attempts at board A, failed then passed; 4 passed without a serial.
    // The lines below move 2 and 3 to other slots, times and jobs, so that each filter has rows to
    // leave out.
    std::vector<AttemptRecord> added = {Sample("A", false), Sample("A", true, 2), Sample("B", true), Sample("C", false),
                                        Sample("", true)};
    added[2].Slot = "3";
    added[2].TimeUtc = "2026-12-16T15:00:00.000Z";
    added[3].Job = "other";
    added[3].TimeUtc = "2026-12-17T08:00:00.000Z";
    added[0].UnitSerial = added[1].UnitSerial = 70001;  // board A's two attempts
    added[2].UnitSerial = 70002;
    std::string message;
    // By reference, so that added keeps the row ids which the expected indices are turned into.
    for (auto& record : added)
        ASSERT_TRUE(store->Add(record, message)) << message;

    struct Case {
        const char* Name;
        RecordFilter Filter;
        std::vector<std::size_t> Expected;  // indices into added
    };
    // The filter's members are job, serial, slot, since, until, success and unit serial; an empty
    // text or optional sets no condition, and the others must hold together. Row 2 is at exactly
    // 15:00 and belongs to "since" but not to "until", so two periods that meet at one time share
    // no row. A limit may stop at the minute: as text, "2026-12-16T15:00" sorts before
    // "2026-12-16T15:00:00.000Z".
    const Case cases[] = {
        {"all", {}, {0, 1, 2, 3, 4}},
        {"job", {"panel-7", "", "", "", "", {}, {}}, {0, 1, 2, 4}},
        {"serial", {"", "A", "", "", "", {}, {}}, {0, 1}},
        {"slot", {"", "", "3", "", "", {}, {}}, {2}},
        {"since", {"", "", "", "2026-12-16T15:00", "", {}, {}}, {2, 3}},
        {"until", {"", "", "", "", "2026-12-16T15:00", {}, {}}, {0, 1, 4}},
        {"passed", {"", "", "", "", "", true, {}}, {1, 2, 4}},
        {"failed in a job", {"panel-7", "", "", "", "", false, {}}, {0}},
        {"nothing", {"", "Z", "", "", "", {}, {}}, {}},
        {"unit serial", {"", "", "", "", "", {}, 70001}, {0, 1}},
        {"unit serial of none", {"", "", "", "", "", {}, 70003}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::int64_t> ids;
        for (const auto& row : All(*store, c.Filter))
            ids.push_back(row.Id);
        std::vector<std::int64_t> expected;
        for (std::size_t i : c.Expected)
            expected.push_back(added[i].Id);
        // Compares order as well as content, so rows must come in the order in which they were
        // added.
        EXPECT_EQ(ids, expected) << c.Name;
    }
    EXPECT_TRUE(store->PassedBefore("panel-7", "A"));   // after a failed first attempt
    EXPECT_FALSE(store->PassedBefore("panel-7", "C"));  // C failed, and in another job
    EXPECT_FALSE(store->PassedBefore("other", "A"));    // A passed in another job
    EXPECT_FALSE(store->PassedBefore("other", "C"));
    EXPECT_FALSE(store->PassedBefore("panel-7", ""));  // boards without a serial are never known
}

TEST_F(Records, UnsentRowsInOrderUntilMarked)
{
    auto store = Open();
    std::string message;
    std::vector<AttemptRecord> added = {Sample("A", false), Sample("B", true), Sample("C", true)};
    for (AttemptRecord& r : added)
        ASSERT_TRUE(store->Add(r, message)) << message;
    // The id is written back into the caller's record by Add, where MarkSent takes it from.
    for (const AttemptRecord& r : added)
        EXPECT_TRUE(IsUuidText(r.AttemptId)) << r.AttemptId;
    EXPECT_NE(added[0].AttemptId, added[1].AttemptId);
    EXPECT_NE(added[1].AttemptId, added[2].AttemptId);

    AttemptRecord again = added[0];  // a copy of a recorded attempt is another attempt
    ASSERT_TRUE(store->Add(again, message)) << message;
    EXPECT_NE(again.AttemptId, added[0].AttemptId);
    added.push_back(again);

    std::vector<AttemptRecord> rows;
    // A value no count can have, so a call that leaves it alone is noticed.
    std::int64_t count = -1;
    // The limit of 2 takes the oldest rows first, A and B, out of four.
    ASSERT_TRUE(store->Unsent(2, rows, message)) << message;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(Fields(rows[0]), Fields(added[0]));
    EXPECT_EQ(rows[1].Serial, "B");
    ASSERT_TRUE(store->MarkSent(added[1].AttemptId, message)) << message;
    // A sender that lost track of what it marked may mark the row again without an error.
    ASSERT_TRUE(store->MarkSent(added[1].AttemptId, message)) << "marking twice is harmless";
    ASSERT_TRUE(store->CountUnsent(count, message)) << message;
    EXPECT_EQ(count, 3);
    // The vector still holds two rows. A result of three rather than five shows that Unsent
    // replaces its content.
    ASSERT_TRUE(store->Unsent(10, rows, message)) << message;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].AttemptId, added[0].AttemptId);
    EXPECT_EQ(rows[1].AttemptId, added[2].AttemptId);
    EXPECT_EQ(rows[2].AttemptId, added[3].AttemptId);
    EXPECT_EQ(All(*store).size(), 4u) << "marking keeps every row";
}

// A database made before attempt ids and the line database: its rows stay,
// each gets an id of its own, and none counts as sent.
TEST_F(Records, AnOlderDatabaseGainsTheNewColumns)
{
    fs::create_directories(fs::path(path_).parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    // This table lacks the columns for attempt ids, the line database and the unit serial, yet its
    // user_version is 1, the same as in a new database. The version number therefore cannot tell
    // the two apart, and opening has to go by the columns that are there.
    const char* old = R"(
        CREATE TABLE attempts (id INTEGER PRIMARY KEY AUTOINCREMENT, time_utc TEXT NOT NULL,
            utc_offset_minutes INTEGER NOT NULL, job TEXT NOT NULL, station TEXT NOT NULL, slot TEXT NOT NULL,
            operator TEXT NOT NULL, lot TEXT NOT NULL, serial TEXT NOT NULL, vendor_id INTEGER NOT NULL,
            product_id INTEGER NOT NULL, mode TEXT NOT NULL, file TEXT NOT NULL, image_checksum TEXT NOT NULL,
            file_sha256 TEXT NOT NULL, result TEXT NOT NULL, success INTEGER NOT NULL, failed_pass TEXT NOT NULL,
            reason TEXT NOT NULL, elapsed_ms INTEGER NOT NULL, entry_ms INTEGER, init_ms INTEGER,
            read_for_update_ms INTEGER, erase_ms INTEGER, write_ms INTEGER, verify_ms INTEGER, restart_ms INTEGER,
            attempt INTEGER NOT NULL, tool_version TEXT NOT NULL);
        PRAGMA user_version = 1;)";
    ASSERT_EQ(sqlite3_exec(db, old, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    for (const char* serial : {"OLD1", "OLD2", "OLD3"}) {
        const std::string insert =
            std::string("INSERT INTO attempts (time_utc, utc_offset_minutes, job, station, slot, operator, lot, serial, "
                        "vendor_id, product_id, mode, file, image_checksum, file_sha256, result, success, failed_pass, "
                        "reason, elapsed_ms, attempt, tool_version) VALUES ('2026-12-01T08:00:00.000Z', 0, 'j', 's', "
                        "'1', 'o', 'l', '") + serial + "', 1, 2, 'onboard', 'f', 'c', 'h', 'r', 1, '', '', 10, 1, '0.1.0')";
        // The stage times are not in the insert and stay NULL, so the old rows also have to be
        // readable without them.
        ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    }
    // Closed before the store opens the file, so that this connection cannot hold up the change to
    // the table.
    sqlite3_close(db);

    auto store = Open();
    ASSERT_NE(store, nullptr);
    std::vector<AttemptRecord> rows;
    std::string message;
    ASSERT_TRUE(store->Unsent(10, rows, message)) << message;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].Serial, "OLD1");
    EXPECT_EQ(rows[2].Serial, "OLD3");
    for (const AttemptRecord& r : rows)
        EXPECT_TRUE(IsUuidText(r.AttemptId)) << r.AttemptId;
    EXPECT_NE(rows[0].AttemptId, rows[1].AttemptId);
    EXPECT_NE(rows[1].AttemptId, rows[2].AttemptId);

    AttemptRecord fresh = Sample("NEW", true);
    ASSERT_TRUE(store->Add(fresh, message)) << message;
    // Without this the old connection would still be open during the next line, because the right
    // side of an assignment runs before the old store is destroyed.
    store.reset();
    store = Open();  // opening again changes nothing
    std::vector<AttemptRecord> again;
    ASSERT_TRUE(store->Unsent(10, again, message)) << message;
    // Three old rows and the new one. The loop compares the ids of the old rows: they must have
    // been saved when they were given out, because an id made anew at each opening would make a
    // sent row look like another attempt.
    ASSERT_EQ(again.size(), 4u);
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(again[i].AttemptId, rows[i].AttemptId);
}

// A row the line database refused stays unsent and apart from the rows still
// to be sent, until it is sent after all.
TEST_F(Records, ARefusedRowIsKeptApartUntilSent)
{
    auto store = Open();
    std::string message;
    // A will be sent, B and C refused, and D left waiting.
    std::vector<AttemptRecord> added = {Sample("A", true), Sample("B", true), Sample("C", false), Sample("D", true)};
    for (AttemptRecord& r : added)
        ASSERT_TRUE(store->Add(r, message)) << message;
    ASSERT_TRUE(store->MarkRefused(added[1].AttemptId, "first reason", message)) << message;
    ASSERT_TRUE(store->MarkRefused(added[2].AttemptId, "value too long (SQLSTATE 22001)", message)) << message;
    ASSERT_TRUE(store->MarkSent(added[0].AttemptId, message)) << message;
    // The call succeeds but changes nothing: "late" must not show up as the last refusal below,
    // nor A as refused.
    ASSERT_TRUE(store->MarkRefused(added[0].AttemptId, "late", message)) << message;  // a sent row stays sent

    LineBacklog backlog;
    ASSERT_TRUE(store->CountLineBacklog(backlog, message)) << message;
    // Waiting is D alone, refused are B and C, and the text is that of C, the later refusal. A
    // tuple compares the three at once and prints them when they differ.
    EXPECT_EQ(std::tuple(backlog.Waiting, backlog.Refused, backlog.LastRefusal),
              std::tuple(std::int64_t{1}, std::int64_t{2}, std::string("value too long (SQLSTATE 22001)")));
    std::int64_t unsent = 0;
    ASSERT_TRUE(store->CountUnsent(unsent, message)) << message;
    EXPECT_EQ(unsent, 3) << "refused is not sent";

    std::vector<AttemptRecord> rows;
    // Starts after id 0, leaves refused rows out and takes at most 10, so B and C do not hold up
    // D.
    ASSERT_TRUE(store->Unsent(0, false, 10, rows, message)) << message;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Serial, "D");
    // The start is exclusive: B's own row is not returned, although refused rows are asked for.
    ASSERT_TRUE(store->Unsent(added[1].Id, true, 10, rows, message)) << message;
    ASSERT_EQ(rows.size(), 2u) << "after an id, refused ones too";
    EXPECT_EQ(rows[0].Serial, "C");
    EXPECT_EQ(rows[1].Serial, "D");

    // Sending C after all takes it out of the refused count, and the last refusal falls back to
    // B's text.
    ASSERT_TRUE(store->MarkSent(added[2].AttemptId, message)) << message;
    ASSERT_TRUE(store->CountLineBacklog(backlog, message)) << message;
    EXPECT_EQ(std::tuple(backlog.Waiting, backlog.Refused, backlog.LastRefusal),
              std::tuple(std::int64_t{1}, std::int64_t{1}, std::string("first reason")));
}

// Passed and failed count attempts; first-pass yield counts first attempts only.
TEST(RecordYield, PerStationAndSlot)
{
    // Board A fails and then passes, B and C pass at once, and D has just a second attempt on
    // record. With the changes below this makes three groups: D's slot, the usb slot of line-1,
    // and line-2.
    std::vector<AttemptRecord> rows = {Sample("A", false), Sample("A", true, 2), Sample("B", true), Sample("C", true),
                                       Sample("D", false, 2)};
    rows[3].Station = "line-2";
    rows[4].Slot = "2, \"right\"";
    const std::vector<YieldRow> yield = YieldOf(rows);
    ASSERT_EQ(yield.size(), 3u);
    // Groups are sorted by station and then by slot as text, so the slot starting with "2" comes
    // before "usb".
    EXPECT_EQ(yield[0].Slot, "2, \"right\"");
    EXPECT_EQ(FirstPassYieldText(yield[0]), "-") << "no first attempt there";
    // Passed are A's second attempt and B, failed is A's first. First attempts are A and B, of
    // which B passed: 1 of 2 is 50.0 %.
    EXPECT_EQ(std::tuple(yield[1].Passed, yield[1].Failed, yield[1].FirstAttempts, yield[1].FirstPassed),
              std::tuple(2, 1, 2, 1));
    EXPECT_EQ(FirstPassYieldText(yield[1]), "50.0 %");

    std::ostringstream table;
    WriteYieldTable(table, yield);
    // The columns grow with their longest value. The last line adds up the counts and then
    // divides, 2 of 3 is 66.7 %; the mean of 50 and 100 would give 75.
    EXPECT_EQ(table.str(),
              "STATION  SLOT                  PASSED  FAILED  FIRST-PASS YIELD\n"
              "line-1   2, \"right\"            0       1       - (0 of 0)\n"
              "line-1   usb-0000:00:14.0-1.2  2       1       50.0 % (1 of 2)\n"
              "line-2   usb-0000:00:14.0-1.2  1       0       100.0 % (1 of 1)\n"
              "all                            3       2       66.7 % (2 of 3)\n");
    std::ostringstream csv;
    WriteYieldCsv(csv, yield);
    // The CSV has no line for the total. Lines end in CR LF, a value with commas or quotes is
    // quoted with its quotes doubled, and a yield without first attempts is an empty field, not 0.
    EXPECT_EQ(csv.str(),
              "station,slot,passed,failed,first_attempts,first_passed,first_pass_yield_percent\r\n"
              "line-1,\"2, \"\"right\"\"\",0,1,0,0,\r\n"
              "line-1,usb-0000:00:14.0-1.2,2,1,2,1,50.0\r\n"
              "line-2,usb-0000:00:14.0-1.2,1,0,1,1,100.0\r\n");
    std::ostringstream json;
    WriteYieldJsonLines(json, {yield[0]});
    EXPECT_EQ(json.str(), "{\"station\":\"line-1\",\"slot\":\"2, \\\"right\\\"\",\"passed\":0,\"failed\":1,"
                          "\"first_attempts\":0,\"first_passed\":0,\"first_pass_yield_percent\":null}\n");
    EXPECT_TRUE(YieldOf({}).empty());
}

TEST(RecordExport, CsvAndJsonLines)
{
    AttemptRecord record = Sample("SN \"7\",x", false, 2);
    // The record never goes through a store, so it gets its row id by hand.
    record.Id = 12;
    record.Stages.Clear();
    record.Stages[Stage::Init] = 35;
    record.Result = "Download Fail!\nline two";
    AttemptRecord numbered = record;
    // A second record that differs just in its unit serial and checksum, so both forms of the last
    // two columns appear in one export.
    numbered.UnitSerial = 4294967294;
    numbered.UnitChecksum = "00FF-03F8";
    std::ostringstream csv;
    WriteRecordsCsv(csv, {record, numbered});
    // USB ids are written as four hex digits, 0x04D8 as 04D8. The line end in the result stays a
    // real one inside the quotes. After 8123 the entry time is empty, init is 35 and the next five
    // stages are empty, which gives the run of commas before attempt 2.
    EXPECT_EQ(csv.str(),
              "id,time_utc,utc_offset_minutes,job,station,slot,operator,lot,serial,vendor_id,product_id,mode,file,"
              "image_checksum,file_sha256,result,success,failed_pass,reason,elapsed_ms,entry_ms,init_ms,"
              "read_for_update_ms,erase_ms,write_ms,verify_ms,restart_ms,attempt,tool_version,unit_serial,unit_checksum\r\n"
              "12,2026-12-16T14:03:07.123Z,60,panel-7,line-1,usb-0000:00:14.0-1.2,Kim,L-118,\"SN \"\"7\"\",x\","
              "04D8,F72E,onboard,/srv/fw/panel-7.hex,00FE-F088," + std::string(64, 'a') +
                  ",\"Download Fail!\nline two\",false,verify,operation failed,8123,,35,,,,,,2,0.1.0,,\r\n"
              "12,2026-12-16T14:03:07.123Z,60,panel-7,line-1,usb-0000:00:14.0-1.2,Kim,L-118,\"SN \"\"7\"\",x\","
              "04D8,F72E,onboard,/srv/fw/panel-7.hex,00FE-F088," + std::string(64, 'a') +
                  ",\"Download Fail!\nline two\",false,verify,operation failed,8123,,35,,,,,,2,0.1.0,4294967294,"
                  "00FF-03F8\r\n");
    std::ostringstream json;
    WriteRecordsJsonLines(json, {record, numbered});
    const std::string common =
        "{\"id\":12,\"time_utc\":\"2026-12-16T14:03:07.123Z\",\"utc_offset_minutes\":60,\"job\":\"panel-7\","
        "\"station\":\"line-1\",\"slot\":\"usb-0000:00:14.0-1.2\",\"operator\":\"Kim\",\"lot\":\"L-118\","
        "\"serial\":\"SN \\\"7\\\",x\",\"vendor_id\":\"04D8\",\"product_id\":\"F72E\",\"mode\":\"onboard\","
        "\"file\":\"/srv/fw/panel-7.hex\",\"image_checksum\":\"00FE-F088\",\"file_sha256\":\"" + std::string(64, 'a') +
        "\",\"result\":\"Download Fail!\\u000aline two\",\"success\":false,\"failed_pass\":\"verify\","
        "\"reason\":\"operation failed\",\"elapsed_ms\":8123,\"entry_ms\":null,\"init_ms\":35,"
        "\"read_for_update_ms\":null,\"erase_ms\":null,\"write_ms\":null,\"verify_ms\":null,\"restart_ms\":null,"
        "\"attempt\":2,\"tool_version\":\"0.1.0\",";
    EXPECT_EQ(json.str(), common + "\"unit_serial\":null,\"unit_checksum\":\"\"}\n" + common +
                              "\"unit_serial\":4294967294,\"unit_checksum\":\"00FF-03F8\"}\n");
}

TEST_F(Records, AnOlderDatabaseGainsTheUnitSerialColumns)
{
    AttemptRecord old = Sample("old", true);
    {
        // The block closes this store before the table is changed through another connection.
        auto store = Open();
        std::string message;
        ASSERT_TRUE(store->Add(old, message)) << message;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    // Makes the older layout from a current table by taking the two columns away, so unlike in the
    // hand-made old table the attempt ids are kept.
    for (const char* sql : {"ALTER TABLE attempts DROP COLUMN unit_serial", "ALTER TABLE attempts DROP COLUMN unit_checksum"})
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    auto store = Open();
    ASSERT_NE(store, nullptr);
    AttemptRecord numbered = Sample("new", true);
    numbered.UnitSerial = 17;
    numbered.UnitChecksum = "00FE-F1A0";
    std::string message;
    ASSERT_TRUE(store->Add(numbered, message)) << message;
    const auto rows = All(*store);
    ASSERT_EQ(rows.size(), 2u);
    // Also shows that the row kept its id and attempt id when the columns were added.
    EXPECT_EQ(Fields(rows[0]), Fields(old));  // the row from before has neither
    EXPECT_EQ(Fields(rows[1]), Fields(numbered));
    ASSERT_NE(Open(), nullptr);  // opened again: nothing left to add
}

#ifndef _WIN32

// A child process that adds count rows tagged with its name, writing the id
// of each row to fd once Add has returned. Exits 0 only if every Add succeeded.
pid_t StartWriter(const std::string& path, const std::string& name, int count, int fd)
{
    // The child opens its own store after the fork, because an SQLite connection must not be
    // carried into another process.
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    std::string message;
    auto store = RecordStore::Open(path, message);
    // The child ends with _exit on every path. A return or exit would go on with the test
    // program's own code and write out its buffered output a second time.
    if (store == nullptr)
        _exit(2);
    for (int i = 0; i < count; ++i) {
        AttemptRecord record = Sample(name + "-" + std::to_string(i), true);
        if (!store->Add(record, message))
            _exit(1);
        // A negative fd means that nobody wants the ids. The id goes out after Add has returned,
        // so an id that was read belongs to a row that was reported as stored.
        if (fd >= 0 && write(fd, &record.Id, sizeof record.Id) != sizeof record.Id)
            _exit(3);
    }
    _exit(0);
}

TEST_F(Records, TwoWriterProcessesOnOneDatabase)
{
    // Creates the database and closes it again, so the two writers do not race to set it up and
    // inherit no open connection.
    ASSERT_NE(Open(), nullptr);
    const pid_t first = StartWriter(path_, "first", 150, -1);
    const pid_t second = StartWriter(path_, "second", 150, -1);
    for (pid_t pid : {first, second}) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // SQLite lets one process write at a time. Add has to wait for its turn, since one that
        // failed because the other was writing would make the child exit with 1.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer ended with " << status;
    }
    auto store = Open();
    // 150 rows from each writer, none lost or doubled.
    EXPECT_EQ(All(*store).size(), 300u);
    RecordFilter last;
    last.Serial = "second-149";
    EXPECT_EQ(All(*store, last).size(), 1u);
}

TEST_F(Records, AKilledWriterLosesNoCommittedRow)
{
    ASSERT_NE(Open(), nullptr);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // Far more rows than the 200 waited for, so the writer is still busy when it is killed.
    const pid_t writer = StartWriter(path_, "board", 100000, pipeFds[1]);
    // The child has its own copy of the writing end. If this one stayed open, the read after the
    // kill would never see the end of the pipe and would wait forever.
    close(pipeFds[1]);
    std::vector<std::int64_t> committed;
    std::int64_t id = 0;
    while (committed.size() < 200 && read(pipeFds[0], &id, sizeof id) == sizeof id)
        committed.push_back(id);
    // SIGKILL cannot be caught, so the writer gets no chance to finish a transaction or close the
    // database.
    kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed";
    // Rows whose ids were still in the pipe were committed too.
    while (read(pipeFds[0], &id, sizeof id) == sizeof id)
        committed.push_back(id);
    close(pipeFds[0]);
    ASSERT_GE(committed.size(), 200u);

    auto store = Open();
    std::vector<std::int64_t> kept;
    for (const auto& row : All(*store))
        kept.push_back(row.Id);
    // The search needs sorted ids, which Query's order provides. The check goes one way only: the
    // writer may have committed a last row and been killed before it could report its id.
    for (std::int64_t committedId : committed)
        EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), committedId)) << "row " << committedId << " lost";
    AttemptRecord after = Sample("after", true);
    std::string message;
    EXPECT_TRUE(store->Add(after, message)) << message;  // the database is usable after the crash
}

TEST(RecordTimes, StampHasUtcAndTheLocalOffset)
{
    const char* before = std::getenv("TZ");
    // Copied, because the pointer from getenv may no longer hold the old value after setenv.
    const std::string saved = before != nullptr ? before : "";
    struct Case {
        const char* Tz;  // POSIX TZ: the offset's sign is west-positive
        int Minutes;
    };
    // None of the three zones has a summer time rule, so the offsets hold on any date. IST-5:30 is
    // 5 hours 30 minutes east, +330; EST5 is 5 hours west, -300.
    for (const Case& c : {Case{"UTC0", 0}, Case{"IST-5:30", 330}, Case{"EST5", -300}}) {
        setenv("TZ", c.Tz, 1);
        tzset();
        AttemptRecord record;
        StampNow(record);
        EXPECT_EQ(record.UtcOffsetMinutes, c.Minutes) << c.Tz;
        // As in "2026-12-16T14:03:07.123Z": 10 for the date, the T, 12 for the time with
        // milliseconds, and the Z. It comes before the characters are looked at by index.
        ASSERT_EQ(record.TimeUtc.size(), 24u) << record.TimeUtc;
        EXPECT_EQ(record.TimeUtc.substr(0, 2), "20");
        EXPECT_EQ(record.TimeUtc[10], 'T');
        EXPECT_EQ(record.TimeUtc.back(), 'Z');
    }
    // An empty TZ means UTC while an unset one means the system's zone, so the two cases are
    // restored differently.
    if (before != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(RecordPath, FollowsTheUserDataFolder)
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // The environment belongs to the whole process, so both variables are copied first and put
    // back at the end for the tests that follow.
    const std::string savedXdg = xdg != nullptr ? xdg : "";
    const char* home = std::getenv("HOME");
    const std::string savedHome = home != nullptr ? home : "";
    setenv("HOME", "/home/kim", 1);
    // While this holds an absolute path it wins over HOME; the later steps fall back to
    // .local/share under HOME.
    setenv("XDG_DATA_HOME", "/data/kim", 1);
    EXPECT_EQ(DefaultRecordsPath(), "/data/kim/qz47flash/records.sqlite");
    setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
    EXPECT_EQ(DefaultRecordsPath(), "/home/kim/.local/share/qz47flash/records.sqlite");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(DefaultRecordsPath(), "/home/kim/.local/share/qz47flash/records.sqlite");
    // If it was not set before, nothing is left to do: it was unset a few lines above.
    if (xdg != nullptr)
        setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
    setenv("HOME", savedHome.c_str(), 1);
}

#endif

}  // namespace
