/*
 * Counts attempt records per station and slot and writes the counts as a text table, CSV or JSON
 * lines. YieldOf builds the rows the three writers take, and Percent does the division for all of
 * them. The formats differ where a row has no first attempt: "-" in the table, an empty field in
 * CSV, null in JSON.
 */
#include "station/RecordYield.h"

#include "core/JsonString.h"
#include "station/TextColumns.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <utility>

std::vector<YieldRow> YieldOf(const std::vector<AttemptRecord>& rows)
{
    // An ordered map, so the rows come out sorted by station and then slot, whatever the order of
    // the records.
    std::map<std::pair<std::string, std::string>, YieldRow> groups;
    for (const AttemptRecord& record : rows) {
        YieldRow& row = groups[{record.Station, record.Slot}];
        row.Station = record.Station;
        row.Slot = record.Slot;
        // Counts attempts, not boards: a board that fails once and then passes adds one to each
        // count, and its first pass yield is 0 of 1.
        ++(record.Success ? row.Passed : row.Failed);
        if (record.Attempt == 1) {
            ++row.FirstAttempts;
            row.FirstPassed += record.Success ? 1 : 0;
        }
    }
    std::vector<YieldRow> result;
    for (auto& [key, row] : groups)
        result.push_back(std::move(row));
    return result;
}

namespace {

std::string Percent(std::int64_t part, std::int64_t whole, const char* unit)
{
    if (whole == 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%s", 100.0 * static_cast<double>(part) / static_cast<double>(whole), unit);
    return text;
}

// Adds the counts and lets the yield follow from the sums. Slots with 1 of 1 and 1 of 3 give 2 of
// 4, 50.0 %, where the mean of their percentages would be 66.7.
YieldRow Total(const std::vector<YieldRow>& rows)
{
    YieldRow total;
    total.Station = "all";
    for (const YieldRow& row : rows) {
        total.Passed += row.Passed;
        total.Failed += row.Failed;
        total.FirstAttempts += row.FirstAttempts;
        total.FirstPassed += row.FirstPassed;
    }
    return total;
}

}  // namespace

std::string FirstPassYieldText(const YieldRow& row)
{
    return Percent(row.FirstPassed, row.FirstAttempts, " %");
}

void WriteYieldTable(std::ostream& out, const std::vector<YieldRow>& rows)
{
    std::vector<std::vector<std::string>> lines = {{"STATION", "SLOT", "PASSED", "FAILED", "FIRST-PASS YIELD"}};
    const auto add = [&](const YieldRow& row) {
        lines.push_back({row.Station, row.Slot, std::to_string(row.Passed), std::to_string(row.Failed),
                         FirstPassYieldText(row) + " (" + std::to_string(row.FirstPassed) + " of " +
                             std::to_string(row.FirstAttempts) + ")"});
    };
    for (const YieldRow& row : rows)
        add(row);
    // A single row would only be repeated by its total. CSV and JSON get no total, so a program
    // can add up their rows.
    if (rows.size() > 1)
        add(Total(rows));
    WriteColumns(out, lines);
}

void WriteYieldCsv(std::ostream& out, const std::vector<YieldRow>& rows)
{
    out << "station,slot,passed,failed,first_attempts,first_passed,first_pass_yield_percent\r\n";
    for (const YieldRow& row : rows)
        out << CsvField(row.Station) << ',' << CsvField(row.Slot) << ',' << row.Passed << ',' << row.Failed << ','
            << row.FirstAttempts << ',' << row.FirstPassed << ','
            << (row.FirstAttempts == 0 ? "" : Percent(row.FirstPassed, row.FirstAttempts, "")) << "\r\n";
}

void WriteYieldJsonLines(std::ostream& out, const std::vector<YieldRow>& rows)
{
    for (const YieldRow& row : rows)
        out << "{\"station\":" << JsonString(row.Station) << ",\"slot\":" << JsonString(row.Slot)
            << ",\"passed\":" << row.Passed << ",\"failed\":" << row.Failed
            << ",\"first_attempts\":" << row.FirstAttempts << ",\"first_passed\":" << row.FirstPassed
            << ",\"first_pass_yield_percent\":"
            << (row.FirstAttempts == 0 ? "null" : Percent(row.FirstPassed, row.FirstAttempts, "")) << "}\n";
}
