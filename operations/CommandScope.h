#pragma once
// What every command that talks to the target holds while it runs.
#include "core/ControlGroups.h"
#include "core/Reporting.h"
#include "core/Session.h"

#include <cstdint>

// Our own text: a click that would overlap the running command.
inline constexpr const char* BusyText = "Busy: wait until the running command has finished.";

// Holds Session::CommandRunning for one command. The exchanges pump the event
// loop, and a device-change notice may enable the buttons meanwhile, so a
// second command could otherwise start inside the first one's wait.
class CommandGuard {
public:
    explicit CommandGuard(Session& session) : session_(session), acquired_(!session.CommandRunning)
    {
        if (acquired_) {
            session_.CommandRunning = true;
            session_.LastStep = RunStep::None;
            session_.Stages.Clear();
            session_.Counts = DownloadCounts{};
        } else {
            session_.Ui.LogLine(BusyText, Colour::Red, true);
        }
    }
    ~CommandGuard()
    {
        if (acquired_)
            session_.CommandRunning = false;
    }
    CommandGuard(const CommandGuard&) = delete;
    CommandGuard& operator=(const CommandGuard&) = delete;

    bool Acquired() const { return acquired_; }

private:
    Session& session_;
    const bool acquired_;
};

// LabelTime shows "Running..." at the start and the elapsed time at the end.
class RunTimer {
public:
    explicit RunTimer(Session& session) : session_(session)
    {
        session_.Ui.SetTimeLabel("Running...");
        start_ = session_.Loop.TickCount();
    }
    void ShowElapsed() { session_.Ui.SetTimeLabel(ElapsedText(session_.Loop.TickCount() - start_)); }

private:
    Session& session_;
    std::uint32_t start_ = 0;
};

// An abort (or the application closing) that came in before a pass starts
// ends the run there: nothing more is erased or written.
inline bool StopBeforePass(const Session& session)
{
    return session.AbortRequested || session.Loop.Terminated();
}

// The controls of a target present must not come back once it has gone.
inline void KeepNoDeviceState(Session& session)
{
    if (session.DownloadDevice == nullptr)
        SetDeviceControls(session.Ui, false);
}

// An On Board command needs exactly one board: tones and the warning box.
inline void WarnBoardCount(Operator& ui)
{
    for (int i = 0; i < 3; ++i) {
        ui.Tone(1000, 300);
        ui.Tone(500, 300);
    }
    ui.ShowMessage("Find multiple devices!", "Warning!", MessageIcon::Warning);
    ui.Outcome({CommandEnd::MultipleBoards});
}
