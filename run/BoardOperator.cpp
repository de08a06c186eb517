#include "run/BoardOperator.h"

#include <algorithm>

void BoardOperator::ShowResult(std::string_view text, Colour colour, bool refresh)
{
    NoteStage(text, colour);
    RunOperator::ShowResult(text, colour, refresh);
}

void BoardOperator::LogLine(std::string_view text, Colour colour, bool refresh)
{
    NoteStage(text, colour);
    RunOperator::LogLine(text, colour, refresh);
}

void BoardOperator::SetProgressRange(int min, int max)
{
    min_ = min;
    max_ = max;
    RunOperator::SetProgressRange(min, max);
}

void BoardOperator::SetProgressPosition(int position)
{
    if (max_ > min_)
        percent_ = static_cast<int>(std::clamp<long long>(position - min_, 0, max_ - min_) * 100 / (max_ - min_));
    RunOperator::SetProgressPosition(position);
}

void BoardOperator::Tone(unsigned hz, unsigned ms)
{
    static std::mutex tone;
    std::lock_guard lock(tone);
    RunOperator::Tone(hz, ms);
}

std::string BoardOperator::Stage() const
{
    std::lock_guard lock(mutex_);
    return stage_;
}

void BoardOperator::NoteStage(std::string_view text, Colour colour)
{
    if (colour != Colour::Blue || !text.ends_with("..."))
        return;
    std::lock_guard lock(mutex_);
    stage_ = text;
}
