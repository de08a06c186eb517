/*
 * Reads the matching attempts over a connection opened for this one call and splits each into a
 * plain record and a parallel row of extra columns.
 */
#include "line/LineRecords.h"

#include "line/LineDatabase.h"

bool QueryLineRecords(const std::string& conninfo, const RecordFilter& filter, std::vector<AttemptRecord>& rows,
                      RecordExtras& extras, std::string& message)
{
    const auto db = LineDatabase::Connect(conninfo, message);
    if (db == nullptr)
        return false;
    int version = 0;
    if (!db->SchemaVersion(version, message))
        return false;
    rows.clear();
    extras.Columns = {"attempt_id", "host"};
    extras.Values.clear();
    // Without a schema there is no table to query, so this succeeds with no rows but the column
    // names set.
    if (version == 0)
        return true;  // no station has sent anything yet
    std::vector<LineRecord> lines;
    if (!db->Query(filter, lines, message))
        return false;
    rows.reserve(lines.size());
    for (LineRecord& line : lines) {
        extras.Values.push_back({line.Record.AttemptId, line.Host});
        rows.push_back(std::move(line.Record));
    }
    return true;
}
