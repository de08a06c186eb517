#!/usr/bin/env python3
"""Runs of `qz47flash-cli station` on simulated slots, checked against the
records database read by this process (not the station's): what the screen
showed is what the records hold, also after the station was killed.

The line database's cases start a PostgreSQL server of their own (Debian's
postgresql-15, a throw-away cluster on a socket in a temporary folder).

usage: station_runs.py EXE SAMPLES WORKDIR CASE
"""
import hashlib
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

EXE, SAMPLES, WORK, CASE = sys.argv[1:5]
os.makedirs(WORK, exist_ok=True)
EVENT = re.compile(r"^\d\d:\d\d:\d\d slot (\S+) (\S+): (PASS|FAIL) (.*)$")


def fail(message, out="", err=""):
    sys.exit(f"FAIL: {message}\n--- stdout:\n{out}\n--- stderr:\n{err}")


def check(condition, message, out="", err=""):
    if not condition:
        fail(message, out, err)


def path(name):
    return os.path.join(WORK, f"{CASE}-{name}")


def make_job(retries=0, slots=None, flag=3):
    """A job for a copy of the EXT-Download sample, its hash and checksum filled in."""
    hex_file = path("fw.hex")
    shutil.copy(os.path.join(SAMPLES, "ext-demo.hex"), hex_file)
    with open(hex_file, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    lines = [f'name = "{CASE}"', 'file = "' + os.path.basename(hex_file) + '"', 'image_checksum = "00BF-317D"',
             f'file_sha256 = "{digest}"', 'mode = "ext"', "verify = true", f"retries = {retries}",
             f"flag_after_failures = {flag}", 'station = "bench"', 'operator = "ann"', 'lot = "L7"']
    if slots:
        lines.append("[slots]")
        lines += [f'"{k}" = "{v}"' for k, v in slots.items()]
    job = path("job.toml")
    with open(job, "w") as f:
        f.write("\n".join(lines) + "\n")
    db = path("records.sqlite")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(db + suffix):
            os.remove(db + suffix)
    return job, db


def station(job, db, *args):
    return [EXE, "station", job, "--db", db, "--no-sound", *args]


def rows(db):
    with sqlite3.connect(db) as con:
        con.row_factory = sqlite3.Row
        return [dict(r) for r in con.execute("SELECT * FROM attempts ORDER BY id")]


def shown(out):
    """The results the screen showed: (slot, serial, PASS/FAIL, text)."""
    return [m.groups() for m in map(EVENT.match, out.splitlines()) if m]


def matches(event, row):
    slot, serial, verdict, _ = event
    return row["slot"] == slot and row["serial"] == serial and bool(row["success"]) == (verdict == "PASS")


def four_slots_with_swaps():
    """Four slots, the third refusing every erase: the others pass and are
    swapped, the third is flagged; the records are what the screen showed."""
    job, db = make_job(retries=1, slots={"1": "left", "4": "right"}, flag=2)
    scenario = "ext+ext+ext:fault=status:4@erase+ext"
    # The faulty slot goes through boards much faster than the others pass
    # them (on a slow build even more so): enough boards for every slot to
    # be swapped twice.
    p = subprocess.run(station(job, db, "--simulate", scenario, "--simulate-swap", "150", "--simulate-late", "120",
                               "--boards", "40"), capture_output=True, text=True, timeout=120)
    check(p.returncode == 1, f"exit {p.returncode}, not 1 (a board failed)", p.stdout, p.stderr)
    events = shown(p.stdout)
    passes = [e for e in events if e[2] == "PASS"]
    fails = [e for e in events if e[2] == "FAIL"]
    check(len(events) >= 12 and fails and all(e[0] == "3" for e in fails), "the third slot fails alone", p.stdout)
    check({e[0] for e in passes} == {"left", "2", "right"}, "the other slots pass, named by the job", p.stdout)
    check(len({e[1] for e in passes}) == len(passes), "a board passed twice", p.stdout)
    check(sum(1 for e in passes if e[0] == "left") >= 3, "slot 1 was not swapped twice", p.stdout)
    check(re.search(r"slot 3 \S+: FLAGGED: 2 boards failed in a row", p.stdout), "slot 3 not flagged", p.stdout)
    check("erase failed" in fails[0][3] and "after 2 attempts" in fails[0][3], "the failure's reason", p.stdout)
    records = rows(db)
    final = [r for r in records if r["success"] or r["attempt"] == 2]
    check(len(final) == len(events), f"{len(records)} rows for {len(events)} results", p.stdout)
    for event in events:
        check(any(matches(event, r) for r in final), f"no row for {event}", p.stdout)
    check(all(r["attempt"] == 1 for r in records if r["success"]), "a pass on a retry")
    retried = [r for r in records if r["slot"] == "3"]
    check(len(retried) == 2 * len(fails) and {r["attempt"] for r in retried} == {1, 2}, "retries recorded")
    check(all(r["job"] == CASE and r["station"] == "bench" and r["operator"] == "ann" and r["lot"] == "L7" and
              r["image_checksum"] == "00BF-317D" for r in records), "job fields in the rows")
    check(all(r[f"{stage}_ms"] is not None for r in records if r["success"]
              for stage in ("init", "erase", "write", "verify")), "a pass without its stage times")
    check(re.search(r"Passed \d+  Failed \d+  Refused 0  Yield \d+\.\d%", p.stdout), "no counts line", p.stdout)


def kill_9_keeps_every_result_shown():
    """The station killed in the middle of runs: every result it had shown is
    in the database, read by another process."""
    job, db = make_job()
    proc = subprocess.Popen(station(job, db, "--simulate", "ext+ext+ext+ext", "--simulate-swap", "100",
                                    "--simulate-late", "150"), stdout=subprocess.PIPE, text=True)
    seen = []
    deadline = time.time() + 90
    while len([e for e in seen if e]) < 9 and time.time() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        seen.append(EVENT.match(line.rstrip("\n")) and EVENT.match(line.rstrip("\n")).groups())
    os.kill(proc.pid, signal.SIGKILL)
    proc.wait()
    events = [e for e in seen if e]
    check(len(events) >= 9, f"only {len(events)} results shown before the kill")
    records = rows(db)
    for event in events:
        check(any(matches(event, r) for r in records), f"result shown but not recorded: {event}")


def passed_at(proc, serials, timeout=90):
    """Reads a station's lines until each of the boards serials has passed
    there; returns the lines read."""
    lines = []
    deadline = time.time() + timeout
    while not set(serials) <= {e[1] for e in shown("\n".join(lines)) if e[2] == "PASS"} and time.time() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line)
    return "".join(lines)


FIRST_BOARDS = ["QZ47SIM0001", "QZ47SIM0002", "QZ47SIM0003"]


def second_station_after_first_boards(first, command):
    """Starts a second station once the first station's first boards have
    passed there: its own first boards are those boards again (the same
    serial numbers). Returns the second station and what the first showed."""
    early = passed_at(first, FIRST_BOARDS)
    second = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return second, early


def two_stations_one_database():
    """Two station processes write one database at once; nothing is lost and
    a board that passed at one is refused at the other."""
    job, db = make_job()
    common = ["--simulate", "ext+ext+ext", "--simulate-swap", "100"]
    a = subprocess.Popen(station(job, db, *common, "--boards", "9"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    b, early_a = second_station_after_first_boards(a, station(job, db, *common, "--boards", "6"))
    out_a, err_a = a.communicate(timeout=120)
    out_a = early_a + out_a
    out_b, err_b = b.communicate(timeout=120)
    both = out_a + out_b
    check("NOT RECORDED" not in both, "a row was lost", both, err_a + err_b)
    events = shown(out_a) + shown(out_b)
    records = rows(db)
    check(len(records) == len(events), f"{len(records)} rows for {len(events)} results", both)
    refused = re.findall(r"slot \S+ (\S+): REFUSED: already passed in this job", out_b)
    passed = [e[1] for e in events if e[2] == "PASS"]
    check(len(passed) == len(set(passed)), "one board passed at both stations", both)
    check(sorted(refused) == FIRST_BOARDS, "the first station's boards not refused", both)
    check(len(shown(out_b)) == 3, "the second station ran no boards of its own", both)


def changed_file_refused():
    """A job whose HEX file changed since it was made does not start."""
    job, db = make_job()
    with open(path("fw.hex"), "a") as f:
        f.write("\n")
    p = subprocess.run(station(job, db, "--simulate", "ext"), capture_output=True, text=True, timeout=30)
    check(p.returncode == 2 and p.stderr.count("\n") == 1 and not os.path.exists(db), "started anyway",
          p.stdout, p.stderr)


def unit_serial_over_data_refused():
    """A job whose unit serial field is not blank in its image does not start,
    and says where."""
    job, db = make_job()
    with open(job, "a") as f:
        f.write('[unit_serial]\naddress = 0xEF00\nformat = "u32le"\nfirst = 1\nlast = 10\n')
    p = subprocess.run(station(job, db, "--simulate", "ext"), capture_output=True, text=True, timeout=30)
    check(p.returncode == 2 and "the image holds data at 0xEF00" in p.stderr and not os.path.exists(db),
          "started anyway", p.stdout, p.stderr)


def ctrl_c_ends_every_run():
    """Ctrl-C: every run ends after its command in hand and is recorded."""
    job, db = make_job(retries=2)
    proc = subprocess.Popen(station(job, db, "--simulate", "ext+ext:latency=5"), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    time.sleep(2.0)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    check(proc.returncode == 130, f"exit {proc.returncode}", out, err)
    records = rows(db)
    stopped = [r for r in records if r["reason"] == "interrupted"]
    check(stopped and all(not r["success"] and r["attempt"] == 1 for r in stopped), "interrupted rows", out, err)
    check(len(records) == len(shown(out)), "rows and results differ", out, err)


FIELD = 0xF000


def read_hex(name):
    """The 64 KB image of a HEX file of data records, erased bytes 0xFF."""
    image = bytearray(b"\xff" * 0x10000)
    for line in open(name):
        line = line.strip()
        if line.startswith(":") and line[7:9] == "00":
            count, at = int(line[1:3], 16), int(line[3:7], 16)
            image[at:at + count] = bytes.fromhex(line[9:9 + 2 * count])
    return image


def make_serial_job(name, first, last, retries=1, lease=100):
    """A job for the EXT-Download sample with 16 bytes at FIELD left blank and
    an ascii unit serial there (leases of lease numbers from a line database),
    made by the job command."""
    image = read_hex(os.path.join(SAMPLES, "ext-demo.hex"))
    image[FIELD:FIELD + 16] = b"\xff" * 16
    hex_file = path(f"{name}.hex")
    with open(hex_file, "w") as f:
        for at in range(0x8000, 0x10000, 16):
            record = bytes([16, at >> 8, at & 0xFF, 0]) + bytes(image[at:at + 16])
            f.write(":" + record.hex().upper() + "%02X\n" % (-sum(record) & 0xFF))
        f.write(":00000001FF\n")
    job = path(f"{name}.toml")
    p = subprocess.run([EXE, "job", hex_file, "--mode", "ext", "-o", job, "--verify", "--retries", str(retries),
                        "--station", name, "--operator", "ann", "--name", CASE, "--unit-serial-address", hex(FIELD),
                        "--unit-serial-format", "ascii", "--unit-serial-digits", "6", "--unit-serial-prefix", "QZ",
                        "--unit-serial-first", str(first), "--unit-serial-last", str(last),
                        "--unit-serial-lease", str(lease)],
                       capture_output=True, text=True, timeout=30)
    check(p.returncode == 0, "job not written", p.stdout, p.stderr)
    return job, image


def fresh_db(name):
    db = path(name)
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(db + suffix):
            os.remove(db + suffix)
    return db


def check_unit_serials(records, image, dumps, out):
    """Every number belongs to one board and every board to one number, in the
    range; every board that passed holds its own number at the field and the
    image elsewhere (read from the dumps, when given)."""
    boards = {}
    for r in records:
        check(r["unit_serial"] is not None and r["unit_checksum"], f"no unit serial in {r}", out)
        boards.setdefault(r["serial"], set()).add(r["unit_serial"])
    check(all(len(n) == 1 for n in boards.values()), f"a board with two numbers: {boards}", out)
    numbers = [next(iter(n)) for n in boards.values()]
    check(len(numbers) == len(set(numbers)), f"a number given to two boards: {boards}", out)
    for r in records:
        if not r["success"] or dumps is None:
            continue
        dump = f"{dumps}-{r['serial']}.bin"
        check(os.path.exists(dump), f"no dump of {r['serial']}", out)
        with open(dump, "rb") as f:
            flash = f.read()
        expected = bytearray(image)
        expected[FIELD:FIELD + 8] = b"QZ%06d" % r["unit_serial"]
        check(flash[0x8000:] == bytes(expected[0x8000:]),
              f"{r['serial']} holds {flash[FIELD:FIELD + 8]!r}, not its number {r['unit_serial']} in the image", out)
    return numbers


def unit_serials_four_slots():
    """Four slots with swaps and retries, the third refusing every erase: every
    board gets its own number, the passed ones hold it, the failed boards'
    numbers (written, as their erase pass began) are never given again."""
    job, image = make_serial_job("bench", 100, 999)
    db = fresh_db("records.sqlite")
    dumps = path("flash")
    p = subprocess.run(station(job, db, "--simulate", "ext+ext+ext:fault=status:4@erase+ext", "--simulate-swap", "150",
                               "--boards", "14", "--simulate-dump", dumps), capture_output=True, text=True,
                       timeout=120)
    check(p.returncode == 1, f"exit {p.returncode}, not 1 (a board failed)", p.stdout, p.stderr)
    records = rows(db)
    numbers = check_unit_serials(records, image, dumps, p.stdout)
    failed = {r["unit_serial"] for r in records if r["slot"] == "3"}
    check(len(failed) >= 2 and all(not r["success"] for r in records if r["slot"] == "3"), "slot 3 did not fail",
          p.stdout)
    check(any(r["attempt"] == 2 and r["unit_serial"] in failed for r in records), "a retry without its number",
          p.stdout)
    passed = {r["unit_serial"] for r in records if r["success"]}
    check(len(passed) >= 6 and not passed & failed, "a failed board's number given again", p.stdout)
    check(min(numbers) == 100 and max(numbers) < 100 + len(numbers) + 4, f"numbers skipped: {sorted(numbers)}",
          p.stdout)
    for r in records:
        check(re.search(rf"slot {r['slot']} {r['serial']}: (PASS|FAIL) .*, unit QZ{r['unit_serial']:06d}$",
                        p.stdout, re.M) or r["attempt"] == 1 and r["slot"] == "3",
              f"the screen does not show {r['serial']}'s number", p.stdout)


def unit_serials_range_used_up():
    """A range of three numbers on four slots: three boards are flashed, the
    fourth slot says the range is used up and flashes nothing."""
    job, image = make_serial_job("bench", 5, 7)
    db = fresh_db("records.sqlite")
    dumps = path("flash")
    p = subprocess.run(station(job, db, "--simulate", "ext+ext+ext+ext", "--boards", "4", "--simulate-dump", dumps,
                               "--simulate-late", "300"), capture_output=True, text=True, timeout=60)
    records = rows(db)
    check(sorted(r["unit_serial"] for r in records) == [5, 6, 7] and all(r["success"] for r in records),
          "three boards with the three numbers", p.stdout, p.stderr)
    check(re.search(r"slot 4 QZ47SIM0004: REFUSED: Unit serials used up", p.stdout), "slot 4 not refused",
          p.stdout)
    check_unit_serials(records, image, dumps, p.stdout)
    with open(f"{dumps}-QZ47SIM0004.bin", "rb") as f:
        check(f.read()[FIELD:FIELD + 2] != b"QZ", "the refused board was flashed", p.stdout)


def unit_serials_two_stations_one_database():
    """Two station processes on one local database at once: no number is
    given to two boards, whichever station ran them."""
    job_a, image = make_serial_job("bench-a", 1, 999)
    job_b, _ = make_serial_job("bench-b", 1, 999)
    db = fresh_db("records.sqlite")
    common = ["--simulate", "ext+ext+ext", "--simulate-swap", "100"]
    a = subprocess.Popen(station(job_a, db, *common, "--boards", "10", "--simulate-dump", path("a")),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    b, early_a = second_station_after_first_boards(
        a, station(job_b, db, *common, "--boards", "6", "--simulate-dump", path("b")))
    out_a, err_a = a.communicate(timeout=120)
    out_a = early_a + out_a
    out_b, err_b = b.communicate(timeout=120)
    both = out_a + out_b
    check("NOT RECORDED" not in both, "a row was lost", both, err_a + err_b)
    records = rows(db)
    check(len(re.findall(r"REFUSED: already passed in this job", out_b)) == 3, "the first boards run twice", both)
    check_unit_serials([r for r in records if r["station"] == "bench-a"], image, path("a"), both)
    check_unit_serials([r for r in records if r["station"] == "bench-b"], image, path("b"), both)
    numbers = check_unit_serials(records, image, None, both)
    check(len(numbers) == 13, f"{len(numbers)} boards, not the 10 of the first station and 3 of the second", both)


def unit_serials_kept_over_a_restart():
    """The station run again on its database: a board flashed again (allow
    reflash) keeps its number by its USB serial, and a new board gets none of
    the numbers handed out before."""
    job, image = make_serial_job("bench", 1, 999)
    db = fresh_db("records.sqlite")
    common = ["--simulate", "ext+ext+ext", "--simulate-swap", "100", "--boards", "6"]
    first = subprocess.run(station(job, db, *common, "--simulate-dump", path("first")), capture_output=True,
                           text=True, timeout=60)
    check(first.returncode == 0, f"exit {first.returncode}", first.stdout, first.stderr)
    before = {r["serial"]: r["unit_serial"] for r in rows(db)}
    again = subprocess.run(station(job, db, *common, "--allow-reflash", "--simulate-dump", path("again")),
                           capture_output=True, text=True, timeout=60)
    check(again.returncode == 0, f"exit {again.returncode}", again.stdout, again.stderr)
    records = rows(db)
    later = records[len(before):]
    check(len(later) == 6, f"{len(later)} boards run again", again.stdout)
    for r in later:
        if r["serial"] in before:
            check(r["unit_serial"] == before[r["serial"]], f"{r['serial']} got a new number", again.stdout)
        else:
            check(r["unit_serial"] not in before.values(), f"{r['serial']} got an old number", again.stdout)
    check(sum(r["serial"] in before for r in later) == 3, "the first boards not flashed again", again.stdout)
    check_unit_serials(later, image, path("again"), again.stdout)
def unit_serials_kept_without_usb_serial():
    """Boards without a USB serial put back again and again (a simulated board
    without one swapped in is the same board): with allow_reflash each keeps
    the number its flash holds, read back before the erase, as this database
    wrote it into a board without a USB serial; without allow_reflash nothing
    tells such a board apart and each flash takes a new number."""
    job, image = make_serial_job("bench", 1, 999)
    db = fresh_db("records.sqlite")
    common = ["--simulate", "ext:serial=none+ext", "--simulate-swap", "100", "--boards", "6"]
    first = subprocess.run(station(job, db, *common), capture_output=True, text=True, timeout=60)
    check(first.returncode == 0, f"exit {first.returncode}", first.stdout, first.stderr)
    before = rows(db)
    check(len(before) == 6 and all(r["serial"] == "" for r in before), "not six boards without a serial", first.stdout)
    numbers = {r["unit_serial"] for r in before}
    check(len(numbers) == 6, f"numbers given twice without allow_reflash: {sorted(numbers)}", first.stdout)

    again = subprocess.run(station(job, db, *common, "--allow-reflash", "--simulate-dump", path("again")),
                           capture_output=True, text=True, timeout=60)
    check(again.returncode == 0, f"exit {again.returncode}", again.stdout, again.stderr)
    later = rows(db)[len(before):]
    check(len(later) == 6 and all(r["success"] for r in later), f"{len(later)} boards run again", again.stdout)
    kept = {}
    for r in later:
        kept.setdefault(r["slot"], set()).add(r["unit_serial"])
        check(re.search(rf"slot {r['slot']}: PASS .*, unit QZ{r['unit_serial']:06d}$", again.stdout, re.M),
              f"the screen does not show slot {r['slot']}'s number", again.stdout)
    check(sorted(kept) == ["1", "2"] and all(len(n) == 1 for n in kept.values()),
          f"a board flashed again got another number: {kept}", again.stdout)
    held = {slot: next(iter(n)) for slot, n in kept.items()}
    check(len(set(held.values())) == 2 and not set(held.values()) & numbers, f"numbers given twice: {held}",
          again.stdout)
    for slot, number in held.items():
        with open(f"{path('again')}-slot{slot}.bin", "rb") as f:
            flash = f.read()
        expected = bytearray(image)
        expected[FIELD:FIELD + 8] = b"QZ%06d" % number
        check(flash[0x8000:] == bytes(expected[0x8000:]), f"slot {slot}'s board holds {flash[FIELD:FIELD + 8]!r}",
              again.stdout)
    # The numbers the re-flashed boards were handed and gave back are free again.
    fresh = subprocess.run(station(job, db, "--simulate", "ext:serial=S9-", "--boards", "1"), capture_output=True,
                           text=True, timeout=60)
    check(fresh.returncode == 0 and rows(db)[-1]["unit_serial"] == max(held.values()) + 1,
          "a number given back was not handed out next", fresh.stdout, fresh.stderr)


PG_BIN = os.environ.get("QZ47_PG_BIN") or "/usr/lib/postgresql/15/bin"


class PgServer:
    """A cluster of its own in a folder under /tmp, on a socket there only; run
    as the postgres user when this runs as root (the server refuses root)."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="qz47pg-", dir="/tmp")
        self.prefix = []
        if os.geteuid() == 0:
            import pwd
            user = pwd.getpwnam("postgres")
            os.chown(self.folder, user.pw_uid, user.pw_gid)
            self.prefix = ["runuser", "-u", "postgres", "--"]
        self.run("initdb", "-D", f"{self.folder}/data", "-A", "trust", "-U", "qz47", "-E", "UTF8", "--no-sync")
        self.start()
        self.conninfo = f"host={self.folder} port=5432 user=qz47 dbname=postgres"

    def run(self, tool, *args):
        p = subprocess.run(self.prefix + [os.path.join(PG_BIN, tool), *args], capture_output=True, text=True,
                           timeout=90)
        check(p.returncode == 0, f"{tool} failed", p.stdout, p.stderr)

    def start(self):
        self.run("pg_ctl", "-D", f"{self.folder}/data", "-w", "-t", "60", "-l", f"{self.folder}/server.log", "-o",
                 f"-c listen_addresses='' -k {self.folder} -p 5432", "start")

    def stop(self, mode="immediate"):
        self.run("pg_ctl", "-D", f"{self.folder}/data", "-w", "-m", mode, "stop")

    def query(self, sql):
        """The rows of a query, each a list of its columns' texts."""
        p = subprocess.run([os.path.join(PG_BIN, "psql"), "-At", "-F", " ", "-d", self.conninfo, "-c", sql],
                           capture_output=True, text=True, timeout=60)
        check(p.returncode == 0, "psql failed", p.stdout, p.stderr)
        return [line.split(" ") for line in p.stdout.splitlines()]

    def attempt_ids(self):
        """Every attempt id the line database holds, as often as it holds it."""
        return [row[0] for row in self.query("SELECT attempt_id FROM attempts")]

    def close(self):
        try:
            self.stop()
        except SystemExit:
            pass
        shutil.rmtree(self.folder, ignore_errors=True)


def line_job(stations=3):
    job, _ = make_job()
    dbs = [path(f"station{n}.sqlite") for n in range(1, stations + 1)]
    for db in dbs:
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(db + suffix):
                os.remove(db + suffix)
    return job, dbs


def line_station(job, db, server, number, *args):
    """A station of three slots whose boards are S<number>-0001, S<number>-0002, ..."""
    scenario = f"ext:serial=S{number}-+ext+ext"
    return subprocess.Popen(station(job, db, "--line-db", server.conninfo, "--simulate", scenario,
                                    "--simulate-swap", "60", *args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def drain(job, db, server):
    """The station started again on its local records, without boards, until
    its sender says every record is sent."""
    proc = subprocess.Popen(station(job, db, "--line-db", server.conninfo, "--simulate", "none"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    deadline = time.time() + 60
    while time.time() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line)
        if "line database: all records sent" in line:
            break
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    text = "".join(lines) + out
    check(any("all records sent" in line for line in lines), "the backlog was not sent", text, err)


def check_line_holds_every_row_once(job, dbs, server):
    for db in dbs:
        drain(job, db, server)
    local = [r["attempt_id"] for db in dbs for r in rows(db)]
    check(local and all(local), "local rows without an attempt id")
    line = server.attempt_ids()
    twice = {a for a in line if line.count(a) > 1}
    check(not twice, f"{len(twice)} records stored twice in the line database")
    missing = set(local) - set(line)
    check(not missing, f"{len(missing)} of {len(local)} local records missing from the line database")
    check(len(line) == len(local), f"{len(line)} line rows for {len(local)} local rows")
    serials = {r["serial"] for db in dbs for r in rows(db)}
    check(all(any(s.startswith(f"S{n}-") for s in serials) for n in (1, 2, 3)), "a station's own serials", serials)


def wait_results(proc, count, timeout=90):
    """Reads the station's lines until count results were shown."""
    lines = []
    deadline = time.time() + timeout
    while len([m for m in map(EVENT.match, lines) if m]) < count and time.time() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line.rstrip("\n"))
    return lines


def finish(procs):
    outs = []
    for p in procs:
        out, err = p.communicate(timeout=150)
        check(p.returncode == 0, f"a station ended with {p.returncode}", out, err)
        check("NOT RECORDED" not in out, "a row was lost", out, err)
        outs.append(out)
    return outs


def line_three_stations_with_swaps():
    """Three stations, each with boards of its own and swaps, send to one
    line database: it ends with every local row of every station once."""
    server = PgServer()
    try:
        job, dbs = line_job()
        procs = [line_station(job, db, server, n + 1, "--boards", "12") for n, db in enumerate(dbs)]
        outs = finish(procs)
        check(any("line database:" in out for out in outs), "no station showed the line database", outs[0])
        check_line_holds_every_row_once(job, dbs, server)
    finally:
        server.close()


def line_server_stopped_mid_run():
    """The server stopped at once (-m immediate) while the stations run, and
    started again: the stations go on, and the backlog is sent once."""
    server = PgServer()
    try:
        job, dbs = line_job()
        procs = [line_station(job, db, server, n + 1, "--boards", "30") for n, db in enumerate(dbs)]
        early = wait_results(procs[0], 6)
        server.stop("immediate")
        wait_results(procs[0], 6)
        server.start()
        outs = finish(procs)
        check(all(len(shown(out)) > 0 for out in outs[1:]), "a station showed no result", "\n".join(outs))
        check_line_holds_every_row_once(job, dbs, server)
        check(len(early) > 0, "no lines before the stop")
    finally:
        server.close()


def line_station_killed_and_started_again():
    """One station killed with SIGKILL in the middle of its runs and started
    again on its local records: nothing lost, nothing sent twice."""
    server = PgServer()
    try:
        job, dbs = line_job()
        procs = [line_station(job, db, server, n + 1, "--boards", "15") for n, db in enumerate(dbs)]
        wait_results(procs[0], 7)
        os.kill(procs[0].pid, signal.SIGKILL)
        procs[0].wait()
        procs[0].stdout.close()
        procs[0].stderr.close()
        # Its boards go on counting from another number: S4-.
        again = line_station(job, dbs[0], server, 4, "--boards", "6")
        finish(procs[1:] + [again])
        check_line_holds_every_row_once(job, dbs, server)
    finally:
        server.close()


def line_passed_before_across_stations():
    """A board that passed at one station is refused at another that has its
    own records, by the line database; when the line database does not
    answer the station goes on with its own answer and says so, and under
    line_check = "strict" the slot waits for it."""
    server = PgServer()
    try:
        job, dbs = line_job(4)
        first = subprocess.Popen(station(job, dbs[0], "--line-db", server.conninfo, "--simulate",
                                         "ext:serial=S7-+ext+ext", "--boards", "3"),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        finish([first])
        drain(job, dbs[0], server)
        again = subprocess.run(station(job, dbs[1], "--line-db", server.conninfo, "--simulate",
                                       "ext:serial=S7-+ext+ext", "--boards", "3"),
                               capture_output=True, text=True, timeout=120)
        refused = re.findall(r"slot \S+ (\S+): REFUSED: already passed in this job", again.stdout)
        check(sorted(refused) == ["S7-0001", "S7-0002", "S7-0003"], "the line's passed boards not refused",
              again.stdout, again.stderr)
        check(not shown(again.stdout), "a board that passed on the line was run again", again.stdout)

        server.stop("immediate")
        alone = subprocess.run(station(job, dbs[2], "--line-db", server.conninfo, "--simulate",
                                       "ext:serial=S7-+ext+ext", "--boards", "3"),
                               capture_output=True, text=True, timeout=120)
        check(len([e for e in shown(alone.stdout) if e[2] == "PASS"]) == 3, "the boards did not run on the local answer",
              alone.stdout, alone.stderr)
        check(alone.stdout.count("did not answer in time: the station's own records decide") == 3,
              "the screen did not say the local answer was used", alone.stdout)

        with open(job, "a") as f:
            f.write('line_check = "strict"\n')
        strict = subprocess.Popen(station(job, dbs[3], "--line-db", server.conninfo, "--simulate",
                                          "ext:serial=S8-", "--boards", "1"),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        waited = []
        deadline = time.time() + 30
        while time.time() < deadline and not any("waiting for it" in line for line in waited):
            line = strict.stdout.readline()
            if not line:
                break
            waited.append(line)
        check(any("waiting for it" in line for line in waited), "the strict slot did not wait", "".join(waited))
        check(not any("arrived, running" in line for line in waited), "flashed before the line database answered",
              "".join(waited))
        time.sleep(2.5)
        server.start()
        out, err = strict.communicate(timeout=60)
        check(("".join(waited) + out).count("waiting for it") == 1, "the wait told more than once",
              "".join(waited) + out)
        check(strict.returncode == 0 and re.search(r"slot \S+ S8-0001: PASS", out),
              "the strict slot did not run once the line database answered", "".join(waited) + out, err)
    finally:
        server.close()


def serial_station(job, db, server, number, dumps, *args):
    """A line station of two or three slots with a unit serial job; its boards are S<number>-0001, ..."""
    return subprocess.Popen(station(job, db, "--line-db", server.conninfo, "--simulate",
                                    f"ext:serial=S{number}-+ext" + ("+ext" if number <= 3 else ""),
                                    "--simulate-swap", "60", "--simulate-dump", dumps, *args),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def check_leases_apart(server):
    """The line's leases never overlap."""
    leases = [(int(a), int(b)) for a, b in server.query("SELECT first, last FROM unit_serial_leases ORDER BY first")]
    check(leases, "no lease in the line database")
    for (_, last), (first, _) in zip(leases, leases[1:]):
        check(first > last, f"leases overlap: {leases}")
    return leases


def written(db):
    """The numbers the station's book marks as written into a board."""
    with sqlite3.connect(db) as con:
        return {n for (n,) in con.execute("SELECT number FROM unit_serials WHERE state = 'written'")}


def line_unit_serials_three_stations():
    """Three stations take leases of five numbers from one line database at
    once: no number goes to two boards, every passed board holds its own, and
    the leases never overlap."""
    server = PgServer()
    try:
        dbs, procs = [], []
        for n in (1, 2, 3):
            job, image = make_serial_job(f"bench-{n}", 1, 99999, lease=5)
            dbs.append(fresh_db(f"station{n}.sqlite"))
            procs.append(serial_station(job, dbs[-1], server, n, path(f"flash{n}"), "--boards", "12"))
        outs = finish(procs)
        for n, db in enumerate(dbs, 1):
            check_unit_serials(rows(db), image, path(f"flash{n}"), outs[n - 1])
        numbers = check_unit_serials([r for db in dbs for r in rows(db)], image, None, "\n".join(outs))
        check(len(numbers) == 36, f"{len(numbers)} boards for 36", "\n".join(outs))
        leases = check_leases_apart(server)
        check(all(any(a <= n <= b for a, b in leases) for n in numbers), "a number outside the line's leases")
        check(len(leases) >= 8, f"only {len(leases)} leases for 36 numbers in fives")
        # The sender takes each attempt's unit serial and checksum to the line database.
        for db in dbs:
            drain(job, db, server)
        local = sorted((r["attempt_id"], str(r["unit_serial"]), r["unit_checksum"]) for db in dbs for r in rows(db))
        line = sorted(tuple(row) for row in server.query("SELECT attempt_id, unit_serial, unit_checksum FROM attempts"))
        check(local == line, f"the line's unit serials are not the stations': {local[:3]} / {line[:3]}")
    finally:
        server.close()


def line_unit_serials_lease_used_up_while_away():
    """The server stopped while a station runs on leases of three numbers: the
    station goes on with its lease, then its slots wait and flash nothing;
    once the server is back it takes a new lease and goes on."""
    server = PgServer()
    try:
        job, image = make_serial_job("bench", 1, 99999, lease=3)
        db = fresh_db("station.sqlite")
        proc = serial_station(job, db, server, 7, path("flash"), "--boards", "14")
        early = wait_results(proc, 2)
        server.stop("immediate")
        lines = []
        deadline = time.time() + 60
        while time.time() < deadline and not any("No unit serials left in this station's lease" in l for l in lines):
            line = proc.stdout.readline()
            if not line:
                break
            lines.append(line.rstrip("\n"))
        check(any("No unit serials left in this station's lease" in l for l in lines), "no slot waited for a lease",
              "\n".join(early + lines))
        time.sleep(3)
        server.start()
        out, err = proc.communicate(timeout=120)
        text = "\n".join(early + lines) + "\n" + out
        check(proc.returncode == 0, f"exit {proc.returncode}", text, err)
        waiting = re.search(r"^(\d\d):(\d\d):(\d\d) slot (\S+) (\S+): No unit serials left in this station's lease",
                            text, re.M)
        ran = re.search(rf"^(\d\d):(\d\d):(\d\d) slot {waiting[4]} {waiting[5]}: arrived, running", text[waiting.end():],
                        re.M)
        check(ran, "the waiting board never ran", text)
        seconds = lambda m: int(m[1]) * 3600 + int(m[2]) * 60 + int(m[3])
        check((seconds(ran) - seconds(waiting)) % 86400 >= 2, "the waiting board ran before the server was back", text)
        records = rows(db)
        numbers = check_unit_serials(records, image, path("flash"), text)
        check(len(numbers) == 14 and all(r["success"] for r in records), "not every board passed", text)
        leases = check_leases_apart(server)
        check(all(any(a <= n <= b for a, b in leases) for n in numbers), "a number outside the line's leases", text)
    finally:
        server.close()


def line_unit_serials_killed_and_restored():
    """A station killed with SIGKILL and started again hands out none of the
    numbers it handed out before; nor does one whose local database was
    restored from an old backup, since the line database knows them."""
    server = PgServer()
    try:
        job, image = make_serial_job("bench", 1, 99999, lease=4)
        db = fresh_db("station.sqlite")
        backup = fresh_db("backup.sqlite")
        finish([serial_station(job, db, server, 1, path("first"), "--boards", "5")])
        with sqlite3.connect(db) as src, sqlite3.connect(backup) as dst:
            src.backup(dst)
        killed = serial_station(job, db, server, 2, path("killed"), "--boards", "40")
        wait_results(killed, 5)
        os.kill(killed.pid, signal.SIGKILL)
        killed.wait()
        killed.stdout.close()
        killed.stderr.close()
        before = written(db)
        again = finish([serial_station(job, db, server, 3, path("again"), "--boards", "5")])[0]
        later = [r for r in rows(db) if r["serial"].startswith("S3-")]
        check(len(later) == 5, f"{len(later)} boards after the restart", again)
        check(not {r["unit_serial"] for r in later} & before, "a number handed out before the kill given again", again)
        check_unit_serials(later, image, path("again"), again)
        handed = written(db)
        drain(job, db, server)

        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(db + suffix):
                os.remove(db + suffix)
        shutil.copy(backup, db)
        restored = finish([serial_station(job, db, server, 4, path("restored"), "--boards", "4")])[0]
        records = [r for r in rows(db) if r["serial"].startswith("S4-")]
        check(len(records) == 4, f"{len(records)} boards after the restore", restored)
        check(not {r["unit_serial"] for r in records} & handed,
              f"numbers handed out before the restore given again: {sorted({r['unit_serial'] for r in records})}",
              restored)
        check_unit_serials(records, image, path("restored"), restored)
        check_leases_apart(server)
    finally:
        server.close()


CASES = {f.__name__: f for f in (four_slots_with_swaps, kill_9_keeps_every_result_shown, two_stations_one_database,
                                 changed_file_refused, unit_serial_over_data_refused, ctrl_c_ends_every_run,
                                 unit_serials_four_slots, unit_serials_range_used_up,
                                 unit_serials_two_stations_one_database, unit_serials_kept_over_a_restart,
                                 unit_serials_kept_without_usb_serial,
                                 line_three_stations_with_swaps, line_server_stopped_mid_run,
                                 line_station_killed_and_started_again, line_passed_before_across_stations,
                                 line_unit_serials_three_stations, line_unit_serials_lease_used_up_while_away,
                                 line_unit_serials_killed_and_restored)}
CASES[CASE]()
