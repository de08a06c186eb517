#pragma once
// The operator of a run without a window: the window's log, result panel and
// boxes as lines on streams, and the window's settings (mode, check boxes,
// slider) as fixed values given by the options. A board among several has
// one writing its own log; the terminal's operator (cli/) adds colours, the
// progress bar and the question on the terminal.
#include "core/Operator.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

// How much of the log reaches the log stream (--log always gets all of it).
//   Quiet:   the result line only
//   Normal:  pass captions, verdicts, every line with red in it (failures,
//            refusals, mismatch reports, with the bytes sent), the command
//            line's own lines and the results
//   Verbose: every line of the window's log
enum class OutputLevel { Quiet, Normal, Verbose };

// The window's settings, as the options set them.
struct TerminalSettings {
    int Mode = NoMode;  // -1: the first target found chooses, as at start-up
    bool Verify = false;
    bool VerifyOnly = false;
    bool I2C = false;
    bool ShowDetail = false;
    int RestartDelay = 5;    // seconds, 1..15
    bool AssumeYes = false;  // answers the download confirmation
    bool Beep = false;       // plays the warning tones
    OutputLevel Output = OutputLevel::Verbose;  // the command line's default is Normal
    bool Progress = true;    // a progress bar where the streams allow one (--no-progress: none)
    std::string HexFile;     // what the open dialog returns; empty: cancelled
};

// Where the operator writes.
struct TerminalStreams {
    std::ostream* Log = nullptr;       // log lines and results
    bool LogColour = false;            // ANSI colours on Log
    std::ostream* Messages = nullptr;  // message boxes, confirmations, progress bar
    bool Progress = false;             // draw a progress bar on Messages
    std::ostream* File = nullptr;      // --log: everything Log gets, plain
    std::istream* Answers = nullptr;   // what answers a confirmation; null: none
    std::function<std::uint64_t()> ClockMs;  // for the bar's rate; null: the steady clock
};

// One piece of a log line in one colour.
struct ColourRun {
    std::size_t Length = 0;
    Colour Ink = Colour::Black;
};

class RunOperator : public Operator {
public:
    RunOperator(TerminalSettings settings, TerminalStreams streams);

    // Log. A line is written once it is complete: at once, or at the end of a
    // bulk update, so that a recolouring inside the update shows.
    void LogLine(std::string_view text, Colour colour, bool refresh) override;
    std::size_t LogLength() const override;
    void RecolourLog(std::size_t position, std::size_t count, Colour colour) override;
    void BeginLogUpdate() override;
    void EndLogUpdate() override;
    void ClearLog() override;
    void ClearLogForRun() override;

    void ShowResult(std::string_view text, Colour colour, bool refresh) override;
    void Outcome(const CommandOutcome& outcome) override { outcomes_.push_back(outcome); }
    void SetTimeLabel(std::string_view text) override { timeLabel_ = text; }
    void SetProgressRange(int min, int max) override;
    void SetProgressPosition(int position) override;
    void SetProgressPass(PassKind kind) override;
    void StageTimed(Stage stage, std::int64_t ms) override;

    int ModeIndex() const override { return settings_.Mode; }
    void SetModeIndex(int index) override { settings_.Mode = index; }
    bool IsChecked(Control control) const override;
    int RestartDelaySeconds() const override { return settings_.RestartDelay; }

    void SetEnabled(Control control, bool enabled) override { enabled_[control] = enabled; }
    void SetMasterToSlaveShown(bool shown) override { masterToSlaveShown_ = shown; }
    void Focus(Control) override {}
    bool FocusIfForeground(Control) override { return false; }

    std::string Caption() const override { return caption_; }
    void SetCaption(std::string_view caption) override { caption_ = caption; }

    bool AskYesNo(std::string_view text, std::string_view title, MessageIcon icon) override;
    void ShowMessage(std::string_view text, std::string_view title, MessageIcon icon) override;
    void Tone(unsigned hz, unsigned ms) override;
    bool ChooseHexFile(std::string& path) override;

    // --- for the runner ---

    // Starts a run: the results, boxes and time label of the last run are
    // forgotten, and from now on results are written among the log lines
    // (except texts of work under way, which end in "..."). A verdict is
    // written once the next result comes or the run ends, so a run's last
    // line is its result.
    void BeginRun();
    // Ends a run: results are no longer written. Under --quiet the run's
    // final result is written when finalWhenQuiet is set.
    void EndRun(bool finalWhenQuiet);
    // A line of the runner's own on the log stream (and the log file); with
    // evenWhenQuiet also under --quiet.
    void Say(std::string_view text, Colour colour, bool evenWhenQuiet = false);
    // A line for the operator at the station, on the message stream (standard
    // error) also under --quiet, and in the log file.
    void Notice(std::string_view text);

    // Asked before a confirmation is answered at all: a non-empty text
    // refuses it (the answer is No, whatever --yes or the answers say).
    void SetConfirmCheck(std::function<std::string()> check) { confirmCheck_ = std::move(check); }

    const std::string& ResultText() const { return resultText_; }
    Colour ResultColour() const { return resultColour_; }
    // The texts the result panel showed during the run.
    const std::vector<std::string>& Results() const { return results_; }
    const std::vector<std::string>& Boxes() const { return boxes_; }
    // How the core said the run's command ended, in order.
    const std::vector<CommandOutcome>& Outcomes() const { return outcomes_; }
    const std::string& TimeLabel() const { return timeLabel_; }
    bool MasterToSlaveShown() const { return masterToSlaveShown_; }
    // "No Response!" lines since BeginRun: exchanges without a usable reply
    // (time-out, or no target to send to).
    int NoResponses() const { return noResponses_; }

protected:
    // A line on the log stream (not the log file), in the colours of runs.
    virtual void WriteLog(const std::string& text, const std::vector<ColourRun>& runs);
    // Takes what is drawn in passing (a progress bar) off the streams before a line is written.
    virtual void ClearPassing() {}
    // The pass under way, as the last SetProgressRange and SetProgressPosition gave it.
    struct Progress {
        const char* PassName = "";
        int Min = 0;
        int Max = 0;
        int Position = 0;
        std::uint64_t StartMs = 0;
    };
    const Progress& Pass() const { return progress_; }
    const TerminalSettings& Settings() const { return settings_; }
    const TerminalStreams& Streams() const { return streams_; }
    std::uint64_t Now() const;

private:
    struct PendingLine {
        std::string Text;
        std::vector<Colour> Inks;  // one per character
    };

    struct PendingResult {
        std::string Text;
        Colour Ink = Colour::Black;
        bool Waiting = false;
    };

    void Write(const std::string& text, const std::vector<ColourRun>& runs, bool toLog);
    bool ShownOnLog(const PendingLine& line) const;
    void FlushResult(bool evenWhenQuiet = false);
    void FlushPending();
    bool Quiet() const { return settings_.Output == OutputLevel::Quiet; }

    TerminalSettings settings_;
    TerminalStreams streams_;

    std::vector<PendingLine> pending_;
    std::size_t writtenLength_ = 0;  // log length of the lines already written
    int bulkDepth_ = 0;

    bool echoResults_ = false;
    PendingResult pendingResult_;
    std::string resultText_ = "---";
    Colour resultColour_ = Colour::Black;
    std::vector<std::string> results_;
    std::vector<std::string> boxes_;
    std::vector<CommandOutcome> outcomes_;
    std::string timeLabel_ = "---";
    int noResponses_ = 0;
    Progress progress_;

    std::function<std::string()> confirmCheck_;
    std::map<Control, bool> enabled_;
    bool masterToSlaveShown_ = false;
    std::string caption_ = "QZ47 Flash Download App";
};
