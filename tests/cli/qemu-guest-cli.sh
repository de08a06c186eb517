#!/bin/sh
# qz47flash-cli on the Linux back end, against simulated targets that the
# kernel's own HID stack (uhid, hid-generic, hidraw) serves. Runs as root in
# the qemu guest of scripts/qemu-test.sh:
#   qemu-guest-cli.sh CLI UHID_TARGETS SAMPLES
# Exit status: the number of failed checks (0: all passed).
set -u
cli=$1
targets=$2
samples=$3
work=$(mktemp -d)
guest=cli-guest
list_tries=100
list_pause=0.1
run() { timeout 90 "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null; }
. "$(dirname "$0")/../qemu/guest-checks.sh"

ext_hex=$samples/ext-demo.hex
bl_hex=$samples/bootloader-demo.hex
ob_hex=$samples/onboard-demo.hex

# Download with verify into a target of each mode; On Board through its
# feature-report entry, ending with the restart.
if serve "ext:latency=0"; then
    expect "download ext" 0 "Download Success." download --verify --yes "$ext_hex"
    contains "download ext" "Read...Pass."
    # The restarted target leaves the bus for the delay; --wait finds it again.
    expect "restart ext" 0 "Restart Device -> Free Run...Success." restart --delay 3
    expect "connect after restart" 0 "Init Device...Success!" connect --wait 30
    contains "connect after restart" "Waiting for a target..."
    stop
fi
if serve "bootloader:latency=0"; then
    expect "download bootloader" 0 "Download Success." download --verify --yes "$bl_hex"
    stop
fi
if serve "onboard:latency=0"; then
    expect "download onboard" 0 "Restart Device -> Free Run...Success." download --verify --yes --delay 3 "$ob_hex"
    contains "download onboard" "Download Success."
    # Restarted at the end of its download, the target comes back after the
    # delay with its firmware; the entry sequence is needed again.
    expect "find it again" 0 "Download Success." download --verify-only --yes --wait 30 "$ob_hex"
    contains "find it again" "Waiting for a target..."
    stop
fi

# A board the system does not let this user open: the message names the node
# and the udev rule that grants access.
if serve "ext:latency=0"; then
    setpriv --reuid=65534 --regid=65534 --clear-groups "$cli" restart >"$work/out" 2>"$work/err" </dev/null
    status=$?
    if [ "$status" != 3 ] || ! grep -q "No permission to open /dev/hidraw[0-9]*\..*70-qz47flash\.rules" "$work/err"; then
        fail "no permission: exit status $status (want 3) and the node and udev rule named"
        show
    else
        say "ok: no permission"
    fi
    stop
fi

# A target unplugged in the middle of the write pass: the run ends, nothing hangs.
if serve "ext:latency=0,fault=unplug@120"; then
    expect "unplugged mid-write" 1 "Download Fail!" download --yes "$ext_hex"
    contains "unplugged mid-write" "No Device."
    stop
fi

# Two boards: refused as the window refuses them; list shows both, and
# --device takes one of them by its hidraw node.
if serve "two-onboard"; then
    expect "two boards" 4 "" download --yes "$ob_hex"
    grep -q "Find multiple devices!" "$work/err" || fail "two boards: no warning"
    "$cli" list >"$work/out" 2>"$work/err"
    node=$(awk '$6 ~ /^\/sys\// { print $6 }' "$work/out" | tail -n 1 | sed 's|.*/||')
    if [ "$(grep -c '^[0-9A-F]\{4\}:[0-9A-F]\{4\} ' "$work/out")" != 2 ] || [ -z "$node" ]; then
        fail "list: want two targets"
        show
    else
        "$cli" list --device "/dev/$node" >"$work/out" 2>"$work/err"
        say "list --device /dev/$node"
        if [ "$(grep -c "/$node\$\|/$node " "$work/out")" != 1 ] || [ "$(wc -l <"$work/out")" != 2 ]; then
            fail "list --device /dev/$node: want exactly that interface"
            show
        fi
    fi
    stop
fi

# Three boards of one mode in one --all run, each driven on its own thread
# through its own hidraw node.
if serve "ext:latency=0+ext:latency=0+ext:latency=0"; then
    expect "three boards at once" 0 "3 of 3 boards succeeded" download --all --count 3 --wait 30 --verify --yes "$ext_hex"
    if [ "$(grep -c '^hidraw[0-9]*: Download Success\. (' "$work/out")" != 3 ]; then
        fail "three boards at once: want a success line for each board"
        show
    fi
    stop
fi

# System calls per exchange on the hidraw back end, counted by strace over
# all threads. A download with verify differs from one without only by the
# read exchanges of the verify pass, so the difference of the two counts over
# the difference of the commands sent is what one exchange costs. The filler
# reports that the link's pacing calibration asks for after each command
# (their second byte is 0xFF) are counted apart: they are the protocol's, not
# the host's overhead.
calls_of() { awk '/^% time/ { s = 1 } s && $NF == "total" { print $4 }' "$1"; }
fillers_of() { grep -c 'write([0-9]*, "\\x05\\xff"' "$1"; }
commands_of() { sed -n 's/.*"commands":\([0-9]*\).*/\1/p' "$1" | tail -n 1; }
if ! command -v strace >/dev/null; then
    fail "strace is not installed: the system calls per exchange cannot be counted"
elif serve "ext:latency=0"; then
    strace -f -C -x -s 2 -o "$work/calls1" "$cli" download --yes --quiet --json "$ext_hex" >"$work/json1" 2>/dev/null
    strace -f -C -x -s 2 -o "$work/calls2" "$cli" download --yes --quiet --json --verify "$ext_hex" >"$work/json2" 2>/dev/null
    c1=$(calls_of "$work/calls1")
    c2=$(calls_of "$work/calls2")
    f1=$(fillers_of "$work/calls1")
    f2=$(fillers_of "$work/calls2")
    n1=$(commands_of "$work/json1")
    n2=$(commands_of "$work/json2")
    if [ -z "$c1" ] || [ -z "$c2" ] || [ -z "$n1" ] || [ -z "$n2" ] || [ "$n2" -le "$n1" ]; then
        fail "system calls: no counts (calls $c1/$c2, commands $n1/$n2)"
        tail -n 20 "$work/calls2"
        cat "$work/json2"
    else
        per=$(awk -v a="$c1" -v b="$c2" -v m="$n1" -v n="$n2" 'BEGIN { printf "%.2f", (b - a) / (n - m) }')
        fill=$(awk -v a="$f1" -v b="$f2" -v m="$n1" -v n="$n2" 'BEGIN { printf "%.2f", (b - a) / (n - m) }')
        host=$(awk -v p="$per" -v f="$fill" 'BEGIN { printf "%.2f", p - f }')
        each=$(awk -v m="$n1" -v n="$n2" '
            FNR == 1 { s = 0 }
            /^% time/ { s = 1; next }
            !s || $NF == "total" || $4 !~ /^[0-9]+$/ { next }
            FILENAME == ARGV[1] { before[$NF] = $4; next }
            { d = ($4 - before[$NF]) / (n - m); if (d >= 0.05) { printf "%s%s %.2f", sep, $NF, d; sep = ", " } }
        ' "$work/calls1" "$work/calls2")
        say "system calls per exchange on the hidraw back end: $host, and $fill filler writes of the link's pacing ($each; download: $c1 calls for $n1 commands, with verify: $c2 for $n2)"
        if awk -v h="$host" 'BEGIN { exit !(h <= 4) }'; then
            say "ok: system calls per exchange"
        else
            fail "system calls per exchange: $host besides the fillers, want at most 4"
            grep -A 12 '^% time' "$work/calls2"
        fi
    fi
    stop
fi

rm -rf "$work"
say "$failures failed"
exit "$failures"
