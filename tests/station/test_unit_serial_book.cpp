/*
 * Checks which unit serial a book gives to a board and that no two boards get the same one. A slot
 * takes a number, which is then held in its name, and either marks it written, after which it
 * stays with that board, or releases it for others. The state lives in a database file, so the
 * tests close and reopen books on one path, and run two at once from threads and from processes.
 * Two fake lease sources stand for a line database that hands out numbers in blocks.
 */
#include "station/UnitSerialBook.h"

#include "core/Utf8Path.h"
#include "station/Records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using Outcome = UnitSerialGrant::Outcome;

// The tests are about who gets which number, so one format and one address serve them all; only
// the range varies.
UnitSerialField Range(std::int64_t first, std::int64_t last)
{
    UnitSerialField field;
    field.Address = 0xE000;
    field.Format = UnitSerialFormat::U32Le;
    field.First = first;
    field.Last = last;
    return field;
}

// The holder is the slot that asks. The USB serial and the number found in flash are the two ways
// a board can be recognised as written before, and both are absent by default.
UnitSerialRequest Board(const std::string& holder, const std::string& usbSerial = "",
                        std::optional<std::int64_t> inFlash = std::nullopt)
{
    return {holder, "panel-7", usbSerial, inFlash};
}

// Each test has a directory named after itself, so the tests do not see one another's numbers.
class UnitSerialBooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        const fs::path dir = fs::path(::testing::TempDir()) /
                             ("unit-serials-" +
                              std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A database left by an earlier run would still hold its written numbers, and the exact
        // numbers expected in the tests would shift.
        fs::remove_all(dir);
        fs::create_directories(dir);
        path_ = Utf8FromPath(dir / "records.sqlite");
    }
    // Calls within one test open the same database, which is how a restart or a second station is
    // played. Without a lease source the book gives numbers from the whole range itself.
    std::unique_ptr<UnitSerialBook> Open(UnitSerialLeaseSource* leases = nullptr)
    {
        std::string message;
        auto book = UnitSerialBook::Open(path_, leases, message);
        EXPECT_NE(book, nullptr) << message;
        return book;
    }
    // Takes a number and writes it, as a slot whose attempt reached the erase pass.
    static std::int64_t Written(UnitSerialBook& book, const UnitSerialField& field, const UnitSerialRequest& board)
    {
        // Kept is accepted as well as Fresh, since a board written before is written again with
        // the number it has. MarkWritten must name the same holder as Take.
        const UnitSerialGrant grant = book.Take(field, board);
        EXPECT_TRUE(grant.Result == Outcome::Fresh || grant.Result == Outcome::Kept) << grant.Message;
        std::string message;
        EXPECT_TRUE(book.MarkWritten(grant.Number, board.Holder, message)) << message;
        return grant.Number;
    }
    std::string path_;
};

TEST_F(UnitSerialBooks, WrittenNumbersAreNeverGivenAgainReleasedOnesAre)
{
    auto book = Open();
    const UnitSerialField field = Range(100, 199);
    const UnitSerialGrant left = book->Take(field, Board("line-1/left"));
    const UnitSerialGrant right = book->Take(field, Board("line-1/right"));
    EXPECT_EQ(left.Result, Outcome::Fresh);
    EXPECT_EQ(left.Number, 100);
    EXPECT_EQ(right.Number, 101);  // held by the left slot, so not given twice

    std::string message;
    ASSERT_TRUE(book->MarkWritten(101, "line-1/right", message)) << message;
    // The left board leaves before its erase pass: its number is free again.
    ASSERT_TRUE(book->Release(100, "line-1/left", message)) << message;
    // The lowest free number is given, so the released 100 comes before the unused 102. It is now
    // held by the third slot, which is why the next Take skips to 102.
    EXPECT_EQ(book->Take(field, Board("line-1/third")).Number, 100);
    // A written number is not released, and the next board gets a new one.
    ASSERT_TRUE(book->Release(101, "line-1/right", message)) << message;
    EXPECT_EQ(book->Take(field, Board("line-1/right")).Number, 102);

    // Only the slot holding a number writes it.
    EXPECT_FALSE(book->MarkWritten(102, "line-1/left", message));
    EXPECT_EQ(message, "unit serial 102 is not held by line-1/left");
}

TEST_F(UnitSerialBooks, ASlotTakingAgainGivesUpWhatItHeldUnwritten)
{
    const UnitSerialField field = Range(1, 50);
    {
        // The block ends without a Release. Number 1 stays held because the hold is in the
        // database and not in the book object.
        auto crashed = Open();
        EXPECT_EQ(crashed->Take(field, Board("s/left")).Number, 1);
        EXPECT_EQ(crashed->Take(field, Board("s/right")).Number, 2);
        std::string message;
        ASSERT_TRUE(crashed->MarkWritten(2, "s/right", message)) << message;
    }  // the station ends without releasing number 1
    auto restarted = Open();
    EXPECT_EQ(restarted->Take(field, Board("s/right")).Number, 3);  // 1 is still the left slot's
    EXPECT_EQ(restarted->Take(field, Board("s/left")).Number, 1);   // the left slot gave up 1 and took it anew
    std::string message;
    ASSERT_TRUE(restarted->MarkWritten(1, "s/left", message)) << message;
    // 1 and 2 are written and 3 is held by the right slot, so 4 is the lowest free one.
    EXPECT_EQ(restarted->Take(field, Board("s/left")).Number, 4);  // 3 is still the right slot's
}

TEST_F(UnitSerialBooks, ABoardWrittenBeforeKeepsItsNumber)
{
    auto book = Open();
    const UnitSerialField field = Range(1, 1000);
    // A new database starts at 1, so these three take 1, 2 and 3, and the next fresh number is 4.
    const std::int64_t withSerial = Written(*book, field, Board("a/left", "USB-77"));
    const std::int64_t withoutSerial = Written(*book, field, Board("a/right"));
    const std::int64_t other = Written(*book, field, Board("a/right"));
    ASSERT_EQ(std::set<std::int64_t>({withSerial, withoutSerial, other}).size(), 3u);

    struct Case {
        const char* Name;
        UnitSerialRequest Board;
        Outcome Result;
        std::int64_t Number;
    };
    // A known USB serial decides first, even with 999 in flash. The number in flash counts only
    // when this book wrote it for a board without a USB serial; that is why the number of USB-77
    // is not kept for a board that merely carries it in flash. The fresh cases all expect 4: they
    // share the holder b/x and write nothing, so each Take gives up the 4 of the one before and
    // gets it again.
    const Case cases[] = {
        {"by its USB serial, whatever its flash holds", Board("b/x", "USB-77", 999), Outcome::Kept, withSerial},
        {"without a USB serial, by the number in its flash", Board("b/x", "", withoutSerial), Outcome::Kept,
         withoutSerial},
        {"a number in flash this book never wrote", Board("b/x", "", 500), Outcome::Fresh, 4},
        {"a number in flash written for a board with a USB serial", Board("b/x", "", withSerial), Outcome::Fresh, 4},
        {"a number in flash outside the range", Board("b/x", "", 5000), Outcome::Fresh, 4},
        {"a new USB serial", Board("b/x", "USB-78", withSerial), Outcome::Fresh, 4},
    };
    for (const Case& c : cases) {
        const UnitSerialGrant grant = book->Take(field, c.Board);
        EXPECT_EQ(grant.Result, c.Result) << c.Name;
        EXPECT_EQ(grant.Number, c.Number) << c.Name;
    }
    // A kept number is written again by the slot that now holds the board.
    std::string message;
    // The number was written by a/left. Keeping it moves the hold to c/y, without which
    // MarkWritten would refuse the new slot.
    ASSERT_EQ(book->Take(field, Board("c/y", "USB-77")).Result, Outcome::Kept);
    EXPECT_TRUE(book->MarkWritten(withSerial, "c/y", message)) << message;
    // A board of another range gets a number of that range.
    EXPECT_EQ(book->Take(Range(2000, 2100), Board("c/z", "USB-77")).Number, 2000);
}

TEST_F(UnitSerialBooks, TheRangeUsedUpIsAClearState)
{
    auto book = Open();
    const UnitSerialField field = Range(7, 9);
    Written(*book, field, Board("s/1"));
    Written(*book, field, Board("s/1"));
    EXPECT_EQ(book->Take(field, Board("s/2")).Number, 9);  // held, not written
    const UnitSerialGrant none = book->Take(field, Board("s/3"));
    // A number that is only held also blocks the range: 7 and 8 are written, and 9 may still come
    // back. The release below shows that this state can end.
    EXPECT_EQ(none.Result, Outcome::RangeUsedUp);
    EXPECT_EQ(none.Message, "Unit serials used up: every number of 7..9 is written into a board or held by another slot");
    std::string message;
    ASSERT_TRUE(book->Release(9, "s/2", message)) << message;
    EXPECT_EQ(book->Take(field, Board("s/3")).Number, 9);
    ASSERT_TRUE(book->MarkWritten(9, "s/3", message)) << message;
    // The same answer as before, but now 9 is written and no release can bring it back.
    EXPECT_EQ(book->Take(field, Board("s/2")).Result, Outcome::RangeUsedUp);
    // A wider range goes on after the numbers of the narrower one.
    EXPECT_EQ(book->Take(Range(7, 20), Board("s/2")).Number, 10);
}

// A line database as a lease source: count numbers at a time from the next
// unleased one, or away.
class FakeLeases : public UnitSerialLeaseSource {
public:
    Answer TakeLease(const UnitSerialField& field, const std::string&, std::uint32_t, UnitSerialLease& lease,
                     std::string& message) override
    {
        // Counted before the source can refuse, so calls made while it is away are included.
        ++calls;
        if (away) {
            message = "the line database does not answer";
            return Answer::Unavailable;
        }
        if (next > field.Last)
            return Answer::RangeUsedUp;
        // The last block is cut at the end of the range. With next at 40 and a count of 2 the
        // blocks up to 45 are 40..41, 42..43 and 44..45.
        lease = {next, std::min(next + count - 1, field.Last)};
        next = lease.Last + 1;
        return Answer::Granted;
    }
    std::int64_t next = 1;
    std::int64_t count = 2;
    bool away = false;
    int calls = 0;
};

TEST_F(UnitSerialBooks, NumbersComeFromLeasesWhileTheSourceIsAway)
{
    FakeLeases line;
    // Starting at 40 shows that numbers come from the lease: a book using the range itself would
    // begin at 1.
    line.next = 40;
    auto book = Open(&line);
    const UnitSerialField field = Range(1, 45);
    EXPECT_EQ(Written(*book, field, Board("s/1")), 40);
    line.away = true;  // the station goes on with what its lease holds
    EXPECT_EQ(Written(*book, field, Board("s/1")), 41);
    const UnitSerialGrant waiting = book->Take(field, Board("s/1"));
    // NoLease is a passing state, unlike RangeUsedUp: the source could not be asked, and the same
    // slot gets 42 as soon as it answers again.
    EXPECT_EQ(waiting.Result, Outcome::NoLease);
    EXPECT_EQ(waiting.Message, "No unit serials left in this station's lease: the line database does not answer");
    line.away = false;
    EXPECT_EQ(Written(*book, field, Board("s/1")), 42);
    // The calls are the block 40..41, the one refused while away, and 42..43. The second number of
    // each block needs no call.
    EXPECT_EQ(line.calls, 3);  // one lease taken for each two numbers, plus the refused call
    EXPECT_EQ(Written(*book, field, Board("s/1")), 43);
    EXPECT_EQ(Written(*book, field, Board("s/1")), 44);
    EXPECT_EQ(Written(*book, field, Board("s/1")), 45);
    const UnitSerialGrant usedUp = book->Take(field, Board("s/1"));
    EXPECT_EQ(usedUp.Result, Outcome::RangeUsedUp);
    EXPECT_EQ(usedUp.Message, "Unit serials used up: 1..45");
}

// A line database's leases: count numbers at a time with ids of their own,
// and its verdict on the leases a book held before.
class FakeLineLeases : public UnitSerialLeaseSource {
public:
    // Marks the leases as those of a line database. The test below shows what the book does with
    // such a source: it asks for the next block ahead and has the blocks it holds checked after a
    // restart.
    bool FromLine() const override { return true; }
    Answer TakeLease(const UnitSerialField& field, const std::string& book, std::uint32_t waitMs,
                     UnitSerialLease& lease, std::string&) override
    {
        // The waits and book ids are kept so that the test can tell a call that may block from one
        // made ahead.
        waits.push_back(waitMs);
        books.insert(book);
        if (next > field.Last)
            return Answer::RangeUsedUp;
        // The block size comes from the field here, not from the source. Ids count up from 1, so
        // the newest lease has the highest id.
        lease = {next, std::min(next + field.Lease - 1, field.Last), ++id};
        next = lease.Last + 1;
        return Answer::Granted;
    }
    // Gives whatever verdict the test has set and keeps a copy of what the book said it holds.
    Standing CheckHeld(const UnitSerialField&, const std::string&, const HeldUnitSerialLeases& held,
                       std::uint32_t) override
    {
        checked.push_back(held);
        return standing;
    }
    std::int64_t next = 1;
    std::int64_t id = 0;
    Standing standing = Standing::Good;
    std::vector<std::uint32_t> waits;
    std::set<std::string> books;
    std::vector<HeldUnitSerialLeases> checked;
};

TEST_F(UnitSerialBooks, LineLeasesAreTakenAheadKeptOverARestartAndDroppedWhenStale)
{
    UnitSerialField field = Range(1, 1000);
    // With blocks of 4 from 101 on, the leases are 101..104, 105..108, 109..112 and 113..116, with
    // ids 1 to 4.
    field.Lease = 4;
    {
        // The whole range of the local source is no line lease.
        auto local = Open();
        // This writes 1 under a book without a source. When the same database is opened with the
        // line source, the numbers from 2 on must not be used, so the next one is 101.
        EXPECT_EQ(Written(*local, field, Board("s/1")), 1);
    }
    FakeLineLeases line;
    line.next = 101;
    {
        auto book = Open(&line);
        EXPECT_EQ(Written(*book, field, Board("s/1")), 101);
        EXPECT_EQ(line.waits, (std::vector<std::uint32_t>{300})) << "the first lease is waited for";
        // Taking 102 leaves 103 and 104, half of the block, and makes the book ask for 105..108.
        EXPECT_EQ(Written(*book, field, Board("s/1")), 102);
        EXPECT_EQ(line.waits.size(), 2u) << "half the lease left: the next one asked for ahead";
        EXPECT_EQ(line.waits.back(), 0u) << "without waiting";
        // Crosses from 104 into the block taken ahead. At 106 that one is half used as well, so
        // 109..112 is fetched before the book closes.
        for (std::int64_t n = 103; n <= 106; ++n)
            EXPECT_EQ(Written(*book, field, Board("s/1")), n);
        ASSERT_EQ(line.books.size(), 1u);
        EXPECT_EQ(*line.books.begin(), book->Id());
        EXPECT_TRUE(line.checked.empty()) << "nothing held from before";
    }
    {
        // Started again: the rest of its lease, once the line database agrees.
        auto book = Open(&line);
        // The rest of 105..108 survives the restart. A new lease here would lose 107 and 108.
        EXPECT_EQ(Written(*book, field, Board("s/1")), 107);
        ASSERT_EQ(line.checked.size(), 1u);
        const HeldUnitSerialLeases& held = line.checked.front();
        // The used-up lease is not asked about; the one taken ahead is.
        ASSERT_EQ(held.Leases.size(), 2u);
        EXPECT_EQ(held.Leases[0].Lease.First, 105);
        EXPECT_EQ(held.Leases[0].Lease.LineId, 2);
        EXPECT_EQ(held.Leases[0].HighestWritten, 106);
        EXPECT_EQ(held.Leases[1].Lease.First, 109);
        // With nothing written the value is one below the block's first number: 109 - 1 = 108.
        EXPECT_EQ(held.Leases[1].HighestWritten, 108) << "none written";
        EXPECT_EQ(held.NewestId, 3);
        EXPECT_EQ(Written(*book, field, Board("s/1")), 108);
        EXPECT_EQ(line.checked.size(), 1u) << "asked once";
    }
    {
        // Not answered: the station goes on with its lease, and asks again.
        line.standing = UnitSerialLeaseSource::Standing::Unknown;
        auto book = Open(&line);
        const UnitSerialGrant grant = book->Take(field, Board("s/1"));
        EXPECT_EQ(grant.Number, 109);
        // The check was made once when the book was opened above and answered Good. While the
        // answer is Unknown it is repeated on each Take, so the count goes from 1 to 3.
        book->Take(field, Board("s/1"));
        EXPECT_EQ(line.checked.size(), 3u);
        // Stale (a restored database): none of its numbers again, a new lease.
        line.standing = UnitSerialLeaseSource::Standing::Stale;
        // The block 109..112 is dropped whole, including the 109 this slot holds unwritten. The
        // new lease is 113..116, which moves the source on to 117.
        const std::int64_t fresh = book->Take(field, Board("s/1")).Number;
        EXPECT_EQ(fresh, 113) << "a new lease, after 109..112";
        EXPECT_EQ(line.next, 117);
    }
    auto book = Open(&line);
    // Only a lower bound is checked, since the source still answers Stale and the reopened book
    // may drop 113..116 too. Nothing from before 113 may come back.
    EXPECT_GE(Written(*book, field, Board("s/1")), 113);
}

// Each worker takes and writes count numbers in slots of its own.
void TakeMany(const std::string& path, const std::string& station, int count, std::vector<std::int64_t>& numbers,
              bool& ok)
{
    std::string message;
    auto book = UnitSerialBook::Open(path, nullptr, message);
    ok = book != nullptr;
    const UnitSerialField field = Range(1, 100000);
    // A failure ends the loop, so a worker that went wrong hands back fewer numbers than asked
    // for. Each number is written before its slot takes again, so none is given up.
    for (int i = 0; ok && i < count; ++i) {
        const std::string holder = station + "/slot-" + std::to_string(i % 4);
        const UnitSerialGrant grant = book->Take(field, {holder, "panel-7", "", std::nullopt});
        // MarkWritten runs only for a Fresh grant. Kept would be wrong here, because these boards
        // have neither a USB serial nor a number in flash.
        ok = grant.Result == Outcome::Fresh && book->MarkWritten(grant.Number, holder, message);
        EXPECT_TRUE(ok) << station << ", number " << i + 1 << ": " << grant.Message << message;
        numbers.push_back(grant.Number);
    }
}

// No duplicates, the right amount, a first of 1 and a last equal to the amount together prove that
// exactly 1 to count were given. The list is a copy, so sorting it leaves the caller's order
// alone.
void ExpectEachOnce(std::vector<std::int64_t> numbers, std::size_t count)
{
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end()) << "a number was given twice";
    ASSERT_EQ(numbers.size(), count);
    EXPECT_EQ(numbers.front(), 1);
    EXPECT_EQ(numbers.back(), static_cast<std::int64_t>(count));  // none skipped
}

TEST_F(UnitSerialBooks, TwoConnectionsInThreadsNeverShareANumber)
{
    // Opened and closed again before the workers start, so that they meet on a database that is
    // already there.
    ASSERT_NE(Open(), nullptr);
    std::vector<std::int64_t> first, second;
    bool firstOk = false, secondOk = false;
    // std::thread copies its arguments, so the results need std::ref to reach these variables.
    // Each worker has a list and a flag of its own, and neither is read before both joins.
    std::thread a(TakeMany, path_, "line-1", 150, std::ref(first), std::ref(firstOk));
    std::thread b(TakeMany, path_, "line-2", 150, std::ref(second), std::ref(secondOk));
    a.join();
    b.join();
    EXPECT_TRUE(firstOk);
    EXPECT_TRUE(secondOk);
    first.insert(first.end(), second.begin(), second.end());
    ExpectEachOnce(first, 300);
}

#ifndef _WIN32

// Processes share no memory, so only the database can keep them apart; a lock inside one process
// would pass the thread test above and fail this one.
TEST_F(UnitSerialBooks, TwoStationProcessesNeverShareANumber)
{
    // The records and the book share the database, as a station opens them.
    std::string message;
    // Both stores are closed by the end of their statements, before the first fork. An SQLite
    // connection must not be carried over into a child process.
    ASSERT_NE(RecordStore::Open(path_, message), nullptr) << message;
    ASSERT_NE(Open(), nullptr);
    std::vector<std::int64_t> numbers;
    std::vector<pid_t> children;
    std::vector<int> pipes;
    for (const char* station : {"line-1", "line-2"}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            std::vector<std::int64_t> taken;
            bool ok = false;
            // The child opens its own book. Expectations that fail in here do not reach the
            // parent's test result, so ok has to travel in the exit status.
            TakeMany(path_, station, 200, taken, ok);
            const auto bytes = static_cast<ssize_t>(taken.size() * sizeof(std::int64_t));
            // _exit leaves at once, without running exit handlers or going on with the parent's
            // tests. The 200 numbers of 8 bytes are 1600 bytes, sent in one write; a short write
            // counts as a failure.
            _exit(ok && write(fds[1], taken.data(), static_cast<std::size_t>(bytes)) == bytes ? 0 : 1);
        }
        // The parent has to give up its write end, or the read below would never see the end of
        // the data and would hang. Doing it before the next fork also keeps the second child from
        // inheriting it.
        close(fds[1]);
        children.push_back(pid);
        pipes.push_back(fds[0]);
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        std::int64_t number = 0;
        // Ends when the child has exited and read returns 0. The pipe is emptied before waitpid,
        // so a child blocked on a full pipe could not keep the parent waiting forever.
        while (read(pipes[i], &number, sizeof number) == sizeof number)
            numbers.push_back(number);
        close(pipes[i]);
        int status = 0;
        ASSERT_EQ(waitpid(children[i], &status, 0), children[i]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "station process ended with " << status;
    }
    // Two children with 200 numbers each must have taken exactly 1 to 400 between them, in
    // whatever order.
    ExpectEachOnce(numbers, 400);
}

#endif

}  // namespace
