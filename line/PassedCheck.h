#pragma once
// "Passed before" asked of the line database within a bound: a station asks
// it before flashing a board its own records do not know as passed, and goes
// on with its own answer when the line database does not answer in time.
#include <cstdint>
#include <string>

struct pg_conn;

enum class LineAnswer { Passed, NotPassed, NoAnswer };

class LinePassedCheck {
public:
    explicit LinePassedCheck(std::string conninfo);
    ~LinePassedCheck();
    LinePassedCheck(const LinePassedCheck&) = delete;
    LinePassedCheck& operator=(const LinePassedCheck&) = delete;

    // Whether a board with this serial passed in this job anywhere on the
    // line; returns within about boundMs (connecting included, except a host
    // name's look-up: hostaddr avoids it). NoAnswer with a message when the
    // line database did not answer in time or could not be asked. The
    // connection is kept for the next question. NotPassed for an empty serial.
    LineAnswer Ask(const std::string& job, const std::string& serial, std::uint32_t boundMs, std::string& message);

private:
    bool Connect(std::int64_t deadline, std::string& message);
    bool Wait(bool forWrite, std::int64_t deadline);
    LineAnswer Drop(const std::string& message, std::string& out);

    const std::string conninfo_;
    pg_conn* conn_ = nullptr;
};

// The job key line_check: "bounded" (the default) goes on with the local
// answer when the line database is late; "strict" waits for it (Ask again
// until it answers) before anything is flashed.
