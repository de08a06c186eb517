// The station over simulated slots on a manual clock. The boards' runs are
// scripted (how long, pass or fail) so that what is under test is the
// station itself: slots, arrivals and removals, retries, refusals, and every
// result recorded before it is shown.
#include "core/EventQueueLoop.h"
#include "device/DeviceTables.h"
#include "hid/HidController.h"
#include "run/station/Station.h"
#include "sim/SimBackend.h"
#include "station/Records.h"
#include "station/UnitSerialBook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

namespace {

// The test keeps the simulated devices; the controller reaches them through this.
class SharedSim : public HidBackend {
public:
    explicit SharedSim(SimBackend& sim) : sim_(sim) {}
    std::vector<HidInterfaceInfo> Scan() override { return sim_.Scan(); }
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo& info, std::string& error) override
    {
        return sim_.Open(info, error);
    }
    void Watch(std::function<void()> changed) override { sim_.Watch(std::move(changed)); }

private:
    SimBackend& sim_;
};

class ScriptedRun : public SlotRun {
public:
    void Abort() override { Aborted = true; }
    int Percent() const override { return 50; }
    std::string Stage() const override { return "Write to Flash..."; }
    bool Aborted = false;
};

// The board of a scripted attempt at its gate: the simulated target's flash,
// and the job's image as the attempt loaded it. A wait keeps the station's
// loop going, as the attempt's own loop would.
class ScriptedGateBoard : public EraseGateBoard {
public:
    ScriptedGateBoard(EventQueueLoop& loop, SimBackend& sim, int slot, const ScriptedRun& run, const FlashBuffer& image)
        : loop_(loop), sim_(sim), slot_(slot), run_(run), image_(image)
    {
    }
    bool ReadFlash(std::uint16_t address, int length, FlashBuffer& flash) override
    {
        if (!sim_.IsPlugged(slot_))
            return false;
        const TargetFlash& held = sim_.Target(slot_).Flash();
        std::copy_n(held.begin() + address, length, flash.begin() + address);
        return true;
    }
    FlashBuffer& Image() override { return image_; }
    bool WaitUntil(const std::function<bool()>& ready) override
    {
        while (!ready() && !run_.Aborted && sim_.IsPlugged(slot_))
            loop_.ProcessMessages();
        return !run_.Aborted && sim_.IsPlugged(slot_);
    }
    void Wake() override {}

private:
    EventQueueLoop& loop_;
    SimBackend& sim_;
    const int slot_;
    const ScriptedRun& run_;
    FlashBuffer image_;
};

struct StationSlots : testing::Test {
    EventQueueLoop loop{EventQueueLoop::Clock::Manual};
    SimBackend sim{loop};
    std::unique_ptr<HidController> hid;
    std::string dbPath;
    std::unique_ptr<RecordStore> records;
    Job job;
    std::unique_ptr<Station> station;

    std::map<int, std::uint32_t> runMs;   // slot -> how long an attempt takes
    std::map<int, std::uint32_t> gateMs;  // slot -> when its attempt reaches the gate (mode entry and init done)
    std::set<int> failing;                // slots whose every attempt fails
    std::set<int> failAtInit;             // slots whose every attempt fails at the init, before the gate
    std::map<int, int> erased;            // slot -> attempts that went on past the gate and wrote the board
    std::map<int, std::uint64_t> wroteAt; // slot -> when its last attempt went on past the gate
    FlashBuffer jobImage{};               // what every attempt loads
    SlotSerials* unitSerials = nullptr;
    std::vector<StationEvent> events;
    std::vector<std::string> shownUnrecorded;  // results shown that the records did not hold
    int running = 0;

    void SetUp() override
    {
        dbPath = (std::filesystem::temp_directory_path() /
                  ("qz47-station-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".sqlite"))
                     .string();
        std::filesystem::remove(dbPath);
        std::string message;
        records = RecordStore::Open(dbPath, message);
        ASSERT_TRUE(records) << message;
        job.Name = "fw-2.3";
        job.Mode = 0;
        job.Station = "bench";
        job.FlagAfterFailures = 2;
        job.SlotNames = {{"2", "middle"}};
        jobImage.fill(0xFF);
        for (std::size_t at = 0x8000; at < 0x8100; ++at)
            jobImage[at] = static_cast<std::uint8_t>(at);
        for (int i = 0; i < 4; ++i)
            sim.AddTarget(DefaultTargetConfig(TargetMode::ExtDownload, 0, BuiltInDeviceTables().DeviceTable[0].VendorID,
                                              BuiltInDeviceTables().DeviceTable[0].ProductID));
    }
    void TearDown() override
    {
        station.reset();
        records.reset();
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(dbPath + suffix);
    }

    void Start()
    {
        hid = std::make_unique<HidController>(loop, std::make_unique<SharedSim>(sim));
        station = std::make_unique<Station>(loop, *hid, BuiltInDeviceTables(), job, *records,
                                            StationIdentity{"ann", "test"}, [this](const SlotBoard& b, auto done) {
                                                return StartRun(b, std::move(done));
                                            });
        station->OnEvent = [this](const StationEvent& event) { Seen(event); };
        station->UseUnitSerials(unitSerials);
        station->Start();
    }

    // An attempt: the mode entry and init until the gate, then the gate
    // (when the station gave one), the board written, the rest of the run.
    std::unique_ptr<SlotRun> StartRun(const SlotBoard& board, std::function<void(AttemptOutcome)> done)
    {
        auto run = std::make_unique<ScriptedRun>();
        const int slot = std::stoi(board.Location);
        const std::uint32_t ms = runMs.count(slot) ? runMs[slot] : 1000;
        const std::uint32_t gate = std::min(gateMs.count(slot) ? gateMs[slot] : 200u, ms);
        ++running;
        loop.PostDelayed(gate, [this, slot, ms, gate, raw = run.get(), gateOf = board.Gate, done = std::move(done)] {
            const bool initFails = failAtInit.count(slot) || !sim.IsPlugged(slot);
            std::string stop;
            bool wrote = false;
            if (!initFails && !raw->Aborted) {
                ScriptedGateBoard at(loop, sim, slot, *raw, jobImage);
                if (gateOf)
                    stop = gateOf(at);
                wrote = stop.empty() && !raw->Aborted && sim.IsPlugged(slot);
                if (wrote)
                    Write(slot, at.Image());
            }
            loop.PostDelayed(wrote ? ms - gate : 0, [this, slot, ms, raw, initFails, wrote, done] {
                AttemptOutcome outcome;
                RunRecord& r = outcome.Record;
                r.Mode = 0;
                r.HaveDevice = true;
                r.ElapsedMs = ms;
                r.PresentAtEnd = sim.IsPlugged(slot);
                r.Interrupted = raw->Aborted;
                const bool pass = wrote && r.PresentAtEnd && !failing.count(slot) && !raw->Aborted;
                r.Results = {"Download...", pass ? "Download Success." : "Download Fail!"};
                r.ResultColour = pass ? Colour::Green : Colour::Red;
                r.Outcomes = {{pass ? CommandEnd::Succeeded : CommandEnd::Failed, TargetCommand::Download}};
                r.Step = pass ? "" : initFails ? "init" : wrote ? "write" : "";
                --running;
                done(std::move(outcome));
            });
        });
        return run;
    }

    // The region of the board's image into the simulated target, as the passes write it.
    void Write(int slot, const FlashBuffer& image)
    {
        TargetFlash& flash = sim.Target(slot).Flash();
        std::copy(image.begin() + 0x8000, image.end(), flash.begin() + 0x8000);
        ++erased[slot];
        wroteAt[slot] = loop.NowMs();
    }

    // Every result is in the records by the time the screen hears of it.
    void Seen(const StationEvent& event)
    {
        events.push_back(event);
        if (event.What != StationEvent::Kind::Passed && event.What != StationEvent::Kind::Failed &&
            event.What != StationEvent::Kind::Retrying)
            return;
        RecordFilter filter;
        filter.Serial = event.Serial;
        std::vector<AttemptRecord> rows;
        std::string message;
        const bool pass = event.What == StationEvent::Kind::Passed;
        if (!records->Query(filter, rows, message) || rows.empty() || rows.back().Success != pass ||
            rows.back().Slot != event.Slot)
            shownUnrecorded.push_back(event.Slot + " " + event.Serial);
    }

    // Another board in the slot: taken out, a new serial, put in ms later.
    void Swap(int slot, const std::string& serial, std::uint32_t ms)
    {
        sim.Unplug(slot);
        sim.SetSerial(slot, serial);
        loop.PostDelayed(ms, [this, slot] { sim.Plug(slot); });
    }

    std::vector<AttemptRecord> Rows(RecordFilter filter = {})
    {
        std::vector<AttemptRecord> rows;
        std::string message;
        EXPECT_TRUE(records->Query(filter, rows, message)) << message;
        return rows;
    }
    int Count(StationEvent::Kind what, const std::string& slot = "")
    {
        return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const StationEvent& e) {
            return e.What == what && (slot.empty() || e.Slot == slot);
        }));
    }
};

// Four slots running on their own: three pass and are swapped twice at
// different times, the fourth fails every board and is flagged. Each board's
// run starts when it arrives, whatever the other slots do.
TEST_F(StationSlots, FourSlotsRunOnTheirOwnAndTheFaultySlotIsFlagged)
{
    runMs = {{1, 800}, {2, 1500}, {3, 2500}, {4, 1200}};
    failing = {4};
    Start();
    loop.Advance(700);  // the arrivals settle
    ASSERT_EQ(station->Model().Slots().size(), 4u);
    for (const SlotView& slot : station->Model().Slots())
        EXPECT_EQ(slot.State, SlotState::Running) << slot.Name;

    // Slot 1 is done first and gets its next board while the others still run.
    loop.Advance(900);
    EXPECT_EQ(station->Model().Slot("1")->State, SlotState::Passed);
    EXPECT_EQ(station->Model().Slot("3")->State, SlotState::Running);
    Swap(1, "B1", 200);
    ASSERT_TRUE(loop.RunUntil([&] {
        return station->Model().Slot("1")->Serial == "B1" && station->Model().Slot("1")->State == SlotState::Running;
    }));
    EXPECT_EQ(station->Model().Slot("3")->State, SlotState::Running);
    EXPECT_EQ(Count(StationEvent::Kind::Left, "1"), 1);
    EXPECT_EQ(station->Model().Slot("2")->Name, "middle");

    // Every slot swapped twice, each at its own time.
    std::map<int, std::string> serial = {{1, "B1"}, {2, "QZ47SIM0002"}, {3, "QZ47SIM0003"}, {4, "QZ47SIM0004"}};
    for (const char* round : {"b", "c"}) {
        for (int slot = 1; slot <= 4; ++slot) {
            ASSERT_TRUE(loop.RunUntil([&] {
                const SlotView& view = *station->Model().Slot(std::to_string(slot));
                return view.Serial == serial[slot] &&
                       (view.State == SlotState::Passed || view.State == SlotState::Failed);
            })) << slot;
            if (std::string(round) == "c" && slot == 1)
                continue;  // slot 1 had its first swap above
            serial[slot] = "S" + std::to_string(slot) + round;
            Swap(slot, serial[slot], 100 * static_cast<std::uint32_t>(slot));
        }
    }
    ASSERT_TRUE(loop.RunUntil([&] { return running == 0 && loop.Idle(); }));
    loop.Advance(1000);

    const StationCounts& counts = station->Model().Counts();
    EXPECT_EQ(counts.Passed, 9);
    EXPECT_EQ(counts.Failed, 3);
    EXPECT_DOUBLE_EQ(counts.Yield(), 75.0);
    EXPECT_TRUE(station->Model().Slot("4")->Flagged);
    EXPECT_FALSE(station->Model().Slot("1")->Flagged);
    EXPECT_EQ(Count(StationEvent::Kind::Flagged, "4"), 1);  // once, when it reached the limit
    EXPECT_TRUE(shownUnrecorded.empty()) << shownUnrecorded.front();

    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 12u);
    for (const AttemptRecord& row : rows) {
        EXPECT_EQ(row.Success, row.Slot != "4") << row.Serial;
        EXPECT_EQ(row.Job, "fw-2.3");
        EXPECT_EQ(row.Station, "bench");
        EXPECT_EQ(row.OperatorName, "ann");
        EXPECT_EQ(row.Attempt, 1);
        if (!row.Success) {
            EXPECT_EQ(row.Reason, "write failed");
        }
    }
}

// A failed board is tried again up to the job's retries, each attempt a row
// of its own; a board pulled out is a failed attempt that is not tried again.
TEST_F(StationSlots, RetriesAreRecordedAndAPulledBoardIsNotRetried)
{
    job.Retries = 2;
    runMs = {{1, 500}, {2, 3000}};
    failing = {1};
    Start();
    ASSERT_TRUE(loop.RunUntil([&] { return station->Model().Slot("1") &&
                                           station->Model().Slot("1")->State == SlotState::Failed; }));
    EXPECT_EQ(station->Model().Slot("1")->Attempt, 3);
    EXPECT_EQ(Count(StationEvent::Kind::Retrying, "1"), 2);
    RecordFilter one;
    one.Serial = "QZ47SIM0001";
    const auto tries = Rows(one);
    ASSERT_EQ(tries.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tries[static_cast<std::size_t>(i)].Attempt, i + 1);
        EXPECT_FALSE(tries[static_cast<std::size_t>(i)].Success);
    }

    // Slot 2's board is pulled in the middle of its run.
    sim.Unplug(2);
    ASSERT_TRUE(loop.RunUntil([&] { return station->Model().Slot("2")->State == SlotState::Failed; }));
    loop.Advance(5000);
    RecordFilter two;
    two.Serial = "QZ47SIM0002";
    const auto pulled = Rows(two);
    ASSERT_EQ(pulled.size(), 1u);
    EXPECT_EQ(pulled[0].Reason, "board pulled out");
    EXPECT_EQ(station->Model().Slot("2")->Reason, "board pulled out");
    EXPECT_EQ(Count(StationEvent::Kind::Retrying, "middle"), 0);
    EXPECT_TRUE(shownUnrecorded.empty());
}

// Each board gets a number of its own before its first attempt and keeps it
// over its retries; a number no attempt wrote goes back when its board leaves;
// the range used up, a board is refused and nothing is run.
TEST_F(StationSlots, EachBoardKeepsItsUnitSerialOverRetriesAndANumberNeverWrittenIsGivenBack)
{
    UnitSerialField field;
    field.Address = 0xF000;
    field.First = 1;
    field.Last = 3;
    job.UnitSerial = field;
    job.Retries = 1;
    failing = {1};
    runMs = {{1, 500}, {2, 3000}, {3, 500}};
    gateMs = {{2, 2500}};
    std::string message;
    auto serials = SlotSerials::Open(field, dbPath, message);
    ASSERT_TRUE(serials) << message;
    unitSerials = serials.get();
    Start();
    ASSERT_TRUE(loop.RunUntil([&] { return station->Model().Slot("1") &&
                                           station->Model().Slot("1")->State == SlotState::Failed; }));
    ASSERT_EQ(Count(StationEvent::Kind::Refused), 1);
    const auto refused = std::find_if(events.begin(), events.end(),
                                      [](const StationEvent& e) { return e.What == StationEvent::Kind::Refused; });
    EXPECT_NE(refused->Text.find("Unit serials used up"), std::string::npos) << refused->Text;
    EXPECT_EQ(station->Model().Slot(refused->Slot)->State, SlotState::Refused);
    RecordFilter one;
    one.Serial = "QZ47SIM0001";
    const auto tries = Rows(one);
    ASSERT_EQ(tries.size(), 2u);
    ASSERT_TRUE(tries[0].UnitSerial.has_value());
    EXPECT_EQ(tries[1].UnitSerial, tries[0].UnitSerial) << "a retry with another number";
    EXPECT_FALSE(tries[0].UnitChecksum.empty());

    // Slot 2's board leaves before its gate: its number is not its own.
    const std::string given = station->Model().Slot("2")->UnitSerial;
    ASSERT_FALSE(given.empty());
    sim.Unplug(2);
    ASSERT_TRUE(loop.RunUntil([&] { return station->Model().Slot("2")->State == SlotState::Failed; }));
    RecordFilter two;
    two.Serial = "QZ47SIM0002";
    const auto pulled = Rows(two);
    ASSERT_EQ(pulled.size(), 1u);
    EXPECT_FALSE(pulled[0].UnitSerial.has_value()) << "a number the board never got";
    loop.Advance(1000);
    sim.SetSerial(2, "B2");
    sim.Plug(2);
    ASSERT_TRUE(loop.RunUntil([&] { return station->Model().Slot("2")->State == SlotState::Passed; }));
    EXPECT_EQ(station->Model().Slot("2")->UnitSerial, given) << "the number given back is the one free";
    RecordFilter next;
    next.Serial = "B2";
    const auto passed = Rows(next);
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].UnitSerial, std::stoll(given));
    EXPECT_NE(passed[0].UnitSerial, tries[0].UnitSerial);
    EXPECT_TRUE(shownUnrecorded.empty());
}

// A number is marked written at the gate before the erase pass: a board
// whose every attempt failed at its init gives its number back when it
// leaves, and the next board gets it; a board that failed after its gate
// keeps its number used, whatever the outcome.
TEST_F(StationSlots, TheNumberOfABoardThatFailedAtItsInitGoesToTheNextBoard)
{
    UnitSerialField field;
    field.Address = 0xF000;
    field.First = 1;
    field.Last = 100;
    job.UnitSerial = field;
    job.Retries = 1;
    failAtInit = {1};
    failing = {2};
    sim.Unplug(3);
    sim.Unplug(4);
    std::string message;
    auto serials = SlotSerials::Open(field, dbPath, message);
    ASSERT_TRUE(serials) << message;
    unitSerials = serials.get();
    Start();
    const auto state = [&](const char* slot) {
        const SlotView* view = station->Model().Slot(slot);
        return view != nullptr ? view->State : SlotState::Waiting;
    };
    ASSERT_TRUE(loop.RunUntil([&] { return state("1") == SlotState::Failed && state("2") == SlotState::Failed; }));
    RecordFilter one;
    one.Serial = "QZ47SIM0001";
    const auto atInit = Rows(one);
    ASSERT_EQ(atInit.size(), 2u);
    for (const AttemptRecord& row : atInit) {
        EXPECT_FALSE(row.UnitSerial.has_value()) << "a number named that no attempt wrote";
        EXPECT_EQ(row.Reason, "init failed");
    }
    RecordFilter two;
    two.Serial = "QZ47SIM0002";
    const auto afterGate = Rows(two);
    ASSERT_EQ(afterGate.size(), 2u);
    for (const AttemptRecord& row : afterGate)
        EXPECT_EQ(row.UnitSerial, 2) << "a board that failed after its gate without its number";
    EXPECT_EQ(erased[1], 0);
    EXPECT_EQ(erased[2], 2);

    failAtInit.clear();
    failing.clear();
    Swap(1, "B1", 100);
    Swap(2, "B2", 100);
    ASSERT_TRUE(loop.RunUntil([&] {
        return station->Model().Slot("1")->Serial == "B1" && state("1") == SlotState::Passed &&
               station->Model().Slot("2")->Serial == "B2" && state("2") == SlotState::Passed;
    }));
    RecordFilter b1;
    b1.Serial = "B1";
    ASSERT_EQ(Rows(b1).size(), 1u);
    EXPECT_EQ(Rows(b1)[0].UnitSerial, 1) << "the number no attempt wrote was not given to the next board";
    RecordFilter b2;
    b2.Serial = "B2";
    ASSERT_EQ(Rows(b2).size(), 1u);
    EXPECT_EQ(Rows(b2)[0].UnitSerial, 3) << "a number written into a failed board was given again";
    const TargetFlash& flash = sim.Target(1).Flash();
    EXPECT_EQ(std::vector<int>(flash.begin() + 0xF000, flash.begin() + 0xF004), (std::vector<int>{1, 0, 0, 0}));
    EXPECT_TRUE(shownUnrecorded.empty());
}

// A board whose serial passed in this job, here or at another station on the
// same database, is refused; with a re-flash allowed it runs.
TEST_F(StationSlots, ABoardThatPassedBeforeIsRefusedUnlessReflashIsAllowed)
{
    std::string message;
    auto other = RecordStore::Open(dbPath, message);  // another station's process on the same database
    ASSERT_TRUE(other) << message;
    AttemptRecord passed;
    StampNow(passed);
    passed.Job = job.Name;
    passed.Serial = "QZ47SIM0003";
    passed.Success = true;
    ASSERT_TRUE(other->Add(passed, message)) << message;
    AttemptRecord otherJob = passed;
    otherJob.Job = "another job";
    otherJob.Serial = "QZ47SIM0001";
    ASSERT_TRUE(other->Add(otherJob, message)) << message;

    Start();
    loop.Advance(700);
    EXPECT_EQ(station->Model().Slot("3")->State, SlotState::Refused);
    EXPECT_EQ(station->Model().Slot("1")->State, SlotState::Running);
    EXPECT_EQ(Count(StationEvent::Kind::Refused), 1);
    ASSERT_TRUE(loop.RunUntil([&] { return running == 0; }));
    loop.Advance(1000);
    // The same board put in again (in another slot) is refused too: it passed here now.
    Swap(1, "QZ47SIM0002", 100);
    loop.Advance(1000);
    EXPECT_EQ(station->Model().Slot("1")->State, SlotState::Refused);
    EXPECT_EQ(station->Model().Counts().Refused, 2);
    EXPECT_EQ(Rows().size(), 2u + 3u);  // no row for a refused board

    station.reset();
    job.AllowReflash = true;
    Start();
    loop.Advance(700);
    EXPECT_EQ(station->Model().Slot("3")->State, SlotState::Running);
}

// Ctrl-C: every attempt ends after its command in hand, is recorded as
// interrupted, and is neither retried nor counted against its slot.
TEST_F(StationSlots, StopEndsEveryAttemptAndRecordsIt)
{
    job.Retries = 3;
    Start();
    loop.Advance(700);
    station->Stop();
    ASSERT_TRUE(loop.RunUntil([&] { return station->Running() == 0; }));
    EXPECT_EQ(Rows().size(), 4u);
    for (const AttemptRecord& row : Rows()) {
        EXPECT_FALSE(row.Success);
        EXPECT_EQ(row.Reason, "interrupted");
    }
    EXPECT_EQ(station->Model().Counts().Failed, 0);
    // No board starts once stopped.
    Swap(1, "late", 100);
    loop.Advance(1000);
    EXPECT_EQ(station->Running(), 0);
}

}  // namespace

namespace {

// The line database's "passed before", answered when the test says so.
struct LineQuestions {
    std::vector<std::pair<std::string, std::function<void(LineVerdict)>>> Asked;  // serial, done

    LineAsk Ask()
    {
        return [this](const std::string& serial, std::function<void(LineVerdict)> done) {
            Asked.emplace_back(serial, std::move(done));
        };
    }
    // Answers the last question about serial; false when there is none.
    bool Answer(const std::string& serial, LineVerdict verdict)
    {
        for (auto it = Asked.rbegin(); it != Asked.rend(); ++it)
            if (it->first == serial && it->second) {
                auto done = std::move(it->second);
                it->second = nullptr;
                done(verdict);
                return true;
            }
        return false;
    }
    int Count(const std::string& serial) const
    {
        return static_cast<int>(
            std::count_if(Asked.begin(), Asked.end(), [&](const auto& q) { return q.first == serial; }));
    }
};

}  // namespace

// Bounded: every attempt starts when its board arrives, while the line
// database is asked. Its gate before the erase pass waits only for what is
// left of the bound from the arrival: an answer in time decides (passed on
// the line: refused, nothing erased, nothing recorded), a late one does not.
TEST_F(StationSlots, TheLineDatabaseIsAskedWhileTheAttemptRunsAndDecidesAtItsGate)
{
    LineQuestions line;
    gateMs = {{4, 500}};  // slot 4's init takes longer than the bound
    const TargetFlash before = sim.Target(3).Flash();
    Start();
    loop.Advance(10);  // the boards have shown: they are asked about when they arrive
    station->SetLineCheck(line.Ask(), false);
    ASSERT_TRUE(loop.RunUntil([&] { return line.Asked.size() == 4u; }));
    const std::uint64_t arrival = loop.NowMs();
    EXPECT_EQ(Count(StationEvent::Kind::Arrived), 4) << "an attempt waited for the line database to start";
    EXPECT_EQ(running, 4);

    loop.Advance(100);
    ASSERT_TRUE(line.Answer("QZ47SIM0001", LineVerdict::NotPassed));
    loop.Advance(50);
    ASSERT_TRUE(line.Answer("QZ47SIM0003", LineVerdict::Passed));
    loop.Advance(200);  // the bound is up: slot 2 never had an answer, slot 4's comes late
    ASSERT_TRUE(line.Answer("QZ47SIM0004", LineVerdict::Passed));
    ASSERT_TRUE(loop.RunUntil([&] { return running == 0 && station->Running() == 0; }));

    EXPECT_EQ(wroteAt[1], arrival + 200) << "slot 1's gate waited although the answer was there";
    EXPECT_EQ(wroteAt[2], arrival + LineCheckBoundMs) << "slot 2's gate did not wait for the rest of the bound";
    EXPECT_EQ(wroteAt[4], arrival + 500);
    EXPECT_EQ(station->Model().Slot("1")->State, SlotState::Passed);
    EXPECT_EQ(station->Model().Slot("2")->State, SlotState::Passed);
    EXPECT_EQ(station->Model().Slot("4")->State, SlotState::Passed) << "an answer after the bound decided";

    const SlotView& refused = *station->Model().Slot("3");
    EXPECT_EQ(refused.State, SlotState::Refused);
    EXPECT_EQ(refused.Reason, "already passed in this job");
    EXPECT_EQ(erased.count(3), 0u);
    EXPECT_TRUE(sim.Target(3).Flash() == before) << "the refused board's flash was changed";
    EXPECT_EQ(Count(StationEvent::Kind::Refused, "3"), 1);
    EXPECT_EQ(Count(StationEvent::Kind::Passed), 3);
    EXPECT_EQ(Count(StationEvent::Kind::Failed), 0);
    EXPECT_EQ(station->Model().Counts().Refused, 1);
    EXPECT_EQ(station->Model().Counts().Passed, 3);
    EXPECT_EQ(station->Model().Counts().Attempts, 3);
    RecordFilter three;
    three.Serial = "QZ47SIM0003";
    EXPECT_TRUE(Rows(three).empty()) << "a refused board was recorded";
    EXPECT_EQ(Rows().size(), 3u);

    // The screen is told of each board the line database did not answer for in time.
    std::vector<std::string> late;
    for (const StationEvent& e : events)
        if (e.What == StationEvent::Kind::LineCheck)
            late.push_back(e.Slot);
    EXPECT_EQ(late, (std::vector<std::string>{"middle", "4"}));
    for (const char* serial : {"QZ47SIM0001", "QZ47SIM0002", "QZ47SIM0003", "QZ47SIM0004"})
        EXPECT_EQ(line.Count(serial), 1) << serial;
    EXPECT_TRUE(shownUnrecorded.empty());
}

// A board is asked about as soon as it shows, while its arrival settles: the
// bound runs from then, so an answer that came meanwhile refuses the board
// before anything starts, and no answer by its arrival leaves its gate
// nothing to wait for.
TEST_F(StationSlots, ABoardIsAskedAboutAsSoonAsItShows)
{
    LineQuestions line;
    sim.Unplug(3);
    sim.Unplug(4);
    Start();
    station->SetLineCheck(line.Ask(), false);  // before the first device change is handled
    loop.Advance(0);
    ASSERT_EQ(line.Asked.size(), 2u) << "not asked when the boards showed";
    loop.Advance(100);
    ASSERT_TRUE(line.Answer("QZ47SIM0002", LineVerdict::Passed));
    ASSERT_TRUE(loop.RunUntil([&] { return Count(StationEvent::Kind::Arrived) == 1; }));
    const std::uint64_t arrival = loop.NowMs();
    EXPECT_EQ(Count(StationEvent::Kind::Refused, "middle"), 1);
    EXPECT_EQ(station->Model().Slot("2")->Reason, "already passed in this job");
    EXPECT_EQ(Count(StationEvent::Kind::LineCheck, "1"), 1) << "slot 1's late answer not told at its arrival";
    EXPECT_EQ(running, 1) << "the refused board was started";
    ASSERT_TRUE(loop.RunUntil([&] { return running == 0 && station->Running() == 0; }));
    EXPECT_EQ(wroteAt[1], arrival + 200) << "the gate waited although the bound was up";
    EXPECT_EQ(erased.count(2), 0u);
    EXPECT_EQ(Count(StationEvent::Kind::LineCheck), 1);
    EXPECT_EQ(line.Count("QZ47SIM0001"), 1) << "asked again at the arrival";
    EXPECT_EQ(Rows().size(), 1u);
}

// A gate waiting for the line database still ends at Ctrl-C, with nothing erased.
TEST_F(StationSlots, AStopEndsAnAttemptWaitingAtItsGate)
{
    LineQuestions line;
    sim.Unplug(2);
    sim.Unplug(3);
    sim.Unplug(4);
    Start();
    loop.Advance(10);
    station->SetLineCheck(line.Ask(), false);
    ASSERT_TRUE(loop.RunUntil([&] { return line.Asked.size() == 1u; }));
    loop.PostDelayed(250, [&] { station->Stop(); });  // while the gate waits, before the bound
    ASSERT_TRUE(loop.RunUntil([&] { return running == 0 && station->Running() == 0; }));
    EXPECT_EQ(erased.count(1), 0u);
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Reason, "interrupted");
}

// Strict: nothing runs until the line database answered; it is asked again
// a while later, and the screen is told once.
TEST_F(StationSlots, UnderStrictASlotWaitsForTheLineDatabase)
{
    LineQuestions line;
    sim.Unplug(2);
    sim.Unplug(3);
    sim.Unplug(4);
    Start();
    station->SetLineCheck(line.Ask(), true);
    loop.Advance(700);
    ASSERT_EQ(line.Count("QZ47SIM0001"), 1);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(line.Answer("QZ47SIM0001", LineVerdict::NoAnswer));
        loop.Advance(500);
        EXPECT_EQ(line.Count("QZ47SIM0001"), round + 1) << "asked again at once";
        loop.Advance(600);
        EXPECT_EQ(line.Count("QZ47SIM0001"), round + 2) << "not asked again";
    }
    EXPECT_EQ(Count(StationEvent::Kind::Arrived), 0) << "flashed before the line database answered";
    EXPECT_EQ(Count(StationEvent::Kind::LineCheck), 1);
    ASSERT_TRUE(line.Answer("QZ47SIM0001", LineVerdict::NotPassed));
    EXPECT_EQ(Count(StationEvent::Kind::Arrived), 1);
    loop.Advance(1500);
    EXPECT_EQ(station->Model().Slot("1")->State, SlotState::Passed);
    EXPECT_EQ(Rows().size(), 1u);
}

// Leases of a line database that grants only so many, then is away.
class RationedLeases : public UnitSerialLeaseSource {
public:
    bool FromLine() const override { return true; }
    Answer TakeLease(const UnitSerialField& field, const std::string&, std::uint32_t, UnitSerialLease& lease,
                     std::string& message) override
    {
        if (granted >= allowed) {
            message = "cannot connect to the line database";
            return Answer::Unavailable;
        }
        ++granted;
        lease = {next, next + field.Lease - 1, granted};
        next = lease.Last + 1;
        return Answer::Granted;
    }
    std::int64_t next = 1;
    std::int64_t granted = 0;
    std::int64_t allowed = 1;
};

// The station's lease used up and the line database away: the boards without
// a number wait in their slots, nothing run and nothing counted, said once;
// once a lease comes they run.
TEST_F(StationSlots, BoardsWaitForALeaseAndRunOnceOneComes)
{
    UnitSerialField field;
    field.Address = 0xF000;
    field.First = 1;
    field.Last = 100;
    field.Lease = 2;
    job.UnitSerial = field;
    RationedLeases leases;
    std::string message;
    auto serials = SlotSerials::Open(field, dbPath, message, &leases);
    ASSERT_TRUE(serials) << message;
    unitSerials = serials.get();
    runMs = {{1, 500}, {2, 500}, {3, 500}, {4, 500}};
    Start();
    const auto waitingSlots = [&] {
        return std::count_if(station->Model().Slots().begin(), station->Model().Slots().end(), [](const SlotView& s) {
            return s.State == SlotState::Waiting &&
                   s.Reason == "No unit serials left in this station's lease: cannot connect to the line database";
        });
    };
    ASSERT_TRUE(loop.RunUntil([&] { return waitingSlots() == 2 && Rows().size() == 2; }));
    loop.Advance(5000);
    EXPECT_EQ(waitingSlots(), 2);
    EXPECT_EQ(Rows().size(), 2u) << "a board ran without a number";
    EXPECT_EQ(Count(StationEvent::Kind::LineCheck), 2) << "each waiting board told once";
    EXPECT_EQ(station->Model().Counts().Refused, 0);
    EXPECT_EQ(station->Model().Counts().Attempts, 2);

    leases.allowed = 3;
    ASSERT_TRUE(loop.RunUntil([&] { return Rows().size() == 4; }));
    std::set<std::int64_t> numbers;
    for (const AttemptRecord& row : Rows()) {
        EXPECT_TRUE(row.Success);
        numbers.insert(row.UnitSerial.value_or(0));
    }
    EXPECT_EQ(numbers, (std::set<std::int64_t>{1, 2, 3, 4}));
    EXPECT_TRUE(shownUnrecorded.empty());
}
