#pragma once
// The sender: takes the station's local records that the line database does
// not hold yet to it, oldest first, each once. A local row is marked sent only
// after the server has committed it; one sent again after a lost reply is
// stored once, by its attempt id. While the line database cannot be reached
// the sender tries again after a back-off that doubles up to a bound. A record
// the line database refuses itself (a value it does not take) is kept
// locally, marked refused with the server's reason, and the sender goes on
// with the next; refused records are tried again when a sender starts anew.
#include "line/LineLink.h"
#include "station/Records.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct LineSenderTiming {
    std::uint32_t FirstRetryMs = 1000;
    std::uint32_t MaxRetryMs = 60000;
    // How often an idle sender looks for rows another process added.
    std::uint32_t IdlePollMs = 5000;
    std::size_t Batch = 100;
    // How long the station's end waits for the line database before the
    // query in flight is cancelled (what is not sent stays for the next start).
    std::uint32_t StopGraceMs = 2000;
};

struct LineStatus {
    std::int64_t Waiting = -1;      // local rows still to be sent; -1 before the first count
    std::int64_t Refused = 0;       // local rows the line database refused
    std::string Refusal;            // the server's reason for the newest of them
    std::string LastSentUtc;        // TimeUtc text of the last successful send; empty before it
    bool Connected = false;
    std::string Problem;            // why the last pass stopped; empty when it did not
};

// "line database: 12 records waiting (last sent 2026-12-16 14:03:07 UTC)",
// "line database: all records sent (...)", "... (nothing sent yet)", and
// "...; 1 record refused: <the server's reason>".
std::string LineStatusText(const LineStatus& status);

// The sender's work, driven by whoever owns the clock: Pass at the time it
// asks for. Not thread-safe but for Status().
class LineSender {
public:
    using WallClock = std::function<std::string()>;  // TimeUtc text of now
    using Notice = std::function<void(const std::string&)>;

    LineSender(RecordStore& store, LineLink& link, LineSenderTiming timing = {}, WallClock wallClock = {},
               Notice notice = {});

    // Sends what is waiting; returns the milliseconds until the next pass.
    // stop is looked at between records.
    std::uint32_t Pass(const std::function<bool()>& stop = {});
    // Whether the last pass failed: a new local record then waits for the
    // back-off rather than starting a pass at once.
    bool BackingOff() const { return failures_ > 0; }
    LineStatus Status() const;
    // A new local record is committed: the rows waiting are counted again at
    // once, since the last count may have come before it (thread-safe, like
    // Status(); waits at most for the sender's own step on the local records).
    void Recorded();

private:
    std::uint32_t Failed(const std::string& problem);
    bool Stored(const AttemptRecord& record, std::string& message);
    bool Refuse(const AttemptRecord& record, const std::string& reason, std::string& message);
    bool ReadBatch(std::int64_t after, std::string& message);
    void CountLocked();  // storeMutex_ held
    void Tell(const std::string& text);

    RecordStore& store_;
    LineLink& link_;
    const LineSenderTiming timing_;
    WallClock wallClock_;
    Notice notice_;
    int failures_ = 0;
    std::string lastProblem_;    // told once, until the link works again
    std::string lastRefusal_;    // told once while it repeats
    bool retryRefused_ = true;   // until a pass has gone through every row
    std::vector<AttemptRecord> rows_;

    // Held for every use of store_ and the count that follows it, so that a
    // count (on any thread) and the sender's marks are applied in the order
    // they happened on the local records: the count shown is never older
    // than a mark already made.
    std::mutex storeMutex_;
    mutable std::mutex statusMutex_;
    LineStatus status_;
};

// The sender on a thread of its own. Wake() and Status() never wait for the
// line database, whatever it does.
class LineSenderThread {
public:
    // Notices (schema created, line database unreachable, reachable again)
    // are told on the sender's thread.
    LineSenderThread(std::unique_ptr<RecordStore> store, std::unique_ptr<LineLink> link, LineSenderTiming timing = {},
                     LineSender::Notice notice = {});
    // Stops the thread; waits for the record being sent at most
    // timing.StopGraceMs, then cancels it (it stays unsent locally).
    ~LineSenderThread();
    LineSenderThread(const LineSenderThread&) = delete;
    LineSenderThread& operator=(const LineSenderThread&) = delete;

    // A new local record is committed: send it soon (at once unless backing off).
    void Wake();
    LineStatus Status() const;

private:
    void Run();

    std::unique_ptr<RecordStore> store_;
    std::unique_ptr<LineLink> link_;
    LineSender sender_;
    const std::chrono::milliseconds grace_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point stopAt_;
    std::condition_variable wake_;
    bool woken_ = true;  // the first pass runs at once
    bool stop_ = false;
    std::thread thread_;
};

// What a station starts when its job or command line names a line database:
// the sender over its own connection to the local records at localPath and a
// libpq link to conninfo, the records stored with this PC's host name.
// nullptr with a message (never a password) when the CONNINFO is refused or
// the local records cannot be opened.
std::unique_ptr<LineSenderThread> StartLineSender(const std::string& localPath, const std::string& conninfo,
                                                  LineSender::Notice notice, std::string& message);
