#pragma once
// The operator of one board among several (--all, the station's slots): the
// run's operator writing into the board's own log, keeping the pass under
// way and its progress for the main thread's lines, and the one tone device
// shared by every board.
#include "run/RunOperator.h"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

class BoardOperator : public RunOperator {
public:
    using RunOperator::RunOperator;

    // The stage shown is the last blue text of work under way: a pass's
    // caption in the log, or the result panel's.
    void ShowResult(std::string_view text, Colour colour, bool refresh) override;
    void LogLine(std::string_view text, Colour colour, bool refresh) override;
    void SetProgressRange(int min, int max) override;
    void SetProgressPosition(int position) override;
    void Tone(unsigned hz, unsigned ms) override;

    // From any thread.
    int Percent() const { return percent_; }
    std::string Stage() const;

private:
    void NoteStage(std::string_view text, Colour colour);

    mutable std::mutex mutex_;
    std::string stage_;
    int min_ = 0;
    int max_ = 0;
    std::atomic<int> percent_{0};
};
