/*
 * Detects a restart by polling the board count for a drop followed by a recovery.
 */
#include "run/RestartWait.h"

#include "run/RunWaits.h"

bool WaitForRestartedBoards(const PumpFunction& pump, const std::function<std::size_t()>& present, std::size_t boards,
                            int restartDelaySeconds)
{
    bool left = false;
    return pump(
        [&] {
            const std::size_t now = present();
            // Latches, so the full count seen before the drop cannot end the wait.
            left = left || now < boards;
            return left && now >= boards;
        },
        RestartReturnMs(restartDelaySeconds));
}
