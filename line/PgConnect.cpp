#include "line/PgConnect.h"

#include "line/ConnInfo.h"

#include <libpq-fe.h>

void MakeLineConnectParams(const std::string& conninfo, int connectTimeoutSeconds, LineConnectParams& params)
{
    params.Timeout = std::to_string(connectTimeoutSeconds);
    // A dead server or a pulled cable ends a query within about 10 s rather
    // than the system's TCP time-outs.
    // The local records are UTF-8: a server of another encoding converts
    // them, or refuses what it cannot hold, rather than storing the bytes as
    // its own characters.
    params.Keywords = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
                       "tcp_user_timeout", "application_name", "client_encoding", "dbname", nullptr};
    params.Values = {params.Timeout.c_str(), "1", "5", "2", "3", "10000", "qz47flash", "UTF8", conninfo.c_str(), nullptr};
}

std::string SqlState(const pg_result* result)
{
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    return state != nullptr ? state : "";
}

// The row itself refused: its values (22), a constraint (23), or the statement
// as this row makes it (42). A role without the right to insert (42501) or a
// table dropped under the sender (42P01) refuses every row alike: that is the
// server's set-up, tried again with the back-off like a server away.
bool RefusedValues(const pg_result* result)
{
    const std::string state = SqlState(result);
    if (state == "42501" || state == "42P01")
        return false;
    return state.size() == 5 && (state.compare(0, 2, "22") == 0 || state.compare(0, 2, "23") == 0 ||
                                 state.compare(0, 2, "42") == 0);
}

bool NoSuchTable(const pg_result* result)
{
    return SqlState(result) == "42P01";
}

void QuietNotices(pg_conn* conn)
{
    if (conn != nullptr)
        PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
}

std::string LineError(const pg_conn* conn, const std::string& conninfo)
{
    std::string text = conn != nullptr ? PQerrorMessage(conn) : "out of memory";
    std::string line;
    for (const char c : text) {
        if (c == '\n') {
            if (!line.empty() && line.back() != ' ')
                line += "; ";
        } else if (c != '\r') {
            line += c;
        }
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == ';'))
        line.pop_back();
    return ScrubConnInfo(line.empty() ? "no reason given" : line, conninfo);
}
