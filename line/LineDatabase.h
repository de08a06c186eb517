#pragma once
// The line's PostgreSQL database: one table of the attempts of every station
// on the line, filled by each station's sender from its local records.
//
//   attempts: the columns of the local records (time_utc as timestamptz,
//   success as boolean), plus attempt_id (uuid, unique: a record sent twice
//   is stored once), host (the station PC's host name) and received_utc.
//   yield_by_station, yield_by_slot_hour: passed, failed and first-pass
//   yield per station and job, and per station, slot and hour (UTC).
//   qz47flash_schema: the schema's version (one row).
#include "line/HostLookup.h"
#include "station/Records.h"
#include "station/UnitSerialBook.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

// A record as the line database holds it.
struct LineRecord {
    AttemptRecord Record;        // Id is the line database's own
    std::string Host;
};

// The schema's versions: each step takes the one before it to Version.
struct LineSchemaStep {
    int Version;
    const char* Sql;
};
const std::vector<LineSchemaStep>& LineSchemaSteps();
int LineSchemaVersion();  // the newest

class LineDatabase {
public:
    ~LineDatabase();
    LineDatabase(const LineDatabase&) = delete;
    LineDatabase& operator=(const LineDatabase&) = delete;

    // Connects (after CheckConnInfo); nullptr with a message without any
    // password otherwise. Waits at most connectTimeoutSeconds (host name
    // look-up included) unless the connection string says otherwise, and
    // notices a dead peer within about as long. Every wait, this one's and
    // its queries', ends early once giveUp says so.
    static std::unique_ptr<LineDatabase> Connect(const std::string& conninfo, std::string& message,
                                                 int connectTimeoutSeconds = 5, LineGiveUp giveUp = {});
    // A query the server has not answered within ms is cancelled and fails
    // (and the connection with it); 0 waits as long as the server takes.
    void LimitQueries(std::uint32_t ms) { queryLimitMs_ = ms; }

    // Creates the schema or upgrades it to version (the newest by default),
    // in one transaction: all steps or none. notice says what it did
    // ("line database: schema created (version 2)"), empty when nothing.
    bool EnsureSchema(std::string& notice, std::string& message, int version = LineSchemaVersion());
    // The same with steps of one's own (for a test of a failing step).
    bool EnsureSchema(const std::vector<LineSchemaStep>& steps, std::string& notice, std::string& message);
    // The schema's version; 0 when there is none.
    bool SchemaVersion(int& version, std::string& message);

    // Stores the record unless one with its attempt id is there. True once
    // the server has committed it or already held it. refused is set when
    // the server refused this record itself (a value it does not take: a
    // data exception, a constraint, a rule; SQLSTATE classes 22, 23, 42), as
    // against a server away or busy, which may take it later.
    bool Insert(const AttemptRecord& record, const std::string& host, std::string& message, bool* refused = nullptr);
    // Rows that match, oldest first (by time, then id); filter.Station too.
    bool Query(const RecordFilter& filter, std::vector<LineRecord>& rows, std::string& message);
    // Whether a board with this serial passed in this job anywhere on the line
    // (not before any station has made the schema).
    bool PassedBefore(const std::string& job, const std::string& serial, bool& passed, std::string& message);

    // Unit serials: the next lease of the field's range for the local
    // database book of the station on host, in one transaction that takers
    // on other connections wait for: it starts after the highest number any
    // lease overlapping the range holds and has at most field.Lease numbers.
    // usedUp when none is left.
    struct LeaseTaker {
        std::string Job;
        std::string Host;
        std::string Station;
        std::string Book;
    };
    bool TakeUnitSerialLease(const UnitSerialField& field, const LeaseTaker& taker, UnitSerialLease& lease,
                             bool& usedUp, std::string& message);
    // Whether the book's held line leases are still its own (see
    // UnitSerialLeaseSource::CheckHeld); ownIds: leases this process took,
    // which the book may not hold yet.
    bool CheckUnitSerialLeases(const UnitSerialField& field, const LeaseTaker& taker,
                               const HeldUnitSerialLeases& held, const std::vector<std::int64_t>& ownIds,
                               bool& stale, std::string& message);

    // False once the connection is lost.
    bool Healthy() const;

private:
    LineDatabase() = default;
    bool Exec(const char* sql, std::string& message);
    // The result of one query (or script, count 0); nullptr when it did not
    // come (problem_ says why).
    pg_result* Run(const char* sql, int count = 0, const char* const* values = nullptr);
    std::string Error(const std::string& what) const;
    pg_conn* conn_ = nullptr;
    std::string conninfo_;
    LineGiveUp giveUp_;
    std::uint32_t queryLimitMs_ = 0;
    bool broken_ = false;        // a query was given up: its answer may still come
    std::string problem_;        // why the last query's result did not come
};
