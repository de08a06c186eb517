/*
 * Keeps one row per attempt in the SQLite table attempts and writes records out as CSV or JSON
 * Lines. Open prepares the table and brings an older one up to date; StampNow fills in a record's
 * time and Add inserts it as not yet sent. A sender then pages through Unsent and settles rows
 * with MarkSent or MarkRefused, while the count methods tell what is left. BindRecord, RowRecord,
 * Values and RecordColumns go by position, so they and the column list must change together.
 */
#include "station/Records.h"

#include "core/JsonString.h"
#include "core/Uuid.h"
#include "core/Utf8Path.h"
#include "station/Job.h"
#include "station/SqliteStatement.h"
#include "station/TextColumns.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>

namespace {

// Schema version 1. Stage columns hold NULL for a stage that did not run;
// mode is the word the command line takes ("ext", "bootloader", "onboard").
constexpr const char* Schema = R"(
CREATE TABLE IF NOT EXISTS attempts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    time_utc TEXT NOT NULL,
    utc_offset_minutes INTEGER NOT NULL,
    job TEXT NOT NULL,
    station TEXT NOT NULL,
    slot TEXT NOT NULL,
    operator TEXT NOT NULL,
    lot TEXT NOT NULL,
    serial TEXT NOT NULL,
    vendor_id INTEGER NOT NULL,
    product_id INTEGER NOT NULL,
    mode TEXT NOT NULL,
    file TEXT NOT NULL,
    image_checksum TEXT NOT NULL,
    file_sha256 TEXT NOT NULL,
    result TEXT NOT NULL,
    success INTEGER NOT NULL,
    failed_pass TEXT NOT NULL,
    reason TEXT NOT NULL,
    elapsed_ms INTEGER NOT NULL,
    entry_ms INTEGER,
    init_ms INTEGER,
    read_for_update_ms INTEGER,
    erase_ms INTEGER,
    write_ms INTEGER,
    verify_ms INTEGER,
    restart_ms INTEGER,
    attempt INTEGER NOT NULL,
    tool_version TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS attempts_by_board ON attempts (job, serial, success);
CREATE INDEX IF NOT EXISTS attempts_by_time ON attempts (time_utc);
PRAGMA user_version = 1;
)";

// Columns added after version 1, each with what a row made before it holds:
// the attempt's UUID (made for old rows when the column is added), whether
// the line database holds the row, and why it refused the row (NULL when it
// did not).
struct AddedColumn {
    const char* Name;
    const char* Definition;
};
// SQLite adds a NOT NULL column only with a non-null default, which is why unit_checksum and
// line_sent carry one. A new database gets these columns the same way, because Schema creates the
// table without them.
constexpr AddedColumn AddedColumns[] = {
    {"unit_serial", "INTEGER"},
    {"unit_checksum", "TEXT NOT NULL DEFAULT ''"},
    {"attempt_id", "TEXT"},
    {"line_sent", "INTEGER NOT NULL DEFAULT 0"},
    {"line_refused", "TEXT"},
};

// A version 4 UUID in SQL, for rows recorded before attempt ids existed.
constexpr const char* SqlUuid =
    "lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || "
    "substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab', 1 + abs(random()) % 4, 1) || "
    "substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6)))";

// These stay out of Schema because they name columns that exist only after AddMissingColumns has
// altered the table. attempts_unsent holds only rows with line_sent = 0, so it stays small however
// many sent rows there are.
constexpr const char* AddedIndexes = R"(
CREATE UNIQUE INDEX IF NOT EXISTS attempts_by_attempt_id ON attempts (attempt_id);
CREATE INDEX IF NOT EXISTS attempts_unsent ON attempts (id) WHERE line_sent = 0;
)";

// The columns after id in table order; the stage columns follow the Stage order.
constexpr const char* Columns =
    "time_utc, utc_offset_minutes, job, station, slot, operator, lot, serial, vendor_id, product_id, mode, "
    "file, image_checksum, file_sha256, result, success, failed_pass, reason, elapsed_ms, entry_ms, init_ms, "
    "read_for_update_ms, erase_ms, write_ms, verify_ms, restart_ms, attempt, tool_version, unit_serial, unit_checksum";
// Counts the names in Columns: 19 up to elapsed_ms, 7 stages, then attempt, tool_version and the
// two unit columns. Neither id nor attempt_id is included; Add appends attempt_id itself.
constexpr int ColumnCount = 30;

std::string Message(sqlite3* db, const std::string& what) { return SqliteMessage(db, what); }

// Adds the columns an older database lacks; inside the schema's transaction,
// so that two stations opening one old database add them once.
bool AddMissingColumns(sqlite3* db)
{
    std::vector<std::string> present;
    {
        // The inner scope finalizes this query before the table is altered. Column 1 of each
        // result row is the column's name.
        Statement info(db, "PRAGMA table_info(attempts)");
        if (!info)
            return false;
        while (sqlite3_step(info.get()) == SQLITE_ROW)
            present.push_back(info.Text(1));
    }
    for (const AddedColumn& column : AddedColumns) {
        if (std::find(present.begin(), present.end(), column.Name) != present.end())
            continue;
        const std::string sql = std::string("ALTER TABLE attempts ADD COLUMN ") + column.Name + " " + column.Definition;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            return false;
    }
    // Runs on each open but touches only rows without an id. randomblob is evaluated anew for each
    // row, so every old row gets its own UUID and the unique index can be built.
    const std::string fill = std::string("UPDATE attempts SET attempt_id = ") + SqlUuid + " WHERE attempt_id IS NULL";
    return sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_exec(db, AddedIndexes, nullptr, nullptr, nullptr) == SQLITE_OK;
}


// Binds the 31 placeholders of Add's INSERT: the 30 of Columns in their order, then attempt_id.
// SQLite accepts nearly any type in these columns, so a swapped pair would be stored without an
// error; a new field must go in at the same place here as in Columns.
void BindRecord(Statement& insert, const AttemptRecord& record)
{
    int index = 1;
    insert.Bind(index++, record.TimeUtc);
    insert.Bind(index++, std::int64_t{record.UtcOffsetMinutes});
    insert.Bind(index++, record.Job);
    insert.Bind(index++, record.Station);
    insert.Bind(index++, record.Slot);
    insert.Bind(index++, record.OperatorName);
    insert.Bind(index++, record.Lot);
    insert.Bind(index++, record.Serial);
    insert.Bind(index++, std::int64_t{record.VendorId});
    insert.Bind(index++, std::int64_t{record.ProductId});
    insert.Bind(index++, std::string(JobModeWord(record.Mode)));
    insert.Bind(index++, record.File);
    insert.Bind(index++, record.ImageChecksum);
    insert.Bind(index++, record.FileSha256);
    insert.Bind(index++, record.Result);
    insert.Bind(index++, std::int64_t{record.Success ? 1 : 0});
    insert.Bind(index++, record.FailedPass);
    insert.Bind(index++, record.Reason);
    insert.Bind(index++, record.ElapsedMs);
    // Fills entry_ms to restart_ms, placeholders 20 to 26, so Ms must hold seven entries in that
    // order.
    for (std::int64_t ms : record.Stages.Ms) {
        if (ms == StageTimes::NotRun)
            sqlite3_bind_null(insert.get(), index++);
        else
            insert.Bind(index++, ms);
    }
    insert.Bind(index++, std::int64_t{record.Attempt});
    insert.Bind(index++, record.ToolVersion);
    if (record.UnitSerial)
        insert.Bind(index++, *record.UnitSerial);
    else
        sqlite3_bind_null(insert.get(), index++);
    insert.Bind(index++, record.UnitChecksum);
    insert.Bind(index++, record.AttemptId);
}

// Inverse of BindRecord for a SELECT of id, Columns and attempt_id; the statement must stand on a
// row. Result columns count from 0 and placeholders from 1, but id takes column 0, so time_utc is
// 1 and attempt_id 31 in both.
AttemptRecord RowRecord(const Statement& row)
{
    AttemptRecord record;
    int column = 0;
    record.Id = row.Number(column++);
    record.TimeUtc = row.Text(column++);
    record.UtcOffsetMinutes = static_cast<int>(row.Number(column++));
    record.Job = row.Text(column++);
    record.Station = row.Text(column++);
    record.Slot = row.Text(column++);
    record.OperatorName = row.Text(column++);
    record.Lot = row.Text(column++);
    record.Serial = row.Text(column++);
    record.VendorId = static_cast<std::uint16_t>(row.Number(column++));
    record.ProductId = static_cast<std::uint16_t>(row.Number(column++));
    record.Mode = JobModeFromWord(row.Text(column++));
    record.File = row.Text(column++);
    record.ImageChecksum = row.Text(column++);
    record.FileSha256 = row.Text(column++);
    record.Result = row.Text(column++);
    record.Success = row.Number(column++) != 0;
    record.FailedPass = row.Text(column++);
    record.Reason = row.Text(column++);
    record.ElapsedMs = row.Number(column++);
    for (std::int64_t& ms : record.Stages.Ms) {
        // Both calls must see the same column, so the index moves on only afterwards.
        ms = row.IsNull(column) ? StageTimes::NotRun : row.Number(column);
        ++column;
    }
    record.Attempt = static_cast<int>(row.Number(column++));
    record.ToolVersion = row.Text(column++);
    // UnitSerial stays unset for NULL; reading the column as a number would give 0.
    if (!row.IsNull(column))
        record.UnitSerial = row.Number(column);
    ++column;
    record.UnitChecksum = row.Text(column++);
    record.AttemptId = row.Text(column++);
    return record;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day)
{
    // Counts January and February as the end of the previous year, so that a leap day is the last
    // day of its year and shifts no month after it.
    year -= month <= 2;
    // Rounds down for negative years too. An era is 400 years, or 146097 days.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // Day within a year that starts on 1 March; 153 days per five months gives the pattern of 31
    // and 30 days. January has month index 10, so 1 January is (153 * 10 + 2) / 5 = 306. Adding -3
    // to the unsigned month wraps round to the right value.
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // For 1970-01-01: year 1969, era 4, year of era 369, day of era 135080, and 4 * 146097 +
    // 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// Minutes since 1970 of a clock reading, with no time zone applied. The difference of two stays
// right across midnight and New Year: 01:30 on 1 January less 23:30 on 31 December is 1440 + 90 -
// 1410 = 120.
std::int64_t MinutesOf(const std::tm& time)
{
    return DaysFromCivil(time.tm_year + 1900, static_cast<unsigned>(time.tm_mon + 1),
                         static_cast<unsigned>(time.tm_mday)) * 1440 +
           time.tm_hour * 60 + time.tm_min;
}

// Pads with zeros to four upper-case digits: 0x47 becomes 0047.
std::string Hex4(std::uint16_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
    return text;
}


// The values of a record in export order: text (quoted in JSON), numbers and
// booleans (bare), or null (a stage that did not run).
struct Value {
    // Bare content goes into JSON as it stands, so it must already be a valid number or boolean.
    // Null has empty content, and the JSON writer puts null instead.
    enum Kinds { Text, Bare, Null } Kind;
    std::string Content;
};

// Builds 31 values in the order of RecordColumns; the writers pair the two by index alone.
// AttemptId is left out, so exporting it takes a RecordExtras column. Vendor and product ids go
// out as hex text, which keeps their leading zeros.
std::vector<Value> Values(const AttemptRecord& record)
{
    std::vector<Value> values = {
        {Value::Bare, std::to_string(record.Id)},
        {Value::Text, record.TimeUtc},
        {Value::Bare, std::to_string(record.UtcOffsetMinutes)},
        {Value::Text, record.Job},
        {Value::Text, record.Station},
        {Value::Text, record.Slot},
        {Value::Text, record.OperatorName},
        {Value::Text, record.Lot},
        {Value::Text, record.Serial},
        {Value::Text, Hex4(record.VendorId)},
        {Value::Text, Hex4(record.ProductId)},
        {Value::Text, JobModeWord(record.Mode)},
        {Value::Text, record.File},
        {Value::Text, record.ImageChecksum},
        {Value::Text, record.FileSha256},
        {Value::Text, record.Result},
        {Value::Bare, record.Success ? "true" : "false"},
        {Value::Text, record.FailedPass},
        {Value::Text, record.Reason},
        {Value::Bare, std::to_string(record.ElapsedMs)},
    };
    for (std::int64_t ms : record.Stages.Ms)
        values.push_back(ms == StageTimes::NotRun ? Value{Value::Null, ""} : Value{Value::Bare, std::to_string(ms)});
    values.push_back({Value::Bare, std::to_string(record.Attempt)});
    values.push_back({Value::Text, record.ToolVersion});
    values.push_back(record.UnitSerial ? Value{Value::Bare, std::to_string(*record.UnitSerial)} : Value{Value::Null, ""});
    values.push_back({Value::Text, record.UnitChecksum});
    return values;
}

}  // namespace

void StampNow(AttemptRecord& record)
{
    using namespace std::chrono;
    // Seconds and milliseconds both come from this one reading, so they belong together.
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    std::tm local{};
    {
        // gmtime and localtime share a static buffer.
        static std::mutex mutex;
        const std::lock_guard lock(mutex);
        // Copied while the lock is held, because the next gmtime or localtime call may overwrite
        // the shared buffer. The mutex is static, so it orders StampNow calls from different
        // threads.
        utc = *std::gmtime(&seconds);
        local = *std::localtime(&seconds);
    }
    char text[64];
    // Fixed width with zero padding makes text order the same as time order, which Query's Since
    // and Until rely on.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    record.TimeUtc = text;
    // Both readings are of the same instant, so the difference is the offset in force then,
    // daylight saving included; it is negative west of UTC.
    record.UtcOffsetMinutes = static_cast<int>(MinutesOf(local) - MinutesOf(utc));
}

RecordStore::~RecordStore()
{
    // Accepts null, which db_ is when no handle was made. It also closes the handle of a failed
    // open, since Open drops the store on each error path.
    sqlite3_close_v2(db_);
}

std::unique_ptr<RecordStore> RecordStore::Open(const std::string& path, std::string& message)
{
    const std::filesystem::path folder = PathFromUtf8(path).parent_path();
    std::error_code error;
    // A bare file name has no folder to create. An error is not reported here: if the folder is
    // still missing, the open below fails and supplies the message.
    if (!folder.empty())
        std::filesystem::create_directories(folder, error);
    std::unique_ptr<RecordStore> store(new RecordStore());
    store->path_ = path;
    // FULLMUTEX serializes calls that several threads make on this one connection.
    if (sqlite3_open_v2(path.c_str(), &store->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        message = Message(store->db_, "cannot open the records database " + path);
        return nullptr;
    }
    // Set before the first statement, so that those below wait up to ten seconds for another
    // process's lock.
    sqlite3_busy_timeout(store->db_, 10000);
    // WAL lets several stations write while others read; FULL syncs the log
    // on every commit, so a committed row survives a power cut.
    if (ExecWaiting(store->db_, "PRAGMA journal_mode = WAL") != SQLITE_OK ||
        ExecWaiting(store->db_, "PRAGMA synchronous = FULL") != SQLITE_OK ||
        ExecWaiting(store->db_, (std::string("BEGIN IMMEDIATE;") + Schema).c_str()) != SQLITE_OK) {
        // The message is taken before ROLLBACK, which would replace the connection's last error.
        message = Message(store->db_, "cannot prepare the records database " + path);
        sqlite3_exec(store->db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return nullptr;
    }
    // Ends the transaction begun with the schema, so other processes see the table, its added
    // columns and the filled ids together or not at all.
    if (!AddMissingColumns(store->db_) || sqlite3_exec(store->db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        message = Message(store->db_, "cannot prepare the records database " + path);
        sqlite3_exec(store->db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return nullptr;
    }
    return store;
}

bool RecordStore::Add(AttemptRecord& record, std::string& message)
{
    // A fresh id on each call, even for a record added before; it stays in record when the insert
    // fails, whereas Id is set only on success.
    record.AttemptId = NewUuid();
    std::string sql = std::string("INSERT INTO attempts (") + Columns + ", attempt_id) VALUES (?";
    // One placeholder is already in the text; 30 more make 31, for Columns and attempt_id.
    for (int i = 1; i < ColumnCount + 1; ++i)
        sql += ", ?";
    sql += ")";
    Statement insert(db_, sql);
    if (!insert) {
        message = Message(db_, "cannot add the record");
        return false;
    }
    BindRecord(insert, record);
    // No transaction is open here, so SQLITE_DONE means the insert has committed. line_sent and
    // line_refused are not named in it and take their defaults, which makes the row show up in
    // Unsent.
    if (sqlite3_step(insert.get()) != SQLITE_DONE) {
        message = Message(db_, "cannot add the record");
        return false;
    }
    // The last row id belongs to this connection, so inserts by other processes do not change it.
    record.Id = sqlite3_last_insert_rowid(db_);
    return true;
}

bool RecordStore::PassedBefore(const std::string& job, const std::string& serial)
{
    if (serial.empty())
        return false;
    // The index attempts_by_board covers these three conditions, and LIMIT 1 stops at the first
    // hit. An error also gives false, the same answer as no earlier pass.
    Statement query(db_, "SELECT 1 FROM attempts WHERE job = ? AND serial = ? AND success = 1 LIMIT 1");
    if (!query)
        return false;
    query.Bind(1, job);
    query.Bind(2, serial);
    return sqlite3_step(query.get()) == SQLITE_ROW;
}

bool RecordStore::Query(const RecordFilter& filter, std::vector<AttemptRecord>& rows, std::string& message)
{
    // WHERE 1 is always true, so each condition can begin with AND whichever filters are set.
    std::string sql = std::string("SELECT id, ") + Columns + ", attempt_id FROM attempts WHERE 1";
    std::vector<std::string> texts;
    // Adds a condition and its text together, so the n-th entry of texts belongs to the n-th
    // placeholder. A bare date sorts before any time on that day, so Since 2026-12-16 with Until
    // 2026-12-17 selects the whole of 16 December in UTC.
    const auto where = [&](const std::string& value, const char* condition) {
        if (!value.empty()) {
            sql += condition;
            texts.push_back(value);
        }
    };
    where(filter.Job, " AND job = ?");
    where(filter.Serial, " AND serial = ?");
    where(filter.Slot, " AND slot = ?");
    where(filter.Station, " AND station = ?");
    where(filter.Since, " AND time_utc >= ?");
    where(filter.Until, " AND time_utc < ?");
    // Written as a literal, so it takes no placeholder and shifts no number.
    if (filter.Success)
        sql += *filter.Success ? " AND success = 1" : " AND success = 0";
    if (filter.UnitSerial)
        sql += " AND unit_serial = ?";
    sql += " ORDER BY id";
    Statement query(db_, sql);
    if (!query) {
        message = Message(db_, "cannot query the records");
        return false;
    }
    for (std::size_t i = 0; i < texts.size(); ++i)
        query.Bind(static_cast<int>(i + 1), texts[i]);
    // Its condition was added last, hence its number: with Job and Since set, texts holds two
    // entries and the unit serial is placeholder 3.
    if (filter.UnitSerial)
        query.Bind(static_cast<int>(texts.size() + 1), *filter.UnitSerial);
    // Cleared only once the query is prepared: a failure before this leaves rows as they were, one
    // during the loop leaves those read so far.
    rows.clear();
    int status;
    while ((status = sqlite3_step(query.get())) == SQLITE_ROW)
        rows.push_back(RowRecord(query));
    if (status != SQLITE_DONE) {
        message = Message(db_, "cannot query the records");
        return false;
    }
    return true;
}

bool RecordStore::Unsent(std::size_t limit, std::vector<AttemptRecord>& rows, std::string& message)
{
    // Row ids start at 1, so afterId 0 excludes none.
    return Unsent(0, true, limit, rows, message);
}

bool RecordStore::Unsent(std::int64_t afterId, bool withRefused, std::size_t limit, std::vector<AttemptRecord>& rows,
                         std::string& message)
{
    rows.clear();
    // A caller pages by passing the Id of the last row it got, which moves past rows that stay
    // unsent. Without withRefused, rows that hold a refusal reason are skipped.
    Statement query(db_, std::string("SELECT id, ") + Columns + ", attempt_id FROM attempts WHERE line_sent = 0 AND id > ?" +
                             (withRefused ? "" : " AND line_refused IS NULL") + " ORDER BY id LIMIT ?");
    if (!query) {
        message = Message(db_, "cannot read the records to send");
        return false;
    }
    query.Bind(1, afterId);
    query.Bind(2, static_cast<std::int64_t>(limit));
    int status;
    while ((status = sqlite3_step(query.get())) == SQLITE_ROW)
        rows.push_back(RowRecord(query));
    if (status != SQLITE_DONE) {
        message = Message(db_, "cannot read the records to send");
        return false;
    }
    return true;
}

bool RecordStore::MarkSent(const std::string& attemptId, std::string& message)
{
    // Clears an earlier refusal too, so a row sent at last keeps no stale reason. Marking a row
    // twice changes nothing, and an id that matches no row still returns true.
    Statement update(db_, "UPDATE attempts SET line_sent = 1, line_refused = NULL WHERE attempt_id = ?");
    if (!update) {
        message = Message(db_, "cannot mark the record sent");
        return false;
    }
    update.Bind(1, attemptId);
    if (sqlite3_step(update.get()) != SQLITE_DONE) {
        message = Message(db_, "cannot mark the record sent");
        return false;
    }
    return true;
}

bool RecordStore::MarkRefused(const std::string& attemptId, const std::string& reason, std::string& message)
{
    // The condition line_sent = 0 keeps a row already sent from being marked refused. A refused
    // row itself stays at 0, so CountUnsent and the shorter Unsent still include it.
    Statement update(db_, "UPDATE attempts SET line_refused = ? WHERE attempt_id = ? AND line_sent = 0");
    if (!update) {
        message = Message(db_, "cannot mark the record refused");
        return false;
    }
    update.Bind(1, reason);
    update.Bind(2, attemptId);
    if (sqlite3_step(update.get()) != SQLITE_DONE) {
        message = Message(db_, "cannot mark the record refused");
        return false;
    }
    return true;
}

bool RecordStore::CountUnsent(std::int64_t& count, std::string& message)
{
    Statement query(db_, "SELECT count(*) FROM attempts WHERE line_sent = 0");
    // count(*) yields one row even for an empty table, so getting no row means an error.
    if (!query || sqlite3_step(query.get()) != SQLITE_ROW) {
        message = Message(db_, "cannot count the records to send");
        return false;
    }
    count = query.Number(0);
    return true;
}

bool RecordStore::CountLineBacklog(LineBacklog& backlog, std::string& message)
{
    // One statement: both counts and the reason come from one snapshot.
    Statement query(db_, "SELECT count(*) FILTER (WHERE line_refused IS NULL), count(line_refused), "
                         "(SELECT line_refused FROM attempts WHERE line_sent = 0 AND line_refused IS NOT NULL "
                         "ORDER BY id DESC LIMIT 1) FROM attempts WHERE line_sent = 0");
    if (!query || sqlite3_step(query.get()) != SQLITE_ROW) {
        message = Message(db_, "cannot count the records to send");
        return false;
    }
    // count(line_refused) skips NULLs: of five unsent rows with two refused, Waiting is 3 and
    // Refused is 2.
    backlog.Waiting = query.Number(0);
    backlog.Refused = query.Number(1);
    // Empty when nothing is refused, since Text turns the inner query's NULL into an empty string.
    // The reason is that of the highest id, not of the latest refusal.
    backlog.LastRefusal = query.Text(2);
    return true;
}

const std::vector<std::string>& RecordColumns()
{
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    // It is id followed by the 30 names of Columns.
    static const std::vector<std::string> columns = {
        "id", "time_utc", "utc_offset_minutes", "job", "station", "slot", "operator", "lot", "serial",
        "vendor_id", "product_id", "mode", "file", "image_checksum", "file_sha256", "result", "success",
        "failed_pass", "reason", "elapsed_ms", "entry_ms", "init_ms", "read_for_update_ms", "erase_ms",
        "write_ms", "verify_ms", "restart_ms", "attempt", "tool_version", "unit_serial", "unit_checksum"};
    return columns;
}

namespace {

std::vector<Value> RowValues(const std::vector<AttemptRecord>& rows, std::size_t row, const RecordExtras* extras)
{
    std::vector<Value> values = Values(rows[row]);
    // A row past the end of extras->Values gets no extra texts.
    if (extras != nullptr && row < extras->Values.size())
        for (const std::string& text : extras->Values[row])
            values.push_back({Value::Text, text});
    return values;
}

std::vector<std::string> ColumnsWith(const RecordExtras* extras)
{
    // Works on a copy, because the shared list must stay without the extras for the next caller.
    std::vector<std::string> columns = RecordColumns();
    if (extras != nullptr)
        columns.insert(columns.end(), extras->Columns.begin(), extras->Columns.end());
    return columns;
}

}  // namespace

void WriteRecordsCsv(std::ostream& out, const std::vector<AttemptRecord>& rows, const RecordExtras* extras)
{
    const std::vector<std::string> columns = ColumnsWith(extras);
    for (std::size_t i = 0; i < columns.size(); ++i)
        out << (i > 0 ? "," : "") << columns[i];
    out << "\r\n";
    for (std::size_t row = 0; row < rows.size(); ++row) {
        const std::vector<Value> values = RowValues(rows, row, extras);
        // The kind is ignored here: a NULL and an empty text both reach CsvField as empty content.
        for (std::size_t i = 0; i < values.size(); ++i)
            out << (i > 0 ? "," : "") << CsvField(values[i].Content);
        out << "\r\n";
    }
}

void WriteRecordsJsonLines(std::ostream& out, const std::vector<AttemptRecord>& rows, const RecordExtras* extras)
{
    const std::vector<std::string> columns = ColumnsWith(extras);
    for (std::size_t row = 0; row < rows.size(); ++row) {
        const std::vector<Value> values = RowValues(rows, row, extras);
        out << '{';
        // Stops at the shorter list, so a text without a column name, or a column without a text,
        // is left out of the object.
        for (std::size_t i = 0; i < values.size() && i < columns.size(); ++i) {
            out << (i > 0 ? "," : "") << JsonString(columns[i]) << ':';
            switch (values[i].Kind) {
            case Value::Text: out << JsonString(values[i].Content); break;
            case Value::Bare: out << values[i].Content; break;
            case Value::Null: out << "null"; break;
            }
        }
        out << "}\n";
    }
}
