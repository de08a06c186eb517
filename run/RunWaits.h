#pragma once
// The waits that the command line's runs share, one board or --all.
#include <cstdint>
#include <functional>

class EventQueueLoop;
struct RunRecord;

// Pumps loop until done() holds, ms have passed (0: no limit) or stopped()
// holds. Returns done().
bool PumpUntil(EventQueueLoop& loop, const std::function<bool()>& done, std::uint32_t ms,
               const std::function<bool()>& stopped);

// A board that has just arrived may bring its interfaces one after the other,
// and a device change in the middle of an exchange would cost it its reply:
// pumps until changes (the count of device-change notices) has stood still
// for a while, or stopped() holds.
void LetArrivalSettle(EventQueueLoop& loop, const int& changes, const std::function<bool()>& stopped);

// The run ended with the On Board restart: the board leaves the bus and
// comes back by itself, which is not the next board.
bool EndedWithRestart(const RunRecord& run);
// How long to wait for a restarted board to come back.
std::uint32_t RestartReturnMs(int restartDelaySeconds);
