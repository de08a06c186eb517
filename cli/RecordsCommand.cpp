// qz47flash-cli records: the attempts a station recorded, for people or as
// CSV and JSON Lines for other systems.
#include "run/Args.h"
#include "cli/Commands.h"
#include "core/Utf8Path.h"
#include "station/Records.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <ostream>

namespace {

constexpr const char* RecordsUsage =
    "Usage: qz47flash-cli records [--db FILE] [FILTERS] [--csv|--json]\n"
    "\n"
    "Prints the attempts recorded by stations, oldest first: a table, or with\n"
    "--csv a CSV file (a header line, RFC 4180 quoting) and with --json one JSON\n"
    "object per line. Times are UTC (ISO 8601).\n"
    "\n"
    "      --db FILE          the records database (default: the user's one)\n"
    "      --job NAME         only this job\n"
    "      --serial S         only boards with this serial number\n"
    "      --slot S           only this slot\n"
    "      --since T          from this time on (UTC, e.g. 2026-12-16 or 2026-12-16T08:00)\n"
    "      --until T          before this time (UTC)\n"
    "      --result pass|fail only passed or failed attempts\n"
    "      --csv              CSV\n"
    "      --json             JSON Lines\n"
    "  -h, --help             show this text\n";

constexpr OptionInfo RecordsOptionTable[] = {
    {"--db", true},    {"--job", true},   {"--serial", true}, {"--slot", true}, {"--since", true},
    {"--until", true}, {"--result", true}, {"--csv", false},  {"--json", false}, {"--help", false, 'h'},
};

// "YYYY-MM-DD", optionally followed by "T" and more of a time.
bool IsTimeText(const std::string& text)
{
    if (text.size() < 10 || (text.size() > 10 && text[10] != 'T'))
        return false;
    for (std::size_t i = 0; i < 10; ++i)
        if ((i == 4 || i == 7) ? text[i] != '-' : (text[i] < '0' || text[i] > '9'))
            return false;
    return true;
}

std::string Seconds(std::int64_t ms)
{
    char text[32];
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
    std::vector<std::size_t> widths(lines.front().size(), 0);
    for (const auto& line : lines)
        for (std::size_t i = 0; i < line.size(); ++i)
            widths[i] = std::max(widths[i], line[i].size());
    for (const auto& line : lines) {
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i)
            text += line[i] + (i + 1 < line.size() ? std::string(widths[i] - line[i].size() + 2, ' ') : "");
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        out << text << "\n";
    }
    const int count = static_cast<int>(rows.size());
    out << count << (count == 1 ? " attempt, " : " attempts, ") << passed << " passed, " << count - passed
        << " failed\n";
}

}  // namespace

std::vector<OptionInfo> RecordsOptions()
{
    return {std::begin(RecordsOptionTable), std::end(RecordsOptionTable)};
}

int RecordsCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    ParsedArgs parsed;
    std::string error;
    if (!ParseArgs(args, RecordsOptionTable, parsed, error)) {
        err << "qz47flash-cli records: " << error << "\n" << HelpHint("records");
        return ExitUsage;
    }
    if (parsed.Has("--help")) {
        out << RecordsUsage;
        return ExitOk;
    }
    const auto usage = [&](const std::string& message) {
        err << "qz47flash-cli records: " << message << "\n" << HelpHint("records");
        return ExitUsage;
    };
    if (!parsed.Positional.empty())
        return usage("unexpected argument '" + parsed.Positional.front() + "'");
    if (parsed.Has("--csv") && parsed.Has("--json"))
        return usage("--csv and --json exclude each other");

    RecordFilter filter;
    for (const auto& [option, field] : {std::pair{"--job", &filter.Job}, std::pair{"--serial", &filter.Serial},
                                        std::pair{"--slot", &filter.Slot}, std::pair{"--since", &filter.Since},
                                        std::pair{"--until", &filter.Until}})
        if (const std::string* value = parsed.Value(option))
            *field = *value;
    for (const std::string* time : {&filter.Since, &filter.Until})
        if (!time->empty() && !IsTimeText(*time))
            return usage("'" + *time + "' is not a time: YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS] (UTC)");
    if (const std::string* result = parsed.Value("--result")) {
        if (*result != "pass" && *result != "fail")
            return usage("--result takes pass or fail");
        filter.Success = *result == "pass";
    }

    const std::string* db = parsed.Value("--db");
    const std::string path = db != nullptr ? *db : DefaultRecordsPath();
    std::error_code missing;
    if (!std::filesystem::is_regular_file(PathFromUtf8(path), missing)) {
        err << "qz47flash-cli records: no records database at " << path << "\n";
        return ExitUsage;
    }
    std::string message;
    const auto store = RecordStore::Open(path, message);
    std::vector<AttemptRecord> rows;
    if (store == nullptr || !store->Query(filter, rows, message)) {
        err << "qz47flash-cli records: " << message << "\n";
        return ExitFailure;
    }
    if (parsed.Has("--csv"))
        WriteRecordsCsv(out, rows);
    else if (parsed.Has("--json"))
        WriteRecordsJsonLines(out, rows);
    else
        WriteTable(out, rows);
    return ExitOk;
}
