#pragma once
// The wait for restarted boards: an On Board target leaves the bus after the
// restart and comes back by itself after the restart delay, which is not the
// next board.
#include <cstddef>
#include <cstdint>
#include <functional>

// Pumps a loop until done() holds or ms have passed (0: no limit); returns done().
using PumpFunction = std::function<bool(const std::function<bool()>& done, std::uint32_t ms)>;

// Pumps until the boards present (present()) have fallen below boards and
// come back to it, or the restart's return time is up. Returns whether they
// came back.
bool WaitForRestartedBoards(const PumpFunction& pump, const std::function<std::size_t()>& present, std::size_t boards,
                            int restartDelaySeconds);
