#pragma once
// A line database in memory for the sender's tests: it stores a record once
// per attempt id, like the real one, and fails where a test tells it to.
#include "line/LineLink.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class FakeLineLink : public LineLink {
public:
    bool Open(std::string& notice, std::string& message) override
    {
        const std::lock_guard lock(mutex_);
        ++opens;
        if (refuseOpens > 0) {
            --refuseOpens;
            message = openProblem;
            return false;
        }
        notice = ++successfulOpens == 1 ? "line database: schema created (version 2)" : "";
        open_ = true;
        return true;
    }
    bool IsOpen() const override { return open_; }
    void Close() override { open_ = false; }
    LineSend Send(const AttemptRecord& record, std::string& message) override
    {
        std::unique_lock lock(mutex_);
        sent.push_back(record.AttemptId);
        if (holdSends) {
            inSend = true;
            changed_.notify_all();
            // Like a server that never answers: only the sender giving up ends it.
            while (holdSends && !(giveUp_ && giveUp_()))
                changed_.wait_for(lock, std::chrono::milliseconds(5));
            inSend = false;
            if (holdSends) {
                ++givenUp;
                message = "the station stopped before the line database answered";
                return LineSend::Failed;
            }
        }
        const int count = static_cast<int>(sent.size());
        if (count == failSend) {
            message = "server closed the connection unexpectedly";
            return LineSend::Failed;
        }
        if (refuseSerials.count(record.Serial) > 0) {
            message = "value too long for type character varying(8) (SQLSTATE 22001)";
            return LineSend::Refused;
        }
        if (ids_.insert(record.AttemptId).second)
            stored.push_back(record.AttemptId);
        if (count == loseReply) {
            message = "server closed the connection unexpectedly";  // after the commit
            return LineSend::Failed;
        }
        return LineSend::Stored;
    }
    void GiveUpWhen(std::function<bool()> giveUp) override
    {
        const std::lock_guard lock(mutex_);
        giveUp_ = std::move(giveUp);
    }

    void WaitUntilInSend()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return inSend; });
    }
    void Release()
    {
        {
            const std::lock_guard lock(mutex_);
            holdSends = false;
        }
        changed_.notify_all();
    }
    std::vector<std::string> Stored()
    {
        const std::lock_guard lock(mutex_);
        return stored;
    }

    int refuseOpens = 0;                 // the next opens that fail
    std::string openProblem = "cannot connect to the line database: Connection refused";
    int failSend = 0;                    // the send with this number (from 1) fails before storing
    int loseReply = 0;                   // this send stores, then fails
    bool holdSends = false;              // a send waits for Release() or the sender giving up
    std::set<std::string> refuseSerials; // records the server refuses for good
    int givenUp = 0;                     // held sends the sender gave up
    bool inSend = false;
    int opens = 0;
    int successfulOpens = 0;
    std::vector<std::string> sent;       // every send, in order
    std::vector<std::string> stored;     // what the line database holds, in order

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::set<std::string> ids_;
    std::function<bool()> giveUp_;
};

// A link the sender owns that leaves the fake to the test, to be looked at
// after the sender is gone.
class BorrowedLink : public LineLink {
public:
    explicit BorrowedLink(FakeLineLink& fake) : fake_(fake) {}
    bool Open(std::string& notice, std::string& message) override { return fake_.Open(notice, message); }
    bool IsOpen() const override { return fake_.IsOpen(); }
    void Close() override { fake_.Close(); }
    LineSend Send(const AttemptRecord& record, std::string& message) override { return fake_.Send(record, message); }
    void GiveUpWhen(std::function<bool()> giveUp) override { fake_.GiveUpWhen(std::move(giveUp)); }

private:
    FakeLineLink& fake_;
};
