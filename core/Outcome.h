#pragma once
// How a command that talks to the target came to its end, as the core
// decided it. The core hands it to the operator beside the text it shows;
// whatever acts on the end (an exit status, a record, a wait) reads this
// value, never the text.

// The commands that talk to the target: the window's buttons and the
// commands without one.
enum class TargetCommand { Download, FlashTest, Restart, Connect, SlaveUpdate, Read, Erase, Verify };

enum class CommandEnd {
    Succeeded,        // the command's success text
    Failed,           // its failure text
    Aborted,          // its abort text: Abort was pressed (or the board pulled)
    FileNotFound,     // "File not found!"
    NotConfirmed,     // the download or the erase was not confirmed, or no file was chosen
    HardwareRefused,  // "H/W not support!": the target refused a row of the download-mode entry
    MultipleBoards,   // "Find multiple devices!": On Board mode needs exactly one board
    BoardGone,        // "No Device.": the target has left the bus
};

struct CommandOutcome {
    CommandEnd End = CommandEnd::Failed;
    // Whose end it is. A Download (Read, Erase, Verify) in On Board mode is
    // followed by a Restart with an end of its own. Looked at for the ends
    // of a command's verdict: Succeeded, Failed, Aborted.
    TargetCommand Command = TargetCommand::Download;
    // The status of the reply behind a Connect's or a Restart's verdict,
    // which shows success for any reply; -1: no reply, or another command.
    int Status = -1;

    bool operator==(const CommandOutcome&) const = default;
};
