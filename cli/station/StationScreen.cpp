/*
 * Turns station events and slot views into text and writes it to the stream, either as a plain log
 * or as a block redrawn in place. The line functions just build strings; the class does the
 * writing. drawn_ ties its methods together: Draw counts the lines it writes, and Erase goes up by
 * that many before the next output. An event line is therefore written where the block stood, and
 * the block is drawn again below it.
 */
#include "cli/station/StationScreen.h"


#include <cstdio>
#include <ostream>

namespace {

std::string Seconds(std::int64_t ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(ms) / 1000.0);
    return text;
}

// The result is width + 1 characters long: a longer text is cut to width - 1 and ends in "~", and
// at least one space follows the text. With width 8, "Running" gets two spaces. Width must be at
// least 1, and bytes are counted, not glyphs.
std::string Padded(std::string text, std::size_t width)
{
    if (text.size() > width)
        text = text.substr(0, width - 1) + "~";
    return text + std::string(width - text.size() + 1, ' ');
}

}  // namespace

std::string StationEventLine(const StationEvent& event, const std::string& time)
{
    std::string line = time + " slot " + event.Slot + (event.Serial.empty() ? "" : " " + event.Serial) + ": ";
    using Kind = StationEvent::Kind;
    switch (event.What) {
    case Kind::Arrived: line += "arrived, running"; break;
    case Kind::Refused: line += "REFUSED: " + event.Text; break;
    case Kind::Retrying:
        // The event carries the number of the attempt now starting, so the failed one is one less.
        line += "attempt " + std::to_string(event.Attempt - 1) + " failed (" + event.Text + "), trying again";
        break;
    case Kind::Passed: line += "PASS " + event.Text + " (" + Seconds(event.ElapsedMs) + ")"; break;
    case Kind::Failed: line += "FAIL " + event.Text + " (" + Seconds(event.ElapsedMs) + ")"; break;
    case Kind::Left: line += "removed"; break;
    case Kind::Flagged: line += "FLAGGED: " + event.Text; break;
    case Kind::NotRecorded: line += "NOT RECORDED, the station stops: " + event.Text; break;
    }
    if ((event.What == Kind::Passed || event.What == Kind::Failed) && event.Attempt > 1)
        line += " after " + std::to_string(event.Attempt) + " attempts";
    return line;
}

std::string SlotLine(const SlotView& slot)
{
    std::string state = SlotStateText(slot.State);
    if (slot.Flagged)
        state += "!";
    std::string progress;
    if (slot.State == SlotState::Running) {
        // 47 percent gives 4 of 10 marks, rounded down. Percent must stay within 0 to 100, or a
        // count can turn negative and become huge in the cast.
        const int filled = slot.Percent * 10 / 100;
        progress = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                   std::string(static_cast<std::size_t>(10 - filled), ' ') + "] " + std::to_string(slot.Percent) +
                   "% " + slot.Stage;
        if (slot.Attempt > 1)
            progress += " (attempt " + std::to_string(slot.Attempt) + ")";
    } else if (!slot.Result.empty() || !slot.Reason.empty()) {
        progress = slot.Result;
        if (!slot.Reason.empty())
            progress += (progress.empty() ? "" : " ") + std::string("(") + slot.Reason + ")";
    }
    return Padded(slot.Name, 22) + Padded(state, 8) + Padded(progress, 44) + slot.Serial;
}

std::string CountsLine(const StationCounts& counts)
{
    char yield[16];
    std::snprintf(yield, sizeof yield, "%.1f%%", counts.Yield());
    return "Passed " + std::to_string(counts.Passed) + "  Failed " + std::to_string(counts.Failed) + "  Refused " +
           std::to_string(counts.Refused) + "  Yield " + yield + "  (attempts " + std::to_string(counts.Attempts) +
           ")";
}

StationScreen::StationScreen(std::ostream& out, bool terminal, std::function<std::string()> clock)
    : out_(out), terminal_(terminal), clock_(std::move(clock))
{
}

void StationScreen::Erase()
{
    // A count of 0 must not be sent, since terminals take it as 1 and would move up a line.
    if (drawn_ > 0)
        out_ << "\033[" << drawn_ << "A\r\033[J";
    drawn_ = 0;
}

void StationScreen::Event(const StationEvent& event, const StationModel& model)
{
    Erase();
    out_ << StationEventLine(event, clock_()) << '\n';
    if (terminal_)
        Draw(model);
    else
        out_.flush();
}

void StationScreen::Draw(const StationModel& model)
{
    if (!terminal_)
        return;
    Erase();
    for (const SlotView& slot : model.Slots()) {
        const bool colour = slot.State == SlotState::Passed || slot.State == SlotState::Failed ||
                            slot.State == SlotState::Refused || slot.State == SlotState::Running;
        const char* ink = slot.State == SlotState::Passed    ? "\033[1;32m"
                          : slot.State == SlotState::Running ? "\033[1;34m"
                                                             : "\033[1;31m";
        // The colour codes stay outside SlotLine, so they don't count towards the column widths.
        out_ << (colour ? ink : "") << SlotLine(slot) << (colour ? "\033[0m" : "") << '\n';
        ++drawn_;
    }
    out_ << CountsLine(model.Counts()) << '\n';
    ++drawn_;
    out_.flush();
}

void StationScreen::Finish(const StationModel& model)
{
    if (terminal_)
        Draw(model);
    // Forgetting the block keeps a later Erase from removing the final state.
    drawn_ = 0;
    if (!terminal_)
        out_ << CountsLine(model.Counts()) << '\n';
    out_.flush();
}
