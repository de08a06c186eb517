#pragma once
// Unit serial leases from the line database, taken on a thread of their own
// so that a station's loop never waits for the network longer than a take's
// bound: the book asks, the thread connects and takes the lease in one
// transaction, and the book finds it at its next call (or within the bound).
#include "line/LineDatabase.h"
#include "station/UnitSerialBook.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class LineUnitSerialLeases : public UnitSerialLeaseSource {
public:
    // The leases are recorded for this station (host and station name) and job.
    LineUnitSerialLeases(std::string conninfo, std::string host, std::string station, std::string job);
    // Waits for the request under way (bounded by the link's time-outs).
    ~LineUnitSerialLeases() override;
    LineUnitSerialLeases(const LineUnitSerialLeases&) = delete;
    LineUnitSerialLeases& operator=(const LineUnitSerialLeases&) = delete;

    bool FromLine() const override { return true; }
    Answer TakeLease(const UnitSerialField& field, const std::string& book, std::uint32_t waitMs,
                     UnitSerialLease& lease, std::string& message) override;
    Standing CheckHeld(const UnitSerialField& field, const std::string& book, const HeldUnitSerialLeases& held,
                       std::uint32_t waitMs) override;

private:
    // What the thread learnt of one range (first..last of a field).
    struct Range {
        std::optional<UnitSerialLease> Ready;  // taken, not handed to the book yet
        bool UsedUp = false;
        bool Taking = false;
        bool Checking = false;
        Standing Checked = Standing::Unknown;
    };
    struct Request {
        bool Check = false;  // else a take
        UnitSerialField Field;
        std::string Book;
        HeldUnitSerialLeases Held;
    };
    using Key = std::pair<std::int64_t, std::int64_t>;
    static Key KeyOf(const UnitSerialField& field) { return {field.First, field.Last}; }
    void Run();
    void Serve(const Request& request);
    bool Connected(std::string& message);

    const std::string conninfo_;
    LineDatabase::LeaseTaker taker_;
    std::unique_ptr<LineDatabase> db_;  // the thread's alone

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable answered_;
    std::deque<Request> requests_;
    std::map<Key, Range> ranges_;
    std::vector<std::int64_t> taken_;  // lease ids taken by this process
    bool away_ = false;                // the last request did not reach the line database
    std::string problem_;              // why
    bool stop_ = false;
    std::thread thread_;
};
