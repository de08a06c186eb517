#include "PgServer.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace {

// The postgres user when running as root (the server refuses to run as root).
bool ServerUser(uid_t& uid, gid_t& gid, std::string& prefix)
{
    if (geteuid() != 0)
        return true;
    const passwd* user = getpwnam("postgres");
    if (user == nullptr)
        return false;
    uid = user->pw_uid;
    gid = user->pw_gid;
    prefix = "runuser -u postgres -- ";
    return true;
}

std::string Tail(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    return all.size() > 1500 ? all.substr(all.size() - 1500) : all;
}

}  // namespace

std::string PgServer::BinDir()
{
    const char* bin = std::getenv("QZ47_PG_BIN");
    return bin != nullptr && *bin != '\0' ? bin : "/usr/lib/postgresql/15/bin";
}

bool PgServer::Installed()
{
    std::error_code error;
    return std::filesystem::exists(BinDir() + "/initdb", error) && std::filesystem::exists(BinDir() + "/pg_ctl", error);
}

PgServer::PgServer()
{
    char name[] = "/tmp/qz47pg-XXXXXX";  // short: a socket's path has a small limit
    if (mkdtemp(name) != nullptr)
        folder_ = name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string prefix;
    if (!folder_.empty() && ServerUser(uid, gid, prefix) && !prefix.empty()) {
        if (chown(folder_.c_str(), uid, gid) != 0)
            folder_.clear();
    }
}

PgServer::~PgServer()
{
    std::string ignored;
    if (running_)
        Stop(true, ignored);
    if (!folder_.empty()) {
        std::error_code error;
        std::filesystem::remove_all(folder_, error);
    }
}

bool PgServer::Run(const std::string& command, const std::string& log, std::string& message) const
{
    uid_t uid = 0;
    gid_t gid = 0;
    std::string prefix;
    if (!ServerUser(uid, gid, prefix)) {
        message = "running as root, and there is no postgres user to run the server as";
        return false;
    }
    const std::string line = prefix + command + " >>" + log + " 2>&1";
    if (std::system(line.c_str()) != 0) {
        message = "'" + command + "' failed:\n" + Tail(log);
        return false;
    }
    return true;
}

bool PgServer::Start(std::string& message)
{
    if (folder_.empty()) {
        message = "cannot make a folder for the server in /tmp";
        return false;
    }
    const std::string bin = BinDir();
    const std::string log = folder_ + "/commands.log";
    if (!made_) {
        if (!Run(bin + "/initdb -D " + folder_ + "/data -A trust -U qz47 -E UTF8 --no-sync", log, message))
            return false;
        made_ = true;
    }
    if (!Run(bin + "/pg_ctl -D " + folder_ + "/data -w -t 60 -l " + folder_ + "/server.log -o \"-c listen_addresses='' -k " +
                 folder_ + " -p " + std::to_string(Port) + " " + ExtraOptions + "\" start",
             log, message)) {
        message += "\n" + Tail(folder_ + "/server.log");
        return false;
    }
    running_ = true;
    return true;
}

bool PgServer::GiveToServer(const std::string& path) const
{
    uid_t uid = 0;
    gid_t gid = 0;
    std::string prefix;
    if (!ServerUser(uid, gid, prefix))
        return false;
    return prefix.empty() || chown(path.c_str(), uid, gid) == 0;
}

bool PgServer::Stop(bool immediate, std::string& message)
{
    running_ = false;
    return Run(BinDir() + "/pg_ctl -D " + folder_ + "/data -w -m " + (immediate ? "immediate" : "fast") + " stop",
               folder_ + "/commands.log", message);
}

bool PgServer::RequirePasswordFor(const std::string& role, std::string& message)
{
    {
        std::ofstream hba(folder_ + "/data/pg_hba.conf", std::ios::trunc);
        hba << "local all " << role << " md5\nlocal all all trust\n";
        if (!hba) {
            message = "cannot write pg_hba.conf";
            return false;
        }
    }
    return Exec("SELECT pg_reload_conf()", message);
}

std::string PgServer::ConnInfo(const std::string& user, const std::string& database) const
{
    return "host=" + folder_ + " port=" + std::to_string(Port) + " user=" + user + " dbname=" + database;
}

bool PgServer::Exec(const std::string& sql, std::string& message) const
{
    PGconn* conn = PQconnectdb(ConnInfo().c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (ok) {
        PGresult* result = PQexec(conn, sql.c_str());
        ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
        PQclear(result);
    }
    if (!ok)
        message = PQerrorMessage(conn);
    PQfinish(conn);
    return ok;
}

std::string PgServer::Value(const std::string& sql) const
{
    PGconn* conn = PQconnectdb(ConnInfo().c_str());
    std::string value;
    if (PQstatus(conn) == CONNECTION_OK) {
        PGresult* result = PQexec(conn, sql.c_str());
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0)
            value = PQgetvalue(result, 0, 0);
        else
            value = "error: " + std::string(PQerrorMessage(conn));
        PQclear(result);
    } else {
        value = "error: " + std::string(PQerrorMessage(conn));
    }
    PQfinish(conn);
    return value;
}
