#pragma once
// "Passed before" asked of the line database within a bound: a station asks
// it before flashing a board its own records do not know as passed, and goes
// on with its own answer when the line database does not answer in time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct pg_conn;

enum class LineAnswer { Passed, NotPassed, NoAnswer };

class LinePassedCheck {
public:
    explicit LinePassedCheck(std::string conninfo);
    ~LinePassedCheck();
    LinePassedCheck(const LinePassedCheck&) = delete;
    LinePassedCheck& operator=(const LinePassedCheck&) = delete;

    // Whether a board with this serial passed in this job anywhere on the
    // line; returns within about boundMs (connecting and looking up the host
    // name included). NoAnswer with a message when the line database did not
    // answer in time or could not be asked. The connection is kept for the
    // next question. NotPassed for an empty serial, and before any station
    // has made the line database's schema (nothing has passed on it yet).
    LineAnswer Ask(const std::string& job, const std::string& serial, std::uint32_t boundMs, std::string& message);

private:
    LineAnswer Drop(const std::string& message, std::string& out);

    const std::string conninfo_;
    pg_conn* conn_ = nullptr;
};

// The same on a thread of its own, so that the thread that asks (a station's
// loop, serving every slot) never waits: done runs on that thread within
// about boundMs of the question, questions answered in turn.
class LinePassedAsker {
public:
    using Done = std::function<void(LineAnswer answer, const std::string& message)>;
    explicit LinePassedAsker(std::string conninfo);
    // Ends the thread once the question being asked is answered (within its bound).
    ~LinePassedAsker();
    LinePassedAsker(const LinePassedAsker&) = delete;
    LinePassedAsker& operator=(const LinePassedAsker&) = delete;

    void Ask(std::string job, std::string serial, std::uint32_t boundMs, Done done);

private:
    struct Question {
        std::string Job;
        std::string Serial;
        std::chrono::steady_clock::time_point Deadline;
        Done Callback;
    };
    void Run();

    LinePassedCheck check_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Question> questions_;
    bool stop_ = false;
    std::thread thread_;
};

// The job key line_check: "bounded" (the default) goes on with the local
// answer when the line database is late; "strict" waits for it (Ask again
// until it answers) before anything is flashed.
