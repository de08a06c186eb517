// Connects with the connection string given and says whether the session
// runs over TLS. Exit codes: 0 connected over TLS, 1 connection failed,
// 2 connected without TLS, 64 bad usage.
#include <libpq-fe.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: libpq_tls_probe CONNINFO\n");
        return 64;
    }
    PGconn* conn = PQconnectdb(argv[1]);
    if (PQstatus(conn) != CONNECTION_OK) {
        std::printf("connection failed: %s\n", PQerrorMessage(conn));
        PQfinish(conn);
        return 1;
    }
    int code = 2;
    if (PQsslInUse(conn)) {
        // A round trip over the session, so that a handshake that only
        // seemed to succeed shows up here.
        PGresult* result = PQexec(conn, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1 &&
            std::strcmp(PQgetvalue(result, 0, 0), "t") == 0) {
            const char* protocol = PQsslAttribute(conn, "protocol");
            std::printf("connected over TLS (%s)\n", protocol ? protocol : "?");
            code = 0;
        } else {
            std::printf("query over TLS failed: %s\n", PQerrorMessage(conn));
            code = 1;
        }
        PQclear(result);
    } else {
        std::printf("connected without TLS\n");
    }
    PQfinish(conn);
    return code;
}
