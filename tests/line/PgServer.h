#pragma once
// A throw-away PostgreSQL 15 server for one test: a cluster in a folder of its
// own, listening on a Unix socket in that folder only, run as the postgres
// user when the test runs as root. Stopped and removed when it goes.
#include <string>

class PgServer {
public:
    // Debian's postgresql-15 programs ($QZ47_PG_BIN overrides).
    static std::string BinDir();
    static bool Installed();

    PgServer();
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // Makes the cluster the first time, then starts it and waits until it takes connections.
    bool Start(std::string& message);
    // immediate: a crash-like stop (no checkpoint, connections cut).
    bool Stop(bool immediate, std::string& message);
    // Rewrites the client authentication: md5 (a password) for role, trust for the others.
    bool RequirePasswordFor(const std::string& role, std::string& message);

    std::string ConnInfo(const std::string& user = "qz47", const std::string& database = "postgres") const;
    // The server's own folder (readable by the server), and options for its
    // next start (say, TLS on a TCP port).
    const std::string& Folder() const { return folder_; }
    std::string ExtraOptions;
    int Port = 5432;  // of the socket, and of TCP where ExtraOptions listen on it
    // Makes path (and path's parent) the server's own when it runs as another user.
    bool GiveToServer(const std::string& path) const;
    // Runs SQL as the superuser; false with libpq's message.
    bool Exec(const std::string& sql, std::string& message) const;
    // The first column of the first row of a query ("" when none).
    std::string Value(const std::string& sql) const;

private:
    bool Run(const std::string& command, const std::string& log, std::string& message) const;
    std::string folder_;
    bool made_ = false;
    bool running_ = false;
};
