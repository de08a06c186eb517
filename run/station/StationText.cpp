#include "run/station/StationText.h"

#include "run/TextBar.h"

#include <cstdio>

namespace {

std::string Seconds(std::int64_t ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(ms) / 1000.0);
    return text;
}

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
        line += "attempt " + std::to_string(event.Attempt - 1) + " failed (" + event.Text + "), trying again";
        break;
    case Kind::Passed: line += "PASS " + event.Text + " (" + Seconds(event.ElapsedMs) + ")"; break;
    case Kind::Failed: line += "FAIL " + event.Text + " (" + Seconds(event.ElapsedMs) + ")"; break;
    case Kind::Left: line += "removed"; break;
    case Kind::Flagged: line += "FLAGGED: " + event.Text; break;
    case Kind::NotRecorded: line += "NOT RECORDED, the station stops: " + event.Text; break;
    case Kind::LineCheck: line += event.Text; break;
    }
    if ((event.What == Kind::Passed || event.What == Kind::Failed) && event.Attempt > 1)
        line += " after " + std::to_string(event.Attempt) + " attempts";
    if (!event.UnitSerial.empty() && event.What != Kind::Left)
        line += ", unit " + event.UnitSerial;
    return line;
}

std::string SlotLine(const SlotView& slot)
{
    std::string state = SlotStateText(slot.State);
    if (slot.Flagged)
        state += "!";
    std::string progress;
    if (slot.State == SlotState::Running) {
        progress = TextBar(slot.Percent, 100, 10) + " " + std::to_string(slot.Percent) + "% " + slot.Stage;
        if (slot.Attempt > 1)
            progress += " (attempt " + std::to_string(slot.Attempt) + ")";
    } else if (!slot.Result.empty() || !slot.Reason.empty()) {
        progress = slot.Result;
        if (!slot.Reason.empty())
            progress += (progress.empty() ? "" : " ") + std::string("(") + slot.Reason + ")";
    }
    std::string line = Padded(slot.Name, 22) + Padded(state, 8) + Padded(progress, 44) + slot.Serial;
    if (!slot.UnitSerial.empty())
        line += (slot.Serial.empty() ? "" : "  ") + std::string("unit ") + slot.UnitSerial;
    return line;
}

std::string CountsLine(const StationCounts& counts)
{
    char yield[16];
    std::snprintf(yield, sizeof yield, "%.1f%%", counts.Yield());
    return "Passed " + std::to_string(counts.Passed) + "  Failed " + std::to_string(counts.Failed) + "  Refused " +
           std::to_string(counts.Refused) + "  Yield " + yield + "  (attempts " + std::to_string(counts.Attempts) +
           ")";
}
