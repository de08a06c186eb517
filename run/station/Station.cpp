#include "run/station/Station.h"

#include "core/EventLoop.h"
#include "device/DeviceTables.h"
#include "device/Discovery.h"
#include "hid/HidController.h"
#include "run/Boards.h"
#include "run/RunWaits.h"
#include "station/Records.h"

#include <algorithm>
#include <optional>

namespace {

// A board's interfaces may come one after the other: the slots are looked at
// once the device changes have stood still this long.
constexpr std::uint32_t SettleMs = 300;
// A strict line check asks the line database again this long after it did not answer.
constexpr std::uint32_t LineAskAgainMs = 1000;
// Why an attempt failed, in a few words for the slot.
std::string FailureText(const RunRecord& record, bool pulled)
{
    if (record.Interrupted)
        return "interrupted";
    if (pulled)
        return "board pulled out";
    const std::string pass = FailedPassOf(record);
    if (!pass.empty())
        return pass + " failed";
    if (!record.Refusal.empty())
        return record.Refusal;
    const std::string reason = ReasonOf(record);
    return reason.empty() ? "failed" : reason;
}

}  // namespace

// A board in the list of interfaces.
struct Station::Seen {
    std::string Location;
    std::string Arrival;  // this arrival of the board
    SlotBoard Board;
};

struct Station::Slot {
    std::string Location;
    std::string Arrival;   // the board in the slot now; empty: none
    SlotBoard Board;
    std::unique_ptr<SlotRun> Run;
    std::uint64_t Attempt = 0;  // the station's number of the attempt under way
    bool LeftDuringRun = false;
    // After a run that ended with the On Board restart the board leaves the
    // bus and comes back by itself: until then that is not a removal.
    std::string Returning;
    std::uint32_t ReturnBy = 0;
    std::optional<BoardSerial> UnitSerial;  // the board's number, kept over its retries
    bool LineWaitTold = false;  // the screen was told the board waits for the line database
    bool LeaseWaitTold = false;  // the screen was told the board waits for a lease of unit serials
    std::shared_ptr<LineAnswerWait> Line;   // the line's answer about this board, awaited at the gate
    std::string LineArrival;                // the arrival Line is about
    std::shared_ptr<GateVerdict> Gate;      // what the gate of the attempt under way decided
};

Station::Station(EventLoop& loop, HidController& hid, const DeviceTables& tables, const Job& job, RecordStore& records,
                 StationIdentity who, SlotRunStarter start)
    : loop_(loop), hid_(hid), tables_(tables), job_(job), records_(records), who_(std::move(who)),
      start_(std::move(start)), model_(job.Retries, job.FlagAfterFailures, job.AllowReflash)
{
    for (const auto& [location, name] : job.SlotNames)
        model_.NameSlot(location, name);
}

Station::~Station()
{
    hid_.OnDeviceChange = nullptr;
    Stop();
    for (auto& slot : slots_)
        slot->Run.reset();
}

void Station::Start()
{
    hid_.OnDeviceChange = [this] { DeviceChanged(); };
    DeviceChanged();
}

void Station::Stop()
{
    stopping_ = true;
    for (auto& slot : slots_)
        if (slot->Run)
            slot->Run->Abort();
}

int Station::Running() const
{
    return static_cast<int>(std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s->Run != nullptr; }));
}

void Station::Refresh()
{
    for (auto& slot : slots_)
        if (slot->Run)
            model_.Progress(slot->Location, slot->Run->Percent(), slot->Run->Stage());
}

void Station::DeviceChanged()
{
    AskOnSight();
    const int seen = ++changes_;
    loop_.PostDelayed(SettleMs, [this, seen, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired() && seen == changes_)
            Scan();
    });
}

std::vector<Station::Seen> Station::BoardsPresent()
{
    int mode = job_.Mode;
    std::vector<Seen> boards;
    for (const PresentBoard& board : ScanBoards(hid_, tables_, mode)) {
        Seen seen;
        seen.Location = board.Location;
        seen.Arrival = board.Arrival;
        seen.Board = {board.Key, board.Location, board.Serial, {}};
        boards.push_back(std::move(seen));
    }
    return boards;
}

Station::Slot& Station::SlotAt(const std::string& location)
{
    for (auto& slot : slots_)
        if (slot->Location == location)
            return *slot;
    auto& slot = slots_.emplace_back(std::make_unique<Slot>());
    slot->Location = location;
    return *slot;
}

void Station::Scan()
{
    const std::vector<Seen> present = BoardsPresent();
    const std::uint32_t now = loop_.TickCount();
    // Boards that left.
    for (auto& slot : slots_) {
        if (slot->Arrival.empty())
            continue;
        const bool there = std::any_of(present.begin(), present.end(), [&](const Seen& b) {
            return b.Location == slot->Location && b.Arrival == slot->Arrival;
        });
        if (there)
            continue;
        slot->Arrival.clear();
        if (slot->Run) {
            slot->LeftDuringRun = true;  // its run ends by itself, the target gone
        } else if (slot->Returning.empty() || static_cast<std::int32_t>(now - slot->ReturnBy) >= 0) {
            slot->Returning.clear();
            UnitSerialLeft(*slot);
            model_.BoardLeft(slot->Location);
            Tell(StationEvent::Kind::Left, *slot);
        }
    }
    // Boards that arrived.
    for (const Seen& board : present) {
        Slot& slot = SlotAt(board.Location);
        if (slot.Arrival == board.Arrival || slot.Run)
            continue;  // the same board, or the last one's attempt is still ending
        Arrive(slot, board);
    }
    // A restarted board that does not come back has left.
    for (auto& slot : slots_)
        if (!slot->Returning.empty() && slot->Arrival.empty()) {
            const std::int32_t left = static_cast<std::int32_t>(slot->ReturnBy - now);
            loop_.PostDelayed(left > 0 ? static_cast<std::uint32_t>(left) : 0,
                              [this, alive = std::weak_ptr<bool>(alive_)] {
                                  if (!alive.expired())
                                      Scan();
                              });
        }
    Changed();
}

void Station::Arrive(Slot& slot, const Seen& board)
{
    const bool returned = !slot.Returning.empty() && slot.Returning == board.Board.Serial &&
                          static_cast<std::int32_t>(loop_.TickCount() - slot.ReturnBy) < 0;
    slot.Arrival = board.Arrival;
    slot.Board = board.Board;
    slot.Returning.clear();
    slot.LeaseWaitTold = false;
    if (returned || stopping_ || closed_)
        return;  // the restarted board back in its slot, still showing its result
    const bool passedBefore = !board.Board.Serial.empty() && records_.PassedBefore(job_.Name, board.Board.Serial);
    if (passedBefore || !lineAsk_ || board.Board.Serial.empty() || job_.AllowReflash || lineStrict_) {
        slot.Line.reset();
        slot.LineArrival.clear();
        if (!passedBefore && lineStrict_ && lineAsk_ && !board.Board.Serial.empty() && !job_.AllowReflash) {
            AskLine(slot);
            return;
        }
        Admit(slot, passedBefore);
        return;
    }
    if (!slot.Line || slot.LineArrival != board.Arrival)
        AskLineMeanwhile(slot, board.Board.Serial, board.Arrival);
    // Asked when the board showed: the answer, or the bound, may be there already.
    const std::optional<LineVerdict> verdict = slot.Line->Verdict();
    if (verdict == LineVerdict::NoAnswer)
        Tell(StationEvent::Kind::LineCheck, slot,
             "the line database did not answer in time: the station's own records decide");
    Admit(slot, verdict == LineVerdict::Passed);
}

void Station::Admit(Slot& slot, bool passedBefore)
{
    if (limit_ > 0 && taken_ >= limit_)
        return;  // the boards taken so far end the station
    ++taken_;
    if (model_.BoardArrived(slot.Location, slot.Board.Serial, passedBefore) == StationModel::Arrival::AlreadyPassed) {
        Tell(StationEvent::Kind::Refused, slot, "already passed in this job");
        return;
    }
    switch (GiveUnitSerial(slot)) {
    case SlotSerials::Taken::Given: break;
    case SlotSerials::Taken::Refused: return;
    case SlotSerials::Taken::Waiting: WaitForLease(slot, passedBefore); return;
    }
    slot.LeaseWaitTold = false;
    Tell(StationEvent::Kind::Arrived, slot);
    StartAttempt(slot);
}

void Station::SetLineCheck(LineAsk ask, bool strict)
{
    lineAsk_ = std::move(ask);
    lineStrict_ = strict;
}

void Station::AskLine(Slot& slot)
{
    lineAsk_(slot.Board.Serial, [this, location = slot.Location, arrival = slot.Arrival,
                                 alive = std::weak_ptr<bool>(alive_)](LineVerdict verdict) {
        if (!alive.expired())
            LineAnswered(location, arrival, verdict);
    });
}

// The answer counts only for the board that was asked about, still in its slot.
void Station::LineAnswered(const std::string& location, const std::string& arrival, LineVerdict verdict)
{
    Slot& slot = SlotAt(location);
    if (slot.Arrival != arrival || slot.Run || stopping_ || closed_)
        return;
    if (verdict == LineVerdict::NoAnswer && lineStrict_) {
        // Said once for the board; asked again after a while, not at once, as
        // a refused connection answers at once.
        if (!slot.LineWaitTold)
            Tell(StationEvent::Kind::LineCheck, slot, "the line database did not answer: waiting for it");
        slot.LineWaitTold = true;
        loop_.PostDelayed(LineAskAgainMs, [this, location, arrival, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.expired())
                return;
            Slot& later = SlotAt(location);
            if (later.Arrival == arrival && !later.Run && !stopping_ && !closed_)
                AskLine(later);
        });
        return;
    }
    slot.LineWaitTold = false;
    if (verdict == LineVerdict::NoAnswer)
        Tell(StationEvent::Kind::LineCheck, slot, "the line database did not answer in time: the station's own records decide");
    Admit(slot, verdict == LineVerdict::Passed);
    Changed();
}

// Bounded: a board is asked about as soon as it shows, before its arrival
// has settled, so that the bound runs from then.
void Station::AskOnSight()
{
    if (!lineAsk_ || lineStrict_ || job_.AllowReflash || stopping_ || closed_)
        return;
    for (const Seen& board : BoardsPresent()) {
        Slot& slot = SlotAt(board.Location);
        if (board.Board.Serial.empty() || slot.Run || slot.Arrival == board.Arrival ||
            slot.LineArrival == board.Arrival || records_.PassedBefore(job_.Name, board.Board.Serial))
            continue;
        AskLineMeanwhile(slot, board.Board.Serial, board.Arrival);
    }
}

// Bounded: the attempt starts at once; the answer is awaited at its gate,
// settled as no answer once the bound is up.
void Station::AskLineMeanwhile(Slot& slot, const std::string& serial, const std::string& arrival)
{
    auto wait = std::make_shared<LineAnswerWait>();
    slot.Line = wait;
    slot.LineArrival = arrival;
    const auto settle = [this, wait, location = slot.Location, alive = std::weak_ptr<bool>(alive_)](LineVerdict v) {
        if (!alive.expired())
            LineSettled(wait, location, v);
    };
    lineAsk_(serial, settle);
    loop_.PostDelayed(LineCheckBoundMs, [settle] { settle(LineVerdict::NoAnswer); });
}

void Station::LineSettled(const std::shared_ptr<LineAnswerWait>& wait, const std::string& location,
                          LineVerdict verdict)
{
    if (!wait->Settle(verdict) || verdict != LineVerdict::NoAnswer)
        return;
    // Before its arrival has settled the board is not on the screen yet: its arrival says it.
    Slot& slot = SlotAt(location);
    if (slot.Line == wait && !slot.Arrival.empty() && slot.Arrival == slot.LineArrival)
        Tell(StationEvent::Kind::LineCheck, slot,
             "the line database did not answer in time: the station's own records decide");
}

void Station::StartAttempt(Slot& slot)
{
    slot.LeftDuringRun = false;
    slot.Attempt = ++attempts_;
    const std::string location = slot.Location;
    const std::uint64_t attempt = slot.Attempt;
    SlotBoard board = slot.Board;
    EraseGate serial;
    if (serials_ != nullptr && slot.UnitSerial)
        serial = serials_->Gate(Holder(slot), job_.Name, *slot.UnitSerial,
                                slot.Board.Serial.empty() && job_.AllowReflash);
    slot.Gate = std::make_shared<GateVerdict>();
    board.Gate = SlotGate(slot.Line, std::move(serial), slot.Gate);
    slot.Run = start_(board, [this, location, attempt, alive = std::weak_ptr<bool>(alive_)](AttemptOutcome outcome) {
        loop_.Post([this, location, attempt, alive, outcome = std::move(outcome)]() mutable {
            if (!alive.expired())
                Ended(location, attempt, std::move(outcome));
        });
    });
}

bool Station::Record(const Slot& slot, const AttemptOutcome& outcome, const std::string& reason, std::string& message)
{
    const RunRecord& run = outcome.Record;
    const SlotView* view = model_.Slot(slot.Location);
    AttemptRecord record;
    StampNow(record);
    record.Job = job_.Name;
    record.Station = job_.Station;
    record.Slot = view != nullptr ? view->Name : slot.Location;
    record.OperatorName = who_.Operator;
    record.Lot = job_.Lot;
    record.Serial = slot.Board.Serial;
    record.VendorId = run.VendorID;
    record.ProductId = run.ProductID;
    record.Mode = job_.Mode;
    record.File = job_.HexFile;
    record.ImageChecksum = job_.ImageChecksum;
    record.FileSha256 = job_.FileSha256;
    record.Result = run.Result();
    record.Success = RunSucceeded(run) && !run.Interrupted;
    if (!record.Success) {
        record.FailedPass = FailedPassOf(run);
        record.Reason = reason;
    }
    record.ElapsedMs = run.ElapsedMs;
    record.Stages = outcome.Stages;
    record.Attempt = view != nullptr ? view->Attempt : 1;
    record.ToolVersion = who_.ToolVersion;
    // A number no attempt wrote may go to another board once this one leaves: it is not this board's.
    if (serials_ != nullptr && slot.UnitSerial && serials_->Written(*slot.UnitSerial, record.UnitChecksum))
        record.UnitSerial = slot.UnitSerial->Number;
    return records_.Add(record, message);
}

void Station::Ended(const std::string& location, std::uint64_t attempt, AttemptOutcome outcome)
{
    Slot& slot = SlotAt(location);
    if (slot.Attempt != attempt)
        return;
    slot.Run.reset();
    const GateVerdict gate = slot.Gate ? *slot.Gate : GateVerdict();
    if (serials_ != nullptr && slot.UnitSerial && serials_->Settle(*slot.UnitSerial))
        model_.UnitSerialGiven(location, slot.UnitSerial->Text);
    if (gate.PassedBefore) {
        RefusedAtGate(slot);
        return;
    }
    const RunRecord& run = outcome.Record;
    AttemptEnd end;
    end.Result = run.Result();
    end.ElapsedMs = run.ElapsedMs;
    end.Success = RunSucceeded(run) && !run.Interrupted;
    end.Pulled = !end.Success && (slot.LeftDuringRun || !run.PresentAtEnd);
    end.Interrupted = run.Interrupted || stopping_;
    end.Reason = end.Success ? std::string() : FailureText(run, end.Pulled);
    if (!end.Success && !end.Pulled && !end.Interrupted && !gate.Stop.empty())
        end.Reason = gate.Stop;

    // A result shown is a result kept: the slot shows nothing the records do not hold.
    std::string message;
    if (!Record(slot, outcome, end.Reason, message)) {
        end.Success = false;
        end.Interrupted = true;
        end.NotRecorded = true;
        end.Reason = "not recorded: " + message;
        Tell(StationEvent::Kind::NotRecorded, slot, message);
        Stop();
    }
    if (end.Success && run.Mode == OnBoard && EndedWithRestart(run)) {
        slot.Returning = slot.Board.Serial;
        slot.ReturnBy = loop_.TickCount() + RestartReturnMs(job_.RestartDelaySeconds);
    }
    const SlotView* view = model_.Slot(location);
    const bool flaggedBefore = view != nullptr && view->Flagged;
    if (model_.AttemptEnded(location, end) == StationModel::Next::Retry) {
        Tell(StationEvent::Kind::Retrying, slot, end.Reason, end.ElapsedMs);
        StartAttempt(slot);
        Changed();
        return;
    }
    Tell(end.Success ? StationEvent::Kind::Passed : StationEvent::Kind::Failed, slot,
         end.Success ? end.Result : end.Result + " (" + end.Reason + ")", end.ElapsedMs);
    view = model_.Slot(location);
    if (view != nullptr && view->Flagged && !flaggedBefore)
        Tell(StationEvent::Kind::Flagged, slot,
             std::to_string(view->FailuresInRow) + " boards failed in a row: check the fixture");
    if (slot.LeftDuringRun && slot.Arrival.empty())
        UnitSerialLeft(slot);
    // The board may have left, or another arrived, while its attempt ended.
    DeviceChanged();
    Changed();
}

// The line database knew the board as passed: refused as one the station's
// own records know, before anything was erased, and not recorded.
void Station::RefusedAtGate(Slot& slot)
{
    const std::string reason = "already passed in this job";
    model_.NotRun(slot.Location, reason);
    Tell(StationEvent::Kind::Refused, slot, reason);
    if (slot.LeftDuringRun && slot.Arrival.empty())
        UnitSerialLeft(slot);
    DeviceChanged();
    Changed();
}

void Station::Tell(StationEvent::Kind what, const Slot& slot, std::string text, std::int64_t elapsedMs)
{
    if (!OnEvent)
        return;
    const SlotView* view = model_.Slot(slot.Location);
    StationEvent event;
    event.What = what;
    event.Slot = view != nullptr ? view->Name : slot.Location;
    event.Serial = slot.Board.Serial;
    event.Text = std::move(text);
    event.ElapsedMs = elapsedMs;
    event.Attempt = view != nullptr ? view->Attempt : 0;
    if (slot.UnitSerial)
        event.UnitSerial = slot.UnitSerial->Text;
    OnEvent(event);
}

// --- unit serials -----------------------------------------------------------

// The same for a slot over the station's restarts, and different for every slot of the line.
std::string Station::Holder(const Slot& slot) const
{
    return job_.Station + "/" + slot.Location;
}

// A board with no number to be given is not flashed: the slot says why.
SlotSerials::Taken Station::GiveUnitSerial(Slot& slot)
{
    slot.UnitSerial.reset();
    if (serials_ == nullptr)
        return SlotSerials::Taken::Given;
    BoardSerial serial;
    std::string message;
    const SlotSerials::Taken taken = serials_->Take(Holder(slot), job_.Name, slot.Board.Serial, serial, message);
    if (taken == SlotSerials::Taken::Refused) {
        model_.NotRun(slot.Location, message);
        Tell(StationEvent::Kind::Refused, slot, message);
    } else if (taken == SlotSerials::Taken::Waiting) {
        model_.NotRunYet(slot.Location, message);
        if (!slot.LeaseWaitTold)
            Tell(StationEvent::Kind::LineCheck, slot, message);
        slot.LeaseWaitTold = true;
    } else {
        model_.UnitSerialGiven(slot.Location, serial.Text);
        slot.UnitSerial = std::move(serial);
    }
    return taken;
}

// The station's lease used up and the next not granted yet: the board waits
// in its slot, flashed once a number is there (asked again every second).
void Station::WaitForLease(Slot& slot, bool passedBefore)
{
    --taken_;
    loop_.PostDelayed(LineAskAgainMs, [this, location = slot.Location, arrival = slot.Arrival, passedBefore,
                                       alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired())
            return;
        Slot& later = SlotAt(location);
        if (later.Arrival == arrival && !later.Run && !stopping_ && !closed_) {
            Admit(later, passedBefore);
            Changed();
        }
    });
}

void Station::UnitSerialLeft(Slot& slot)
{
    if (serials_ != nullptr && slot.UnitSerial)
        serials_->Left(Holder(slot), *slot.UnitSerial);
    slot.UnitSerial.reset();
}

void Station::Changed()
{
    if (OnChange)
        OnChange();
}
