#pragma once
// Where a run's time goes: the milliseconds spent in each stage of a command,
// for the verbose log, the JSON summary, the --log footer and the records.
#include <array>
#include <cstdint>

enum class Stage { Entry, Init, ReadForUpdate, Erase, Write, Verify, Restart };
inline constexpr std::size_t StageCount = 7;

// The stage's name in JSON keys and record columns.
constexpr const char* StageName(Stage stage)
{
    constexpr std::array<const char*, StageCount> names = {"entry",  "init",   "read_for_update", "erase",
                                                           "write",  "verify", "restart"};
    return names[static_cast<std::size_t>(stage)];
}

struct StageTimes {
    static constexpr std::int64_t NotRun = -1;
    std::array<std::int64_t, StageCount> Ms{NotRun, NotRun, NotRun, NotRun, NotRun, NotRun, NotRun};

    std::int64_t& operator[](Stage stage) { return Ms[static_cast<std::size_t>(stage)]; }
    std::int64_t operator[](Stage stage) const { return Ms[static_cast<std::size_t>(stage)]; }
    bool Ran(Stage stage) const { return (*this)[stage] != NotRun; }
    void Clear() { Ms.fill(NotRun); }
};
