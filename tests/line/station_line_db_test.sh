#!/usr/bin/env bash
# The station sends its records to a throw-away PostgreSQL 15 server on
# 127.0.0.1 (a free port, password from a password file): afterwards the line
# database holds every row of the station's local records exactly once.
#   station_line_db_test.sh SAMPLES_DIR CLI_COMMAND...
#   (e.g. samples qz47flash-cli, or samples wine qz47flash-cli.exe)
# Exit 77 (skipped) when PostgreSQL 15 or python3 is not installed.
set -euo pipefail
samples=$1
shift
cli=("$@")
drain_pid=
set --  # the arguments are the commands the set-up checks for: none beyond its own
source "$(dirname "$0")/../throwaway-pg.sh"
cleanup() {
    [[ -z $drain_pid ]] || kill -KILL "$drain_pid" 2>/dev/null || true
    pg_cleanup
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    for log in station.out station.err drain.out server.log; do
        [[ -s $tmp/$log ]] && { echo "--- $log:"; tail -20 "$tmp/$log"; }
    done
    exit 1
}

password=station-$RANDOM$RANDOM
"${as_server[@]}" "$bin/initdb" -D "$data" -U qz47 -A trust -E UTF8 --no-sync >initdb.log 2>&1 \
    || { cat initdb.log; fail "initdb"; }
# The superuser over the socket in this folder; the station over TCP with its password.
printf 'local all all trust\nhost line station 127.0.0.1/32 scram-sha-256\n' >"$data/pg_hba.conf"
"${as_server[@]}" "$bin/pg_ctl" -D "$data" -w -t 60 -l "$tmp/server.log" \
    -o "-p $port -c listen_addresses=127.0.0.1 -k $tmp" start >/dev/null || fail "the server did not start"
server_running=1
sql() { "$bin/psql" -h "$tmp" -p "$port" -U qz47 -v ON_ERROR_STOP=1 -At "$@"; }
sql -d postgres -c "CREATE ROLE station LOGIN PASSWORD '$password'" >/dev/null || fail "create the role"
sql -d postgres -c "CREATE DATABASE line OWNER station" >/dev/null || fail "create the database"
printf '127.0.0.1:%s:line:station:%s\n' "$port" "$password" >pgpass
chmod 600 pgpass

# Relative paths: the same for the Linux program and, under wine, the Windows one.
cp "$samples/ext-demo.hex" fw.hex
"${cli[@]}" job fw.hex --mode ext --verify --station wine-1 --operator ann -o job.toml >job.out 2>&1 \
    || { cat job.out; fail "the job was not written"; }
conninfo="host=127.0.0.1 port=$port dbname=line user=station passfile=pgpass"
code=0
"${cli[@]}" station job.toml --simulate ext+ext --simulate-swap 100 --boards 4 --no-sound --db local.sqlite \
    --line-db "$conninfo" >station.out 2>station.err || code=$?
((code == 0)) || fail "the station ended with $code"
grep -q "NOT RECORDED" station.out && fail "a record was not recorded"
grep -q "cannot connect to the line database" station.out && fail "the station did not reach the line database"

# The station stops its sender when its boards are done; what was left is sent
# by the next start on the same local records.
if [[ $(grep "line database: " station.out | tail -1) != *"line database: all records sent"* ]]; then
    "${cli[@]}" station job.toml --simulate none --no-sound --db local.sqlite --line-db "$conninfo" \
        >drain.out 2>&1 &
    drain_pid=$!
    for ((i = 0; i < 120; i++)); do
        grep -q "line database: all records sent" drain.out && break
        kill -0 "$drain_pid" 2>/dev/null || break
        sleep 0.5
    done
    grep -q "line database: all records sent" drain.out || fail "the backlog was not sent"
    echo "the backlog sent by a second start"
    # Its records are all committed and sent: nothing is lost by ending it here.
    kill -KILL "$drain_pid" 2>/dev/null || true
    wait "$drain_pid" 2>/dev/null || true
    drain_pid=
fi

# The local rows as the station's records show them, with their attempt ids
# from the same file; the line database's rows, as often as it holds them.
"${cli[@]}" records --db local.sqlite --csv >local.csv 2>records.err || { cat records.err; fail "records --csv"; }
sql -d line -c "SELECT lower(attempt_id::text), serial, slot, success FROM attempts ORDER BY 1" \
    >line.txt || fail "reading the line database"
python3 - local.sqlite local.csv line.txt <<'EOF' || fail "the line database does not hold the local rows once each"
import csv, sqlite3, sys
from collections import Counter
db, csv_path, line_path = sys.argv[1:4]
with sqlite3.connect(db) as con:
    local = [(str(a).lower(), s, str(n), "t" if ok else "f")
             for a, s, n, ok in con.execute("SELECT attempt_id, serial, slot, success FROM attempts ORDER BY id")]
with open(csv_path, newline="") as f:
    exported = list(csv.DictReader(f))
with open(line_path) as f:
    line = [tuple(l.rstrip("\n").split("|")) for l in f if l.strip()]
problems = []
if len(local) < 4:
    problems.append(f"{len(local)} local rows for 4 boards")
if not all(a for a, *_ in local):
    problems.append("local rows without an attempt id")
if Counter((r["serial"], r["slot"]) for r in exported) != Counter((s, n) for _, s, n, _ in local):
    problems.append(f"records --csv lists {len(exported)} rows, the local database {len(local)}")
twice = [a for a, c in Counter(a for a, *_ in line).items() if c > 1]
if twice:
    problems.append(f"{len(twice)} attempts stored twice in the line database")
missing = set(local) - set(line)
if missing:
    problems.append(f"{len(missing)} of {len(local)} local rows missing from the line database or different there")
if len(line) != len(local):
    problems.append(f"{len(line)} line rows for {len(local)} local rows")
for p in problems:
    print(p)
if problems:
    sys.exit(1)
print(f"ok   {len(local)} local rows, each once in the line database")
EOF
