// The line database's schema, step by step. A step only adds (tables,
// columns, views): a row stored by an older version stays as it was.
#include "line/LineDatabase.h"

namespace {

constexpr const char* Version1 = R"(
CREATE TABLE attempts (
    id bigserial PRIMARY KEY,
    attempt_id uuid NOT NULL UNIQUE,
    host text NOT NULL,
    time_utc timestamptz NOT NULL,
    utc_offset_minutes integer NOT NULL,
    job text NOT NULL,
    station text NOT NULL,
    slot text NOT NULL,
    operator text NOT NULL,
    lot text NOT NULL,
    serial text NOT NULL,
    vendor_id integer NOT NULL,
    product_id integer NOT NULL,
    mode text NOT NULL,
    file text NOT NULL,
    image_checksum text NOT NULL,
    file_sha256 text NOT NULL,
    result text NOT NULL,
    success boolean NOT NULL,
    failed_pass text NOT NULL,
    reason text NOT NULL,
    elapsed_ms bigint NOT NULL,
    entry_ms bigint,
    init_ms bigint,
    read_for_update_ms bigint,
    erase_ms bigint,
    write_ms bigint,
    verify_ms bigint,
    restart_ms bigint,
    attempt integer NOT NULL,
    tool_version text NOT NULL,
    received_utc timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX attempts_passed_by_board ON attempts (job, serial) WHERE success;
CREATE INDEX attempts_by_time ON attempts (time_utc);
)";

// First-pass yield: of the first attempts on a board, the share that passed.
constexpr const char* Version2 = R"(
CREATE VIEW yield_by_station AS
SELECT station, job,
       count(*) FILTER (WHERE success) AS passed,
       count(*) FILTER (WHERE NOT success) AS failed,
       count(*) FILTER (WHERE attempt = 1) AS first_attempts,
       count(*) FILTER (WHERE attempt = 1 AND success) AS first_passed,
       round(100.0 * count(*) FILTER (WHERE attempt = 1 AND success)
             / nullif(count(*) FILTER (WHERE attempt = 1), 0), 1) AS first_pass_yield_percent
FROM attempts
GROUP BY station, job;
CREATE VIEW yield_by_slot_hour AS
SELECT station, slot, date_trunc('hour', time_utc AT TIME ZONE 'UTC') AS hour_utc,
       count(*) FILTER (WHERE success) AS passed,
       count(*) FILTER (WHERE NOT success) AS failed,
       count(*) FILTER (WHERE attempt = 1) AS first_attempts,
       count(*) FILTER (WHERE attempt = 1 AND success) AS first_passed,
       round(100.0 * count(*) FILTER (WHERE attempt = 1 AND success)
             / nullif(count(*) FILTER (WHERE attempt = 1), 0), 1) AS first_pass_yield_percent
FROM attempts
GROUP BY station, slot, date_trunc('hour', time_utc AT TIME ZONE 'UTC');
)";

// The unit serial written into the board and the checksum of its copy of the
// image; rows stored before have none.
constexpr const char* Version3 = R"(
ALTER TABLE attempts ADD COLUMN unit_serial bigint;
ALTER TABLE attempts ADD COLUMN unit_checksum text NOT NULL DEFAULT '';
CREATE INDEX attempts_by_unit_serial ON attempts (unit_serial) WHERE unit_serial IS NOT NULL;
)";

// The leases of unit serials the stations took: first..last of the job's
// range range_first..range_last, for the local database book on host. A
// lease never overlaps another: the next one starts after the highest number
// any lease overlapping its range holds.
constexpr const char* Version4 = R"(
CREATE TABLE unit_serial_leases (
    id bigserial PRIMARY KEY,
    job text NOT NULL,
    range_first bigint NOT NULL,
    range_last bigint NOT NULL,
    first bigint NOT NULL,
    last bigint NOT NULL,
    host text NOT NULL,
    station text NOT NULL,
    book uuid NOT NULL,
    taken_utc timestamptz NOT NULL DEFAULT now(),
    CHECK (range_first <= first AND first <= last AND last <= range_last)
);
CREATE INDEX unit_serial_leases_by_last ON unit_serial_leases (last);
CREATE INDEX unit_serial_leases_by_book ON unit_serial_leases (book, host);
)";

}  // namespace

const std::vector<LineSchemaStep>& LineSchemaSteps()
{
    static const std::vector<LineSchemaStep> steps = {{1, Version1}, {2, Version2}, {3, Version3}, {4, Version4}};
    return steps;
}

int LineSchemaVersion()
{
    return LineSchemaSteps().back().Version;
}
