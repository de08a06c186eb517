#pragma once
// A run of the core as the command line makes it, one board or --all: the
// command started as the window's button starts it, and what is counted
// beside it (failed replies, the init and restart statuses, device changes).
#include "core/Session.h"
#include "run/RunSummary.h"

#include <string>

class HidController;
class RunOperator;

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
// A download takes its options from download.
void RunCoreCommand(Session& session, TargetCommand command, const std::string& hexFile, FlashBuffer& readBack,
                    const DownloadSettings& download);

// The record of a run once the operator has ended it: results, boxes, the
// elapsed time shown, the counts, the step reached, the device still there
// and, for a download or verify that loaded its file, the image's checksum.
// record.ElapsedMs is set already; commands: the commands sent.
void RecordRun(RunRecord& record, const RunOperator& ui, const Session& session, const RunTally& tally,
               int commands);
