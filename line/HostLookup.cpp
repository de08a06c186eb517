#include "line/HostLookup.h"

#include <libpq-fe.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// What a lookup thread hands back; shared, since the thread may outlive the
// connection that gave up on it.
struct Lookup {
    std::mutex Mutex;
    std::condition_variable Done;
    bool Finished = false;
    bool Resolved = false;
    std::vector<std::string> Addresses;
    std::string Error;
};

std::vector<std::string> SplitList(const std::string& text)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            return items;
        start = comma + 1;
    }
}

std::string JoinList(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ",") + item;
    return text;
}

// A host entry libpq takes as a socket folder, not a name.
bool IsSocketPath(const std::string& host)
{
    return host.empty() || host[0] == '/' || host[0] == '@' ||
           (host.size() > 2 && host[1] == ':' && (host[2] == '\\' || host[2] == '/'));
}

struct ConnInfoHosts {
    std::string Host;
    std::string HostAddr;
    std::string Port;
};

ConnInfoHosts ReadHosts(const std::string& conninfo)
{
    ConnInfoHosts hosts;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr);
    if (options == nullptr)
        return hosts;
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (option->val == nullptr)
            continue;
        if (std::strcmp(option->keyword, "host") == 0)
            hosts.Host = option->val;
        else if (std::strcmp(option->keyword, "hostaddr") == 0)
            hosts.HostAddr = option->val;
        else if (std::strcmp(option->keyword, "port") == 0)
            hosts.Port = option->val;
    }
    PQconninfoFree(options);
    // The environment's, as libpq would take them (a service file's host is
    // looked up by libpq itself).
    const char* envHost = std::getenv("PGHOST");
    const char* envHostAddr = std::getenv("PGHOSTADDR");
    const char* envPort = std::getenv("PGPORT");
    if (hosts.Host.empty() && envHost != nullptr)
        hosts.Host = envHost;
    if (hosts.HostAddr.empty() && envHostAddr != nullptr)
        hosts.HostAddr = envHostAddr;
    if (hosts.Port.empty() && envPort != nullptr)
        hosts.Port = envPort;
    return hosts;
}

std::shared_ptr<Lookup> StartLookup(const std::string& name, const HostResolver& resolver)
{
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, name, resolver] {
        std::vector<std::string> addresses;
        std::string error;
        const bool resolved = resolver(name, addresses, error);
        const std::lock_guard lock(lookup->Mutex);
        lookup->Finished = true;
        lookup->Resolved = resolved && !addresses.empty();
        lookup->Addresses = std::move(addresses);
        lookup->Error = resolved ? "no address" : error;
        lookup->Done.notify_all();
    }).detach();
    return lookup;
}

// Waits for the lookup in short steps, so that giving up is seen soon.
bool WaitFor(Lookup& lookup, std::chrono::steady_clock::time_point deadline, const LineGiveUp& giveUp)
{
    std::unique_lock lock(lookup.Mutex);
    for (;;) {
        if (lookup.Finished)
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || (giveUp && giveUp()))
            return false;
        lookup.Done.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
    }
}

}  // namespace

bool LookUpHosts(const std::string& conninfo, std::chrono::steady_clock::time_point deadline, const LineGiveUp& giveUp,
                 HostAddresses& out, std::string& message, const HostResolver& resolver)
{
    out = {};
    const ConnInfoHosts given = ReadHosts(conninfo);
    if (!given.HostAddr.empty() || given.Host.empty())
        return true;
    const std::vector<std::string> hosts = SplitList(given.Host);
    const std::vector<std::string> ports = SplitList(given.Port);
    const bool portEach = ports.size() == hosts.size() && hosts.size() > 1;
    bool anyName = false;
    for (const std::string& host : hosts)
        anyName = anyName || !IsSocketPath(host);
    if (!anyName)
        return true;

    // All looked up at once: the bound is for the whole list.
    std::vector<std::shared_ptr<Lookup>> lookups;
    for (const std::string& host : hosts)
        lookups.push_back(IsSocketPath(host) ? nullptr : StartLookup(host, resolver));
    std::vector<std::string> hostList;
    std::vector<std::string> addressList;
    std::vector<std::string> portList;
    std::string failures;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const std::string port = portEach ? ports[i] : given.Port;
        if (lookups[i] == nullptr) {
            hostList.push_back(hosts[i]);
            addressList.emplace_back();  // an empty hostaddr: libpq uses host
            portList.push_back(port);
            continue;
        }
        if (!WaitFor(*lookups[i], deadline, giveUp)) {
            failures += (failures.empty() ? "" : "; ") + std::string("the host name \"") + hosts[i] +
                        "\" did not resolve in time (the name server did not answer)";
            continue;
        }
        const std::lock_guard lock(lookups[i]->Mutex);
        if (!lookups[i]->Resolved) {
            failures += (failures.empty() ? "" : "; ") + std::string("could not translate host name \"") + hosts[i] +
                        "\" to address: " + lookups[i]->Error;
            continue;
        }
        for (const std::string& address : lookups[i]->Addresses) {
            hostList.push_back(hosts[i]);
            addressList.push_back(address);
            portList.push_back(port);
        }
    }
    if (hostList.empty()) {
        message = "line database: not reachable: " + failures;
        return false;
    }
    out.Host = JoinList(hostList);
    out.HostAddr = JoinList(addressList);
    if (!given.Port.empty())
        out.Port = JoinList(portList);
    return true;
}
