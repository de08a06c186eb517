/*
 * Keeps a block of slot, count and status lines at the bottom of a terminal while event lines
 * scroll above it; on other outputs it writes plain lines. Event and Notice erase the block, write
 * their line and draw the block again, with drawn_ remembering its height between calls.
 * LineStatus only stores its text on a terminal, for the next Draw to show.
 */
#include "cli/station/StationScreen.h"

#include "run/station/StationText.h"

#include <ostream>

StationScreen::StationScreen(std::ostream& out, bool terminal, std::function<std::string()> clock)
    : out_(out), terminal_(terminal), clock_(std::move(clock))
{
}

void StationScreen::Erase()
{
    // With drawn_ at 5 the cursor goes up five lines and all below is cleared. Zero is skipped
    // because terminals commonly take a count of 0 as 1.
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

void StationScreen::Notice(const std::string& text, const StationModel& model)
{
    Erase();
    out_ << clock_() << ' ' << text << '\n';
    if (terminal_)
        Draw(model);
    else
        out_.flush();
}

void StationScreen::LineStatus(const std::string& text)
{
    line_ = text;
    if (terminal_ || text.empty())
        return;
    // The time of the last send changes with every send; a log wants the count.
    const std::string count = text.substr(0, text.find(" ("));
    if (count == lineLogged_)
        return;
    lineLogged_ = count;
    out_ << clock_() << ' ' << text << '\n';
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
        out_ << (colour ? ink : "") << SlotLine(slot) << (colour ? "\033[0m" : "") << '\n';
        ++drawn_;
    }
    out_ << CountsLine(model.Counts()) << '\n';
    ++drawn_;
    if (!line_.empty()) {
        out_ << line_ << '\n';
        ++drawn_;
    }
    out_.flush();
}

void StationScreen::Finish(const StationModel& model)
{
    if (terminal_)
        Draw(model);
    // Forgetting the height leaves the final block standing, as a later Erase would find nothing
    // to remove.
    drawn_ = 0;
    if (!terminal_) {
        out_ << CountsLine(model.Counts()) << '\n';
        if (!line_.empty())
            out_ << line_ << '\n';
    }
    out_.flush();
}
