#pragma once
// libpq without blocking: a connection made and a query answered within a
// deadline, and given up early when the caller says so (the station's end).
// A query given up is cancelled on the server; the connection is then of no
// more use and is closed by its owner.
#include "line/HostLookup.h"

#include <chrono>
#include <string>

struct pg_conn;
struct pg_result;

using LineClock = std::chrono::steady_clock;

// Connects to conninfo (after CheckConnInfo) with the station's defaults
// (MakeLineConnectParams), its host names looked up within the same bound.
// nullptr with one line (never a password) when it cannot before deadline.
pg_conn* ConnectWithin(const std::string& conninfo, LineClock::time_point deadline, const LineGiveUp& giveUp,
                       std::string& message);
// The connect time-out the connection string asks for, or fallback seconds.
int ConnectTimeoutSeconds(const std::string& conninfo, int fallback);

// The query's result (for the caller to PQclear; the first failed one of a
// script of several statements, else the last), values as texts (nullptr:
// NULL); count 0 sends sql as a script. nullptr with a message when the
// server did not answer before deadline, the caller gave up, or the
// connection failed; timedOut says whether it was the first two.
pg_result* QueryWithin(pg_conn* conn, const std::string& conninfo, const char* sql, int count,
                       const char* const* values, LineClock::time_point deadline, const LineGiveUp& giveUp,
                       std::string& message, bool* timedOut = nullptr);

// "the line database did not answer in time"
extern const char* const LineLateText;
