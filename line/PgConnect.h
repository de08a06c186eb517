#pragma once
// What every connection of the line's database shares: the parameters it
// starts from, how a failed result is told, libpq's notices kept quiet and
// its errors on one line without the connection string.
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

// The libpq keywords and values a connection starts from, the connection
// string last so that what it says wins.
struct LineConnectParams {
    std::vector<const char*> Keywords;
    std::vector<const char*> Values;
    std::string Timeout;
};
void MakeLineConnectParams(const std::string& conninfo, int connectTimeoutSeconds, LineConnectParams& params);
// The SQLSTATE of a failed result ("" when it has none).
std::string SqlState(const pg_result* result);
// Whether a failed result is the server refusing the values themselves
// (SQLSTATE classes 22, 23, 42, but for a missing right or table).
bool RefusedValues(const pg_result* result);
// Whether it says that a table (or other relation) does not exist (42P01).
bool NoSuchTable(const pg_result* result);
// Keeps the server's notices and warnings off the station's terminal (libpq
// prints them to stderr by default).
void QuietNotices(pg_conn* conn);
// libpq's last error for conn, one line, without anything of conninfo.
std::string LineError(const pg_conn* conn, const std::string& conninfo);
