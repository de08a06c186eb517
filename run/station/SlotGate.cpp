/*
 * Holds an attempt before its erase until the line's verdict is in, then runs the serial gate. The
 * gate's text is the reason to stop, and an empty one lets the attempt go on. Settle and Await
 * meet under one mutex, so a verdict is either found at once or wakes the board.
 */
#include "run/station/SlotGate.h"

bool LineAnswerWait::Settle(LineVerdict verdict)
{
    const std::lock_guard lock(mutex_);
    if (verdict_)
        return false;
    verdict_ = verdict;
    // Under the lock: the waiting board is not gone before it is woken.
    if (waiting_ != nullptr)
        waiting_->Wake();
    return true;
}

std::optional<LineVerdict> LineAnswerWait::Verdict() const
{
    const std::lock_guard lock(mutex_);
    return verdict_;
}

std::optional<LineVerdict> LineAnswerWait::Await(EraseGateBoard& board)
{
    {
        const std::lock_guard lock(mutex_);
        if (verdict_)
            return verdict_;
        // Set under the same lock as the check above; otherwise a verdict settled in between would
        // wake nobody.
        waiting_ = &board;
    }
    // The mutex must be free here, because the predicate calls Verdict, which locks it.
    const bool waited = board.WaitUntil([this] { return Verdict().has_value(); });
    const std::lock_guard lock(mutex_);
    waiting_ = nullptr;
    return waited ? verdict_ : std::nullopt;
}

EraseGate SlotGate(std::shared_ptr<LineAnswerWait> line, EraseGate serial, std::shared_ptr<GateVerdict> verdict)
{
    if (!line && !serial)
        return nullptr;
    return [line = std::move(line), serial = std::move(serial), verdict = std::move(verdict)](EraseGateBoard& board) {
        if (line) {
            const std::optional<LineVerdict> answer = line->Await(board);
            if (!answer)
                return std::string();  // aborted or the board gone: the run stops by itself
            if (*answer == LineVerdict::Passed) {
                verdict->PassedBefore = true;
                return std::string("already passed in this job");
            }
        }
        if (serial)
            verdict->Stop = serial(board);
        return verdict->Stop;
    };
}
