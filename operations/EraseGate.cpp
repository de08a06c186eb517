/*
 * Runs the session's BeforeErase callback, if one is set, and turns its answer into go or stop.
 * The callback works through a board object that lends it the session's flash reads, image and
 * event loop. A reason it returns is logged in red and ends the run.
 */
#include "operations/EraseGate.h"

#include "operations/CommandScope.h"
#include "operations/Passes.h"

namespace {

class SessionGateBoard : public EraseGateBoard {
public:
    explicit SessionGateBoard(Session& session) : session_(session) {}

    bool ReadFlash(std::uint16_t address, int length, FlashBuffer& flash) override
    {
        session_.LastStep = RunStep::Read;
        return ReadBytes(session_, address, length, flash);
    }
    FlashBuffer& Image() override { return session_.FlashImage; }
    bool WaitUntil(const std::function<bool()>& ready) override
    {
        while (!ready() && GoesOn())
            session_.Loop.ProcessMessages();
        // Asked again because the turn that made ready() true may also have brought an abort.
        return GoesOn();
    }
    // An empty call wakes the loop's wait; ready() is looked at after each turn.
    void Wake() override
    {
        session_.Loop.Post([] {});
    }

private:
    bool GoesOn() const { return !StopBeforePass(session_) && session_.DownloadDevice != nullptr; }

    Session& session_;
};

}  // namespace

bool PassEraseGate(Session& session)
{
    if (!session.BeforeErase)
        return true;
    if (StopBeforePass(session))
        return false;
    SessionGateBoard board(session);
    const std::string reason = session.BeforeErase(board);
    if (!reason.empty()) {
        session.Ui.LogLine(reason, Colour::Red, true);
        session.Ui.LogSeparator();
    }
    // An abort during the callback stops the run even without a reason.
    return reason.empty() && !StopBeforePass(session);
}
