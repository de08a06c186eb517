#pragma once
// The station: every place a board of the job's mode can arrive is a slot,
// and a board arriving in a slot starts its attempt at once, whatever the
// other slots do. Each attempt is recorded (committed) before its slot shows
// the result; a failed board is tried again up to the job's retries; a board
// that passed in this job before is refused unless the job allows a re-flash.
//
// Everything runs on the event loop's thread; the attempts run on threads of
// their own (SlotRun) and hand their ends back through the loop.
#include "run/station/SlotGate.h"
#include "run/station/SlotRun.h"
#include "run/station/SlotSerials.h"
#include "station/Job.h"
#include "station/StationModel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class EventLoop;
class HidController;
class RecordStore;
struct DeviceTables;

// What a station tells its screen, one line each.
struct StationEvent {
    enum class Kind { Arrived, Refused, Retrying, Passed, Failed, Left, Flagged, NotRecorded, LineCheck };
    Kind What = Kind::Arrived;
    std::string Slot;    // the slot's name
    std::string Serial;
    std::string Text;    // the result, or why
    std::string UnitSerial;  // the number given to the board, as its field shows it; empty: none
    std::int64_t ElapsedMs = 0;
    int Attempt = 0;
};

// How long a board's attempt waits, from its arrival, for the line
// database's "passed before" (unless strict) before the erase pass.
inline constexpr std::uint32_t LineCheckBoundMs = 300;
// Asks the line database whether a board with this serial passed in the job
// anywhere on the line; done runs on the loop's thread within the bound.
using LineAsk = std::function<void(const std::string& serial, std::function<void(LineVerdict)> done)>;

struct StationIdentity {
    std::string Operator;
    std::string ToolVersion;
};

class Station {
public:
    Station(EventLoop& loop, HidController& hid, const DeviceTables& tables, const Job& job, RecordStore& records,
            StationIdentity who, SlotRunStarter start);
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // On the loop's thread: a line for the screen, and any change of the model.
    std::function<void(const StationEvent&)> OnEvent;
    std::function<void()> OnChange;

    // Takes the controller's device-change notices and looks at what is there.
    void Start();
    // Ctrl-C: every attempt ends after its command in hand, none starts again.
    void Stop();
    bool Stopping() const { return stopping_; }
    // The operator the records name from now on.
    void SetOperator(std::string name) { who_.Operator = std::move(name); }
    // No board that arrives from now on is run; the attempts under way (and
    // their retries) go on to their end.
    void Close() { closed_ = true; }
    // No board is taken (run or refused) once this many were; 0: no limit.
    void LimitBoards(int boards) { limit_ = boards; }
    // Attempts under way.
    int Running() const;
    // A board its own records do not know as passed is asked of the line
    // database too. Strict: nothing runs until the line database answered.
    // Otherwise the board is asked about as soon as it shows, its attempt
    // starts once its arrival has settled, and the attempt's gate before the
    // erase pass waits for what is left of LineCheckBoundMs from the question;
    // a later answer leaves the decision to the station's own records.
    void SetLineCheck(LineAsk ask, bool strict);

    // Each board is given a unit serial of serials (which outlives the
    // station) before its first attempt; none given: the job's image as it is.
    void UseUnitSerials(SlotSerials* serials) { serials_ = serials; }

    // Takes the progress of the attempts into the model, for a redraw.
    void Refresh();
    const StationModel& Model() const { return model_; }

private:
    struct Slot;
    struct Seen;

    void DeviceChanged();
    void Scan();
    std::vector<Seen> BoardsPresent();
    Slot& SlotAt(const std::string& location);
    void Arrive(Slot& slot, const Seen& board);
    void AskLine(Slot& slot);
    void LineAnswered(const std::string& location, const std::string& arrival, LineVerdict verdict);
    void AskOnSight();
    void AskLineMeanwhile(Slot& slot, const std::string& serial, const std::string& arrival);
    void LineSettled(const std::shared_ptr<LineAnswerWait>& wait, const std::string& location, LineVerdict verdict);
    void Admit(Slot& slot, bool passedBefore);
    void StartAttempt(Slot& slot);
    void Ended(const std::string& location, std::uint64_t attempt, AttemptOutcome outcome);
    bool Record(const Slot& slot, const AttemptOutcome& outcome, const std::string& reason, std::string& message);
    void RefusedAtGate(Slot& slot);
    SlotSerials::Taken GiveUnitSerial(Slot& slot);
    void WaitForLease(Slot& slot, bool passedBefore);
    void UnitSerialLeft(Slot& slot);
    std::string Holder(const Slot& slot) const;
    void Tell(StationEvent::Kind what, const Slot& slot, std::string text = {}, std::int64_t elapsedMs = 0);
    void Changed();

    EventLoop& loop_;
    HidController& hid_;
    const DeviceTables& tables_;
    const Job& job_;
    RecordStore& records_;
    StationIdentity who_;
    SlotRunStarter start_;
    SlotSerials* serials_ = nullptr;
    LineAsk lineAsk_;
    bool lineStrict_ = false;
    StationModel model_;
    std::vector<std::unique_ptr<Slot>> slots_;
    bool stopping_ = false;
    bool closed_ = false;
    int limit_ = 0;
    int taken_ = 0;               // boards run or refused, for the limit
    int changes_ = 0;             // device-change notices: a scan waits for them to settle
    std::uint64_t attempts_ = 0;  // every attempt's number, to tell a late end from the current one
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
