// qz47flash-cli records: the attempts a station recorded, for people or as
// CSV and JSON Lines for other systems.
#include "run/Args.h"
#include "cli/Commands.h"
#include "cli/RecordsCommand.h"
#include "core/Utf8Path.h"
#include "station/RecordYield.h"
#include "station/Records.h"
#include "station/TextColumns.h"
#include "line/LineRecords.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <utility>

namespace {

constexpr const char* RecordsUsage =
    "Usage: qz47flash-cli records [--db FILE|--line-db CONNINFO] [FILTERS] [--yield] [--csv|--json]\n"
    "\n"
    "Prints the attempts recorded by stations, oldest first: a table, or with\n"
    "--csv a CSV file (a header line, RFC 4180 quoting) and with --json one JSON\n"
    "object per line. Times are UTC (ISO 8601).\n"
    "\n"
    "      --db FILE          the records database (default: the user's one)\n"
    "      --line-db CONNINFO the line's PostgreSQL database (a libpq connection\n"
    "                         string or postgresql:// URI, without a password)\n"
    "      --job NAME         only this job\n"
    "      --serial S         only boards with this serial number\n"
    "      --slot S           only this slot\n"
    "      --station NAME     only this station\n"
    "      --since T          from this time on (UTC, e.g. 2026-12-16 or 2026-12-16T08:00)\n"
    "      --until T          before this time (UTC)\n"
    "      --result pass|fail only passed or failed attempts\n"
    "      --unit-serial N    only the board given this unit serial (its number)\n"
    "      --yield            passed, failed and first-pass yield per station and slot\n"
    "      --csv              CSV\n"
    "      --json             JSON Lines\n"
    "  -h, --help             show this text\n";

constexpr OptionInfo RecordsOptionTable[] = {
    {"--db", true},    {"--job", true},   {"--serial", true}, {"--slot", true}, {"--since", true},
    {"--until", true}, {"--result", true}, {"--csv", false},  {"--json", false}, {"--help", false, 'h'},
    {"--unit-serial", true},
    {"--line-db", true}, {"--station", true}, {"--yield", false},
};

// "YYYY-MM-DD", optionally followed by "T" and more of a time.
bool IsTimeText(const std::string& text)
{
    // The length is tested before text[10] is read. "2026-12-16" passes with exactly ten
    // characters, while "2026-12-16 08:00" fails on the blank where a "T" must stand.
    if (text.size() < 10 || (text.size() > 10 && text[10] != 'T'))
        return false;
    // Positions 4 and 7 must be dashes and the other eight digits. This checks the shape and not
    // the calendar, and what follows the "T" is not looked at.
    for (std::size_t i = 0; i < 10; ++i)
        if ((i == 4 || i == 7) ? text[i] != '-' : (text[i] < '0' || text[i] > '9'))
            return false;
    return true;
}

std::string Seconds(std::int64_t ms)
{
    char text[32];
    // Tenths are cut, not rounded: 12,345 ms gives 12 and 345 / 100 = 3, so "12.3 s", and 999 ms
    // gives "0.9 s".
    std::snprintf(text, sizeof text, "%lld.%01lld s", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000 / 100));
    return text;
}

// A table for people: a column per field that matters at a glance.
void WriteTable(std::ostream& out, const std::vector<AttemptRecord>& rows)
{
    std::vector<std::vector<std::string>> lines = {
        {"TIME (UTC)", "JOB", "STATION", "SLOT", "SERIAL", "TRY", "RESULT", "FAILED", "ELAPSED"}};
    int passed = 0;
    for (const AttemptRecord& r : rows) {
        passed += r.Success ? 1 : 0;
        lines.push_back({r.TimeUtc.substr(0, 19), r.Job, r.Station, r.Slot, r.Serial.empty() ? "-" : r.Serial,
                         std::to_string(r.Attempt), r.Success ? "PASS" : "FAIL",
                         r.Success ? "" : (r.FailedPass.empty() ? r.Reason : r.FailedPass + ": " + r.Reason),
                         Seconds(r.ElapsedMs)});
    }
    WriteColumns(out, lines);
    const int count = static_cast<int>(rows.size());
    out << count << (count == 1 ? " attempt, " : " attempts, ") << passed << " passed, " << count - passed
        << " failed\n";
}

struct RecordsRequest {
    RecordFilter Filter;
    std::string Database;
    const std::string* LineDb = nullptr;  // the line's database instead of a station's
    bool Csv = false;
    bool Json = false;
    bool Yield = false;
};

// The request from the command's options (the table above).
bool TakeOptions(const ParsedArgs& parsed, RecordsRequest& request, std::string& error)
{
    const auto refuse = [&](std::string message) {
        error = std::move(message);
        return false;
    };
    if (!parsed.Positional.empty())
        return refuse("unexpected argument '" + parsed.Positional.front() + "'");
    request.Csv = parsed.Has("--csv");
    request.Json = parsed.Has("--json");
    if (request.Csv && request.Json)
        return refuse("--csv and --json exclude each other");

    RecordFilter& filter = request.Filter;
    for (const auto& [option, field] : {std::pair{"--job", &filter.Job}, std::pair{"--serial", &filter.Serial},
                                        std::pair{"--slot", &filter.Slot}, std::pair{"--since", &filter.Since},
                                        std::pair{"--until", &filter.Until}, std::pair{"--station", &filter.Station}})
        if (const std::string* value = parsed.Value(option))
            *field = *value;
    for (const std::string* time : {&filter.Since, &filter.Until})
        if (!time->empty() && !IsTimeText(*time))
            return refuse("'" + *time + "' is not a time: YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS] (UTC)");
    if (const std::string* result = parsed.Value("--result")) {
        if (*result != "pass" && *result != "fail")
            return refuse("--result takes pass or fail");
        filter.Success = *result == "pass";
    }
    if (const std::string* unit = parsed.Value("--unit-serial")) {
        std::int64_t number = 0;
        const auto [end, fault] = std::from_chars(unit->data(), unit->data() + unit->size(), number);
        if (fault != std::errc() || end != unit->data() + unit->size() || number < 0)
            return refuse("--unit-serial takes a unit serial's number (" + *unit + " is none)");
        filter.UnitSerial = number;
    }

    request.Yield = parsed.Has("--yield");
    request.LineDb = parsed.Value("--line-db");
    const std::string* db = parsed.Value("--db");
    if (request.LineDb != nullptr && db != nullptr)
        return refuse("--db and --line-db exclude each other");
    request.Database = db != nullptr ? *db : DefaultRecordsPath();
    return true;
}

// The rows of a station's own database.
int QueryLocal(const RecordsRequest& request, std::vector<AttemptRecord>& rows, std::ostream& err)
{
    std::error_code missing;
    if (!std::filesystem::is_regular_file(PathFromUtf8(request.Database), missing)) {
        err << "qz47flash-cli records: no records database at " << request.Database << "\n";
        return ExitUsage;
    }
    std::string message;
    const auto store = RecordStore::Open(request.Database, message);
    if (store == nullptr || !store->Query(request.Filter, rows, message)) {
        err << "qz47flash-cli records: " << message << "\n";
        return ExitFailure;
    }
    return ExitOk;
}

// The rows of the line's database, with its own columns.
int QueryLine(const RecordsRequest& request, std::vector<AttemptRecord>& rows, RecordExtras& extras,
              std::ostream& err)
{
    std::string message;
    if (!QueryLineRecords(*request.LineDb, request.Filter, rows, extras, message)) {
        err << "qz47flash-cli records: " << message << "\n";
        return ExitFailure;
    }
    return ExitOk;
}

}  // namespace

RecordsCommand::RecordsCommand() : Command("records", "show or export the attempts stations recorded") {}

std::span<const OptionInfo> RecordsCommand::Options() const
{
    return RecordsOptionTable;
}

void RecordsCommand::PrintHelp(std::ostream& out) const
{
    out << RecordsUsage;
}

int RecordsCommand::Run(const ParsedArgs& parsed, const std::vector<std::string>&, std::ostream& out,
                        std::ostream& err) const
{
    RecordsRequest request;
    std::string error;
    if (!TakeOptions(parsed, request, error))
        return UsageError(err, error);
    std::vector<AttemptRecord> rows;
    RecordExtras extras;
    const int status =
        request.LineDb != nullptr ? QueryLine(request, rows, extras, err) : QueryLocal(request, rows, err);
    if (status != ExitOk)
        return status;
    const RecordExtras* more = extras.Columns.empty() ? nullptr : &extras;
    if (request.Yield) {
        const std::vector<YieldRow> yield = YieldOf(rows);
        if (request.Csv)
            WriteYieldCsv(out, yield);
        else if (request.Json)
            WriteYieldJsonLines(out, yield);
        else
            WriteYieldTable(out, yield);
    } else if (request.Csv) {
        WriteRecordsCsv(out, rows, more);
    } else if (request.Json) {
        WriteRecordsJsonLines(out, rows, more);
    } else {
        WriteTable(out, rows);
    }
    return ExitOk;
}
