/*
 * Connects and queries through libpq's non-blocking calls, so that a deadline or a give-up
 * callback can end either one. Both wait in WaitSocket, which returns to check the two every 50 ms
 * or so. A query abandoned this way is also cancelled on the server from a detached thread. Errors
 * come back as text that has passed through LineError, or as one of the two fixed texts for late
 * and given up.
 */
#include "line/PgWait.h"

#include "line/PgConnect.h"
#include "line/SocketWait.h"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

const char* const LineLateText = "the line database did not answer in time";

namespace {

constexpr auto Step = std::chrono::milliseconds(50);
constexpr const char* GaveUpText = "the station stopped before the line database answered";

enum class Waited { Ready, Late, GaveUp };

// Waits for the socket in short steps, so that giving up is seen soon.
Waited WaitSocket(pg_conn* conn, bool forWrite, LineClock::time_point deadline, const LineGiveUp& giveUp)
{
    for (;;) {
        if (giveUp && giveUp())
            return Waited::GaveUp;
        const auto now = LineClock::now();
        if (now >= deadline)
            return Waited::Late;
        const auto step = std::min<LineClock::duration>(deadline - now, Step);
        // The cast rounds down, so 0.4 ms left would become a wait of 0 and the loop would spin;
        // one more makes it 1, and a full step 51.
        const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(step).count()) + 1;
        if (WaitForSocket(PQsocket(conn), forWrite, ms))
            return Waited::Ready;
    }
}

// The server is asked to end the query, on a thread of its own: PQcancel
// connects and waits for the server without a time-out of its own. One at a
// time, so a server that swallows cancel requests does not gather threads.
std::atomic<bool> cancelling{false};

void CancelQuery(pg_conn* conn)
{
    // Only the caller that turns the flag from false to true goes on; while a cancel is running,
    // others leave their query uncancelled.
    if (cancelling.exchange(true))
        return;
    // The PGcancel holds its own copy of what it needs, so the caller may close conn while the
    // thread still runs.
    PGcancel* cancel = PQgetCancel(conn);
    if (cancel == nullptr) {
        // Without this reset no later query would be cancelled.
        cancelling = false;
        return;
    }
    std::thread([cancel] {
        char error[256];
        PQcancel(cancel, error, sizeof error);
        PQfreeCancel(cancel);
        cancelling = false;
    }).detach();
}

bool Failed(const pg_result* result)
{
    const ExecStatusType status = PQresultStatus(result);
    return status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY;
}

}  // namespace

// The connection string's own connect_timeout if it is above 0, and at least 2: 1 gives 2 and 10
// gives 10, while 0, a word or an unreadable string gives the fallback.
int ConnectTimeoutSeconds(const std::string& conninfo, int fallback)
{
    int seconds = fallback;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr);
    if (options == nullptr)
        return seconds;
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option)
        if (std::strcmp(option->keyword, "connect_timeout") == 0 && option->val != nullptr && option->val[0] != '\0') {
            const int given = std::atoi(option->val);
            if (given > 0)
                seconds = std::max(given, 2);  // as libpq takes it
        }
    PQconninfoFree(options);
    return seconds;
}

pg_conn* ConnectWithin(const std::string& conninfo, LineClock::time_point deadline, const LineGiveUp& giveUp,
                       std::string& message)
{
    HostAddresses hosts;
    // Looked up first because libpq would resolve a host name in a blocking call, outside the
    // deadline.
    if (!LookUpHosts(conninfo, deadline, giveUp, hosts, message))
        return nullptr;
    // Whole seconds, rounded down and at least 2: 4.6 s left gives 4, 0.5 s gives 2. The finer
    // deadline is kept by WaitSocket below.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - LineClock::now()).count();
    LineConnectParams params;
    MakeLineConnectParams(conninfo, static_cast<int>(std::max<std::int64_t>(left, 2)), params);
    // After the connection string, so that the looked-up addresses win.
    params.Keywords.pop_back();
    params.Values.pop_back();
    if (!hosts.HostAddr.empty()) {
        params.Keywords.insert(params.Keywords.end(), {"host", "hostaddr"});
        params.Values.insert(params.Values.end(), {hosts.Host.c_str(), hosts.HostAddr.c_str()});
        // Without a looked-up port, the one from the connection string stands.
        if (!hosts.Port.empty()) {
            params.Keywords.push_back("port");
            params.Values.push_back(hosts.Port.c_str());
        }
    }
    params.Keywords.push_back(nullptr);
    params.Values.push_back(nullptr);

    // The last argument lets libpq expand the connection string passed as dbname. The lists point
    // into hosts and params, which must live until this call.
    pg_conn* conn = PQconnectStartParams(params.Keywords.data(), params.Values.data(), 1);
    QuietNotices(conn);
    if (conn == nullptr || PQstatus(conn) == CONNECTION_BAD) {
        message = "cannot connect to the line database: " + LineError(conn, conninfo);
        PQfinish(conn);
        return nullptr;
    }
    // libpq asks for a new connection to be treated as if the last poll had said writing.
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    for (;;) {
        if (polling == PGRES_POLLING_OK) {
            // Makes sending non-blocking too, which is why QueryWithin has to flush by itself.
            if (PQsetnonblocking(conn, 1) == 0)
                return conn;
            message = "cannot connect to the line database: " + LineError(conn, conninfo);
            PQfinish(conn);
            return nullptr;
        }
        if (polling == PGRES_POLLING_FAILED) {
            message = "cannot connect to the line database: " + LineError(conn, conninfo);
            PQfinish(conn);
            return nullptr;
        }
        const Waited waited = WaitSocket(conn, polling == PGRES_POLLING_WRITING, deadline, giveUp);
        if (waited != Waited::Ready) {
            message = waited == Waited::Late ? "cannot connect to the line database: " + std::string(LineLateText)
                                             : "cannot connect to the line database: " + std::string(GaveUpText);
            PQfinish(conn);
            return nullptr;
        }
        polling = PQconnectPoll(conn);
    }
}

// The caller owns the result and must PQclear it. An SQL error comes back as a failed result, not
// as null; null means that the connection broke, time ran out or the station gave up. After the
// last two the query may still be running, so conn is not ready for another one.
pg_result* QueryWithin(pg_conn* conn, const std::string& conninfo, const char* sql, int count,
                       const char* const* values, LineClock::time_point deadline, const LineGiveUp& giveUp,
                       std::string& message, bool* timedOut)
{
    if (timedOut != nullptr)
        *timedOut = false;
    const auto broken = [&] {
        message = LineError(conn, conninfo);
        return nullptr;
    };
    const auto late = [&](Waited waited) {
        CancelQuery(conn);
        message = waited == Waited::Late ? LineLateText : GaveUpText;
        // Set for giving up as well as for the deadline; the message tells which.
        if (timedOut != nullptr)
            *timedOut = true;
        return nullptr;
    };
    const int sent = count == 0 ? PQsendQuery(conn, sql)
                                : PQsendQueryParams(conn, sql, count, nullptr, values, nullptr, nullptr, 0);
    if (sent == 0)
        return broken();
    int flushed;
    while ((flushed = PQflush(conn)) == 1) {
        const Waited waited = WaitSocket(conn, true, deadline, giveUp);
        if (waited != Waited::Ready)
            return late(waited);
        // Replies are read while sending, so that a server waiting to write does not stop reading
        // the rest of the query.
        if (PQconsumeInput(conn) == 0)
            return broken();
    }
    if (flushed < 0)
        return broken();
    pg_result* kept = nullptr;
    for (;;) {
        while (PQisBusy(conn)) {
            const Waited waited = WaitSocket(conn, false, deadline, giveUp);
            if (waited != Waited::Ready) {
                // Partial results are freed here, because the caller gets only null.
                PQclear(kept);
                return late(waited);
            }
            if (PQconsumeInput(conn) == 0) {
                PQclear(kept);
                return broken();
            }
        }
        pg_result* result = PQgetResult(conn);
        if (result == nullptr)
            break;
        // Keeps the first failed result, or the last one if none fails: when the second of three
        // fails, the second is returned. Reading on to null is needed before conn takes another
        // query.
        if (kept == nullptr || !Failed(kept)) {
            PQclear(kept);
            kept = result;
        } else {
            PQclear(result);
        }
    }
    if (kept == nullptr)
        return broken();
    return kept;
}
