// The wait for restarted boards, on a manual clock.
#include "core/EventQueueLoop.h"
#include "run/RestartWait.h"
#include "run/RunWaits.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace {

struct Waiting {
    EventQueueLoop Loop{EventQueueLoop::Clock::Manual};
    std::size_t Present = 2;

    // The boards present from each time on.
    void Script(const std::vector<std::pair<std::uint32_t, std::size_t>>& changes)
    {
        for (const auto& [ms, present] : changes)
            Loop.PostDelayed(ms, [this, present] { Present = present; });
    }
    bool Wait(int restartDelaySeconds)
    {
        return WaitForRestartedBoards(
            [this](const auto& done, std::uint32_t ms) { return PumpUntil(Loop, done, ms, [] { return false; }); },
            [this] { return Present; }, 2, restartDelaySeconds);
    }
};

TEST(RestartWait, EndsWhenTheBoardsHaveLeftAndComeBack)
{
    Waiting w;
    w.Script({{300, 1}, {500, 0}, {1800, 1}, {2100, 2}});
    EXPECT_TRUE(w.Wait(1));
    EXPECT_EQ(w.Loop.NowMs(), 2100u);
}

// Boards that never leave, or leave and do not all come back, are waited
// for no longer than the restart's return time.
TEST(RestartWait, GivesUpAtTheRestartsReturnTime)
{
    for (const auto& script : {std::vector<std::pair<std::uint32_t, std::size_t>>{},
                               std::vector<std::pair<std::uint32_t, std::size_t>>{{200, 0}, {900, 1}}}) {
        Waiting w;
        w.Script(script);
        EXPECT_FALSE(w.Wait(2));
        EXPECT_EQ(w.Loop.NowMs(), RestartReturnMs(2));
    }
}

}  // namespace
