#pragma once
// A run of the core as the command line makes it, one board or --all: the
// command started as the window's button starts it, and what is counted
// beside it (failed replies, the init and restart statuses, device changes).
#include "cli/RunSummary.h"
#include "core/Session.h"

#include <string>

class HidController;

struct RunTally {
    int Changes = 0;        // device-change notices handled
    int Failures = 0;       // rejected replies, error statuses, the target leaving under an exchange
    int InitStatus = -1;    // the init reply's status; -1 when none came
    int RestartStatus = -1; // the restart reply's status; -1 when none came

    // Before each run; the device changes count on.
    void BeginRun();
    // The counts into the run's record; noResponses: the operator's "No Response!" lines.
    void Into(RunRecord& record, int noResponses) const;
};

// Hands the controller's events to the session's handlers, as the window
// does, and counts into tally.
void BindRun(HidController& hid, Session& session, RunTally& tally);

// Runs command on the session as the window's button (or our own command)
// does; read brings the flash back into readBack, verify compares hexFile.
void RunCoreCommand(Session& session, TargetCommand command, const std::string& hexFile, FlashBuffer& readBack);
