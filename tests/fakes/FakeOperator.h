#pragma once
// An Operator that records what the core shows, for the core's tests.
#include "core/Operator.h"

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct LoggedLine {
    std::string Text;
    ::Colour Colour;
    bool Refresh;
};

struct ShownBox {
    std::string Text;
    std::string Title;
    MessageIcon Icon;
    bool YesNo;
};

class FakeOperator : public Operator {
public:
    // The log as lines, each with the colour of every character.
    std::vector<LoggedLine> Log;
    std::vector<std::vector<::Colour>> CharColours;
    std::string ResultText = "---";
    ::Colour ResultColour = ::Colour::Black;
    std::vector<std::string> Results;  // every ShowResult text in order
    std::vector<CommandOutcome> Outcomes;  // every end the core handed over, in order
    std::string TimeLabel = "---";
    int ProgressMin = 0, ProgressMax = 15872, ProgressPosition = 0;
    int Mode = -1;
    std::map<Control, bool> Checked;
    std::map<Control, bool> Enabled;
    // Keeps repeated calls and their order, where Enabled holds only the last state of a control.
    std::vector<std::pair<Control, bool>> EnableOrder;
    bool MasterToSlaveShown = false;
    std::vector<Control> Focused;
    bool Foreground = true;
    std::string WindowCaption = "QZ47 Flash Download App";
    int RestartDelay = 5;
    std::vector<ShownBox> Boxes;
    std::deque<bool> Answers;  // answers for AskYesNo; Yes when empty
    std::vector<std::pair<unsigned, unsigned>> Tones;
    std::deque<std::string> FilesToChoose;  // empty: the dialog is cancelled
    int BulkUpdates = 0;
    // Starts out true, so a test has to set it to false first to see that EndLogUpdate ran.
    bool CaretAtEnd = true;
    // Called after each log line (for tests that act in the middle of a run).
    std::function<void(const LoggedLine&)> OnLogLine;

    void LogLine(std::string_view text, ::Colour colour, bool refresh) override
    {
        Log.push_back({std::string(text), colour, refresh});
        CharColours.emplace_back(text.size(), colour);
        if (OnLogLine)
            OnLogLine(Log.back());
    }
    std::size_t LogLength() const override
    {
        std::size_t n = 0;
        for (const auto& line : Log)
            n += line.Text.size() + 2;
        return n;
    }
    void RecolourLog(std::size_t position, std::size_t count, ::Colour colour) override
    {
        for (std::size_t i = 0; i < count; ++i)
            ColourAt(position + i, colour);
    }
    void BeginLogUpdate() override { ++BulkUpdates; }
    void EndLogUpdate() override { CaretAtEnd = true; }
    void ClearLog() override
    {
        Log.clear();
        CharColours.clear();
    }
    void ClearLogForRun() override
    {
        ClearLog();
        Focused.push_back(Control::RichEdit1);
    }
    void ShowResult(std::string_view text, ::Colour colour, bool) override
    {
        ResultText = std::string(text);
        ResultColour = colour;
        Results.push_back(ResultText);
    }
    void Outcome(const CommandOutcome& outcome) override { Outcomes.push_back(outcome); }
    void SetTimeLabel(std::string_view text) override { TimeLabel = std::string(text); }
    void SetProgressRange(int min, int max) override { ProgressMin = min, ProgressMax = max; }
    void SetProgressPosition(int position) override { ProgressPosition = position; }
    int ModeIndex() const override { return Mode; }
    void SetModeIndex(int index) override { Mode = index; }
    bool IsChecked(Control control) const override
    {
        auto it = Checked.find(control);
        return it != Checked.end() && it->second;
    }
    int RestartDelaySeconds() const override { return RestartDelay; }
    void SetEnabled(Control control, bool enabled) override
    {
        Enabled[control] = enabled;
        EnableOrder.emplace_back(control, enabled);
    }
    bool IsEnabled(Control control) const
    {
        auto it = Enabled.find(control);
        return it != Enabled.end() && it->second;
    }
    void SetMasterToSlaveShown(bool shown) override { MasterToSlaveShown = shown; }
    void Focus(Control control) override { Focused.push_back(control); }
    bool FocusIfForeground(Control control) override
    {
        if (!Foreground)
            return false;
        Focused.push_back(control);
        return true;
    }
    std::string Caption() const override { return WindowCaption; }
    void SetCaption(std::string_view caption) override { WindowCaption = std::string(caption); }
    bool AskYesNo(std::string_view text, std::string_view title, MessageIcon icon) override
    {
        Boxes.push_back({std::string(text), std::string(title), icon, true});
        if (Answers.empty())
            return true;
        bool answer = Answers.front();
        Answers.pop_front();
        return answer;
    }
    void ShowMessage(std::string_view text, std::string_view title, MessageIcon icon) override
    {
        Boxes.push_back({std::string(text), std::string(title), icon, false});
        if (OnMessage)
            OnMessage(Boxes.back());
    }
    std::function<void(const ShownBox&)> OnMessage;
    void Tone(unsigned hz, unsigned ms) override { Tones.emplace_back(hz, ms); }
    bool ChooseHexFile(std::string& path) override
    {
        if (FilesToChoose.empty())
            return false;
        path = FilesToChoose.front();
        FilesToChoose.pop_front();
        return true;
    }

    std::vector<std::string> LogTexts() const
    {
        std::vector<std::string> texts;
        for (const auto& line : Log)
            texts.push_back(line.Text);
        return texts;
    }

private:
    void ColourAt(std::size_t position, ::Colour colour)
    {
        std::size_t start = 0;
        for (std::size_t i = 0; i < Log.size(); ++i) {
            const std::size_t end = start + Log[i].Text.size();
            // The end is exclusive, so an empty line matches no position, and one past the last
            // line falls through without effect.
            if (position >= start && position < end) {
                CharColours[i][position - start] = colour;
                return;
            }
            start = end + 2;
        }
    }
};
