#pragma once
// What the command line counts of a run beside the core, single board or
// --all: failed replies, the init and restart statuses, device changes.
#include "cli/RunSummary.h"

class HidController;
struct Session;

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
