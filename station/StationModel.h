#pragma once
// The state of a station's slots, shared by the terminal screen and the
// station window: which board is in each slot and how its run stands, the
// counts and the yield, and the decisions a station makes on its own: whether
// an arriving board is run or refused, whether a failed attempt is tried
// again, and when a slot has failed often enough to be flagged.
//
// It holds no threads, clocks or devices: the station tells it what happened
// and shows what it holds.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

enum class SlotState {
    Waiting,  // no board, or the board left
    Running,  // an attempt is under way
    Passed,   // the board's last attempt succeeded; shown until it leaves
    Failed,   // the board failed (after its retries); shown until it leaves
    Refused,  // the board was not run (it passed before in this job)
};

// "waiting", "RUN", "PASS", "FAIL", "REFUSED".
const char* SlotStateText(SlotState state);

struct SlotView {
    std::string Location;  // where boards arrive: the port path, or a simulated slot's number
    std::string Name;      // the job's name for the slot, else the location
    SlotState State = SlotState::Waiting;
    std::string Serial;    // the board in the slot, or the last one
    int Attempt = 0;       // of the board in the slot: 1 for its first attempt
    int Percent = 0;       // of the pass under way
    std::string Stage;     // what the run does now: "Write to Flash..."
    std::string Result;    // the last board's result text
    std::string Reason;    // why it failed or was refused; empty for a pass
    std::int64_t ElapsedMs = 0;  // of the last attempt
    int Passed = 0;        // boards that passed in this slot
    int Failed = 0;        // boards that failed in this slot (after their retries)
    int FailuresInRow = 0; // boards in a row that failed in this slot
    bool Flagged = false;  // FailuresInRow reached the limit: look at the fixture
    std::string UnitSerial;  // the number given to the board in the slot, as its field shows it
};

struct StationCounts {
    int Passed = 0;    // boards
    int Failed = 0;    // boards, after their retries
    int Refused = 0;   // boards not run
    int Attempts = 0;  // every attempt, retries included
    // Passed boards among those run to an end, in percent; 0 before any.
    double Yield() const { return Passed + Failed == 0 ? 0.0 : 100.0 * Passed / (Passed + Failed); }
};

// How an attempt ended, as the station saw it.
struct AttemptEnd {
    bool Success = false;
    std::string Result;   // the last result text ("Download Success.", "Download Fail!")
    std::string Reason;   // for a failure: what failed ("write", "board pulled out", ...)
    bool Pulled = false;  // the board left during the attempt
    bool Interrupted = false;  // the station was stopped (Ctrl-C)
    std::int64_t ElapsedMs = 0;
    // The attempt could not be committed to the records (the station stops):
    // the board counts as failed, the fixture is not blamed.
    bool NotRecorded = false;
};

class StationModel {
public:
    // retries: further attempts after a failed one; flagAfter: boards failed
    // in a row that flag a slot (0: never); allowReflash: a board that passed
    // before is run again.
    StationModel(int retries, int flagAfter, bool allowReflash);

    // A slot known before any board arrives (from the job's slot names).
    void NameSlot(const std::string& location, const std::string& name);

    enum class Arrival { Start, AlreadyPassed };
    // A board arrived in the slot at location. passedBefore: the records say
    // that this serial passed in this job (also from another station). A
    // board without a serial cannot be told apart and is run.
    Arrival BoardArrived(const std::string& location, const std::string& serial, bool passedBefore);

    // The board's unit serial, shown with its slot.
    void UnitSerialGiven(const std::string& location, const std::string& text);
    // A board BoardArrived started that cannot be run after all (no unit
    // serial for it): refused with reason, its attempt not counted.
    void NotRun(const std::string& location, const std::string& reason);
    // The same for a board that waits in its slot to be run later (no unit
    // serial for it yet): the slot waits with reason, nothing counted.
    void NotRunYet(const std::string& location, const std::string& reason);
    // The run's progress, for the screen.
    void Progress(const std::string& location, int percent, const std::string& stage);

    enum class Next { Retry, Done };
    // An attempt ended. Retry: the board is run again from the mode entry,
    // as attempt Slot(location).Attempt. A pulled board, an interrupted
    // station and the last allowed attempt give Done.
    Next AttemptEnded(const std::string& location, const AttemptEnd& end);

    // The board left its slot; the slot waits for the next, showing the
    // last result.
    void BoardLeft(const std::string& location);

    // In the order of their locations ("2" before "10").
    const std::vector<SlotView>& Slots() const { return slots_; }
    // Null for an unknown location.
    const SlotView* Slot(const std::string& location) const;
    const StationCounts& Counts() const { return counts_; }

private:
    SlotView& SlotAt(const std::string& location);

    int retries_;
    int flagAfter_;
    bool allowReflash_;
    std::vector<SlotView> slots_;
    StationCounts counts_;
    std::set<std::string> passed_;  // serials that passed here, before the records are asked
};
