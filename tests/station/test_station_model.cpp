// The decisions of the station's model: retries, refusals, flags and counts.
#include "station/StationModel.h"

#include <gtest/gtest.h>

namespace {

// The members are filled by position: the verdict, the text shown, the reason, then the pulled-out
// flag and the stopped flag. A member added to or moved within AttemptEnd shifts these values, so
// all the helpers here have to follow such a change.
AttemptEnd Pass() { return {true, "Download Success.", "", false, false, 1200}; }
AttemptEnd Fail(const char* why = "write failed") { return {false, "Download Fail!", why, false, false, 3000}; }
AttemptEnd Pulled() { return {false, "Download Fail!", "board pulled out", true, false, 500}; }
AttemptEnd Stopped() { return {false, "F/W Update Abort.", "interrupted", false, true, 700}; }
// What the station hands on when the records could not take the attempt.
AttemptEnd NotRecorded(bool passed)
{
    // The verdict is false even for a board whose text says success. The stopped flag is set as in
    // Stopped(), and only the trailing true tells the two apart: this end counts as a failed
    // board, while a plain stop counts as none.
    return {false, passed ? "Download Success." : "Download Fail!", "not recorded: disk full", false, true, 900, true};
}

struct RetryCase {
    const char* name;
    int retries;
    std::vector<AttemptEnd> ends;  // the attempts of one board
    // Checked against the sum of Retry answers, so it is the length of ends minus one in each
    // case.
    int retriesExpected;           // how many of them gave Retry
    SlotState final;
    int attempts;                  // counted by the station
    // One board runs per case, so this is 0 or 1 however many attempts failed. A stopped board
    // gives 0 although its slot ends as Failed.
    int failedBoards;
};

TEST(StationModel, RetriesStopAtTheLimitAtAPassAtAPullAndAtAStop)
{
    // The limit counts retries, not attempts. With a limit of 2, "every retry used" takes three
    // failing attempts: Retry, Retry, then the end, which gives 3 attempts but 1 failed board.
    const RetryCase cases[] = {
        {"pass at once", 2, {Pass()}, 0, SlotState::Passed, 1, 0},
        {"no retries", 0, {Fail()}, 0, SlotState::Failed, 1, 1},
        {"pass on the retry", 1, {Fail(), Pass()}, 1, SlotState::Passed, 2, 0},
        {"every retry used", 2, {Fail(), Fail(), Fail()}, 2, SlotState::Failed, 3, 1},
        {"pulled is not retried", 3, {Pulled()}, 0, SlotState::Failed, 1, 1},
        {"pulled during a retry", 3, {Fail(), Pulled()}, 1, SlotState::Failed, 2, 1},
        {"stopped is not retried nor counted", 3, {Stopped()}, 0, SlotState::Failed, 1, 0},
        {"a passed board not recorded counts as failed", 3, {NotRecorded(true)}, 0, SlotState::Failed, 1, 1},
        {"a retry not recorded counts as failed", 3, {Fail(), NotRecorded(false)}, 1, SlotState::Failed, 2, 1},
    };
    for (const RetryCase& c : cases) {
        // A fresh model for each case keeps the counts at zero to begin with. The second argument,
        // 0, switches the flagging of slots off.
        StationModel model(c.retries, 0, false);
        ASSERT_EQ(model.BoardArrived("1-2", "SN1", false), StationModel::Arrival::Start) << c.name;
        int retries = 0;
        for (std::size_t i = 0; i < c.ends.size(); ++i) {
            // Attempt numbers start at 1 and have already moved on when Retry is returned, so the
            // second pass of this loop must see 2 before its own end is reported.
            EXPECT_EQ(model.Slot("1-2")->Attempt, static_cast<int>(i) + 1) << c.name;
            const auto next = model.AttemptEnded("1-2", c.ends[i]);
            retries += next == StationModel::Next::Retry;
            // Each end but the last must be answered with Retry. A case that lists one end too
            // many or too few fails here instead of feeding the model an attempt it never asked
            // for.
            EXPECT_EQ(next == StationModel::Next::Retry, i + 1 < c.ends.size()) << c.name << " attempt " << i + 1;
        }
        EXPECT_EQ(retries, c.retriesExpected) << c.name;
        EXPECT_EQ(model.Slot("1-2")->State, c.final) << c.name;
        EXPECT_EQ(model.Counts().Attempts, c.attempts) << c.name;
        EXPECT_EQ(model.Counts().Failed, c.failedBoards) << c.name;
        EXPECT_EQ(model.Counts().Passed, c.final == SlotState::Passed ? 1 : 0) << c.name;
        // In "pass on the retry" the first attempt's "write failed" must be gone once the board
        // has passed. Otherwise the slot shows the reason of the last attempt, not of the first.
        EXPECT_EQ(model.Slot("1-2")->Reason, c.final == SlotState::Passed ? "" : c.ends.back().Reason) << c.name;
    }
}

// A slot is flagged after K boards in a row failed there (retries of one
// board do not count apart); a pass clears it; other slots are not touched.
TEST(StationModel, ASlotWithKFailedBoardsInARowIsFlagged)
{
    // One retry and a flag after three failed boards, so a board needs two Fail() ends before it
    // counts as failed.
    StationModel model(1, 3, false);
    // Takes one board through a slot from arrival to leaving and returns the flag as it stood
    // before the board left.
    const auto board = [&](const char* slot, const char* serial, std::vector<AttemptEnd> ends) {
        model.BoardArrived(slot, serial, false);
        for (const AttemptEnd& end : ends)
            model.AttemptEnded(slot, end);
        const bool flagged = model.Slot(slot)->Flagged;
        model.BoardLeft(slot);
        EXPECT_EQ(model.Slot(slot)->Flagged, flagged) << "a board leaving keeps the flag";
        return flagged;
    };
    EXPECT_FALSE(board("A", "1", {Fail(), Fail()}));
    EXPECT_FALSE(board("B", "2", {Fail(), Fail()}));
    EXPECT_FALSE(board("A", "3", {Fail(), Fail()}));
    EXPECT_FALSE(board("A", "4", {Stopped()}));  // a stopped station says nothing of the fixture
    // Boards 1, 3 and 5 make the three in a row. The stopped board 4 between them neither adds to
    // the row nor breaks it.
    EXPECT_TRUE(board("A", "5", {Fail(), Fail()}));
    // Six attempts failed in this slot, yet the row is 3 because it counts boards.
    EXPECT_EQ(model.Slot("A")->FailuresInRow, 3);
    EXPECT_FALSE(model.Slot("B")->Flagged);
    EXPECT_TRUE(board("A", "6", {Fail(), Pass()}) == false);
    // Board 6 failed once and passed on its retry. That is a pass for the row, so it falls from 3
    // back to 0.
    EXPECT_EQ(model.Slot("A")->FailuresInRow, 0);

    // A threshold of 0 means that no slot is ever flagged, not that the first failure flags it;
    // five failed boards in a row show it.
    StationModel never(0, 0, false);
    for (const char* serial : {"1", "2", "3", "4", "5"}) {
        never.BoardArrived("A", serial, false);
        never.AttemptEnded("A", Fail());
    }
    EXPECT_FALSE(never.Slot("A")->Flagged);
}

// A serial that passed (in the records, or here before) is refused; a
// failed one, one without a serial and any with a re-flash allowed are run.
TEST(StationModel, ABoardThatPassedBeforeIsRefused)
{
    // The last constructor argument allows a re-flash. The last argument of BoardArrived is what
    // the records say: true for a serial that passed before.
    StationModel model(0, 0, false);
    EXPECT_EQ(model.BoardArrived("A", "SN1", true), StationModel::Arrival::AlreadyPassed);
    EXPECT_EQ(model.Slot("A")->State, SlotState::Refused);
    EXPECT_EQ(model.Slot("A")->Reason, "already passed in this job");

    EXPECT_EQ(model.BoardArrived("B", "SN2", false), StationModel::Arrival::Start);
    model.AttemptEnded("B", Pass());
    model.BoardLeft("B");
    // The records answer false here, so the refusal can only come from the pass the model itself
    // saw in slot B. It goes by the serial, whichever slot the board comes back to.
    EXPECT_EQ(model.BoardArrived("A", "SN2", false), StationModel::Arrival::AlreadyPassed)
        << "passed here, before the records are asked again";
    EXPECT_EQ(model.BoardArrived("C", "SN3", false), StationModel::Arrival::Start);
    model.AttemptEnded("C", Fail());
    EXPECT_EQ(model.BoardArrived("C", "SN3", false), StationModel::Arrival::Start) << "a failed board may come back";
    // An empty serial identifies no board, so it cannot be matched with an earlier pass.
    EXPECT_EQ(model.BoardArrived("D", "", false), StationModel::Arrival::Start);
    // SN1 refused through the records and SN2 through the model's own memory.
    EXPECT_EQ(model.Counts().Refused, 2);

    StationModel reflash(0, 0, true);
    EXPECT_EQ(reflash.BoardArrived("A", "SN1", true), StationModel::Arrival::Start);
}

TEST(StationModel, SlotsKeepTheirNamesAndTheYieldCountsBoards)
{
    StationModel model(2, 0, false);
    model.NameSlot("usb-0000:00:14.0-1.2", "left");
    // Naming a slot is enough to create it, so it is listed as Waiting before any board arrives.
    EXPECT_EQ(model.Slots().size(), 1u);
    EXPECT_EQ(model.Slot("usb-0000:00:14.0-1.2")->State, SlotState::Waiting);
    // With no finished board the yield has to be 0, not the result of dividing zero by zero.
    EXPECT_DOUBLE_EQ(model.Counts().Yield(), 0.0);
    model.BoardArrived("usb-0000:00:14.0-1.2", "A", false);
    model.Progress("usb-0000:00:14.0-1.2", 140, "Write to Flash...");
    // Progress of 140 is held to 100.
    EXPECT_EQ(model.Slot("usb-0000:00:14.0-1.2")->Percent, 100);
    EXPECT_EQ(model.Slot("usb-0000:00:14.0-1.2")->Name, "left");
    model.AttemptEnded("usb-0000:00:14.0-1.2", Fail());
    model.AttemptEnded("usb-0000:00:14.0-1.2", Pass());  // passed on its retry: one board, one pass
    model.BoardArrived("usb-0000:00:14.0-1.3", "B", false);
    model.AttemptEnded("usb-0000:00:14.0-1.3", Fail());
    model.AttemptEnded("usb-0000:00:14.0-1.3", Fail());
    model.AttemptEnded("usb-0000:00:14.0-1.3", Fail());
    // A slot that was never named shows its location as its name.
    EXPECT_EQ(model.Slot("usb-0000:00:14.0-1.3")->Name, "usb-0000:00:14.0-1.3");
    EXPECT_EQ(model.Counts().Passed, 1);
    EXPECT_EQ(model.Counts().Failed, 1);
    EXPECT_EQ(model.Counts().Attempts, 5);
    // One passed board of two gives 50. Counting attempts would give 1 of 5, or 20.
    EXPECT_DOUBLE_EQ(model.Counts().Yield(), 50.0);
    model.Progress("usb-0000:00:14.0-1.3", 30, "late");  // not running: ignored
    EXPECT_EQ(model.Slot("usb-0000:00:14.0-1.3")->Stage, "");

    StationModel numbered(0, 0, false);
    // Locations that are numbers sort by value, so "2" comes before "10", which plain text order
    // would reverse. Other names follow after them.
    for (const char* location : {"10", "2", "1", "usb-1"})
        numbered.BoardArrived(location, "", false);
    std::vector<std::string> order;
    for (const SlotView& slot : numbered.Slots())
        order.push_back(slot.Location);
    EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "10", "usb-1"}));
}

}  // namespace

TEST(StationModel, ABoardWithoutAUnitSerialIsRefusedAndItsAttemptNotCounted)
{
    StationModel model(1, 0, false);
    ASSERT_EQ(model.BoardArrived("A", "SN1", false), StationModel::Arrival::Start);
    model.UnitSerialGiven("A", "QZ000007");
    EXPECT_EQ(model.Slot("A")->UnitSerial, "QZ000007");
    model.AttemptEnded("A", Pass());
    model.BoardLeft("A");
    ASSERT_EQ(model.BoardArrived("A", "SN2", false), StationModel::Arrival::Start);
    EXPECT_EQ(model.Slot("A")->UnitSerial, "") << "the last board's number shown for the next";
    // The arrival was answered with Start, but no number could be given. NotRun turns the slot to
    // Refused and adds to Refused alone, so Attempts and Passed still hold only the first board.
    model.NotRun("A", "Unit serials used up: 1 to 7");
    EXPECT_EQ(model.Slot("A")->State, SlotState::Refused);
    EXPECT_EQ(model.Slot("A")->Reason, "Unit serials used up: 1 to 7");
    EXPECT_EQ(model.Counts().Refused, 1);
    EXPECT_EQ(model.Counts().Attempts, 1) << "only the first board was run";
    EXPECT_EQ(model.Counts().Passed, 1);
}
