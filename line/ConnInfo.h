#pragma once
// The line database's connection string (CONNINFO): a libpq "key=value"
// string or a postgresql:// URI. A password never goes in it: libpq finds one
// in the password file, PGPASSWORD or a service file (PGSERVICE), so that it
// never shows on a command line, in a job file or in a log.
#include <string>

// True when libpq can read conninfo and it carries no password; false with
// one line for the operator otherwise (never quoting a password).
bool CheckConnInfo(const std::string& conninfo, std::string& message);

// The message with whatever of conninfo could be secret taken out: the whole
// connection string and any password written in it. For libpq's own texts,
// which can quote the connection string.
std::string ScrubConnInfo(std::string message, const std::string& conninfo);
