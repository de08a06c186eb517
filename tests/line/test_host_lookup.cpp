// Host names of the line database's connection string looked up on a thread
// of their own within a bound, handed to libpq as addresses.
#include "line/HostLookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

HostResolver Fixed(std::vector<std::string> addresses)
{
    return [addresses](const std::string& name, std::vector<std::string>& out, std::string& error) {
        if (name == "nowhere.line") {
            error = "Name or service not known";
            return false;
        }
        out = addresses;
        return true;
    };
}

TEST(HostLookup, EachAddressOfANameIsAHostOfItsOwn)
{
    struct Case {
        const char* ConnInfo;
        HostAddresses Expected;
    };
    const Case cases[] = {
        {"host=db.line port=6432 dbname=line", {"db.line,db.line", "10.0.0.7,fd00::7", "6432,6432"}},
        {"host=db.line dbname=line", {"db.line,db.line", "10.0.0.7,fd00::7", ""}},
        {"postgresql://flash@db.line:6000/line?sslmode=verify-full", {"db.line,db.line", "10.0.0.7,fd00::7", "6000,6000"}},
        {"host=db.line,/run/postgresql port=6000,6001", {"db.line,db.line,/run/postgresql", "10.0.0.7,fd00::7,", "6000,6000,6001"}},
        {"host=db.line,nowhere.line", {"db.line,db.line", "10.0.0.7,fd00::7", ""}},  // libpq tries the ones there are
        // Nothing to look up: libpq's own way.
        {"host=/run/postgresql dbname=line", {}},
        {"host=db.line hostaddr=10.0.0.9", {}},
        {"dbname=line", {}},
    };
    for (const Case& c : cases) {
        HostAddresses out;
        std::string message;
        EXPECT_TRUE(LookUpHosts(c.ConnInfo, Clock::now() + std::chrono::seconds(5), {}, out, message,
                                Fixed({"10.0.0.7", "fd00::7"})))
            << c.ConnInfo << ": " << message;
        EXPECT_EQ(std::tie(out.Host, out.HostAddr, out.Port),
                  std::tie(c.Expected.Host, c.Expected.HostAddr, c.Expected.Port))
            << c.ConnInfo;
    }
    HostAddresses out;
    std::string message;
    EXPECT_FALSE(LookUpHosts("host=nowhere.line", Clock::now() + std::chrono::seconds(5), {}, out, message,
                             Fixed({"10.0.0.7"})));
    EXPECT_EQ(message, "line database: not reachable: could not translate host name \"nowhere.line\" to address: "
                       "Name or service not known");
}

// A name server that never answers: the look-up ends at its deadline, or
// when the caller gives up, while the resolver's thread goes on by itself.
TEST(HostLookup, ANameServerThatDoesNotAnswerIsNotReachable)
{
    struct Gate {
        std::mutex Mutex;
        std::condition_variable Open;
        bool Opened = false;
    };
    auto gate = std::make_shared<Gate>();
    const HostResolver hangs = [gate](const std::string&, std::vector<std::string>& out, std::string&) {
        std::unique_lock lock(gate->Mutex);
        gate->Open.wait(lock, [&] { return gate->Opened; });
        out = {"10.0.0.7"};
        return true;
    };
    HostAddresses out;
    std::string message;
    EXPECT_FALSE(LookUpHosts("host=db.line", Clock::now() + std::chrono::milliseconds(50), {}, out, message, hangs));
    EXPECT_EQ(message, "line database: not reachable: the host name \"db.line\" did not resolve in time (the name "
                       "server did not answer)");
    std::atomic<bool> stop{true};
    EXPECT_FALSE(LookUpHosts("host=db.line", Clock::time_point::max(), [&] { return stop.load(); }, out, message, hangs))
        << "given up, with no deadline";
    {
        const std::lock_guard lock(gate->Mutex);
        gate->Opened = true;
    }
    gate->Open.notify_all();
}

}  // namespace
