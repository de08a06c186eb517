#pragma once
#include "core/Colour.h"
#include "core/Controls.h"
#include "core/Outcome.h"
#include "core/StageTimes.h"

#include <cstddef>
#include <string>
#include <string_view>

enum class MessageIcon { None, Question, Warning };

// The pass that drives the progress bar.
enum class PassKind { Erase, Write, Verify, Read };

// The operator's window as the core sees it. The Qt window, the command-line
// front end and the tests each provide one.
class Operator {
public:
    virtual ~Operator() = default;

    // Operation log. Positions count every line break as two characters
    // (carriage return and line feed), so LogLength() is always where the
    // next appended line starts.
    virtual void LogLine(std::string_view text, Colour colour, bool refresh) = 0;
    virtual std::size_t LogLength() const = 0;
    virtual void RecolourLog(std::size_t position, std::size_t count, Colour colour) = 0;
    virtual void BeginLogUpdate() = 0;
    // Ends a bulk update and leaves the caret at the end of the log.
    virtual void EndLogUpdate() = 0;
    virtual void ClearLog() = 0;
    // Start of a Download or Flash Test: insertion colour black, log emptied
    // and given the keyboard focus.
    virtual void ClearLogForRun() = 0;

    virtual void ShowResult(std::string_view text, Colour colour, bool refresh) = 0;
    // How the command (or the restart after it) ended, handed over beside
    // the result text that says so; the window has its texts and needs no more.
    virtual void Outcome(const CommandOutcome&) {}
    virtual void SetTimeLabel(std::string_view text) = 0;
    virtual void SetProgressRange(int min, int max) = 0;
    virtual void SetProgressPosition(int position) = 0;
    // Called before a pass sets the bar's range; the window's bar has no label.
    virtual void SetProgressPass(PassKind) {}
    // A stage of the command has ended after ms; the window shows nothing of it.
    virtual void StageTimed(Stage, std::int64_t) {}

    // Settings the core reads.
    virtual int ModeIndex() const = 0;
    virtual void SetModeIndex(int index) = 0;  // does not fire a mode change
    virtual bool IsChecked(Control control) const = 0;
    virtual int RestartDelaySeconds() const = 0;  // slider position, 1..15

    virtual void SetEnabled(Control control, bool enabled) = 0;
    // Master->Slave button: shown in front of Reset -> Run, or hidden behind it.
    virtual void SetMasterToSlaveShown(bool shown) = 0;
    virtual void Focus(Control control) = 0;
    virtual bool FocusIfForeground(Control control) = 0;

    virtual std::string Caption() const = 0;
    virtual void SetCaption(std::string_view caption) = 0;

    // Modal boxes. AskYesNo returns true only for Yes.
    virtual bool AskYesNo(std::string_view text, std::string_view title, MessageIcon icon) = 0;
    virtual void ShowMessage(std::string_view text, std::string_view title, MessageIcon icon) = 0;
    // Returns when the tone has ended.
    virtual void Tone(unsigned hz, unsigned ms) = 0;
    // The open dialog for a HEX file; false when cancelled.
    virtual bool ChooseHexFile(std::string& path) = 0;

    void LogSeparator() { LogLine("------------------------------", Colour::Black, false); }
};
