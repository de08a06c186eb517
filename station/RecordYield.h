#pragma once
// Yield per station and slot: passed and failed attempts, and the first-pass
// yield (of the first attempts on a board, the share that passed).
#include "station/Records.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

struct YieldRow {
    std::string Station;
    std::string Slot;
    std::int64_t Passed = 0;
    std::int64_t Failed = 0;
    std::int64_t FirstAttempts = 0;
    std::int64_t FirstPassed = 0;
};

// One row per station and slot, in that order.
std::vector<YieldRow> YieldOf(const std::vector<AttemptRecord>& rows);
// "95.0 %", or "-" without a first attempt.
std::string FirstPassYieldText(const YieldRow& row);
// A table with a total line, or CSV / JSON Lines.
void WriteYieldTable(std::ostream& out, const std::vector<YieldRow>& rows);
void WriteYieldCsv(std::ostream& out, const std::vector<YieldRow>& rows);
void WriteYieldJsonLines(std::ostream& out, const std::vector<YieldRow>& rows);
