#pragma once
// Host names of a CONNINFO looked up on a thread of their own, so that a name
// server that does not answer holds a connection no longer than its bound
// (libpq looks names up with a blocking getaddrinfo that connect_timeout does
// not bound). libpq then gets the addresses as hostaddr and keeps host for
// the password file and TLS's check of the server's name.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Whether to stop waiting (the station's end).
using LineGiveUp = std::function<bool()>;

// The addresses of name, or false with why. Blocking; run on a lookup thread.
using HostResolver =
    std::function<bool(const std::string& name, std::vector<std::string>& addresses, std::string& error)>;
bool ResolveHostName(const std::string& name, std::vector<std::string>& addresses, std::string& error);

// The host, hostaddr and port lists for libpq, each address of a name a host
// of its own; empty when conninfo has nothing to look up (no host, a socket
// folder, numeric addresses, hostaddr already given). The connection string
// is read by CheckConnInfo before.
struct HostAddresses {
    std::string Host;
    std::string HostAddr;
    std::string Port;
};
// False with a message when a name does not resolve before deadline:
// "line database: not reachable: ...".
bool LookUpHosts(const std::string& conninfo, std::chrono::steady_clock::time_point deadline, const LineGiveUp& giveUp,
                 HostAddresses& out, std::string& message, const HostResolver& resolver = ResolveHostName);
