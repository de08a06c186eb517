#!/usr/bin/env python3
"""Runs of qz47flash-cli on simulated targets that need more than one step or
more than an exit status: the flash a download leaves, a second run on that
flash, Ctrl-C, the JSON summary, repeat mode, the log file and a terminal.

usage: cli_runs.py EXE SAMPLES WORKDIR CASE
"""
import glob
import json
import os
import pty
import re
import select
import signal
import subprocess
import sys
import time

EXE, SAMPLES, WORK, CASE = sys.argv[1:5]
# A program built for another system runs under what this names (wine), "|" between words.
RUNNER = [word for word in os.environ.get("QZ47_CLI_EMULATOR", "").split("|") if word]
EXT_HEX = os.path.join(SAMPLES, "ext-demo.hex")
BL_HEX = os.path.join(SAMPLES, "bootloader-demo.hex")
OB_HEX = os.path.join(SAMPLES, "onboard-demo.hex")
os.makedirs(WORK, exist_ok=True)

CHUNK = 57
EXT_CHUNKS = (0x8000 + CHUNK - 1) // CHUNK  # 575 writes or reads over 0x8000-0xFFFF
CALIBRATION_READS = 40


def path(name):
    return os.path.join(WORK, f"{CASE}-{name}")


# wine's server sends SIGKILL to a program still there half a second after its
# last thread ended (process_sigkill in wine's server/process.c): on a loaded
# machine the program has run to its end, but its exit status is lost. A case
# that fails after one of its programs ended so runs once more, and says so.
wine_killed = []
retry_left = True


class WineKilledAtExit(Exception):
    pass


def noted(returncode, args):
    if RUNNER and returncode == -signal.SIGKILL:
        wine_killed.append(" ".join(args))
    return returncode


class Program(subprocess.Popen):
    """A program of the case, its end noted."""

    def __init__(self, args, **options):
        super().__init__([*RUNNER, EXE, *args], **options)
        self.case_args = args
        self.killed_here = False

    def wait(self, timeout=None):
        returncode = super().wait(timeout)
        return returncode if self.killed_here else noted(returncode, self.case_args)

    def kill(self):
        self.killed_here = True
        super().kill()


def fail(message, out="", err=""):
    text = f"FAIL: {message}\n--- stdout:\n{out}\n--- stderr:\n{err}"
    if wine_killed and retry_left:
        raise WineKilledAtExit(text)
    sys.exit(text)


def check(condition, message, out="", err=""):
    if not condition:
        fail(message, out, err)


def run(*args, rc=None, env=None):
    result = subprocess.run([*RUNNER, EXE, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=60, env=env)
    noted(result.returncode, args)
    if rc is not None and result.returncode != rc:
        message = f"{' '.join(args)}: exit status {result.returncode}, want {rc}"
        if RUNNER and not result.stdout:
            message += "\n" + wine_state()
        fail(message, result.stdout, result.stderr)
    return result


def wine_state():
    """What wine was doing, for a program under it that failed without a word."""
    prefix = next((word[len("WINEPREFIX="):] for word in RUNNER if word.startswith("WINEPREFIX=")), "")
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "wine-state.sh")
    return subprocess.run([script, prefix], capture_output=True, text=True).stdout


def image_of(hex_file):
    image = path("image.bin")
    run("info", "--image", image, hex_file, rc=0)
    with open(image, "rb") as f:
        return f.read()


def read(file):
    with open(file, "rb") as f:
        data = f.read()
    check(len(data) == 0x10000, f"{file} holds {len(data)} bytes")
    return data


def last_line(text):
    lines = text.rstrip("\n").split("\n")
    return lines[-1]


def start(*args):
    return Program(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                   bufsize=1)


def read_until(process, pattern, limit=20, stream=None):
    """Lines of stdout (or of stream) up to the first that matches pattern."""
    stream = stream or process.stdout
    seen = []
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], 0.1)
        if not ready:
            continue
        line = stream.readline()
        if not line:
            break
        seen.append(line)
        if re.search(pattern, line):
            return seen
    process.kill()
    fail(f"no line matching '{pattern}'", "".join(seen), process.stderr.read())


def finish(process, seen):
    out, err = process.communicate(timeout=20)
    return process.returncode, "".join(seen) + out, err


# --- cases ------------------------------------------------------------------

def dump_matches_image():
    """After a download the simulated flash holds the image over the region
    of the mode and nothing else."""
    for scenario, hex_file, end, extra in [("ext", EXT_HEX, 0x10000, []),
                                           ("bootloader", BL_HEX, 0xF000, []),
                                           ("onboard", OB_HEX, 0xF000, ["--delay", "1"])]:
        image = image_of(hex_file)
        check(image[0x8000:end] != b"\xff" * (end - 0x8000), f"{hex_file} has no data to compare")
        dump = path(f"{scenario}.bin")
        run("download", "--simulate", f"{scenario}:latency=0", "--yes", "--verify", "--simulate-dump", dump,
            *extra, hex_file, rc=0)
        flash = read(dump)
        check(flash[0x8000:end] == image[0x8000:end], f"{scenario}: the flash differs from the image")
        check(flash[:0x8000] == b"\xff" * 0x8000, f"{scenario}: written below the region")
        check(flash[end:] == b"\xff" * (0x10000 - end), f"{scenario}: written above the region")


def verify_only_after_download():
    """Verify Only reads back the flash an earlier download left, and only
    reads: init, calibration and one read per chunk."""
    dump = path("flash.bin")
    run("download", "--simulate", "ext:latency=0", "--yes", "--verify", "--simulate-dump", dump, EXT_HEX, rc=0)
    again = run("download", "--simulate", "ext:latency=0", "--simulate-flash", dump, "--yes", "--verify-only",
                "--json", "--verbose", EXT_HEX, rc=0)
    summary = json.loads(again.stdout)
    check(summary["result"] == "Download Success.", "verify only did not succeed", again.stdout, again.stderr)
    check(summary["commands"] == 1 + CALIBRATION_READS + EXT_CHUNKS,
          f"{summary['commands']} commands, want init, calibration and reads only", again.stdout, again.stderr)
    check("Erase Block" not in again.stderr and "\nWrite " not in again.stderr, "verify only erased or wrote",
          again.stdout, again.stderr)
    check("Read 8000 ~ 8038...Success." in again.stderr, "no read of the first chunk", again.stdout, again.stderr)

    # One byte off in the target, or an erased target: the verify fails.
    flash = bytearray(read(dump))
    flash[0x9000] ^= 0x01
    changed = path("changed.bin")
    with open(changed, "wb") as f:
        f.write(flash)
    off = run("download", "--simulate", "ext:latency=0", "--simulate-flash", changed, "--yes", "--verify-only",
              EXT_HEX, rc=1)
    check(last_line(off.stdout) == "Download Fail!", "a changed byte passed", off.stdout, off.stderr)
    check("Read...Fail!" in off.stdout, "no failing verdict of the read pass", off.stdout, off.stderr)
    erased = run("download", "--simulate", "ext:latency=0", "--yes", "--verify-only", EXT_HEX, rc=1)
    check(last_line(erased.stdout) == "Download Fail!", "an erased target passed", erased.stdout, erased.stderr)


def ctrl_c_during_write():
    """Ctrl-C acts as Abort: the write pass stops after its current chunk,
    the run ends with the abort text, the status is 130."""
    image = image_of(EXT_HEX)
    dump = path("flash.bin")
    process = start("download", "--simulate", "ext:latency=3", "--yes", "--verify", "-v", "--simulate-dump", dump, EXT_HEX)
    seen = read_until(process, r"^Write 8[0-9A-F]{3} ~ ")
    process.send_signal(signal.SIGINT)
    rc, out, err = finish(process, seen)
    check(rc == 130, f"exit status {rc}, want 130", out, err)
    check(last_line(out) == "F/W Update Abort.", "the abort text is not last", out, err)
    check("Read..." not in out and "Download Success." not in out, "the run went on after the abort", out, err)
    check("interrupted" in err, "no word of the interruption", out, err)
    flash = read(dump)
    check(flash[0x8000:0x8000 + CHUNK] == image[0x8000:0x8000 + CHUNK], "the first chunk was not written", out, err)
    check(flash[0xFFC0:] != image[0xFFC0:], "the whole region was written despite the abort", out, err)


def ctrl_c_while_waiting():
    """Ctrl-C while waiting for a target ends the wait with status 130."""
    process = start("connect", "--simulate", "ext", "--simulate-late", "600000", "--wait", "600")
    seen = read_until(process, r"^Waiting for a target\.\.\.$")
    process.send_signal(signal.SIGINT)
    rc, out, err = finish(process, seen)
    check(rc == 130, f"exit status {rc}, want 130", out, err)
    check("interrupted" in err, "no word of the interruption", out, err)


def one_json(result):
    """The one JSON object a --json run prints on stdout."""
    lines = result.stdout.splitlines()
    check(len(lines) == 1, f"{len(lines)} lines on stdout, want one JSON object", result.stdout, result.stderr)
    try:
        return json.loads(lines[0])
    except ValueError:
        fail("stdout is not JSON", result.stdout, result.stderr)


def ctrl_c_during_slave_update():
    """Ctrl-C in the slave update says at once that the abort was received and
    that the target runs the update to its end; the run ends with the abort text."""
    process = start("slave-update", "--simulate", "onboard-v1:slave=40/200/0", "--quiet")
    time.sleep(1.0)  # the update reports every 200 ms for 8 s
    sent = time.monotonic()
    process.send_signal(signal.SIGINT)
    seen = read_until(process, r"^Abort received: the slave update runs on", limit=4, stream=process.stderr)
    check(time.monotonic() - sent < 3.0, "the abort was not acknowledged at once", "", "".join(seen))
    check(process.poll() is None, "the program did not wait for the slave update", "", "".join(seen))
    out, err = process.communicate(timeout=20)
    err = "".join(seen) + err
    check(process.returncode == 130, f"exit status {process.returncode}, want 130", out, err)
    check(out == "F/W Update Abort.\n", "the abort text is not the result", out, err)


def json_summary():
    """--json prints one object on stdout that scripts can read; the log goes
    to stderr."""
    listing = run("list", "--simulate", "ext", rc=0)
    vendor, product = re.search(r"\n([0-9A-F]{4}):([0-9A-F]{4}) ", listing.stdout).groups()

    good = run("download", "--simulate", "ext:latency=0", "--yes", "--verify", "--json", EXT_HEX, rc=0)
    summary = one_json(good)
    want = {"command": "download", "mode": "ext", "vendor_id": vendor, "product_id": product,
            "checksum": "00BF-317D", "result": "Download Success.", "success": True, "failures": 0,
            "interrupted": False, "exit_code": 0, "exit_status": 0, "reason": None, "failed_pass": None,
            "commands": 1 + CALIBRATION_READS + 8 + EXT_CHUNKS + EXT_CHUNKS}
    for key, value in want.items():
        check(summary.get(key) == value, f"{key} is {summary.get(key)!r}, want {value!r}", good.stdout, good.stderr)
    check(re.fullmatch(r"\d+\.\d\d s", summary["elapsed"]) is not None, "elapsed time", good.stdout)
    check(last_line(good.stderr) == "Download Success.", "the log is not on stderr", good.stdout, good.stderr)

    bad = run("download", "--simulate", "ext:latency=0,fault=status:4@erase", "--yes", "--json", EXT_HEX, rc=1)
    summary = one_json(bad)
    check(summary["result"] == "Download Fail!" and summary["success"] is False and summary["exit_code"] == 1,
          "the failure is not in the summary", bad.stdout, bad.stderr)
    check(summary["failures"] == 1, f"{summary['failures']} failures, want the refused erase", bad.stdout, bad.stderr)


def update_and_skip_blank():
    """--update on a board that holds the image reads it and writes nothing;
    --skip-blank leaves out the blank chunks; both still end in a full verify
    and say so in the summary with the time of each stage."""
    flash = path("update-flash.bin")
    run("download", "--simulate", "ext:latency=0", "--yes", "--verify", "--simulate-dump", flash, EXT_HEX, rc=0)
    again = run("download", "--simulate", "ext:latency=0", "--yes", "--verify", "--update", "--json",
                "--simulate-flash", flash, EXT_HEX, rc=0)
    summary = one_json(again)
    check(summary["result"] == "Download Success.", "update on the same image", again.stdout, again.stderr)
    check(summary["flash"]["chunks_written"] == 0 and summary["flash"]["blocks_erased"] == 0 and
          summary["flash"]["blocks_kept"] == 8, f"update wrote: {summary['flash']}", again.stdout)
    check(set(summary["stages"]) == {"init", "read_for_update"}, f"stages {summary['stages']}", again.stdout)

    # The first 6.25 KB of the sample: the rest of the region is blank.
    small = path("small.hex")
    with open(EXT_HEX) as f, open(small, "w") as out:
        out.writelines(f.readlines()[:200] + [":00000001FF\n"])
    run("download", "--simulate", "ext:latency=0", "--yes", "--simulate-dump", flash, small, rc=0)
    blank = run("download", "--simulate", "ext:latency=0", "--yes", "--verify", "--skip-blank", "--json",
                "--simulate-dump", path("skip-flash.bin"), small, rc=0)
    summary = one_json(blank)
    counts = summary["flash"]
    check(counts["chunks_written"] == 113 and counts["chunks_written"] + counts["chunks_skipped"] == EXT_CHUNKS and
          counts["chunks_read"] == EXT_CHUNKS, f"skip-blank counts {counts}", blank.stdout)
    check(set(summary["stages"]) == {"init", "erase", "write", "verify"}, f"stages {summary['stages']}", blank.stdout)
    with open(flash, "rb") as a, open(path("skip-flash.bin"), "rb") as b:
        check(a.read() == b.read(), "the flash after --skip-blank differs from a full download's", "")


def json_on_every_exit():
    """Every way a target command can end after its arguments were read gives
    one object with the exit code, the reason and, for a failed run, the pass."""
    missing = os.path.join(WORK, "no-such.hex")
    not_hex = path("not-hex.hex")
    with open(not_hex, "w") as f:
        f.write("root:x:0:0:root:/root:/bin/bash\n")
    cases = [
        # (arguments, exit code, reason, failed pass)
        (["download", "--simulate", "ext", "--yes", missing], 2, "file not found", None),
        (["download", "--simulate", "ext", EXT_HEX], 2, "not confirmed", None),
        (["download", "--simulate", "ext", "--yes", not_hex], 2, "input findings", None),
        (["download", "--simulate", "ext", "--yes", "--expect-checksum", "0000-0000", EXT_HEX], 2,
         "checksum mismatch", None),
        (["connect", "--simulate", "ext", "--device-table", missing], 2, "tables refused", None),
        (["download", "--all", "--simulate", "ext+ext", "--yes", missing], 2, "file not found", None),
        (["download", "--all", "--simulate", "ext+ext", EXT_HEX], 2, "not confirmed", None),
        (["download", "--all", "--simulate", "ext+ext", "--yes", not_hex], 2, "input findings", None),
        (["verify", "--all", "--simulate", "ext+ext", missing], 2, "file not found", None),
        (["connect", "--simulate", "none"], 3, "no target", None),
        (["download", "--simulate", "two-onboard", "--yes", OB_HEX], 4, "multiple devices", None),
        (["download", "--simulate", "onboard:refuse=1", "--yes", OB_HEX], 4, "hardware not supported", None),
        (["flash-test", "--simulate", "onboard"], 2, "not available in this mode", None),
        (["connect", "--simulate", "ext:fault=status:2@init"], 1, "operation failed", "init"),
        (["connect", "--simulate", "ext:fault=unplug@4"], 1, "operation failed", "init"),
        (["download", "--simulate", "ext:latency=0,fault=status:4@erase", "--yes", EXT_HEX], 1, "operation failed",
         "erase"),
        (["download", "--simulate", "ext:latency=0,fault=badsum@write", "--yes", EXT_HEX], 1, "operation failed",
         "write"),
        (["download", "--simulate", "ext:latency=0", "--yes", "--verify-only", EXT_HEX], 1, "operation failed",
         "verify"),
        (["restart", "--simulate", "ext:fault=status:255@restart"], 1, "operation failed", "restart"),
        (["download", "--simulate", "onboard:latency=0,fault=status:255@restart", "--yes", "--delay", "1", OB_HEX], 1,
         "operation failed", "restart"),
        (["slave-update", "--simulate", "onboard-v1:slave=3/10/7"], 1, "operation failed", "slave"),
    ]
    for args, code, reason, failed_pass in cases:
        result = run(*args, "--json", rc=code)
        summary = one_json(result)
        got = (summary.get("success"), summary.get("exit_code"), summary.get("reason"), summary.get("failed_pass"))
        check(got == (False, code, reason, failed_pass), f"{' '.join(args)}: {got}", result.stdout, result.stderr)
        check(summary.get("command") == args[0], f"{' '.join(args)}: command", result.stdout)

    # One board and --all end the same way: the exit code, the reason, the
    # log's result and the lines on stderr that say why.
    log = path("every-exit.log")
    same_ends = [
        # (arguments, exit code, reason, result in the log, said on stderr)
        (["flash-test", "--simulate", "onboard"], 2, "not available in this mode", "not available in this mode",
         "flash-test is not available in On Board mode"),
        (["slave-update", "--simulate", "onboard-v0"], 3, "no target", "no target",
         "slave-update needs an On Board target with a slave controller"),
        (["restart", "--simulate", "unlisted"], 3, "no target", "No Device.",
         "none has the USB IDs of a target in the built-in device tables"),
    ]
    for args, code, reason, logged, said in same_ends:
        for extra in ([], ["--all"]):
            if os.path.exists(log):
                os.remove(log)
            words = [args[0], *extra, *args[1:]]
            result = run(*words, "--json", "--log", log, rc=code)
            summary = one_json(result)
            got = (summary.get("exit_code"), summary.get("reason"), summary.get("interrupted"))
            check(got == (code, reason, False), f"{' '.join(words)}: {got}", result.stdout, result.stderr)
            check(said in result.stderr, f"{' '.join(words)}: stderr does not say why", result.stdout, result.stderr)
            with open(log) as f:
                footer = re.findall(r"^Result: (.*)$", f.read(), re.M)
            check(footer == [logged], f"{' '.join(words)}: log result {footer}, want {logged!r}", result.stderr)

    # Ctrl-C while waiting for a target, one board or every board.
    for extra in ([], ["--all"]):
        process = start("connect", *extra, "--simulate", "ext", "--simulate-late", "600000", "--wait", "600", "--json")
        seen = read_until(process, r"^Waiting for a (target|board)\.\.\.$", stream=process.stderr)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=20)
        err = "".join(seen) + err
        check(process.returncode == 130, f"{extra}: exit status {process.returncode}", out, err)
        try:
            summary = json.loads(out)
        except ValueError:
            fail(f"{extra}: stdout is not one JSON object", out, err)
        got = (summary.get("reason"), summary.get("exit_code"), summary.get("interrupted"))
        check(got == ("interrupted", 130, True), f"{extra}: interrupted wait {got}", out, err)


def repeat_three_boards():
    """--repeat runs once per board: a summary line each and a total."""
    result = run("download", "--simulate", "ext:latency=0", "--yes", "--repeat", "--repeat-count", "3",
                 "--simulate-swap", "30", EXT_HEX, rc=0)
    lines = result.stdout.rstrip("\n").split("\n")
    boards = [line for line in lines if line.startswith("Board ")]
    check(len(boards) == 3 and all(re.fullmatch(rf"Board {n + 1}: Download Success\. \(\d+\.\d\d s\)", line)
                                   for n, line in enumerate(boards)), "board lines", result.stdout, result.stderr)
    check(lines[-1] == "Boards: 3, passed: 3, failed: 0", "total line", result.stdout, result.stderr)
    # The prompts for the station are on standard error, also under --quiet.
    for extra in ([], ["--quiet"]):
        result = run("connect", "--simulate", "ext", "--repeat", "--repeat-count", "3", "--simulate-swap", "30",
                     *extra, rc=0)
        prompts = [line for line in result.stderr.split("\n") if line in ("Remove the board.",
                                                                         "Waiting for the next board...")]
        check(prompts == ["Remove the board.", "Waiting for the next board..."] * 2, f"prompts with {extra}",
              result.stdout, result.stderr)
        check("Remove the board." not in result.stdout, "a prompt among the log lines", result.stdout)


def repeat_json_lines():
    """--repeat --json writes one JSON line per board as soon as it is done,
    then a total line."""
    process = start("connect", "--simulate", "ext", "--repeat", "--repeat-count", "3", "--simulate-swap", "400",
                    "--json")
    boards = []
    for n in range(3):
        ready, _, _ = select.select([process.stdout], [], [], 20)
        check(ready, f"no line for board {n + 1}")
        line = process.stdout.readline()
        boards.append(json.loads(line))
        if n == 0:
            # The first board's line is there while the run goes on.
            check(process.poll() is None, "the first board's line came only at the end", line)
    total = json.loads(process.stdout.readline())
    out, err = process.communicate(timeout=20)
    check(process.returncode == 0 and out == "", f"exit status {process.returncode}, more output", out, err)
    check([b["board"] for b in boards] == [1, 2, 3], "board numbers", str(boards))
    check(all(b["success"] and b["exit_code"] == 0 and b["result"] == "Init Device...Success!" for b in boards),
          "board lines", str(boards))
    check(total == {"boards": 3, "passed": 3, "failed": 0, "success": True, "exit_code": 0, "reason": None,
                    "interrupted": False, "exit_status": 0}, f"total line {total}")


def repeat_refuses_a_changed_file():
    """--repeat loads the file for every board: when it changes to an image
    with another checksum, --expect-checksum refuses it before anything is sent."""
    hex_file = path("fw.hex")
    with open(EXT_HEX) as f, open(hex_file, "w") as g:
        g.write(f.read())
    process = start("download", "--simulate", "ext:latency=0", "--yes", "--repeat", "--repeat-count", "2",
                    "--simulate-swap", "1000", "--expect-checksum", "00BF-317D", "--json", hex_file)
    ready, _, _ = select.select([process.stdout], [], [], 20)
    check(ready, "no line for the first board")
    first = json.loads(process.stdout.readline())
    with open(BL_HEX) as f, open(hex_file, "w") as g:  # another image, while the board is swapped
        g.write(f.read())
    out, err = process.communicate(timeout=30)
    lines = [json.loads(line) for line in out.splitlines()]
    check(first["success"] and first["board"] == 1, f"first board {first}", out, err)
    check(len(lines) == 2, "want the second board's line and the total", out, err)
    second, total = lines
    check((second["board"], second["exit_code"], second["reason"], second["commands"]) ==
          (2, 2, "checksum mismatch", 0), f"second board {second}", out, err)
    check(total["exit_code"] == 2 and process.returncode == 2, f"total {total}", out, err)
    check("not the expected 00BF-317D" in err, "no word of the refusal", out, err)


def repeat_waits_for_another_board():
    """An On Board target restarted at the end of its download leaves and
    comes back by itself: that is not the next board. Without a new board
    the run waits until Ctrl-C."""
    process = start("download", "--simulate", "onboard:latency=0", "--yes", "--delay", "1", "--repeat", OB_HEX)
    seen_err = read_until(process, r"^Remove the board\.$", stream=process.stderr)
    time.sleep(2.0)  # the restarted board is back after 1 s
    process.send_signal(signal.SIGINT)
    rc, out, err = finish(process, [])
    err = "".join(seen_err) + err
    check(rc == 130, f"exit status {rc}, want 130", out, err)
    check("Board 1: Restart Device -> Free Run...Success." in out and "Board 2:" not in out,
          "the restarted board was taken for the next one", out, err)
    check(last_line(out) == "Boards: 1, passed: 1, failed: 0", "total line", out, err)


def log_file():
    """--log appends: each run is framed by a header (time, version, tables,
    command, file, checksum, mode, device) and a footer (result, exit code,
    elapsed time); between them the whole log as plain text, also under --quiet."""
    log = path("log.txt")
    if os.path.exists(log):
        os.remove(log)
    loud = run("download", "--simulate", "ext:latency=0", "--yes", "--verify", "-v", "--log", log, EXT_HEX, rc=0)
    quiet = run("download", "--simulate", "ext:latency=0,fault=status:4@erase", "--yes", "--quiet", "--log", log,
                EXT_HEX, rc=1)
    check(quiet.stdout == "Download Fail!\n", "--quiet printed more than the result", quiet.stdout)
    with open(log) as f:
        text = f.read()
    check("\x1b" not in text, "colour codes in the log file", text)
    blocks = re.findall(r"^========== qz47flash-cli (\S+), (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4})\n(.*?)"
                        r"^==========\n", text, re.S | re.M)
    check(len(blocks) == 2, f"{len(blocks)} runs in the log file, want both", text)
    for (version, _, body), args, result, code, stdout in [
            (blocks[0], "--verify -v --log", "Download Success.", 0, loud.stdout),
            (blocks[1], "--quiet --log", "Download Fail!", 1, None)]:
        lines = body.rstrip("\n").split("\n")
        check(re.fullmatch(r"\d+\.\d+\.\d+", version) is not None, "no version in the header", text)
        check(lines[0].startswith("Command: qz47flash-cli download --simulate ") and args in lines[0],
              "command line", text)
        check(lines[1:6] == ["Device tables: built-in", f"File: {EXT_HEX}", "Checksum: 00BF-317D",
                             "Mode: the mode of the first target found", lines[5]], "header", text)
        check(re.fullmatch(r"Device: \S+ \([0-9A-F]{4}:[0-9A-F]{4}\), mode ext", lines[5]) is not None, "device line",
              text)
        check(lines[-4] == f"Result: {result}" and lines[-2] == f"Exit code: {code}", "footer", text)
        check(re.fullmatch(r"Stages: init \d+ ms, erase \d+ ms(, write \d+ ms, verify \d+ ms)?", lines[-3]) is not None,
              "stage times in the footer", text)
        check(re.fullmatch(r"Elapsed: \d+\.\d\d s", lines[-1]) is not None, "elapsed time", text)
        if stdout is not None:
            check("\n".join(lines[6:-4]) + "\n" == stdout, "the log in the file differs from the log", text, stdout)
        else:
            check("Erase Block 8, 8000 ~ 8FFF...Access To BootLoader Address!" in lines, "quiet run's log", text)

    # A run refused before it began is recorded too.
    refused = run("download", "--simulate", "ext", "--yes", "--expect-checksum", "0000-0000", "--log", log, EXT_HEX,
                  rc=2)
    with open(log) as f:
        tail = f.read()[len(text):]
    check("checksum is 00BF-317D, not the expected 0000-0000" in tail and "Result: checksum mismatch\nExit code: 2\n"
          in tail, "the refused run is not in the log", tail, refused.stderr)


def logged_run(log):
    """The log lines of the one run in the log file, without its header and footer."""
    with open(log) as f:
        text = f.read()
    blocks = re.findall(r"^========== qz47flash-cli \S+, [^\n]*\n(.*?)^==========\n", text, re.S | re.M)
    check(len(blocks) == 1, f"{len(blocks)} runs in {log}", text)
    lines = blocks[0].rstrip("\n").split("\n")
    footer = 4 if lines[-3].startswith("Stages: ") else 3
    return "\n".join(lines[6:-footer]) + "\n"


def output_levels():
    """Three output levels of one run: --verbose prints the whole log, the
    default its captions, verdicts, red lines and the result, --quiet the
    result alone; --log holds the whole log as plain text at every level."""
    # One write reply refused: a red line among the green ones.
    scenario = "ext:latency=0,fault=badsum@300"
    logs = {}
    outs = {}
    for level, flags in (("verbose", ["-v"]), ("default", []), ("quiet", ["-q"])):
        log = path(f"{level}.txt")
        if os.path.exists(log):
            os.remove(log)
        result = run("download", "--simulate", scenario, "--yes", "--verify", "--log", log, *flags, EXT_HEX, rc=1)
        outs[level] = result.stdout
        logs[level] = logged_run(log)
    verbose, default, quiet = outs["verbose"], outs["default"], outs["quiet"]
    # The stage times are the runs' own.
    same = {level: re.sub(r"(?m)^(Stage time \w+: )\d+ ms$", r"\1N ms", log) for level, log in logs.items()}
    check(same["verbose"] == same["default"] == same["quiet"], "the log files of the three levels differ",
          logs["verbose"], logs["quiet"])
    check(logs["verbose"] == verbose, "the log file differs from the verbose log", verbose, logs["verbose"])
    check("\x1b" not in logs["verbose"], "colour codes in the log file", logs["verbose"])
    check(quiet == "Download Fail!\n", "--quiet printed more than the result", quiet)
    # The erase and the write pass, both with the region's caption; the
    # refused reply; the write verdict (the echo matched); the result.
    lines = default.rstrip("\n").split("\n")
    want = ["(EXT) Write to Flash...", "(EXT) Write to Flash...", "...Packet Checksum Fail!",
            "(EXT) Write to Flash...Pass.", "Download Fail!"]
    check(len(lines) == len(want) and all(line.endswith(w) for line, w in zip(lines, want)),
          "default level: captions, the red line, the verdict and the result", default)
    # Every line the default level shows is a line of the whole log, in order.
    whole = verbose.rstrip("\n").split("\n")
    at = 0
    for line in lines:
        while at < len(whole) and whole[at] != line:
            at += 1
        check(at < len(whole), f"'{line}' is not a line of the whole log", default, verbose)
        at += 1
    check(len(whole) > 200, f"the whole log has only {len(whole)} lines", verbose)


def on_terminal(args, typed="", env_extra=None, stderr_on_terminal=False):
    """Runs with stdin and stdout (and stderr if asked) on a pseudo terminal;
    returns status and output."""
    master, slave = pty.openpty()
    env = dict(os.environ)
    env.pop("NO_COLOR", None)
    env.update(env_extra or {})
    process = Program(args, stdin=slave, stdout=slave, stderr=slave if stderr_on_terminal else subprocess.PIPE,
                      env=env)
    os.close(slave)
    if typed:
        os.write(master, typed.encode())
    output = b""
    while True:
        try:
            ready, _, _ = select.select([master], [], [], 20)
            if not ready:
                break
            piece = os.read(master, 4096)
        except OSError:  # the program has closed its side
            break
        if not piece:
            break
        output += piece
    os.close(master)
    process.wait(timeout=20)
    err = "" if stderr_on_terminal else process.stderr.read().decode()
    return process.returncode, output.decode(errors="replace").replace("\r\n", "\n"), err


def colour_on_terminal():
    """Colours on a terminal, none with NO_COLOR."""
    args = ["restart", "--simulate", "ext", "-v"]
    rc, out, err = on_terminal(args)
    check(rc == 0, f"exit status {rc}", out, err)
    check("\x1b[34mRestart...\x1b[0m\n" in out, "the blue log line is not blue", out, err)
    check(out.endswith("\x1b[32mRestart Device -> Free Run...Success.\x1b[0m\n"), "the result is not green", out, err)
    check("\n------------------------------\n" in out, "the black separator is coloured", out, err)
    rc, out, err = on_terminal(args, env_extra={"NO_COLOR": "1"})
    check(rc == 0 and "\x1b" not in out, "colour codes despite NO_COLOR", out, err)


def confirm_on_terminal():
    """Without --yes the terminal answers the confirmation."""
    rc, out, err = on_terminal(["download", "--simulate", "ext:latency=0", EXT_HEX], typed="y\n",
                               env_extra={"NO_COLOR": "1"})
    check(rc == 0 and out.endswith("Download Success.\n"), f"answered yes: exit status {rc}", out, err)
    check("Download? [y/N]" in err, "no question asked", out, err)
    rc, out, err = on_terminal(["download", "--simulate", "ext:latency=0", EXT_HEX], typed="n\n",
                               env_extra={"NO_COLOR": "1"})
    check(rc == 1 and "Download Success." not in out and "Write " not in out, f"answered no: exit status {rc}",
          out, err)
    check("not confirmed" in err, "no word of the refusal", out, err)


def read_erase_verify():
    """read gives the flash over the region as HEX or binary, and download of
    what it wrote leaves the flash as it was; erase leaves 0xFF over the
    region and the rest untouched; verify compares without writing or asking."""
    for scenario, hex_file, end, extra in [("ext", EXT_HEX, 0x10000, []),
                                           ("bootloader", BL_HEX, 0xF000, []),
                                           ("onboard", OB_HEX, 0xF000, ["--delay", "1"])]:
        sim = [f"{scenario}:latency=0"]
        firmware = path(f"{scenario}-firmware.bin")
        run("download", "--simulate", *sim, "-y", "-q", "--simulate-dump", firmware, *extra, hex_file, rc=0)
        # Something outside the region that no command may touch.
        flash = bytearray(read(firmware))
        flash[0x1234] = 0xA5
        if end < 0x10000:
            flash[0xF123] = 0x5A
        with open(firmware, "wb") as f:
            f.write(flash)

        as_hex, as_bin, after = path(f"{scenario}.hex"), path(f"{scenario}.bin"), path(f"{scenario}-after.bin")
        got = run("read", "--simulate", *sim, "--simulate-flash", firmware, "--json", "-o", as_hex, *extra, rc=0)
        run("read", "--simulate", *sim, "--simulate-flash", firmware, "--output", as_bin, *extra, rc=0)
        with open(as_bin, "rb") as f:
            check(f.read() == flash[0x8000:end], f"{scenario}: the binary is not the region of the flash")
        image = image_of(as_hex)
        check(image[0x8000:end] == flash[0x8000:end], f"{scenario}: the HEX file is not the region of the flash")
        check(image[:0x8000] == b"\xff" * 0x8000 and image[end:] == b"\xff" * (0x10000 - end),
              f"{scenario}: the HEX file holds bytes outside the region")
        checksum = run("info", as_hex, rc=0).stdout.split("\n")[1]
        check(checksum == "Checksum: " + json.loads(got.stdout)["checksum"], f"{scenario}: read's checksum",
              got.stdout, checksum)

        # Erased, then downloaded from what read wrote: as it was.
        erased = path(f"{scenario}-erased.bin")
        run("erase", "--simulate", *sim, "--simulate-flash", firmware, "-y", "--simulate-dump", erased, *extra, rc=0)
        flash_erased = read(erased)
        check(flash_erased[0x8000:end] == b"\xff" * (end - 0x8000), f"{scenario}: erase left data in the region")
        check(flash_erased[:0x8000] == flash[:0x8000] and flash_erased[end:] == flash[end:],
              f"{scenario}: erase touched the flash outside the region")
        run("download", "--simulate", *sim, "--simulate-flash", erased, "-y", "--verify", "--simulate-dump", after,
            *extra, as_hex, rc=0)
        check(read(after) == bytes(flash), f"{scenario}: download of what read wrote changed the flash")

        # verify: exit 0 on the flash read, 1 on another one; never writes, never asks.
        same = run("verify", "--simulate", *sim, "--simulate-flash", firmware, "--simulate-dump", after,
                   "-v", *extra, as_hex, rc=0)
        check(same.stdout.rstrip("\n").split("\n")[-1] in ("Verify Success.", "Restart Device -> Free Run...Success."),
              f"{scenario}: verify result", same.stdout)
        check("Verify Success." in same.stdout, f"{scenario}: no Verify Success.", same.stdout)
        check("Erase Block" not in same.stdout and "\nWrite " not in same.stdout, "verify erased or wrote", same.stdout)
        check("?" not in same.stderr, "verify asked a question", same.stdout, same.stderr)
        check(read(after) == bytes(flash), f"{scenario}: verify changed the flash")
        differ = run("verify", "--simulate", *sim, "--simulate-flash", erased, *extra, as_hex, rc=1)
        check(differ.stdout.endswith("Read...Fail!\nVerify Fail!\n"), f"{scenario}: verify of a differing flash",
              differ.stdout)
        check("[S]8000: " in differ.stdout and "[R]8000: FF FF" in differ.stdout, "no mismatch report", differ.stdout)

    # Without --yes and without a terminal the erase does not start.
    refused = run("erase", "--simulate", "ext", rc=2)
    check("must be confirmed" in refused.stderr, "erase without --yes", refused.stdout, refused.stderr)


# (arguments, the error line, the did-you-mean or "", the help line)
TYPOS = [
    (["dowload"], "unknown command 'dowload'", " (did you mean 'download'?)", "Run 'qz47flash-cli --help'"),
    (["flash-all"], "unknown command 'flash-all'", "", "Run 'qz47flash-cli --help'"),
    (["--verbose"], "unknown option '--verbose'", "", "Run 'qz47flash-cli --help'"),
    (["verfiy", "fw.hex"], "unknown command 'verfiy'", " (did you mean 'verify'?)", "Run 'qz47flash-cli --help'"),
    (["download", "--verfy", "fw.hex"], "download: unknown option '--verfy'", " (did you mean '--verify'?)",
     "Run 'qz47flash-cli download --help'"),
    (["download", "--devic", "x", "fw.hex"], "download: unknown option '--devic'", " (did you mean '--device'?)",
     "Run 'qz47flash-cli download --help'"),
    (["read", "-x"], "read: unknown option '-x'", "", "Run 'qz47flash-cli read --help'"),
    (["restart", "--verify"], "restart: unknown option '--verify'", "", "Run 'qz47flash-cli restart --help'"),
    (["list", "--jsno"], "list: unknown option '--jsno'", " (did you mean '--json'?)", "Run 'qz47flash-cli list --help'"),
    (["info", "--imag", "x"], "info: unknown option '--imag'", " (did you mean '--image'?)",
     "Run 'qz47flash-cli info --help'"),
]


def typos():
    """A typo gives one error line naming it, a "did you mean" when one name
    is close, and one line pointing to --help; status 2, never the whole help."""
    for args, error, suggestion, hint in TYPOS:
        result = run(*args, rc=2)
        lines = result.stderr.rstrip("\n").split("\n")
        check(result.stdout == "" and len(lines) == 2, f"{args}: want two lines on stderr", result.stdout,
              result.stderr)
        check(lines[0] == f"qz47flash-cli{' ' if ':' in error.split()[0] else ': '}{error}{suggestion}",
              f"{args}: error line", result.stdout, result.stderr)
        check(lines[1].startswith(hint), f"{args}: help line", result.stdout, result.stderr)
    # The short options do what the long ones do.
    check(run("-V", rc=0).stdout.startswith("qz47flash-cli "), "-V")
    check(run("-h", rc=0).stdout == run("--help", rc=0).stdout, "-h")
    check(run("erase", "-h", rc=0).stdout == run("erase", "--help", rc=0).stdout, "erase -h")
    quiet = run("connect", "--simulate", "ext", "-qv", rc=2)
    check("--quiet and --verbose" in quiet.stderr, "-qv together", quiet.stdout, quiet.stderr)
    short = run("download", "--simulate", "ext:latency=0", "-yq", EXT_HEX, rc=0)
    check(short.stdout == "Download Success.\n", "-yq", short.stdout, short.stderr)


def environment():
    """QZ47_SIMULATE and QZ47_DEVICE_TABLES, as the window reads them; an
    option wins over the variable."""
    env = dict(os.environ, QZ47_SIMULATE="bootloader:latency=0")
    listed = run("list", rc=0, env=env)
    check(" bootloader " in listed.stdout, "list does not read QZ47_SIMULATE", listed.stdout, listed.stderr)
    check(run("connect", "-q", rc=0, env=env).stdout == "Init Device...Success!\n", "connect with QZ47_SIMULATE")
    listed = run("list", "--simulate", "ext", rc=0, env=env)
    check(" ext " in listed.stdout and " bootloader " not in listed.stdout, "--simulate does not win", listed.stdout)

    missing = path("no-such.conf")
    env = dict(os.environ, QZ47_SIMULATE="ext", QZ47_DEVICE_TABLES=missing)
    for args in (["list"], ["connect"], ["udev-rules"]):
        refused = run(*args, rc=2, env=env)
        check(missing in refused.stderr, f"{args} does not read QZ47_DEVICE_TABLES", refused.stdout, refused.stderr)
    tables = os.path.join(SAMPLES, "..", "data", "device-tables.conf")
    run("list", "--device-table", tables, rc=0, env=env)


def udev_rules():
    """udev-rules prints the rules for the tables in use: the same as the
    build's rule file for the built-in ones, the IDs of a file given."""
    built = os.path.join(os.path.dirname(os.path.dirname(EXE)), "packaging", "70-qz47flash.rules")
    with open(built) as f:
        check(run("udev-rules", rc=0).stdout == f.read(), "udev-rules differs from the build's rule file")
    with open(os.path.join(SAMPLES, "..", "data", "device-tables.conf")) as f:
        text = f.read()
    moved = path("moved.conf")
    with open(moved, "w") as f:
        f.write(text.replace("0xFFF0 ", "0xEEE0 "))
    rules = run("udev-rules", "--device-table", moved, rc=0).stdout
    check('KERNELS=="0003:EEE0:' in rules and 'KERNELS=="0003:FFF0:' not in rules, "the rules ignore the file", rules)
    for line in rules.split("\n"):
        if line and not line.startswith("#"):
            check(line.endswith('TAG+="uaccess", MODE="0660", GROUP="plugdev"'), f"rule line: {line}", rules)


def progress_bar_on_terminal():
    """On a terminal the bar names the pass, the bytes done of the total, the
    rate and the time left, redraws at most ten times a second and is cleared
    before every log line."""
    started = time.monotonic()
    rc, out, err = on_terminal(["download", "--simulate", "ext:latency=1", "-y", "--verify", EXT_HEX],
                               env_extra={"NO_COLOR": "1"}, stderr_on_terminal=True)
    elapsed = time.monotonic() - started
    check(rc == 0, f"exit status {rc}", out, err)
    frame = re.compile(r"\r(Erase|Write|Verify)  \[[# ]{24}\]  (\d+)/(\d+) bytes  \d+\.\d KB/s  "
                       r"(\d+:\d\d|-:--) left\x1b\[K")
    frames = list(frame.finditer(out))
    check({m.group(1) for m in frames} >= {"Write", "Verify"}, "the bar does not name the passes", out)
    check(all(m.group(3) == str(0x8000) and int(m.group(2)) <= 0x8000 for m in frames), "bytes of the bar", out)
    check(len(frames) <= 10 * elapsed + 4, f"{len(frames)} drawings in {elapsed:.1f} s", out)
    # After a drawing comes another one or the erasure, never a log line.
    for m in frames:
        check(out[m.end():m.end() + 1] in ("\r", ""), "a log line follows the bar without clearing it",
              out[m.start():m.end() + 40])
    plain = frame.sub("", out).replace("\r\x1b[K", "")
    check("bytes" not in plain and plain.endswith("Download Success.\n"), "bar left on the screen", plain)


SOURCE = os.path.dirname(os.path.abspath(SAMPLES))
BUILD = os.path.dirname(os.path.dirname(os.path.abspath(EXE)))


def option_table():
    """The commands and the options their parsers know, from the program."""
    table = {}
    for line in run("--list-options", rc=0).stdout.strip().split("\n"):
        command, *options = line.split(" ")
        names = []
        for option in options:
            names += option.replace("=VALUE", "").split("/")
        table[command] = names
    return table


def man_text(name):
    with open(os.path.join(SOURCE, "packaging", "man", name)) as f:
        text = f.read()
    return re.sub(r"\\f[BIRP]", "", text).replace("\\-", "-")


def manual():
    """The manual page names every command and every option the parser
    knows, and every exit status; the window's page the variables."""
    text = man_text("qz47flash-cli.1")
    table = option_table()
    check(len(table) >= 11, f"only {len(table)} commands listed", str(table))
    for command, names in table.items():
        check(re.search(rf"(^|\s){re.escape(command)}(\s|$)", text, re.M), f"the manual lacks the command {command}")
        for name in names:
            check(re.search(rf"(^|[\s,(]){re.escape(name)}([\s,)]|$)", text, re.M),
                  f"the manual lacks {name} of {command}")
    for word in ("-V", "--version"):
        check(word in text, f"the manual lacks {word}")
    status = text[text.index(".SH EXIT STATUS"):text.index(".SH ENVIRONMENT")]
    for code in ("0", "1", "2", "3", "4", "130"):
        check(f".B {code}\n" in status, f"the manual lacks exit status {code}", status)
    window = man_text("qz47flash.1")
    for variable in ("QZ47_SIMULATE", "QZ47_DEVICE_TABLES"):
        check(variable in window and variable in text, f"a manual lacks {variable}")


def complete(line):
    """What the bash completion offers for the words of line (the last may be empty)."""
    words = line.split(" ")
    script = (f"source {os.path.join(SOURCE, 'packaging', 'completions', 'qz47flash-cli.bash')}\n"
              f"COMP_WORDS=({' '.join(repr(w) for w in [EXE] + words)})\n"
              f"COMP_CWORD={len(words)}\n_qz47flash_cli\nprintf '%s\\n' \"${{COMPREPLY[@]}}\"\n")
    result = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=30)
    check(result.returncode == 0, f"bash completion of '{line}'", result.stdout, result.stderr)
    return set(result.stdout.split())


def completions():
    """The shell completions offer the commands, each command's options and
    the modes; the zsh one is valid zsh."""
    table = option_table()
    check(complete("") >= set(table) | {"--help", "--version"}, "commands", str(complete("")))
    check(complete("re") == {"read", "records", "restart"}, "re...", str(complete("re")))
    for command, names in table.items():
        check(complete(f"{command} -") == set(names), f"options of {command}", str(complete(f"{command} -")))
    check(complete("download --mode ") == {"ext", "bootloader", "onboard"}, "modes", str(complete("download --mode ")))
    zsh = subprocess.run(["sh", "-c", "command -v zsh"], capture_output=True, text=True)
    if zsh.returncode == 0:
        checked = subprocess.run(["zsh", "-n", os.path.join(SOURCE, "packaging", "completions", "_qz47flash-cli")],
                                 capture_output=True, text=True)
        check(checked.returncode == 0, "the zsh completion is not valid zsh", checked.stdout, checked.stderr)


INSTALLED = ["bin/qz47flash-cli", "lib/udev/rules.d/70-qz47flash.rules", "share/applications/qz47flash.desktop",
             "share/icons/hicolor/scalable/apps/qz47flash.svg", "share/mime/packages/qz47flash.xml",
             "share/man/man1/qz47flash.1", "share/man/man1/qz47flash-cli.1",
             "share/man/man1/qz47flash-station.1",
             "share/bash-completion/completions/qz47flash-cli", "share/zsh/vendor-completions/_qz47flash-cli"]


def installed_tree():
    """cmake --install into a folder puts every file in place; the desktop
    entry names the icon and the .hex type installed beside it and passes
    desktop-file-validate."""
    prefix = path("prefix")
    result = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], capture_output=True, text=True,
                            timeout=120)
    check(result.returncode == 0, "cmake --install failed", result.stdout, result.stderr)
    wanted = INSTALLED + (["bin/qz47flash"] if os.path.exists(os.path.join(BUILD, "app", "qz47flash")) else [])
    for name in wanted:
        check(os.path.isfile(os.path.join(prefix, name)), f"{name} is not installed", result.stdout)
    with open(os.path.join(prefix, "share/applications/qz47flash.desktop")) as f:
        entry = f.read()
    check("\nIcon=qz47flash\n" in entry, "the desktop entry names no icon", entry)
    with open(os.path.join(prefix, "share/mime/packages/qz47flash.xml")) as f:
        mime = f.read()
    declared = re.search(r'mime-type type="([^"]+)"', mime).group(1)
    check(f"\nMimeType={declared};" in entry and '<glob pattern="*.hex"/>' in mime, "the .hex type", entry, mime)
    with open(os.path.join(prefix, "lib/udev/rules.d/70-qz47flash.rules")) as f:
        check('GROUP="plugdev"' in f.read(), "the installed rule leaves out plugdev")
    validate = subprocess.run(["sh", "-c", "command -v desktop-file-validate"], capture_output=True, text=True)
    if validate.returncode != 0:
        print("desktop-file-validate is not installed (desktop-file-utils)")
        sys.exit(77)
    checked = subprocess.run(["desktop-file-validate", os.path.join(prefix, "share/applications/qz47flash.desktop")],
                             capture_output=True, text=True)
    check(checked.returncode == 0 and checked.stdout.strip() == "", "desktop-file-validate refuses the entry",
          checked.stdout, checked.stderr)


# --- --all: every board at once ----------------------------------------------

BOARD_LINE = re.compile(r"^(sim:[0-9.]+): (.*?) \((\d+\.\d\d s)(?:, checksum ([0-9A-F]{4}-[0-9A-F]{4}))?\)(.*)$")


def board_results(text):
    """{board: (result, checksum, rest)} from the lines --all prints per board."""
    results = {}
    for line in text.split("\n"):
        match = BOARD_LINE.match(line)
        if match:
            board, result, _, checksum, rest = match.groups()
            check(board not in results, f"two lines for {board}", text)
            results[board] = (result, checksum, rest.strip())
    return results


def ext_boards(count, faulty=None, fault=""):
    """A scenario of EXT-Download boards; board number faulty (1-based) gets the fault."""
    return "+".join("ext:latency=0" + (f",fault={fault}" if n == faulty else "") for n in range(1, count + 1))


def all_four_boards_hold_the_image():
    """Four boards at once: each one's flash holds the image, each has its
    line, its JSON line and its prefixed log, and the total counts four."""
    image = image_of(EXT_HEX)
    dump = path("flash")
    log = path("log.txt")
    if os.path.exists(log):
        os.remove(log)  # --log appends
    result = run("download", "--all", "--simulate", ext_boards(4), "--yes", "--verify", "--simulate-dump", dump,
                 "--log", log, EXT_HEX, rc=0)
    boards = board_results(result.stdout)
    check(sorted(boards) == [f"sim:000{n}" for n in range(1, 5)], "one line per board", result.stdout, result.stderr)
    for board, (text, checksum, _) in boards.items():
        check(text == "Download Success." and checksum == "00BF-317D", f"{board}: {text} {checksum}", result.stdout)
    check(last_line(result.stdout) == "4 of 4 boards succeeded", "total line", result.stdout, result.stderr)
    for n in range(1, 5):
        flash = read(f"{dump}.{n}")
        check(flash[0x8000:] == image[0x8000:], f"board {n}: the flash differs from the image")
        check(flash[:0x8000] == b"\xff" * 0x8000, f"board {n}: written below the region")
    with open(log) as f:
        lines = f.read().rstrip("\n").split("\n")
    for n in range(1, 5):
        own = [line[len(f"sim:000{n}: "):] for line in lines if line.startswith(f"sim:000{n}: ")]
        check(own.count("Read...Pass.") == 1 and own[-1] == "Download Success.",
              f"board {n}: its log is not whole", "\n".join(own[-5:]))
        check(sum(line.startswith("Write ") for line in own) == EXT_CHUNKS, f"board {n}: write lines")
    check(not any(line.startswith(("Erase Block", "Write ", "Read ", "Init ")) for line in lines),
          "a log line without its board's name")

    as_json = run("download", "--all", "--simulate", ext_boards(4), "--yes", "--json", EXT_HEX, rc=0)
    objects = [json.loads(line) for line in as_json.stdout.strip().split("\n")]
    check(len(objects) == 5, "four board lines and a total", as_json.stdout)
    check(sorted(o["board"] for o in objects[:4]) == [f"sim:000{n}" for n in range(1, 5)] and
          all(o["success"] and o["result"] == "Download Success." for o in objects[:4]), "board objects", as_json.stdout)
    total = objects[4]
    check((total["boards"], total["passed"], total["failed"], total["exit_status"]) == (4, 4, 0, 0),
          "total object", as_json.stdout)


def all_one_faulty_board_fails_alone():
    """A board that stops answering or is pulled in the middle of its write
    fails alone: the other three succeed and hold the image; the status is 1."""
    image = image_of(EXT_HEX)
    for fault in ("noreply@300", "unplug@300"):
        dump = path("flash")
        result = run("download", "--all", "--simulate", ext_boards(4, 3, fault), "--yes", "--verify", "--json",
                     "--simulate-dump", dump, EXT_HEX, rc=1)
        objects = {o.get("board"): o for o in map(json.loads, result.stdout.strip().split("\n"))}
        check(objects["sim:0003"]["success"] is False and objects["sim:0003"]["result"] == "Download Fail!",
              f"{fault}: the faulty board", result.stdout, result.stderr)
        for n in (1, 2, 4):
            check(objects[f"sim:000{n}"]["success"] is True, f"{fault}: board {n} failed with it", result.stdout)
            check(read(f"{dump}.{n}")[0x8000:] == image[0x8000:], f"{fault}: board {n} does not hold the image")
        total = objects[None]
        check((total["passed"], total["failed"], total["exit_status"]) == (3, 1, 1), f"{fault}: total",
              result.stdout)
        check(read(f"{dump}.3")[0xFFC0:] != image[0xFFC0:], f"{fault}: the faulty board was written to the end")
        boards = board_results(result.stderr)
        check(boards["sim:0003"][0] == "Download Fail!" and last_line(result.stderr) == "3 of 4 boards succeeded",
              f"{fault}: lines on stderr", result.stdout, result.stderr)


def all_on_board_set():
    """On Board boards each go through their own mode entry (a board ignores
    the protocol until its entry is complete) and restart; a board that
    refuses its entry fails alone with the window's refusal."""
    scenario = "onboard:latency=0+onboard-v1:latency=0+onboard-v2:latency=0"
    result = run("download", "--all", "--simulate", scenario, "--yes", "--verify", "--delay", "1", OB_HEX, rc=0)
    boards = board_results(result.stdout)
    check(len(boards) == 3 and all(text == "Restart Device -> Free Run...Success." for text, _, _ in boards.values()),
          "three restarted boards", result.stdout, result.stderr)
    refused = run("download", "--all", "--simulate", "onboard:latency=0+onboard:latency=0,refuse=1+onboard:latency=0",
                  "--yes", "--delay", "1", OB_HEX, rc=1)
    boards = board_results(refused.stdout)
    check(boards["sim:0002"] [0] == "Download Fail!" and "H/W not support!" in boards["sim:0002"][2],
          "the refusing board", refused.stdout, refused.stderr)
    check(boards["sim:0001"][0] == boards["sim:0003"][0] == "Restart Device -> Free Run...Success.",
          "the others", refused.stdout, refused.stderr)


def all_ctrl_c():
    """Ctrl-C aborts every board after its command in hand."""
    image = image_of(EXT_HEX)
    dump = path("flash")
    process = start("download", "--all", "--simulate", "ext:latency=6+ext:latency=6+ext:latency=6", "--yes",
                    "--verify", "--simulate-dump", dump, EXT_HEX)
    # Under way, also where the program is slow to start (wine on a busy
    # machine): the write pass alone takes 575 x 6 ms.
    time.sleep(3.0)
    process.send_signal(signal.SIGINT)
    rc, out, err = finish(process, [])
    check(rc == 130, f"exit status {rc}, want 130", out, err)
    boards = board_results(out)
    check(len(boards) == 3 and all(text == "F/W Update Abort." for text, _, _ in boards.values()),
          "every board aborted", out, err)
    check(last_line(out) == "0 of 3 boards succeeded" and "interrupted" in err, "total and word", out, err)
    for n in (1, 2, 3):
        check(read(f"{dump}.{n}")[0xFFC0:] != image[0xFFC0:], f"board {n} went on to the end")


def all_wait_for_count():
    """--wait with --count: the boards arrive one after the other; the run
    starts once three are there. Too few in the time given: status 3."""
    scenario = ext_boards(3)
    result = run("download", "--all", "--count", "3", "--wait", "30", "--simulate", scenario, "--simulate-late", "300",
                 "--yes", EXT_HEX, rc=0)
    lines = result.stdout.rstrip("\n").split("\n")
    check(lines[0] == "Waiting for 3 boards..." and len(board_results(result.stdout)) == 3 and
          lines[-1] == "3 of 3 boards succeeded", "three late boards", result.stdout, result.stderr)
    few = run("download", "--all", "--count", "3", "--wait", "0.5", "--simulate", scenario, "--simulate-late", "400",
              "--yes", EXT_HEX, rc=3)
    check("1 of 3 boards" in few.stderr and not board_results(few.stdout), "too few boards", few.stdout, few.stderr)


def all_repeat_two_sets():
    """--repeat --all: a set, its removal, the next set, a line per board and a
    total per set, the sum at the end."""
    result = run("download", "--all", "--repeat", "--repeat-count", "6", "--simulate", ext_boards(3),
                 "--simulate-swap", "100", "--yes", EXT_HEX, rc=0)
    lines = result.stdout.rstrip("\n").split("\n")
    check(lines.count("3 of 3 boards succeeded") == 2 and lines.count("Remove the boards.") == 1, "two sets",
          result.stdout, result.stderr)
    check(sum(bool(BOARD_LINE.match(line)) for line in lines) == 6, "six board lines", result.stdout)
    check(lines[-1] == "Sets: 2, boards: 6, passed: 6, failed: 0", "the sum", result.stdout, result.stderr)


def board_flashes(base, changes):
    """FILE and FILE.N for --simulate-flash: base everywhere, board N with the
    bytes {address: value} of changes[N] put in."""
    flash_file = path("boards.bin")
    for name in [flash_file] + [f"{flash_file}.{n}" for n in range(1, 9)]:
        if os.path.exists(name):
            os.remove(name)
    with open(flash_file, "wb") as f:
        f.write(base)
    flashes = {}
    for n in range(1, 5):
        flash = bytearray(base)
        for address, value in changes.get(n, {}).items():
            flash[address] = value
        flashes[n] = bytes(flash)
        if n in changes:
            with open(f"{flash_file}.{n}", "wb") as f:
                f.write(flash)
    return flash_file, flashes


def all_verify_one_board_differs():
    """verify --all compares every board with the file, writes nothing and
    asks nothing; the one board whose flash differs fails alone, status 1."""
    firmware = path("firmware.bin")
    run("download", "--simulate", "ext:latency=0", "-y", "-q", "--simulate-dump", firmware, EXT_HEX, rc=0)
    base = read(firmware)
    for changes, failing in [({}, None), ({3: {0x9000: base[0x9000] ^ 0x01}}, 3),
                             ({1: {0xFFFF: base[0xFFFF] ^ 0x80}}, 1)]:
        flash_file, flashes = board_flashes(base, changes)
        dump = path("after")
        result = run("verify", "--all", "--simulate", ext_boards(4), "--simulate-flash", flash_file,
                     "--simulate-dump", dump, EXT_HEX, rc=1 if failing else 0)
        boards = board_results(result.stdout)
        want = {f"sim:000{n}": "Verify Fail!" if n == failing else "Verify Success." for n in range(1, 5)}
        check({board: text for board, (text, _, _) in boards.items()} == want, f"board {failing} failing alone",
              result.stdout, result.stderr)
        check(all(checksum == "00BF-317D" for _, checksum, _ in boards.values()), "the file's checksum",
              result.stdout)
        check(last_line(result.stdout) == f"{4 if failing is None else 3} of 4 boards succeeded", "total line",
              result.stdout, result.stderr)
        check("?" not in result.stderr, "verify asked a question", result.stdout, result.stderr)
        for n in range(1, 5):
            check(read(f"{dump}.{n}") == flashes[n], f"verify changed the flash of board {n}")
    missing = run("verify", "--all", "--simulate", ext_boards(2), path("no-such.hex"), rc=2)
    check("File not found!" in missing.stderr and not board_results(missing.stdout), "a missing file",
          missing.stdout, missing.stderr)


def all_read_a_file_per_board():
    """read --all writes each board's flash over the region to a file of its
    own, named after the board, with its checksum on the board's line."""
    firmware = path("firmware.bin")
    run("download", "--simulate", "ext:latency=0", "-y", "-q", "--simulate-dump", firmware, EXT_HEX, rc=0)
    base = read(firmware)
    # Every board different, each in a place of its own.
    flash_file, flashes = board_flashes(base, {n: {0x8000 + n: n, 0xFFF0 + n: 0x10 * n} for n in range(1, 5)})
    for extension in (".hex", ".bin"):
        output = path("board" + extension)
        files = {n: path(f"board-sim_000{n}{extension}") for n in range(1, 5)}
        for name in files.values():
            if os.path.exists(name):
                os.remove(name)
        result = run("read", "--all", "--simulate", ext_boards(4), "--simulate-flash", flash_file, "--output",
                     output, rc=0)
        boards = board_results(result.stdout)
        check(sorted(boards) == [f"sim:000{n}" for n in range(1, 5)] and
              last_line(result.stdout) == "4 of 4 boards succeeded", "a line per board", result.stdout, result.stderr)
        for n, name in files.items():
            text, checksum, rest = boards[f"sim:000{n}"]
            check(text == "Read Flash Success." and rest == f"saved to {name}", f"board {n}: its line", result.stdout)
            if extension == ".bin":
                with open(name, "rb") as f:
                    check(f.read() == flashes[n][0x8000:], f"board {n}: the binary is not its flash")
                continue
            image = image_of(name)
            check(image[0x8000:] == flashes[n][0x8000:] and image[:0x8000] == b"\xff" * 0x8000,
                  f"board {n}: the HEX file is not its flash over the region")
            check(run("info", name, rc=0).stdout.split("\n")[1] == "Checksum: " + checksum,
                  f"board {n}: the checksum on its line", result.stdout)
        check(len({boards[b][1] for b in boards}) == 4, "four boards, four checksums", result.stdout)


def read_repeat_keeps_every_boards_file():
    """read --repeat, alone or with --all: every board read gets a file of its
    own, so a station loop keeps each board's flash (the same board's name
    again is numbered)."""
    def fresh(pattern):
        for name in glob.glob(path(pattern)):
            os.remove(name)

    fresh("station*.hex")
    result = run("read", "--simulate", "ext:latency=0", "--repeat", "--repeat-count", "2", "--simulate-swap", "30",
                 "--json", "--output", path("station.hex"), rc=0)
    outputs = [json.loads(line).get("output") for line in result.stdout.splitlines()[:2]]
    check(outputs == [path("station-sim_0001.hex"), path("station-sim_0001-2.hex")], f"outputs {outputs}",
          result.stdout, result.stderr)
    for name in outputs:
        check(name is not None and os.path.exists(name), f"{name} was not written", result.stdout)

    fresh("sets*.bin")
    result = run("read", "--all", "--repeat", "--repeat-count", "4", "--simulate", ext_boards(2), "--simulate-swap",
                 "100", "--output", path("sets.bin"), rc=0)
    written = sorted(os.path.basename(name) for name in glob.glob(path("sets*.bin")))
    want = sorted(os.path.basename(path(f"sets-sim_000{n}{suffix}.bin")) for n in (1, 2) for suffix in ("", "-2"))
    check(written == want, f"files {written}", result.stdout, result.stderr)


def all_progress_on_terminal():
    """On a terminal each running board has a progress line, redrawn in place;
    a finished board's line takes its place above the others."""
    rc, out, err = on_terminal(["download", "--all", "--simulate", "ext+ext", "--yes", "--verify", EXT_HEX],
                               env_extra={"NO_COLOR": "1"})
    check(rc == 0, f"exit status {rc}", out, err)
    plain = re.sub(r"\x1b\[\d*[AJ]|\r", "", out)
    bars = re.findall(r"^(sim:000[12])  \[[# ]{20}\] (\d+)%  (.*)$", plain, re.M)
    check({board for board, _, _ in bars} == {"sim:0001", "sim:0002"}, "a progress line per board", out, err)
    check(any(stage == "(EXT) Write to Flash..." for _, _, stage in bars) and
          any(stage == "Read..." for _, _, stage in bars), "the pass under way", out, err)
    check("\x1b[2A\r\x1b[J" in out, "the lines are not redrawn in place", out, err)
    check(plain.endswith("2 of 2 boards succeeded\n") and len(board_results(plain)) == 2, "the results", out, err)


def non_ascii_output_names():
    """Every file the program writes lands under the name it was given, in a
    folder whose name is outside any ANSI code page as well: read as HEX and
    as binary, the log, the simulated flash's dump."""
    folder = path("José-テスト")
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    names = {"hex": "café-板 ☃.hex", "bin": "Ünïcödé-闪存.bin", "log": "журнал ☃.txt", "dump": "dump-é板.bin"}
    out = {kind: os.path.join(folder, name) for kind, name in names.items()}
    run("download", "--simulate", "ext:latency=0", "-y", "-q", "--log", out["log"], "--simulate-dump", out["dump"],
        EXT_HEX, rc=0)
    run("read", "--simulate", "ext:latency=0", "--simulate-flash", out["dump"], "-o", out["hex"], rc=0)
    run("read", "--simulate", "ext:latency=0", "--simulate-flash", out["dump"], "-o", out["bin"], rc=0)
    check(sorted(os.listdir(folder)) == sorted(names.values()),
          f"files written: {sorted(os.listdir(folder))}, want {sorted(names.values())}")
    image = image_of(EXT_HEX)
    with open(out["bin"], "rb") as f:
        check(f.read() == image[0x8000:], "the binary read back is not the image")
    check(image_of(out["hex"])[0x8000:] == image[0x8000:], "the HEX file read back is not the image")
    with open(out["log"], encoding="utf-8") as f:
        check("Download Success." in f.read(), "the log holds no result")


# --- station jobs and records -------------------------------------------------

def job_command():
    """job writes a job a station reads: the file relative to the job, its
    checksum and SHA-256, the mode and options; a HEX file with findings
    needs --force; an extended address of zero at the top of a file is no
    finding (its two bytes lie outside every flash region), a non-zero one is;
    the unit serial options write the [unit_serial] table, and a field that is
    not blank in the image, incomplete or outside the region writes no job."""
    import hashlib
    import tomllib
    with open(EXT_HEX) as f:
        ext_text = f.read()
    hex_file = path("fw.hex")
    with open(hex_file, "w") as f:
        f.write(ext_text)
    job = path("line.toml")
    result = run("job", hex_file, "--mode", "ext", "--verify", "--retries", "2", "--station", "line 1", "--lot",
                 "L7", "-o", job, rc=0)
    with open(hex_file, "rb") as f:
        sha = hashlib.sha256(f.read()).hexdigest()
    check(f"Checksum: 00BF-317D\nSHA-256: {sha}\nMode: ext\n" in result.stdout, "the summary", result.stdout)
    with open(job, "rb") as f:
        written = tomllib.load(f)
    want = {"file": os.path.basename(hex_file), "image_checksum": "00BF-317D", "file_sha256": sha, "mode": "ext",
            "verify": True, "retries": 2, "station": "line 1", "lot": "L7", "operator": "", "slots": {}}
    for key, value in want.items():
        check(written.get(key) == value, f"{key} = {written.get(key)!r}, want {value!r}", str(written))

    run("job", hex_file, "-o", job, rc=2)  # no mode
    run("job", hex_file, "--mode", "ext", "--retries", "11", "-o", job, rc=2)

    # 00..0F at 0x0000: overwrites what a zero extended address stores there.
    low = ":10000000000102030405060708090A0B0C0D0E0F78\n"
    for name, text, rc in (("zero-covered", ":020000040000FA\n" + low + ext_text, 0),
                           ("zero-segment-covered", ":020000020000FC\n" + low + ext_text, 0),
                           ("zero-left", ":020000040000FA\n" + ext_text, 0),
                           ("zero-segment-left", ":020000020000FC\n" + ext_text, 0),
                           ("non-zero", ":020000040001F9\n" + low + ext_text, 2),
                           ("non-zero-segment", ":020000021000EC\n" + ext_text, 2),
                           ("zero-in-flash", ":0280000400007A\n" + ext_text, 2)):
        hex_file = path(name + ".hex")
        with open(hex_file, "w") as f:
            f.write(text)
        job = path(name + ".toml")
        if os.path.exists(job):
            os.remove(job)
        result = run("job", hex_file, "--mode", "ext", "-o", job, rc=rc)
        info = run("info", hex_file, rc=0)
        finding = "extended-address record" in info.stdout
        check(finding == (rc == 2), f"{name}: info shows the finding: {finding}", info.stdout)
        check(os.path.exists(job) == (rc == 0), f"{name}: a job was written: {os.path.exists(job)}",
              result.stdout, result.stderr)
        if rc == 2:
            check("--force" in result.stderr, f"{name}: no hint at --force", result.stdout, result.stderr)
            run("job", hex_file, "--mode", "ext", "--force", "-o", job, rc=0)

    # 00..0F at 0x8000; the rest of the on-board region is blank.
    hex_file = path("small.hex")
    with open(hex_file, "w") as f:
        f.write(":10800000000102030405060708090A0B0C0D0E0FF8\n:00000001FF\n")
    job = path("numbered.toml")
    result = run("job", hex_file, "--mode", "onboard", "--unit-serial-address", "0xEF00", "--unit-serial-format",
                 "ascii", "--unit-serial-digits", "8", "--unit-serial-prefix", "QZ", "--unit-serial-first", "1",
                 "--unit-serial-last", "99999999", "-o", job, rc=0)
    check("Unit serials: QZ00000001 to QZ99999999 (ascii at 0xEF00)\n" in result.stdout, "the unit serial summary",
          result.stdout)
    with open(job, "rb") as f:
        written = tomllib.load(f)
    want = {"address": 0xEF00, "format": "ascii", "digits": 8, "prefix": "QZ", "first": 1, "last": 99999999,
            "lease": 100}
    check(written.get("unit_serial") == want, f"unit_serial = {written.get('unit_serial')!r}", str(written))
    unit = ["--unit-serial-format", "u32le", "--unit-serial-first", "1", "--unit-serial-last", "1000"]
    for name, args, message in (
            ("over data", ["--unit-serial-address", "0x800E", *unit], "the image holds data at 0x800E"),
            ("outside the region", ["--unit-serial-address", "0xF000", *unit], "lies outside the flash region"),
            ("no address", unit, "--unit-serial-address is needed"),
            ("too long", ["--unit-serial-address", "0xE000", "--unit-serial-format", "ascii", "--unit-serial-digits",
                          "3", "--unit-serial-first", "1", "--unit-serial-last", "1000"], "1000 is too long for 3 digits"),
            ("format", ["--unit-serial-address", "0xE000", "--unit-serial-format", "bcd", *unit[2:]],
             "--unit-serial-format takes u32le, u32be or ascii")):
        job = path("refused.toml")
        if os.path.exists(job):
            os.remove(job)
        result = run("job", hex_file, "--mode", "onboard", *args, "-o", job, rc=2)
        check(message in result.stderr, f"{name}: the message", result.stdout, result.stderr)
        check(not os.path.exists(job), f"{name}: a job was written", result.stdout, result.stderr)


RECORD_SCHEMA = """CREATE TABLE attempts (id INTEGER PRIMARY KEY AUTOINCREMENT, time_utc TEXT NOT NULL,
    utc_offset_minutes INTEGER NOT NULL, job TEXT NOT NULL, station TEXT NOT NULL, slot TEXT NOT NULL,
    operator TEXT NOT NULL, lot TEXT NOT NULL, serial TEXT NOT NULL, vendor_id INTEGER NOT NULL,
    product_id INTEGER NOT NULL, mode TEXT NOT NULL, file TEXT NOT NULL, image_checksum TEXT NOT NULL,
    file_sha256 TEXT NOT NULL, result TEXT NOT NULL, success INTEGER NOT NULL, failed_pass TEXT NOT NULL,
    reason TEXT NOT NULL, elapsed_ms INTEGER NOT NULL, entry_ms INTEGER, init_ms INTEGER,
    read_for_update_ms INTEGER, erase_ms INTEGER, write_ms INTEGER, verify_ms INTEGER, restart_ms INTEGER,
    attempt INTEGER NOT NULL, tool_version TEXT NOT NULL)"""


def records_command():
    """records reads the attempts of a database written by another program:
    a table with counts, CSV that a CSV reader gives back field for field,
    JSON Lines, the filters (a board's unit serial among them) and the usage
    errors."""
    import csv
    import io
    import sqlite3
    db = path("records.sqlite")
    if os.path.exists(db):
        os.remove(db)
    rows = [
        ("2026-12-16T08:00:01.000Z", "panel", "1", 'SN "7", left', 0, "Download Fail!", "verify", "operation failed", 1),
        ("2026-12-16T08:00:09.500Z", "panel", "1", 'SN "7", left', 1, "Download Success.", "", "", 2),
        ("2026-12-17T09:30:00.000Z", "panel", "2", "B-2", 1, "Download Success.", "", "", 1),
    ]
    with sqlite3.connect(db) as connection:
        connection.execute(RECORD_SCHEMA)
        for time_utc, job, slot, serial, success, result, failed, reason, attempt in rows:
            connection.execute(
                "INSERT INTO attempts (time_utc, utc_offset_minutes, job, station, slot, operator, lot, serial, "
                "vendor_id, product_id, mode, file, image_checksum, file_sha256, result, success, failed_pass, "
                "reason, elapsed_ms, entry_ms, init_ms, attempt, tool_version) VALUES "
                "(?, 60, ?, 'st', ?, 'Kim', 'L7', ?, 1240, 62766, 'ext', '/fw.hex', '00BF-317D', 'ab', ?, ?, ?, ?, "
                "8123, NULL, 40, ?, '0.1.0')",
                (time_utc, job, slot, serial, result, success, failed, reason, attempt))
    connection.close()

    table = run("records", "--db", db, rc=0).stdout.split("\n")
    check(table[0].split() == ["TIME", "(UTC)", "JOB", "STATION", "SLOT", "SERIAL", "TRY", "RESULT", "FAILED",
                               "ELAPSED"], "the table's header", "\n".join(table))
    check(table[1].startswith("2026-12-16T08:00:01") and " FAIL " in table[1] and "verify: operation failed" in
          table[1] and table[1].endswith("8.1 s"), "the first row", "\n".join(table))
    check(table[-2] == "3 attempts, 2 passed, 1 failed", "the counts", "\n".join(table))

    out = run("records", "--db", db, "--csv", rc=0).stdout
    parsed = list(csv.DictReader(io.StringIO(out, newline="")))
    check(len(parsed) == 3, "three CSV records", out)
    check(parsed[0]["serial"] == 'SN "7", left' and parsed[0]["vendor_id"] == "04D8" and
          parsed[0]["product_id"] == "F52E" and parsed[0]["entry_ms"] == "" and parsed[0]["init_ms"] == "40" and
          parsed[0]["success"] == "false" and parsed[2]["slot"] == "2", "CSV fields", out)

    out = run("records", "--db", db, "--json", "--result", "pass", rc=0).stdout
    objects = [json.loads(line) for line in out.splitlines()]
    check([o["attempt"] for o in objects] == [2, 1] and objects[0]["success"] is True and
          objects[0]["entry_ms"] is None and objects[0]["utc_offset_minutes"] == 60, "JSON Lines of the passes", out)

    for filters, count in ((["--serial", 'SN "7", left'], 2), (["--slot", "2"], 1), (["--since", "2026-12-17"], 1),
                           (["--until", "2026-12-16T08:00:05"], 1), (["--job", "other"], 0),
                           (["--result", "fail", "--slot", "1"], 1)):
        out = run("records", "--db", db, "--json", *filters, rc=0).stdout
        check(len(out.splitlines()) == count, f"{filters}: {len(out.splitlines())} rows, want {count}", out)

    # Opening the database gave it the unit serial columns; two attempts on one board carry its number.
    with sqlite3.connect(db) as connection:
        connection.execute("UPDATE attempts SET unit_serial = 4294967294, unit_checksum = '00BF-3580' "
                           "WHERE serial = 'SN \"7\", left'")
    connection.close()
    out = run("records", "--db", db, "--json", "--unit-serial", "4294967294", rc=0).stdout
    objects = [json.loads(line) for line in out.splitlines()]
    check([(o["unit_serial"], o["unit_checksum"], o["attempt"]) for o in objects] ==
          [(4294967294, "00BF-3580", 1), (4294967294, "00BF-3580", 2)], "the board's attempts by its unit serial", out)
    out = run("records", "--db", db, "--csv", "--slot", "2", rc=0).stdout
    parsed = list(csv.DictReader(io.StringIO(out, newline="")))
    check(parsed[0]["unit_serial"] == "" and parsed[0]["unit_checksum"] == "", "CSV of a board without one", out)
    out = run("records", "--db", db, "--json", "--unit-serial", "7", rc=0).stdout
    check(out == "", "no board has unit serial 7", out)

    for bad in (["--result", "maybe"], ["--since", "yesterday"], ["--csv", "--json"], ["extra"],
                ["--unit-serial", "QZ7"], ["--unit-serial", "-1"]):
        result = run("records", "--db", db, *bad, rc=2)
        check(result.stdout == "", f"{bad}: output on a usage error", result.stdout)
    result = run("records", "--db", path("no-such.sqlite"), rc=2)
    check("no records database" in result.stderr, "a missing database", result.stdout, result.stderr)


CASES = {case.__name__: case for case in (
    manual, completions, installed_tree, read_erase_verify, typos, environment, udev_rules, progress_bar_on_terminal,
    output_levels,
    dump_matches_image, verify_only_after_download, ctrl_c_during_write, ctrl_c_while_waiting,
    ctrl_c_during_slave_update, json_summary, update_and_skip_blank,
    json_on_every_exit, repeat_three_boards, repeat_json_lines, repeat_refuses_a_changed_file,
    repeat_waits_for_another_board, log_file,
    colour_on_terminal, confirm_on_terminal,
    all_four_boards_hold_the_image, all_one_faulty_board_fails_alone, all_on_board_set, all_ctrl_c,
    all_wait_for_count, all_repeat_two_sets, all_progress_on_terminal, all_verify_one_board_differs,
    all_read_a_file_per_board, read_repeat_keeps_every_boards_file, job_command, records_command,
    non_ascii_output_names)}

if __name__ == "__main__":
    if CASE not in CASES:
        sys.exit(f"unknown case {CASE}; cases: {', '.join(CASES)}")
    try:
        CASES[CASE]()
    except WineKilledAtExit as first:
        print(f"{first}\n{CASE}: wine's server ended {', '.join(wine_killed)} with SIGKILL after its last thread "
              "ended (its exit status lost); running the case once more", file=sys.stderr)
        print(wine_state(), file=sys.stderr)
        wine_killed.clear()
        retry_left = False
        CASES[CASE]()
