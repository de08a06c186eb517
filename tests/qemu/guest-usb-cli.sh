#!/bin/sh
# qz47flash-cli on the Linux back end over a real USB stack: boards served
# as HID gadgets on the dummy host controller (gadget_targets, a firmware
# model of its own), seen by the host through usbhid and hidraw with a real
# usb_device above them. Runs as root in the qemu guest of scripts/qemu-test.sh:
#   guest-usb-cli.sh CLI GADGET_TARGETS SAMPLES
# Exit status: the number of failed checks (0: all passed).
set -u
cli=$1
gadgets=$2
samples=$3
work=$(mktemp -d)
guest=usb-guest
list_tries=60
list_pause=0.25
run() { timeout 120 "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null; }
. "$(dirname "$0")/guest-checks.sh"
. "$(dirname "$0")/guest-gadgets.sh"

ext_hex=$samples/ext-demo.hex
bl_hex=$samples/bootloader-demo.hex
ob_hex=$samples/onboard-demo.hex

checksum_of() { tr -d '\r' <"$1" | sed -n 's/^Checksum: //p' | head -n 1; }

# EXT-Download: download with verify, verify, and read back what the flash holds.
if boards 1 ext; then
    expect "download ext" 0 "Download Success." download --verify --yes "$ext_hex"
    contains "download ext" "Read...Pass."
    expect "verify ext" 0 "Verify Success." verify "$ext_hex"
    expect "read ext" 0 "Read Flash Success." read --output "$work/back.hex"
    "$cli" info "$ext_hex" >"$work/info" 2>&1
    if [ "$(checksum_of "$work/out")" != "$(checksum_of "$work/info")" ] || [ -z "$(checksum_of "$work/info")" ]; then
        fail "read ext: checksum $(checksum_of "$work/out") of the flash, want $(checksum_of "$work/info") of the file"
    fi
    expect "verify what was read" 0 "Verify Success." verify "$work/back.hex"
    unserve
fi

if boards 1 bootloader; then
    expect "download bootloader" 0 "Download Success." download --verify --yes "$bl_hex"
    unserve
fi

# On Board, variant 0: the entry sequence as feature reports through the
# bridge interface, which has no OUT endpoint, so each report is a
# SET_REPORT control request the board side reads.
if boards 1 onboard-bridge; then
    expect "download onboard through the bridge" 0 "Restart Device -> Free Run...Success." \
        download --verify --yes --delay 1 "$ob_hex"
    contains "download onboard through the bridge" "Download Success."
    ask "count 0"
    case "$answer" in
    "ok "*" 9") say "ok: the bridge took the opening report and eight rows" ;;
    *) fail "bridge: the board counts '$answer', want 9 bridge reports" ;;
    esac
    unserve
fi

# On Board, variant 1, whose download interface stalls every feature report
# (HIDIOCSFEATURE fails with EPIPE): the opening report is refused silently,
# the init follows and the board, which listens without the entry, takes the
# download; it is still there afterwards.
if boards 1 onboard-stall; then
    expect "download onboard, feature reports stalled" 0 "Restart Device -> Free Run...Success." \
        download --mode onboard --yes --verify --delay 1 "$ob_hex"
    contains "download onboard, feature reports stalled" "Download Success."
    if grep -q "H/W not support!" "$work/out" "$work/err"; then
        fail "stalled opening report: 'H/W not support!' shown"
    fi
    ask "count 0"
    case "$answer" in
    "ok 0 "*) fail "stalled opening report: the board got no command ($answer)" ;;
    "ok "*) say "ok: the board got the commands after the stall ($answer)" ;;
    *) fail "count: $answer" ;;
    esac
    run list
    grep -q '^[0-9A-F]\{4\}:[0-9A-F]\{4\} .*onboard' "$work/out" || fail "stalled opening report: the board is no longer listed"
    unserve
fi

# A board pulled out of its port at its 120th write: the run fails at once
# (well before the 3 s an unanswered command waits),
# and the board, plugged in again 1.5 s later, is found and downloaded.
if boards 1 ext:pull@120; then
    started=$(cut -d ' ' -f 1 /proc/uptime)
    expect "pulled mid-write" 1 "Download Fail!" download --yes "$ext_hex"
    ended=$(cut -d ' ' -f 1 /proc/uptime)
    took=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.1f", b - a }')
    say "the pulled run took $took s"
    if awk -v t="$took" 'BEGIN { exit !(t >= 2.5) }'; then
        fail "pulled mid-write: the run took $took s"
    fi
    expect "plugged in again" 0 "Download Success." download --verify --yes --wait 30 "$ext_hex"
    unserve
fi

# The rules that udev-rules writes match the gadgets' hidraw nodes: each
# node's hid parent (0003:VVVV:PPPP.N) fits a KERNELS pattern of a rule for
# the hidraw subsystem, and the usb_device above it has those IDs.
if boards 3 ext bootloader onboard-bridge; then
    "$cli" udev-rules >"$work/rules"
    patterns=$(sed -n 's/^SUBSYSTEM=="hidraw", SUBSYSTEMS=="hid", KERNELS=="\([^"]*\)".*/\1/p' "$work/rules")
    matched=0
    for node in /sys/class/hidraw/hidraw*; do
        hid=$(basename "$(readlink -f "$node/device")")
        usb=$(readlink -f "$node/device/../..")
        ids=$(printf '%s:%s' "$(cat "$usb/idVendor")" "$(cat "$usb/idProduct")" | tr a-f A-F)
        case "$hid" in 0003:"$ids".*) ;; *) fail "udev: $hid under a usb_device of $ids" ;; esac
        hit=
        for pattern in $patterns; do
            # shellcheck disable=SC2254
            case "$hid" in $pattern) hit=$pattern ;; esac
        done
        if [ -n "$hit" ]; then
            matched=$((matched + 1))
        else
            fail "udev: no rule matches $hid ($(basename "$node"))"
        fi
    done
    # Three download interfaces and the bridge.
    [ "$matched" = 4 ] && say "ok: udev rules match all $matched gadget interfaces" || fail "udev: $matched interfaces matched, want 4"
    unserve
fi

# Three boards in one --all run, each on its own root port.
if boards 3 ext ext ext; then
    expect "three boards at once" 0 "3 of 3 boards succeeded" download --all --count 3 --wait 30 --verify --yes "$ext_hex"
    for serial in QZ47USB1-0 QZ47USB2-0 QZ47USB3-0; do
        grep -q "^$serial: Download Success\. (" "$work/out" || fail "three boards at once: no success line for $serial"
    done
    unserve
fi

# The station: three slots named by their port paths; the board in the
# second is swapped for another one (a new serial number) once it passed.
if boards 3 ext ext ext; then
    "$cli" job "$ext_hex" --mode ext --verify --operator tester -o "$work/job.toml" >/dev/null 2>&1
    timeout 200 "$cli" station "$work/job.toml" --db "$work/records.db" --boards 4 --no-sound \
        >"$work/station" 2>&1 </dev/null &
    station=$!
    tries=0
    while [ "$(grep -c ': PASS ' "$work/station")" -lt 3 ] && [ $tries -lt 600 ] && kill -0 $station 2>/dev/null; do
        sleep 0.2
        tries=$((tries + 1))
    done
    ask "swap 1"
    say "swapped: $answer"
    wait $station
    status=$?
    for slot in 0 1 2; do
        grep -q "slot usb-dummy_hcd\.$slot-1 QZ47USB$((slot + 1))-0: PASS Download Success\." "$work/station" ||
            fail "station: no pass in slot usb-dummy_hcd.$slot-1"
    done
    grep -q "slot usb-dummy_hcd\.1-1 QZ47USB2-1: PASS Download Success\." "$work/station" ||
        fail "station: the swapped board did not pass in its slot"
    if [ "$status" != 0 ] || [ "$(grep -c ': PASS ' "$work/station")" != 4 ]; then
        fail "station: exit status $status, want 0 and four passes"
    fi
    [ "$failures" = 0 ] && say "ok: station" || sed 's/^/    station: /' "$work/station" | tail -n 20
    unserve
fi

rm -rf "$work"
say "$failures failed"
exit "$failures"
