#!/usr/bin/env python3
"""A slot's time per board at a station of four simulated slots, without a
line database and with one up, down (a port nobody listens on) or slow (a
proxy in front of a server that holds every chunk 2 s in each direction).

Per board: the attempt's elapsed_ms from the station's records, and the slot's
cycle (the time from one result of a slot to its next: attempt, swap and
whatever the slot waited for in between). Prints median/min/max over all runs
of a case and the ratio of the medians to the case without a line database.

usage: line_station.py [--exe CLI] [--runs N] [--boards N] [--swap MS] [--timing none|flash] [--cases none,up,down,slow] [--delay S]
"""
import argparse
import datetime
import hashlib
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PG_BIN = os.environ.get("QZ47_PG_BIN") or "/usr/lib/postgresql/15/bin"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PgServer:
    """A throw-away cluster on a local TCP port, run as the postgres user when
    this runs as root (the server refuses root)."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="qz47pg-bench-", dir="/tmp")
        self.prefix = []
        if os.geteuid() == 0:
            import pwd
            user = pwd.getpwnam("postgres")
            os.chown(self.folder, user.pw_uid, user.pw_gid)
            self.prefix = ["runuser", "-u", "postgres", "--"]
        self.port = free_port()
        self.run("initdb", "-D", f"{self.folder}/data", "-A", "trust", "-U", "qz47", "-E", "UTF8", "--no-sync")
        self.run("pg_ctl", "-D", f"{self.folder}/data", "-w", "-t", "60", "-l", f"{self.folder}/server.log", "-o",
                 f"-c listen_addresses=127.0.0.1 -k {self.folder} -p {self.port}", "start")

    def conninfo(self, port=None):
        return f"host=127.0.0.1 port={port or self.port} user=qz47 dbname=postgres connect_timeout=10"

    def run(self, tool, *args):
        p = subprocess.run(self.prefix + [os.path.join(PG_BIN, tool), *args], capture_output=True, text=True,
                           timeout=90)
        if p.returncode != 0:
            sys.exit(f"{tool} failed:\n{p.stdout}{p.stderr}")

    def close(self):
        subprocess.run(self.prefix + [os.path.join(PG_BIN, "pg_ctl"), "-D", f"{self.folder}/data", "-w", "-m",
                                      "immediate", "stop"], capture_output=True)
        shutil.rmtree(self.folder, ignore_errors=True)


class SlowProxy:
    """Forwards a local port to the server, holding every chunk `delay`
    seconds in each direction (order kept), so that each round trip takes
    2 x delay."""

    def __init__(self, target_port, delay):
        self.target, self.delay = target_port, delay
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self.pipe, args=(a, b), daemon=True).start()

    def pipe(self, source, sink):
        held = []
        lock = threading.Condition()

        def deliver():
            while True:
                with lock:
                    while not held:
                        lock.wait()
                    due, data = held.pop(0)
                time.sleep(max(0.0, due - time.monotonic()))
                try:
                    if data:
                        sink.sendall(data)
                    else:
                        sink.shutdown(socket.SHUT_WR)
                        return
                except OSError:
                    return

        threading.Thread(target=deliver, daemon=True).start()
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            with lock:
                held.append((time.monotonic() + self.delay, data))
                lock.notify()
            if not data:
                return


def make_job(work, name):
    hex_file = os.path.join(work, "fw.hex")
    shutil.copy(os.path.join(ROOT, "samples", "ext-demo.hex"), hex_file)
    with open(hex_file, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    job = os.path.join(work, f"{name}.toml")
    with open(job, "w") as f:
        f.write(f'name = "{name}"\nfile = "fw.hex"\nimage_checksum = "00BF-317D"\nfile_sha256 = "{digest}"\n'
                f'mode = "ext"\nverify = true\nstation = "{name}"\noperator = "bench"\n')
    return job


def run_station(args, work, name, line_db):
    job = make_job(work, name)
    db = os.path.join(work, f"{name}.sqlite")
    slot = "ext" if args.timing == "none" else f"ext:timing={args.timing}"
    cmd = [args.exe, "station", job, "--db", db, "--no-sound", "--simulate", "+".join([slot] * 4),
           "--simulate-swap", str(args.swap), "--boards", str(args.boards)]
    if line_db:
        cmd += ["--line-db", line_db]
    start = time.monotonic()
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    wall = time.monotonic() - start
    if p.returncode != 0:
        sys.exit(f"station exit {p.returncode}:\n{p.stdout[-2000:]}\n{p.stderr[-2000:]}")
    r = subprocess.run([args.exe, "records", "--db", db, "--json"], capture_output=True, text=True, timeout=60)
    rows = [json.loads(line) for line in r.stdout.splitlines() if line.strip()]
    if len(rows) != args.boards or not all(row["success"] for row in rows):
        failed = [f'{row["slot"]} {row["serial"]} {row["result"]}' for row in rows if not row["success"]]
        print(f"{name}: {len(rows)} records for {args.boards} boards, {len(failed)} failed: {failed[:6]}",
              file=sys.stderr)
    rows = [row for row in rows if row["success"]]
    elapsed = [row["elapsed_ms"] for row in rows]
    cycles = []
    by_slot = {}
    for row in rows:
        t = datetime.datetime.fromisoformat(row["time_utc"].replace("Z", "+00:00")).timestamp() * 1000
        by_slot.setdefault(row["slot"], []).append(t)
    for times in by_slot.values():
        times.sort()
        cycles += [b - a for a, b in zip(times, times[1:])]
    return elapsed, cycles, wall


def summary(values):
    return statistics.median(values), min(values), max(values)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", default=os.path.join(ROOT, "build", "cli", "qz47flash-cli"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--boards", type=int, default=40)
    parser.add_argument("--swap", type=int, default=100)
    parser.add_argument("--timing", default="none")
    parser.add_argument("--delay", type=float, default=2.0)
    parser.add_argument("--cases", default="none,up,down,slow")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="qz47-linebench-")
    server = PgServer()
    proxy = SlowProxy(server.port, args.delay)
    dead = free_port()
    line_dbs = {"none": None, "up": server.conninfo(), "down": server.conninfo(dead),
                "slow": server.conninfo(proxy.port)}
    cases = args.cases.split(",")
    results = {c: ([], [], []) for c in cases}
    try:
        for run in range(args.runs):
            for case in cases:  # interleaved, so that the machine's load falls on every case alike
                elapsed, cycles, wall = run_station(args, work, f"{case}-{run}", line_dbs[case])
                results[case][0].extend(elapsed)
                results[case][1].extend(cycles)
                results[case][2].append(wall)
                print(f"run {run + 1} {case}: wall {wall:.2f} s", file=sys.stderr, flush=True)
    finally:
        server.close()
        shutil.rmtree(work, ignore_errors=True)

    base = {i: statistics.median(results[cases[0]][i]) for i in (0, 1)}
    print(f"{args.runs} runs of {args.boards} boards on 4 slots, timing={args.timing}, swap {args.swap} ms, "
          f"slow = {args.delay:g} s each way")
    print("| line database | elapsed_ms median (min-max) | ratio | slot cycle ms median (min-max) | ratio "
          "| station wall s (min-max) |")
    print("|---|---|---|---|---|---|")
    for case in cases:
        e, c, w = results[case]
        em, emin, emax = summary(e)
        cm, cmin, cmax = summary(c)
        print(f"| {case} | {em:.0f} ({emin:.0f}-{emax:.0f}) | {em / base[0]:.3f} | {cm:.0f} ({cmin:.0f}-{cmax:.0f}) "
              f"| {cm / base[1]:.3f} | {min(w):.1f}-{max(w):.1f} |")


if __name__ == "__main__":
    main()
