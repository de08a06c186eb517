#pragma once
// The operator of the command line: the run's operator on a terminal, its
// log lines in colour where the terminal takes them and the progress bar of
// the pass under way on the message stream.
#include "run/RunOperator.h"

#include <cstdint>
#include <string>
#include <vector>

// ANSI text of the runs over text; Black is the terminal's own colour.
std::string AnsiColoured(const std::string& text, const std::vector<ColourRun>& runs);

class TerminalOperator : public RunOperator {
public:
    using RunOperator::RunOperator;

    void SetProgressPosition(int position) override;

protected:
    void WriteLog(const std::string& text, const std::vector<ColourRun>& runs) override;
    void ClearPassing() override;

private:
    void DrawProgress(std::uint64_t now);

    std::uint64_t lastDrawMs_ = 0;
    bool drawnOnce_ = false;      // lastDrawMs_ holds a time
    bool barOnScreen_ = false;
};
