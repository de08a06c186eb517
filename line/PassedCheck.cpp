#include "line/PassedCheck.h"

#include "line/ConnInfo.h"
#include "line/LineDatabase.h"
#include "line/SocketWait.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>

namespace {

std::int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

LinePassedCheck::LinePassedCheck(std::string conninfo) : conninfo_(std::move(conninfo)) {}

LinePassedCheck::~LinePassedCheck()
{
    PQfinish(conn_);
}

LineAnswer LinePassedCheck::Drop(const std::string& message, std::string& out)
{
    out = message;
    PQfinish(conn_);
    conn_ = nullptr;
    return LineAnswer::NoAnswer;
}

bool LinePassedCheck::Wait(bool forWrite, std::int64_t deadline)
{
    const std::int64_t left = deadline - NowMs();
    return left > 0 && WaitForSocket(PQsocket(conn_), forWrite, static_cast<int>(left));
}

bool LinePassedCheck::Connect(std::int64_t deadline, std::string& message)
{
    if (!CheckConnInfo(conninfo_, message))
        return false;
    LineConnectParams params;
    MakeLineConnectParams(conninfo_, 5, params);
    conn_ = PQconnectStartParams(params.Keywords.data(), params.Values.data(), 1);
    QuietNotices(conn_);
    if (conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD) {
        message = "cannot connect to the line database: " + LineError(conn_, conninfo_);
        return false;
    }
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    for (;;) {
        if (polling == PGRES_POLLING_OK)
            return PQsetnonblocking(conn_, 1) == 0;
        if (polling == PGRES_POLLING_FAILED) {
            message = "cannot connect to the line database: " + LineError(conn_, conninfo_);
            return false;
        }
        if (!Wait(polling == PGRES_POLLING_WRITING, deadline)) {
            message = "the line database did not answer in time";
            return false;
        }
        polling = PQconnectPoll(conn_);
    }
}

LineAnswer LinePassedCheck::Ask(const std::string& job, const std::string& serial, std::uint32_t boundMs,
                                std::string& message)
{
    if (serial.empty())
        return LineAnswer::NotPassed;
    const std::int64_t deadline = NowMs() + boundMs;
    if (conn_ != nullptr && PQstatus(conn_) != CONNECTION_OK) {
        PQfinish(conn_);
        conn_ = nullptr;
    }
    std::string problem;
    if (conn_ == nullptr && !Connect(deadline, problem))
        return Drop(problem, message);
    const char* values[] = {job.c_str(), serial.c_str()};
    if (PQsendQueryParams(conn_, "SELECT 1 FROM attempts WHERE job = $1 AND serial = $2 AND success LIMIT 1", 2,
                          nullptr, values, nullptr, nullptr, 0) == 0)
        return Drop("cannot ask the line database: " + LineError(conn_, conninfo_), message);
    int flushed;
    while ((flushed = PQflush(conn_)) == 1)
        if (!Wait(true, deadline))
            return Drop("the line database did not answer in time", message);
    if (flushed < 0)
        return Drop("cannot ask the line database: " + LineError(conn_, conninfo_), message);
    bool passed = false;
    bool answered = false;
    for (;;) {
        while (PQisBusy(conn_)) {
            if (!Wait(false, deadline))
                return Drop("the line database did not answer in time", message);
            if (PQconsumeInput(conn_) == 0)
                return Drop("cannot ask the line database: " + LineError(conn_, conninfo_), message);
        }
        PGresult* result = PQgetResult(conn_);
        if (result == nullptr)
            break;
        if (PQresultStatus(result) == PGRES_TUPLES_OK) {
            answered = true;
            passed = PQntuples(result) > 0;
        } else {
            problem = "cannot ask the line database: " + LineError(conn_, conninfo_);
        }
        PQclear(result);
    }
    if (!answered) {
        message = problem.empty() ? "the line database gave no answer" : problem;
        return LineAnswer::NoAnswer;
    }
    return passed ? LineAnswer::Passed : LineAnswer::NotPassed;
}

LinePassedAsker::LinePassedAsker(std::string conninfo) : check_(std::move(conninfo)), thread_([this] { Run(); }) {}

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
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(question.Deadline -
                                                                                std::chrono::steady_clock::now());
        std::string message = "the line database did not answer in time";
        const LineAnswer answer =
            left.count() > 0 ? check_.Ask(question.Job, question.Serial, static_cast<std::uint32_t>(left.count()), message)
                             : LineAnswer::NoAnswer;
        if (question.Callback)
            question.Callback(answer, message);
        lock.lock();
    }
}
