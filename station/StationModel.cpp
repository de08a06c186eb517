/*
 * Tracks in memory what each slot of a station is doing and counts attempts, passes, failures and
 * refusals. BoardArrived starts a slot or refuses its board, Progress updates it, AttemptEnded
 * tells the caller whether to retry, and BoardLeft sets it back to waiting. Calls find their slot
 * by location and share counts_ and passed_, the serials that passed during this object's life.
 */
#include "station/StationModel.h"

#include <algorithm>

const char* SlotStateText(SlotState state)
{
    switch (state) {
    case SlotState::Waiting: return "waiting";
    case SlotState::Running: return "RUN";
    case SlotState::Passed: return "PASS";
    case SlotState::Failed: return "FAIL";
    case SlotState::Refused: return "REFUSED";
    }
    return "";
}

// Negative settings count as 0: no retries, or no flagging.
StationModel::StationModel(int retries, int flagAfter, bool allowReflash)
    : retries_(std::max(retries, 0)), flagAfter_(std::max(flagAfter, 0)), allowReflash_(allowReflash)
{
}

namespace {

// Slots in the order of their locations, numbers by their value: "2" before "10".
bool Before(const std::string& a, const std::string& b)
{
    const auto number = [](const std::string& s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    };
    // Digit strings of equal length already sort by value as text, so only a difference in length
    // needs handling: "2" has one digit, "10" has two.
    if (number(a) && number(b) && a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

}  // namespace

SlotView& StationModel::SlotAt(const std::string& location)
{
    for (SlotView& slot : slots_)
        if (slot.Location == location)
            return slot;
    // The first slot that sorts after the new one marks the place, or the end if there is none,
    // which keeps slots_ ordered.
    const auto place = std::find_if(slots_.begin(), slots_.end(),
                                    [&](const SlotView& slot) { return Before(location, slot.Location); });
    SlotView& slot = *slots_.insert(place, SlotView{});
    slot.Location = location;
    slot.Name = location;
    return slot;
}

// Unlike SlotAt, creates nothing for an unknown location.
const SlotView* StationModel::Slot(const std::string& location) const
{
    for (const SlotView& slot : slots_)
        if (slot.Location == location)
            return &slot;
    return nullptr;
}

void StationModel::NameSlot(const std::string& location, const std::string& name)
{
    SlotAt(location).Name = name.empty() ? location : name;
}

StationModel::Arrival StationModel::BoardArrived(const std::string& location, const std::string& serial,
                                                 bool passedBefore)
{
    SlotView& slot = SlotAt(location);
    // Resets what belongs to the board; FailuresInRow and Flagged stay with the slot.
    slot.Serial = serial;
    slot.UnitSerial.clear();
    slot.Percent = 0;
    slot.Stage.clear();
    // An empty serial never counts as known. passed_ also catches a board that passed earlier here
    // when passedBefore is false.
    const bool known = !serial.empty() && (passedBefore || passed_.count(serial) != 0);
    if (known && !allowReflash_) {
        slot.State = SlotState::Refused;
        slot.Attempt = 0;
        slot.Result.clear();
        slot.Reason = "already passed in this job";
        ++counts_.Refused;
        return Arrival::AlreadyPassed;
    }
    slot.State = SlotState::Running;
    slot.Attempt = 1;
    slot.Result.clear();
    slot.Reason.clear();
    // Counted at the start, so NotRun and NotRunYet have to take it back.
    ++counts_.Attempts;
    return Arrival::Start;
}

void StationModel::UnitSerialGiven(const std::string& location, const std::string& text)
{
    SlotAt(location).UnitSerial = text;
}

void StationModel::NotRun(const std::string& location, const std::string& reason)
{
    SlotView& slot = SlotAt(location);
    // Ignores a slot that is not running, so a second call cannot take the count back twice.
    if (slot.State != SlotState::Running)
        return;
    slot.State = SlotState::Refused;
    slot.Attempt = 0;
    slot.Reason = reason;
    --counts_.Attempts;
    ++counts_.Refused;
}

void StationModel::NotRunYet(const std::string& location, const std::string& reason)
{
    SlotView& slot = SlotAt(location);
    if (slot.State != SlotState::Running)
        return;
    slot.State = SlotState::Waiting;
    slot.Attempt = 0;
    slot.Reason = reason;
    --counts_.Attempts;
}

void StationModel::Progress(const std::string& location, int percent, const std::string& stage)
{
    SlotView& slot = SlotAt(location);
    if (slot.State != SlotState::Running)
        return;
    slot.Percent = std::clamp(percent, 0, 100);
    slot.Stage = stage;
}

StationModel::Next StationModel::AttemptEnded(const std::string& location, const AttemptEnd& end)
{
    SlotView& slot = SlotAt(location);
    slot.Result = end.Result;
    slot.ElapsedMs = end.ElapsedMs;
    slot.Percent = end.Success ? 100 : slot.Percent;
    slot.Stage.clear();
    // Attempt is the one that just ended: with retries_ at 2, failed attempts 1 and 2 lead to a
    // retry and 3 does not. The slot stays Running meanwhile.
    if (!end.Success && !end.Pulled && !end.Interrupted && slot.Attempt <= retries_) {
        ++slot.Attempt;
        ++counts_.Attempts;
        slot.Reason = end.Reason;
        return Next::Retry;
    }
    if (end.Success) {
        slot.State = SlotState::Passed;
        slot.Reason.clear();
        ++slot.Passed;
        ++counts_.Passed;
        slot.FailuresInRow = 0;
        slot.Flagged = false;
        if (!slot.Serial.empty())
            passed_.insert(slot.Serial);
        return Next::Done;
    }
    slot.State = SlotState::Failed;
    slot.Reason = end.Reason;
    // A stopped station says nothing about the board or the fixture; a board
    // whose attempt was not recorded has not passed, whatever it did.
    if (end.NotRecorded) {
        ++slot.Failed;
        ++counts_.Failed;
    }
    if (end.Interrupted)
        return Next::Done;
    ++slot.Failed;
    ++counts_.Failed;
    ++slot.FailuresInRow;
    // With flagAfter_ at 3, the third failure in a row sets the flag; a pass clears it.
    slot.Flagged = flagAfter_ > 0 && slot.FailuresInRow >= flagAfter_;
    return Next::Done;
}

void StationModel::BoardLeft(const std::string& location)
{
    SlotView& slot = SlotAt(location);
    // Result and Reason are kept, so the last outcome can be read until the next board arrives.
    slot.State = SlotState::Waiting;
    slot.Percent = 0;
    slot.Stage.clear();
}
