# Sourced by a test script: a throw-away PostgreSQL 15 cluster of its own.
#   source throwaway-pg.sh [COMMAND...]   (commands the script needs besides PostgreSQL 15)
# Gives $bin (PostgreSQL's programs), $tmp (a folder of the test's own, the
# current folder from here on), $data (the cluster, not made yet), $port (a
# free port on 127.0.0.1) and as_server (the prefix that runs the server as
# postgres when the test runs as root: the server refuses root). The server,
# once the script has set server_running=1, is stopped and $tmp removed at
# exit (pg_cleanup, for a script that sets its own trap). Exits 77 (skipped)
# when PostgreSQL 15 or a command given is not installed.

# Nothing from the caller's environment chooses the server, the password or the TLS mode.
unset $(env | sed -n 's/^\(PG[A-Z]*\)=.*/\1/p')
bin=/usr/lib/postgresql/15/bin
for need in "$bin/initdb" python3 "$@"; do
    if ! command -v "$need" >/dev/null; then
        echo "skipped: $need not found (scripts/install-deps.sh installs it)"
        exit 77
    fi
done

tmp=$(mktemp -d)
data=$tmp/data
as_server=()
if [[ $(id -u) == 0 ]]; then
    as_server=(runuser -u postgres --)
    chown postgres "$tmp"
fi
server_running=0
pg_cleanup() {
    if ((server_running)); then
        "${as_server[@]}" "$bin/pg_ctl" -D "$data" -m immediate stop >/dev/null 2>&1 || true
    fi
    rm -rf "$tmp"
}
trap pg_cleanup EXIT
cd "$tmp"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
