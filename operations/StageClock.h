#pragma once
// The time of each stage of a command, taken from the event loop's tick
// counter into Session::Stages.
#include "core/Session.h"

#include <cstdint>

// Adds the ticks between its construction and its end to the stage; a stage
// run twice in one command (an update followed by a full download) adds up.
class StageClock {
public:
    StageClock(Session& session, Stage stage)
        : session_(session), stage_(stage), start_(session.Loop.TickCount())
    {
    }
    ~StageClock()
    {
        const std::uint32_t elapsed = session_.Loop.TickCount() - start_;
        std::int64_t& ms = session_.Stages[stage_];
        ms = (ms == StageTimes::NotRun ? 0 : ms) + elapsed;
        session_.Ui.StageTimed(stage_, elapsed);
    }
    StageClock(const StageClock&) = delete;
    StageClock& operator=(const StageClock&) = delete;

private:
    Session& session_;
    const Stage stage_;
    const std::uint32_t start_;
};
