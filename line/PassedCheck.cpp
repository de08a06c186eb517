/*
 * Asks the line database whether a serial has already passed in a job, within a time bound.
 * LinePassedCheck does one blocking question at a time on a connection it keeps; Drop closes that
 * connection when it cannot be made or a query brings no result, and the next question connects
 * anew. LinePassedAsker queues questions for its own thread, which hands each answer to the
 * callback.
 */
#include "line/PassedCheck.h"

#include "line/ConnInfo.h"
#include "line/PgConnect.h"
#include "line/PgWait.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>

LinePassedCheck::LinePassedCheck(std::string conninfo) : conninfo_(std::move(conninfo)) {}

LinePassedCheck::~LinePassedCheck()
{
    PQfinish(conn_);
}

LineAnswer LinePassedCheck::Drop(const std::string& message, std::string& out)
{
    // Closing is needed after a late query: its reply may still arrive, and the connection cannot
    // take another question until then. PQfinish accepts null.
    out = message;
    PQfinish(conn_);
    conn_ = nullptr;
    return LineAnswer::NoAnswer;
}

LineAnswer LinePassedCheck::Ask(const std::string& job, const std::string& serial, std::uint32_t boundMs,
                                std::string& message)
{
    if (serial.empty())
        return LineAnswer::NotPassed;
    // One deadline for connecting and asking together, so a slow connection leaves less time for
    // the query.
    const auto deadline = LineClock::now() + std::chrono::milliseconds(boundMs);
    if (conn_ != nullptr && PQstatus(conn_) != CONNECTION_OK) {
        PQfinish(conn_);
        conn_ = nullptr;
    }
    std::string problem;
    if (conn_ == nullptr) {
        if (!CheckConnInfo(conninfo_, problem))
            return Drop(problem, message);
        conn_ = ConnectWithin(conninfo_, deadline, {}, problem);
        if (conn_ == nullptr) {
            // A connection that ran out of time says so as a query would.
            const bool late = problem.find(LineLateText) != std::string::npos ||
                              problem.find("did not resolve in time") != std::string::npos;
            // ConnectWithin puts "cannot connect to the line database: " before the late text;
            // here it is cut back to the late text alone, the same as for a late query.
            return Drop(late ? LineLateText : problem, message);
        }
    }
    const char* values[] = {job.c_str(), serial.c_str()};
    bool late = false;
    PGresult* result = QueryWithin(conn_, conninfo_,
                                   "SELECT 1 FROM attempts WHERE job = $1 AND serial = $2 AND success LIMIT 1", 2,
                                   values, deadline, {}, problem, &late);
    if (result == nullptr)
        return Drop(late ? problem : "cannot ask the line database: " + problem, message);
    const ExecStatusType status = PQresultStatus(result);
    const bool passed = status == PGRES_TUPLES_OK && PQntuples(result) > 0;
    // Before any station has made the schema nothing has passed on the line.
    const bool answered = status == PGRES_TUPLES_OK || NoSuchTable(result);
    // The connection is kept here, as the result was read to its end; if it has broken, the status
    // check of the next question replaces it.
    if (!answered)
        message = "cannot ask the line database: " + LineError(conn_, conninfo_);
    PQclear(result);
    if (!answered)
        return LineAnswer::NoAnswer;
    return passed ? LineAnswer::Passed : LineAnswer::NotPassed;
}

LinePassedAsker::LinePassedAsker(std::string conninfo) : check_(std::move(conninfo)), thread_([this] { Run(); }) {}

// Questions still queued at this point are not asked and their callbacks do not run.
LinePassedAsker::~LinePassedAsker()
{
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void LinePassedAsker::Ask(std::string job, std::string serial, std::uint32_t boundMs, Done done)
{
    {
        const std::lock_guard lock(mutex_);
        // The deadline is set on queueing, so time spent behind other questions counts.
        questions_.push_back({std::move(job), std::move(serial),
                              std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs), std::move(done)});
    }
    wake_.notify_all();
}

void LinePassedAsker::Run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !questions_.empty(); });
        if (stop_)
            return;
        Question question = std::move(questions_.front());
        questions_.pop_front();
        lock.unlock();
        // A question with a bound of 500 ms that queued for 300 has 200 left; with none left it
        // gets NoAnswer without the database being asked.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(question.Deadline -
                                                                                std::chrono::steady_clock::now());
        std::string message = "the line database did not answer in time";
        const LineAnswer answer =
            left.count() > 0 ? check_.Ask(question.Job, question.Serial, static_cast<std::uint32_t>(left.count()), message)
                             : LineAnswer::NoAnswer;
        // Runs with mutex_ released, so the callback may queue another question. The message has a
        // meaning only with NoAnswer.
        if (question.Callback)
            question.Callback(answer, message);
        lock.lock();
    }
}
