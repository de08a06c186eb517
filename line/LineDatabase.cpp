#include "line/LineDatabase.h"

#include "line/ConnInfo.h"
#include "line/PgConnect.h"
#include "line/PgWait.h"
#include "station/Job.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>

namespace {

// Two stations upgrading one database at once take turns on this lock.
constexpr const char* SchemaLock = "SELECT pg_advisory_xact_lock(4747001)";

constexpr const char* VersionTable =
    "CREATE TABLE IF NOT EXISTS qz47flash_schema ("
    "singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton), version integer NOT NULL)";

constexpr const char* InsertSql =
    "INSERT INTO attempts (attempt_id, host, time_utc, utc_offset_minutes, job, station, slot, operator, lot, "
    "serial, vendor_id, product_id, mode, file, image_checksum, file_sha256, result, success, failed_pass, reason, "
    "elapsed_ms, entry_ms, init_ms, read_for_update_ms, erase_ms, write_ms, verify_ms, restart_ms, attempt, "
    "tool_version, unit_serial, unit_checksum) VALUES ($1::uuid, $2, $3::timestamptz, $4, $5, $6, $7, $8, $9, $10, "
    "$11, $12, $13, $14, $15, $16, $17, $18::boolean, $19, $20, $21, $22, $23, $24, $25, $26, $27, $28, $29, $30, "
    "$31::bigint, $32) ON CONFLICT (attempt_id) DO NOTHING";
constexpr int InsertParameters = 32;
constexpr int UnitSerialParameter = 30;  // from 0

constexpr const char* SelectSql =
    "SELECT id, to_char(time_utc AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), utc_offset_minutes, job, "
    "station, slot, operator, lot, serial, vendor_id, product_id, mode, file, image_checksum, file_sha256, result, "
    "success, failed_pass, reason, elapsed_ms, entry_ms, init_ms, read_for_update_ms, erase_ms, write_ms, verify_ms, "
    "restart_ms, attempt, tool_version, %UNIT% attempt_id, host FROM attempts WHERE true";
// The unit serial's columns, or what a schema from before them reads as.
constexpr const char* UnitColumns = "unit_serial, unit_checksum,";
constexpr const char* NoUnitColumns = "NULL::bigint, '',";
constexpr int UnitColumnsVersion = 3;

// A result, cleared when it goes out of scope.
class Result {
public:
    explicit Result(PGresult* result) : result_(result) {}
    ~Result() { PQclear(result_); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    PGresult* get() const { return result_; }
    ExecStatusType Status() const { return PQresultStatus(result_); }
    int Rows() const { return PQntuples(result_); }
    std::string Text(int row, int column) const { return PQgetvalue(result_, row, column); }
    std::int64_t Number(int row, int column) const { return std::strtoll(PQgetvalue(result_, row, column), nullptr, 10); }
    bool IsNull(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }

private:
    PGresult* result_;
};

LineRecord RowRecord(const Result& result, int row)
{
    LineRecord line;
    AttemptRecord& r = line.Record;
    int column = 0;
    r.Id = result.Number(row, column++);
    r.TimeUtc = result.Text(row, column++);
    r.UtcOffsetMinutes = static_cast<int>(result.Number(row, column++));
    r.Job = result.Text(row, column++);
    r.Station = result.Text(row, column++);
    r.Slot = result.Text(row, column++);
    r.OperatorName = result.Text(row, column++);
    r.Lot = result.Text(row, column++);
    r.Serial = result.Text(row, column++);
    r.VendorId = static_cast<std::uint16_t>(result.Number(row, column++));
    r.ProductId = static_cast<std::uint16_t>(result.Number(row, column++));
    r.Mode = JobModeFromWord(result.Text(row, column++));
    r.File = result.Text(row, column++);
    r.ImageChecksum = result.Text(row, column++);
    r.FileSha256 = result.Text(row, column++);
    r.Result = result.Text(row, column++);
    r.Success = result.Text(row, column++) == "t";
    r.FailedPass = result.Text(row, column++);
    r.Reason = result.Text(row, column++);
    r.ElapsedMs = result.Number(row, column++);
    for (std::int64_t& ms : r.Stages.Ms) {
        ms = result.IsNull(row, column) ? StageTimes::NotRun : result.Number(row, column);
        ++column;
    }
    r.Attempt = static_cast<int>(result.Number(row, column++));
    r.ToolVersion = result.Text(row, column++);
    if (!result.IsNull(row, column))
        r.UnitSerial = result.Number(row, column);
    ++column;
    r.UnitChecksum = result.Text(row, column++);
    r.AttemptId = result.Text(row, column++);
    line.Host = result.Text(row, column++);
    return line;
}

}  // namespace

LineDatabase::~LineDatabase()
{
    PQfinish(conn_);
}

std::unique_ptr<LineDatabase> LineDatabase::Connect(const std::string& conninfo, std::string& message,
                                                    int connectTimeoutSeconds, LineGiveUp giveUp)
{
    if (!CheckConnInfo(conninfo, message))
        return nullptr;
    const auto deadline = LineClock::now() + std::chrono::seconds(ConnectTimeoutSeconds(conninfo, connectTimeoutSeconds));
    pg_conn* conn = ConnectWithin(conninfo, deadline, giveUp, message);
    if (conn == nullptr)
        return nullptr;
    std::unique_ptr<LineDatabase> db(new LineDatabase());
    db->conn_ = conn;
    db->conninfo_ = conninfo;
    db->giveUp_ = std::move(giveUp);
    return db;
}

bool LineDatabase::Healthy() const
{
    return !broken_ && PQstatus(conn_) == CONNECTION_OK;
}

pg_result* LineDatabase::Run(const char* sql, int count, const char* const* values)
{
    problem_.clear();
    if (broken_) {
        problem_ = "the connection was given up";
        return nullptr;
    }
    const auto deadline = queryLimitMs_ == 0 ? LineClock::time_point::max()
                                             : LineClock::now() + std::chrono::milliseconds(queryLimitMs_);
    bool late = false;
    pg_result* result = QueryWithin(conn_, conninfo_, sql, count, values, deadline, giveUp_, problem_, &late);
    broken_ = broken_ || late;
    return result;
}

std::string LineDatabase::Error(const std::string& what) const
{
    return what + ": " + (problem_.empty() ? LineError(conn_, conninfo_) : problem_);
}

bool LineDatabase::Exec(const char* sql, std::string& message)
{
    const Result result(Run(sql));
    if (result.Status() != PGRES_COMMAND_OK && result.Status() != PGRES_TUPLES_OK) {
        message = Error("the line database refused a schema step");
        return false;
    }
    return true;
}

bool LineDatabase::SchemaVersion(int& version, std::string& message)
{
    version = 0;
    const Result exists(Run("SELECT to_regclass('qz47flash_schema') IS NOT NULL"));
    if (exists.Status() != PGRES_TUPLES_OK || exists.Rows() != 1) {
        message = Error("cannot read the line database's schema version");
        return false;
    }
    if (exists.Text(0, 0) != "t")
        return true;
    const Result result(Run("SELECT version FROM qz47flash_schema"));
    if (result.Status() != PGRES_TUPLES_OK) {
        message = Error("cannot read the line database's schema version");
        return false;
    }
    version = result.Rows() == 0 ? 0 : static_cast<int>(result.Number(0, 0));
    return true;
}

bool LineDatabase::EnsureSchema(std::string& notice, std::string& message, int version)
{
    notice.clear();
    std::vector<LineSchemaStep> steps;
    for (const LineSchemaStep& step : LineSchemaSteps())
        if (step.Version <= version)
            steps.push_back(step);
    return EnsureSchema(steps, notice, message);
}

bool LineDatabase::EnsureSchema(const std::vector<LineSchemaStep>& steps, std::string& notice, std::string& message)
{
    notice.clear();
    if (!Exec("BEGIN", message))
        return false;
    const auto fail = [&] {
        PQclear(Run("ROLLBACK"));
        return false;
    };
    if (!Exec(SchemaLock, message) || !Exec(VersionTable, message))
        return fail();
    int current = 0;
    {
        const Result result(Run("SELECT version FROM qz47flash_schema"));
        if (result.Status() != PGRES_TUPLES_OK) {
            message = Error("cannot read the line database's schema version");
            return fail();
        }
        current = result.Rows() == 0 ? 0 : static_cast<int>(result.Number(0, 0));
    }
    int reached = current;
    for (const LineSchemaStep& step : steps) {
        if (step.Version <= current)
            continue;
        if (!Exec(step.Sql, message)) {
            message = "cannot upgrade the line database to schema version " + std::to_string(step.Version) + ": " +
                      LineError(conn_, conninfo_);
            return fail();
        }
        reached = step.Version;
    }
    if (reached == current) {
        PQclear(Run("ROLLBACK"));
        return true;
    }
    const std::string text = std::to_string(reached);
    const char* values[] = {text.c_str()};
    const Result store(Run("INSERT INTO qz47flash_schema (version) VALUES ($1::integer) "
                           "ON CONFLICT (singleton) DO UPDATE SET version = EXCLUDED.version",
                           1, values));
    if (store.Status() != PGRES_COMMAND_OK) {
        message = Error("cannot record the line database's schema version");
        return fail();
    }
    const Result commit(Run("COMMIT"));
    if (commit.Status() != PGRES_COMMAND_OK) {
        message = Error("cannot commit the line database's schema");
        return false;
    }
    notice = current == 0 ? "line database: schema created (version " + text + ")"
                          : "line database: schema upgraded from version " + std::to_string(current) + " to " + text;
    return true;
}

bool LineDatabase::Insert(const AttemptRecord& r, const std::string& host, std::string& message, bool* refused)
{
    if (refused != nullptr)
        *refused = false;
    std::vector<std::string> texts = {
        r.AttemptId, host, r.TimeUtc, std::to_string(r.UtcOffsetMinutes), r.Job, r.Station, r.Slot, r.OperatorName,
        r.Lot, r.Serial, std::to_string(r.VendorId), std::to_string(r.ProductId), JobModeWord(r.Mode), r.File,
        r.ImageChecksum, r.FileSha256, r.Result, r.Success ? "true" : "false", r.FailedPass, r.Reason,
        std::to_string(r.ElapsedMs)};
    for (std::int64_t ms : r.Stages.Ms)
        texts.push_back(ms == StageTimes::NotRun ? std::string() : std::to_string(ms));
    texts.push_back(std::to_string(r.Attempt));
    texts.push_back(r.ToolVersion);
    texts.push_back(r.UnitSerial ? std::to_string(*r.UnitSerial) : std::string());
    texts.push_back(r.UnitChecksum);
    const char* values[InsertParameters];
    for (int i = 0; i < InsertParameters; ++i)
        values[i] = texts[static_cast<std::size_t>(i)].c_str();
    if (!r.UnitSerial)
        values[UnitSerialParameter] = nullptr;
    for (std::size_t stage = 0; stage < r.Stages.Ms.size(); ++stage)
        if (r.Stages.Ms[stage] == StageTimes::NotRun)
            values[21 + stage] = nullptr;
    const Result result(Run(InsertSql, InsertParameters, values));
    if (result.Status() != PGRES_COMMAND_OK) {
        if (refused != nullptr && result.get() != nullptr && RefusedValues(result.get())) {
            // The server's own reason, without the row it quotes in its detail.
            const char* primary = PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY);
            *refused = true;
            message = std::string(primary != nullptr ? primary : "no reason given") + " (SQLSTATE " +
                      SqlState(result.get()) + ")";
            return false;
        }
        message = Error("cannot store the record in the line database");
        return false;
    }
    return true;
}

bool LineDatabase::Query(const RecordFilter& filter, std::vector<LineRecord>& rows, std::string& message)
{
    int version = 0;
    if (!SchemaVersion(version, message))
        return false;
    const bool unitColumns = version >= UnitColumnsVersion;
    std::string sql = SelectSql;
    sql.replace(sql.find("%UNIT%"), 6, unitColumns ? UnitColumns : NoUnitColumns);
    std::vector<std::string> texts;
    const auto where = [&](const std::string& value, const char* column, const char* comparison) {
        if (value.empty())
            return;
        texts.push_back(value);
        sql += std::string(" AND ") + column + comparison + "$" + std::to_string(texts.size());
    };
    where(filter.Job, "job", " = ");
    where(filter.Serial, "serial", " = ");
    where(filter.Slot, "slot", " = ");
    where(filter.Station, "station", " = ");
    where(filter.Since, "time_utc", " >= ");
    if (!filter.Since.empty())
        sql += "::timestamp AT TIME ZONE 'UTC'";
    where(filter.Until, "time_utc", " < ");
    if (!filter.Until.empty())
        sql += "::timestamp AT TIME ZONE 'UTC'";
    if (filter.Success)
        sql += *filter.Success ? " AND success" : " AND NOT success";
    if (filter.UnitSerial) {
        if (!unitColumns) {
            rows.clear();
            return true;  // rows stored before the unit serial's columns have none
        }
        where(std::to_string(*filter.UnitSerial), "unit_serial", " = ");
        sql += "::bigint";
    }
    sql += " ORDER BY time_utc, id";
    std::vector<const char*> values;
    for (const std::string& text : texts)
        values.push_back(text.c_str());
    const Result result(Run(sql.c_str(), static_cast<int>(values.size()), values.data()));
    if (result.Status() != PGRES_TUPLES_OK) {
        message = Error("cannot query the line database");
        return false;
    }
    rows.clear();
    for (int row = 0; row < result.Rows(); ++row)
        rows.push_back(RowRecord(result, row));
    return true;
}

bool LineDatabase::PassedBefore(const std::string& job, const std::string& serial, bool& passed, std::string& message)
{
    passed = false;
    if (serial.empty())
        return true;
    const char* values[] = {job.c_str(), serial.c_str()};
    const Result result(Run("SELECT 1 FROM attempts WHERE job = $1 AND serial = $2 AND success LIMIT 1", 2, values));
    if (result.get() != nullptr && NoSuchTable(result.get()))
        return true;  // no station has made the schema: nothing has passed on the line
    if (result.Status() != PGRES_TUPLES_OK) {
        message = Error("cannot ask the line database");
        return false;
    }
    passed = result.Rows() > 0;
    return true;
}

namespace {

constexpr const char* NextLeaseSql =
    "INSERT INTO unit_serial_leases (job, range_first, range_last, first, last, host, station, book) "
    "SELECT $1, $2::bigint, $3::bigint, start, least(start + $4::bigint - 1, $3::bigint), $5, $6, $7::uuid "
    "FROM (SELECT greatest($2::bigint, coalesce(max(last) + 1, $2::bigint)) AS start FROM unit_serial_leases "
    "WHERE first <= $3::bigint AND last >= $2::bigint) next WHERE start <= $3::bigint RETURNING id, first, last";

}  // namespace

bool LineDatabase::TakeUnitSerialLease(const UnitSerialField& field, const LeaseTaker& taker, UnitSerialLease& lease,
                                       bool& usedUp, std::string& message)
{
    usedUp = false;
    const auto fail = [&](const std::string& what) {
        message = Error(what);
        PQclear(PQexec(conn_, "ROLLBACK"));
        return false;
    };
    const Result begin(PQexec(conn_, "BEGIN"));
    if (begin.Status() != PGRES_COMMAND_OK)
        return fail("cannot take a lease of unit serials");
    // Takers wait for each other here: each sees the leases the one before it committed.
    const Result lock(PQexec(conn_, "LOCK TABLE unit_serial_leases IN SHARE ROW EXCLUSIVE MODE"));
    if (lock.Status() != PGRES_COMMAND_OK)
        return fail("cannot take a lease of unit serials");
    const std::vector<std::string> texts = {taker.Job,       std::to_string(field.First), std::to_string(field.Last),
                                            std::to_string(field.Lease), taker.Host, taker.Station, taker.Book};
    const char* values[7];
    for (std::size_t i = 0; i < texts.size(); ++i)
        values[i] = texts[i].c_str();
    const Result next(PQexecParams(conn_, NextLeaseSql, 7, nullptr, values, nullptr, nullptr, 0));
    if (next.Status() != PGRES_TUPLES_OK)
        return fail("cannot take a lease of unit serials");
    if (next.Rows() == 0) {
        usedUp = true;
        PQclear(PQexec(conn_, "ROLLBACK"));
        return true;
    }
    const UnitSerialLease taken{next.Number(0, 1), next.Number(0, 2), next.Number(0, 0)};
    const Result commit(PQexec(conn_, "COMMIT"));
    if (commit.Status() != PGRES_COMMAND_OK) {
        message = Error("cannot take a lease of unit serials");
        return false;
    }
    lease = taken;
    return true;
}

bool LineDatabase::CheckUnitSerialLeases(const UnitSerialField& field, const LeaseTaker& taker,
                                         const HeldUnitSerialLeases& held, const std::vector<std::int64_t>& ownIds,
                                         bool& stale, std::string& message)
{
    stale = false;
    const auto number = [&](const char* sql, const std::vector<std::string>& texts, std::int64_t& value) {
        std::vector<const char*> values;
        for (const std::string& text : texts)
            values.push_back(text.c_str());
        const Result result(PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                         nullptr, 0));
        if (result.Status() != PGRES_TUPLES_OK || result.Rows() != 1) {
            message = Error("cannot check the station's unit serial leases");
            return false;
        }
        value = result.Number(0, 0);
        return true;
    };
    for (const HeldUnitSerialLeases::Held& one : held.Leases) {
        const UnitSerialLease& lease = one.Lease;
        std::int64_t known = 0;
        if (!number("SELECT count(*) FROM unit_serial_leases WHERE id = $1::bigint AND book = $2::uuid AND "
                    "host = $3 AND first = $4::bigint AND last = $5::bigint",
                    {std::to_string(lease.LineId), taker.Book, taker.Host, std::to_string(lease.First),
                     std::to_string(lease.Last)},
                    known))
            return false;
        std::int64_t highest = 0;
        if (!number("SELECT coalesce(max(unit_serial), $1::bigint - 1) FROM attempts "
                    "WHERE unit_serial BETWEEN $1::bigint AND $2::bigint",
                    {std::to_string(lease.First), std::to_string(lease.Last)}, highest))
            return false;
        if (known != 1 || highest > one.HighestWritten) {
            stale = true;
            return true;
        }
    }
    std::string own = "{";
    for (const std::int64_t id : ownIds)
        own += (own.size() > 1 ? "," : "") + std::to_string(id);
    own += "}";
    std::int64_t newest = 0;
    if (!number("SELECT coalesce(max(id), 0) FROM unit_serial_leases WHERE book = $1::uuid AND host = $2 AND "
                "first <= $4::bigint AND last >= $3::bigint AND NOT (id = ANY ($5::bigint[]))",
                {taker.Book, taker.Host, std::to_string(field.First), std::to_string(field.Last), own}, newest))
        return false;
    stale = newest > held.NewestId;
    return true;
}
