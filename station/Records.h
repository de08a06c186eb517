#pragma once
// The record of every attempt a station makes, kept in an SQLite database.
// A row is committed (WAL, full sync) before Add returns, so a result the
// station has shown survives a crash or a pulled plug; several station
// processes may write one database at once.
#include "core/StageTimes.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

struct AttemptRecord {
    std::int64_t Id = 0;                 // set by the database
    std::string TimeUtc;                 // "2026-12-16T14:03:07.123Z"
    int UtcOffsetMinutes = 0;            // local time = UTC + offset
    std::string Job;
    std::string Station;
    std::string Slot;
    std::string OperatorName;
    std::string Lot;
    std::string Serial;                  // the board's serial number; empty when it has none
    std::uint16_t VendorId = 0;
    std::uint16_t ProductId = 0;
    int Mode = 0;                        // DownloadMode index
    std::string File;
    std::string ImageChecksum;
    std::string FileSha256;
    std::string Result;                  // the last result text
    bool Success = false;
    std::string FailedPass;              // "init", "erase", ...; empty on success
    std::string Reason;                  // the exit reason; empty on success
    std::int64_t ElapsedMs = 0;
    StageTimes Stages;
    int Attempt = 1;                     // 1 for the first attempt on a board, 2 for its first retry, ...
    std::string ToolVersion;
    std::optional<std::int64_t> UnitSerial;  // the number written into this board; none without a [unit_serial]
    std::string UnitChecksum;            // the image checksum of the board's copy with its number; empty without
    std::string AttemptId;               // a UUID, set by Add: unique for ever, across stations
};

// Which rows a query returns; empty fields do not filter.
struct RecordFilter {
    std::string Job;
    std::string Serial;
    std::string Slot;
    std::string Since;                   // TimeUtc >= Since (ISO 8601 text, compared as text)
    std::string Until;                   // TimeUtc < Until
    std::optional<bool> Success;
    std::optional<std::int64_t> UnitSerial;
    std::string Station;
};

// The rows the line database does not hold yet: those still to be sent, and
// those it refused (with the reason of the newest).
struct LineBacklog {
    std::int64_t Waiting = 0;
    std::int64_t Refused = 0;
    std::string LastRefusal;
};

// The time now as TimeUtc text and the local offset, for a new record.
void StampNow(AttemptRecord& record);

class RecordStore {
public:
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    // Opens or creates the database (and its folder), creating the schema.
    // nullptr with a message when it cannot.
    static std::unique_ptr<RecordStore> Open(const std::string& path, std::string& message);

    // Adds the record; true only once it is committed to disk. Sets record.Id
    // and a new record.AttemptId.
    bool Add(AttemptRecord& record, std::string& message);
    // Whether a board with this serial has a successful attempt in this job.
    // Always false for an empty serial: a board without one cannot be told apart.
    bool PassedBefore(const std::string& job, const std::string& serial);
    // The rows that match, oldest first.
    bool Query(const RecordFilter& filter, std::vector<AttemptRecord>& rows, std::string& message);

    // The line database's side: the oldest rows it does not hold yet (at most
    // limit; after afterId; with or without the rows it refused), marking one
    // once the line database has committed it or refused it for good, and how
    // many are left.
    bool Unsent(std::size_t limit, std::vector<AttemptRecord>& rows, std::string& message);
    bool Unsent(std::int64_t afterId, bool withRefused, std::size_t limit, std::vector<AttemptRecord>& rows,
                std::string& message);
    bool MarkSent(const std::string& attemptId, std::string& message);
    // Kept, never sent again but when the sender starts anew; reason is the server's.
    bool MarkRefused(const std::string& attemptId, const std::string& reason, std::string& message);
    bool CountUnsent(std::int64_t& count, std::string& message);
    bool CountLineBacklog(LineBacklog& backlog, std::string& message);

    const std::string& Path() const { return path_; }

private:
    RecordStore() = default;
    sqlite3* db_ = nullptr;
    std::string path_;
};

// The database a station uses unless told otherwise:
// $XDG_DATA_HOME/qz47flash/records.sqlite (or ~/.local/share/...) on Linux,
// %LOCALAPPDATA%\qz47flash\records.sqlite on Windows.
std::string DefaultRecordsPath();

// The column names in export order (also the CSV header).
const std::vector<std::string>& RecordColumns();
// Columns of another source after a record's own (the line database's host
// and attempt id): their names, and for each row its texts.
struct RecordExtras {
    std::vector<std::string> Columns;
    std::vector<std::vector<std::string>> Values;
};
// CSV with a header line (RFC 4180 quoting, CRLF line ends) and JSON Lines.
void WriteRecordsCsv(std::ostream& out, const std::vector<AttemptRecord>& rows, const RecordExtras* extras = nullptr);
void WriteRecordsJsonLines(std::ostream& out, const std::vector<AttemptRecord>& rows,
                           const RecordExtras* extras = nullptr);
