/*
 * Moves records from the local store to the line database, one pass at a time. A pass reads a
 * batch, opens the link if there is something to send, then sends row by row and marks each
 * outcome locally; a failure closes the link and yields a growing delay. LineSenderThread runs the
 * passes and sleeps in between until the delay is over or Wake cuts it short. Where both are held,
 * storeMutex_ is taken before statusMutex_; Status takes only the second, so it does not wait for
 * a store call.
 */
#include "line/LineSender.h"

#include "line/ConnInfo.h"

#include <algorithm>
#include <chrono>

namespace {

std::string NowUtcText()
{
    AttemptRecord stamp;
    StampNow(stamp);
    return stamp.TimeUtc;
}

}  // namespace

std::string LineStatusText(const LineStatus& status)
{
    std::string text = "line database: ";
    if (status.Waiting < 0)
        text += "counting the records waiting";
    else if (status.Waiting == 0)
        text += "all records sent";
    else
        text += std::to_string(status.Waiting) + (status.Waiting == 1 ? " record waiting" : " records waiting");
    // The date is characters 0 to 9 and the time 11 to 18, so 19 characters are needed; character
    // 10, the separator, is left out.
    if (status.LastSentUtc.size() >= 19)
        text += " (last sent " + status.LastSentUtc.substr(0, 10) + " " + status.LastSentUtc.substr(11, 8) + " UTC)";
    else
        text += " (nothing sent yet)";
    if (status.Refused > 0)
        text += "; " + std::to_string(status.Refused) + (status.Refused == 1 ? " record refused: " : " records refused: ") +
                status.Refusal;
    return text;
}

LineSender::LineSender(RecordStore& store, LineLink& link, LineSenderTiming timing, WallClock wallClock, Notice notice)
    : store_(store), link_(link), timing_(timing), wallClock_(wallClock ? std::move(wallClock) : WallClock(NowUtcText)),
      notice_(std::move(notice))
{
    rows_.reserve(timing_.Batch);
}

LineStatus LineSender::Status() const
{
    const std::lock_guard lock(statusMutex_);
    return status_;
}

void LineSender::Recorded()
{
    const std::lock_guard lock(storeMutex_);
    CountLocked();
}

// Called with neither mutex held, so a notice may itself call Status() or Recorded().
void LineSender::Tell(const std::string& text)
{
    if (notice_ && !text.empty())
        notice_(text);
}

// A failed count leaves the earlier figures standing. Takes statusMutex_ itself, so the caller
// must not hold it.
void LineSender::CountLocked()
{
    LineBacklog backlog;
    std::string message;
    if (!store_.CountLineBacklog(backlog, message))
        return;  // the next count tells
    const std::lock_guard lock(statusMutex_);
    status_.Waiting = backlog.Waiting;
    status_.Refused = backlog.Refused;
    status_.Refusal = backlog.LastRefusal;
}

bool LineSender::ReadBatch(std::int64_t after, std::string& message)
{
    const std::lock_guard lock(storeMutex_);
    if (!store_.Unsent(after, retryRefused_, timing_.Batch, rows_, message))
        return false;
    CountLocked();
    return true;
}

// Committed on the server; a crash before the mark sends the row again, and
// the server keeps the one it has.
bool LineSender::Stored(const AttemptRecord& record, std::string& message)
{
    // Held from the mark to the status update, so that a count on another thread cannot fall
    // between them and have this row subtracted twice.
    const std::lock_guard lock(storeMutex_);
    if (!store_.MarkSent(record.AttemptId, message))
        return false;
    if (retryRefused_) {
        CountLocked();  // the row may have been a refused one
    } else {
        const std::lock_guard statusLock(statusMutex_);
        // One sent row is one fewer waiting, which saves a count per record. The check keeps -1
        // (not counted yet) and 0 as they are.
        if (status_.Waiting > 0)
            --status_.Waiting;
    }
    const std::lock_guard statusLock(statusMutex_);
    status_.LastSentUtc = wallClock_();
    status_.Connected = true;
    status_.Problem.clear();
    return true;
}

bool LineSender::Refuse(const AttemptRecord& record, const std::string& reason, std::string& message)
{
    {
        // The scope ends before Tell, so the notice runs without the store locked.
        const std::lock_guard lock(storeMutex_);
        if (!store_.MarkRefused(record.AttemptId, reason, message))
            return false;
        CountLocked();
    }
    if (reason != lastRefusal_)
        Tell("line database: 1 record refused: " + reason + " (" + (record.Serial.empty() ? "no serial" : record.Serial) +
             ", slot " + record.Slot + ", " + record.TimeUtc + "): it stays in the local records");
    lastRefusal_ = reason;
    return true;
}

// Also reached when the local store fails, not only the link. The link is closed in either case,
// so the next pass that has rows opens a new one.
std::uint32_t LineSender::Failed(const std::string& problem)
{
    link_.Close();
    if (problem != lastProblem_)
        Tell(problem);
    lastProblem_ = problem;
    {
        const std::lock_guard lock(statusMutex_);
        status_.Connected = false;
        status_.Problem = problem;
    }
    {
        const std::lock_guard lock(storeMutex_);
        CountLocked();
    }
    // With the defaults the delays are 1000, 2000, 4000 ms and so on; the seventh would be 64000
    // and is cut to 60000. Stopping the shift at 30 keeps a 32-bit start value within 64 bits
    // however long the failures go on.
    const std::uint64_t delay = std::uint64_t{timing_.FirstRetryMs} << std::min(failures_, 30);
    ++failures_;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(delay, timing_.MaxRetryMs));
}

std::uint32_t LineSender::Pass(const std::function<bool()>& stop)
{
    std::string message;
    std::int64_t after = 0;  // rows refused in this pass are not read again in it
    for (;;) {
        if (!ReadBatch(after, message))
            return Failed(message);
        if (rows_.empty())
            break;
        // Opened only once there are rows, so a pass with nothing to send makes no connection.
        if (!link_.IsOpen()) {
            std::string notice;
            if (!link_.Open(notice, message))
                return Failed(message);
            Tell(notice);
        }
        for (const AttemptRecord& record : rows_) {
            // Leaves without touching failures_ or retryRefused_, since the pass has not gone
            // through every row.
            if (stop && stop())
                return timing_.IdlePollMs;
            after = record.Id;
            const LineSend sent = link_.Send(record, message);
            if (sent == LineSend::Failed)
                return Failed(message);
            // Copied because Refuse gets message as its output too, and the reason must not change
            // while it is being stored.
            const std::string reason = message;
            if (sent == LineSend::Refused ? !Refuse(record, reason, message) : !Stored(record, message))
                return Failed(message);
        }
        // A short batch was the last one: 250 rows at 100 a batch end after the third read, while
        // 200 need a third, empty read.
        if (rows_.size() < timing_.Batch)
            break;
    }
    // Reached only when the rows ran out; an early return leaves the flag set, so refused rows are
    // asked for again next time.
    retryRefused_ = false;
    if (failures_ > 0 && !lastProblem_.empty())
        Tell("line database: reachable again");
    failures_ = 0;
    lastProblem_.clear();
    {
        const std::lock_guard lock(statusMutex_);
        status_.Problem.clear();
        status_.Connected = link_.IsOpen();
    }
    return timing_.IdlePollMs;
}

LineSenderThread::LineSenderThread(std::unique_ptr<RecordStore> store, std::unique_ptr<LineLink> link,
                                   LineSenderTiming timing, LineSender::Notice notice)
    : store_(std::move(store)), link_(std::move(link)), sender_(*store_, *link_, timing, {}, std::move(notice)),
      grace_(timing.StopGraceMs)
{
    // Set before the thread starts, so that the first connection can already be given up. The
    // callback locks mutex_, which is why Run releases it during a pass.
    link_->GiveUpWhen([this] {
        const std::lock_guard lock(mutex_);
        return stop_ && std::chrono::steady_clock::now() >= stopAt_ + grace_;
    });
    thread_ = std::thread([this] { Run(); });
}

LineSenderThread::~LineSenderThread()
{
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
        stopAt_ = std::chrono::steady_clock::now();
    }
    wake_.notify_all();
    thread_.join();
}

void LineSenderThread::Wake()
{
    // Counted before mutex_ is taken, so that Run is not held up by the store.
    sender_.Recorded();
    {
        const std::lock_guard lock(mutex_);
        woken_ = true;
    }
    wake_.notify_all();
}

LineStatus LineSenderThread::Status() const
{
    return sender_.Status();
}

void LineSenderThread::Run()
{
    using Clock = std::chrono::steady_clock;
    const auto stopping = [this] {
        const std::lock_guard lock(mutex_);
        return stop_;
    };
    Clock::time_point due = Clock::now();
    std::unique_lock lock(mutex_);
    while (!stop_) {
        // While backing off, a wake does not end the wait, but woken_ stays set until the pass at
        // due.
        wake_.wait_until(lock, due, [&] { return stop_ || (woken_ && !sender_.BackingOff()); });
        if (stop_)
            break;
        if (Clock::now() < due && !(woken_ && !sender_.BackingOff()))
            continue;
        // Cleared before the pass, not after it: a Wake during the pass sets it again and the next
        // one follows at once.
        woken_ = false;
        lock.unlock();
        const std::uint32_t next = sender_.Pass(stopping);
        lock.lock();
        due = Clock::now() + std::chrono::milliseconds(next);
    }
}

std::unique_ptr<LineSenderThread> StartLineSender(const std::string& localPath, const std::string& conninfo,
                                                  LineSender::Notice notice, std::string& message)
{
    if (!CheckConnInfo(conninfo, message))
        return nullptr;
    auto store = RecordStore::Open(localPath, message);
    if (store == nullptr)
        return nullptr;
    return std::make_unique<LineSenderThread>(std::move(store), MakePgLineLink(conninfo, LocalHostName()),
                                              LineSenderTiming{}, std::move(notice));
}
