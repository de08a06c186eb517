/*
 * Pumps the event loop on the calling thread while a run waits for something, and works out from a
 * run's record and its restart delay whether its board will come back and how long to allow for
 * it.
 */
#include "run/RunWaits.h"

#include "run/RunSummary.h"
#include "core/EventQueueLoop.h"
#include "core/Controls.h"

#include <algorithm>
#include <memory>

namespace {

constexpr std::uint32_t ArrivalQuietMs = 500;
constexpr int ArrivalQuietTries = 10;
constexpr std::uint32_t RestartReturnExtraMs = 3000;

}  // namespace

bool PumpUntil(EventQueueLoop& loop, const std::function<bool()>& done, std::uint32_t ms,
               const std::function<bool()>& stopped)
{
    // Shared with the timer's callback, which may still run in a later pump after this wait has
    // returned early; a plain local would be gone by then.
    auto timeUp = std::make_shared<bool>(false);
    if (ms != 0)
        loop.PostDelayed(ms, [timeUp] { *timeUp = true; });
    while (!done() && !*timeUp && !stopped())
        loop.ProcessMessages();
    return done();
}

void LetArrivalSettle(EventQueueLoop& loop, const int& changes, const std::function<bool()>& stopped)
{
    // Ten rounds of at most 500 ms each bound the wait to about 5 s for a board that never goes
    // quiet.
    for (int i = 0; i < ArrivalQuietTries && !stopped(); ++i) {
        const int seen = changes;
        if (!PumpUntil(loop, [&] { return changes != seen; }, ArrivalQuietMs, stopped))
            break;
    }
}

bool EndedWithRestart(const RunRecord& run)
{
    return run.Mode == OnBoard && std::any_of(run.Outcomes.begin(), run.Outcomes.end(), [](const CommandOutcome& end) {
               return end.Command == TargetCommand::Restart &&
                      (end.End == CommandEnd::Succeeded || end.End == CommandEnd::Failed);
           });
}

std::uint32_t RestartReturnMs(int restartDelaySeconds)
{
    // A delay of 5 s gives 5000 + 3000 = 8000 ms.
    return static_cast<std::uint32_t>(restartDelaySeconds) * 1000 + RestartReturnExtraMs;
}
