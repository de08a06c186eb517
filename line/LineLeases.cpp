/*
 * Hands lease requests to one worker thread, the only one that talks to the line database, so a
 * caller waits for an answer no longer than its waitMs. TakeLease and CheckHeld queue a request
 * and read the state kept for the field's range; Run pops requests in order and Serve writes each
 * outcome into that state. mutex_ guards the queue, the ranges and the flags, and is released
 * during database work. An answer that comes after the caller stopped waiting is kept for a later
 * call.
 */
#include "line/LineLeases.h"

#include <chrono>

// thread_ is the last member declared, so the mutex, the queue and taker_ exist before Run starts
// using them.
LineUnitSerialLeases::LineUnitSerialLeases(std::string conninfo, std::string host, std::string station,
                                           std::string job)
    : conninfo_(std::move(conninfo)), taker_{std::move(job), std::move(host), std::move(station), {}},
      thread_([this] { Run(); })
{
}

LineUnitSerialLeases::~LineUnitSerialLeases()
{
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

UnitSerialLeaseSource::Answer LineUnitSerialLeases::TakeLease(const UnitSerialField& field, const std::string& book,
                                                              std::uint32_t waitMs, UnitSerialLease& lease,
                                                              std::string& message)
{
    std::unique_lock lock(mutex_);
    // The reference stays valid while the wait below releases the mutex: map nodes do not move and
    // no entry is erased.
    Range& range = ranges_[KeyOf(field)];
    // One take at most is pending per range: three calls with waitMs 0 queue one request and
    // return Unavailable until Serve fills Ready.
    if (!range.Ready && !range.UsedUp && !range.Taking) {
        range.Taking = true;
        requests_.push_back({false, field, book, {}});
        wake_.notify_all();
    }
    // Waited for only while the line database answers: while it is away the
    // slots must not wait on each take.
    if (range.Taking && waitMs > 0 && !away_)
        answered_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return !range.Taking; });
    if (range.Ready) {
        lease = *range.Ready;
        range.Ready.reset();
        return Answer::Granted;
    }
    if (range.UsedUp)
        return Answer::RangeUsedUp;
    message = away_ ? problem_ : "waiting for a lease from the line database";
    return Answer::Unavailable;
}

UnitSerialLeaseSource::Standing LineUnitSerialLeases::CheckHeld(const UnitSerialField& field, const std::string& book,
                                                                const HeldUnitSerialLeases& held, std::uint32_t waitMs)
{
    std::unique_lock lock(mutex_);
    Range& range = ranges_[KeyOf(field)];
    // A failed check leaves Checked at Unknown, so the next call asks again; Good or Stale is kept
    // from then on, whatever held contains.
    if (range.Checked == Standing::Unknown && !range.Checking) {
        range.Checking = true;
        requests_.push_back({true, field, book, held});
        wake_.notify_all();
    }
    if (range.Checking && waitMs > 0 && !away_)
        answered_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return !range.Checking; });
    return range.Checked;
}

void LineUnitSerialLeases::Run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !requests_.empty(); });
        if (stop_)
            return;
        // Moved out before the unlock, because callers may push to the queue while Serve runs.
        const Request request = std::move(requests_.front());
        requests_.pop_front();
        lock.unlock();
        Serve(request);
        lock.lock();
    }
}

bool LineUnitSerialLeases::Connected(std::string& message)
{
    if (db_ != nullptr && db_->Healthy())
        return true;
    db_ = LineDatabase::Connect(conninfo_, message);
    std::string notice;
    if (db_ != nullptr && !db_->EnsureSchema(notice, message))
        db_.reset();
    return db_ != nullptr;
}

// On the thread: one request to the line database, its answer kept for the book.
void LineUnitSerialLeases::Serve(const Request& request)
{
    LineDatabase::LeaseTaker taker = taker_;
    taker.Book = request.Book;
    std::vector<std::int64_t> own;
    {
        const std::lock_guard lock(mutex_);
        own = taken_;
    }
    std::string message;
    UnitSerialLease lease;
    bool usedUp = false;
    bool stale = false;
    bool done = Connected(message);
    if (done && request.Check)
        done = db_->CheckUnitSerialLeases(request.Field, taker, request.Held, own, stale, message);
    else if (done)
        done = db_->TakeUnitSerialLease(request.Field, taker, lease, usedUp, message);
    if (!done && db_ != nullptr && !db_->Healthy())
        db_.reset();

    const std::lock_guard lock(mutex_);
    Range& range = ranges_[KeyOf(request.Field)];
    // Any failure sets this, a failed query included, and callers then stop waiting until a later
    // request succeeds.
    away_ = !done;
    problem_ = message;
    if (request.Check) {
        range.Checking = false;
        if (done)
            range.Checked = stale ? Standing::Stale : Standing::Good;
    } else {
        range.Taking = false;
        if (done && usedUp) {
            range.UsedUp = true;
        } else if (done) {
            range.Ready = lease;
            taken_.push_back(lease.LineId);
        }
    }
    answered_.notify_all();
}
