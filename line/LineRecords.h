#pragma once
// records --line-db: the line database's rows, as records prints local ones,
// with its host and attempt id columns after the record's own.
#include "station/Records.h"

#include <string>
#include <vector>

// Connects, reads the rows that match (filter.Station too), oldest first.
bool QueryLineRecords(const std::string& conninfo, const RecordFilter& filter, std::vector<AttemptRecord>& rows,
                      RecordExtras& extras, std::string& message);
