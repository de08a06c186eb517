#pragma once
// The station on the terminal. On a terminal: one line per slot, redrawn in
// place (slot, state, pass and progress, last result, serial), the counts and
// the yield below them, and each event as a line above. Otherwise (a file, a
// pipe): one plain line per event with its time, for a log or a script.
#include "run/station/Station.h"

#include <functional>
#include <iosfwd>
#include <string>

class StationModel;

class StationScreen {
public:
    // terminal: redraw in place; clock: the local time as "HH:MM:SS".
    StationScreen(std::ostream& out, bool terminal, std::function<std::string()> clock);

    void Event(const StationEvent& event, const StationModel& model);
    // The slot lines again (a terminal only).
    void Draw(const StationModel& model);
    // A line of its own with its time (what the line database said).
    void Notice(const std::string& text, const StationModel& model);
    // The line database's backlog, under the counts on a terminal; elsewhere
    // a line with its time whenever its count of waiting records changes.
    void LineStatus(const std::string& text);
    // The last state left on the screen and the totals line.
    void Finish(const StationModel& model);

private:
    void Erase();

    std::ostream& out_;
    bool terminal_;
    std::function<std::string()> clock_;
    int drawn_ = 0;  // lines of the slot block on the screen
    std::string line_;        // the line database's backlog; empty: none
    std::string lineLogged_;  // the count part of the last one logged
};
