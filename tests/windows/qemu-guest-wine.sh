#!/bin/sh
# qz47flash-cli.exe on the Windows back end, under wine, against simulated
# targets that the kernel's own HID stack serves (uhid, hid-generic, hidraw):
# wine's HID bus reads the hidraw devices and hands them to hid.dll. Runs as
# root in the qemu guest of scripts/qemu-test.sh (with QZ47_QEMU_CPU and
# QZ47_QEMU_MEMORY as tests/windows/CMakeLists.txt sets them):
#   qemu-guest-wine.sh CLI.EXE UHID_TARGETS SAMPLES
# Exit status: the number of failed checks (0: all passed).
set -u
cli=$1
targets=$2
samples=$3
failures=0
server=

say() { echo "wine-guest: [$(cut -d ' ' -f 1 /proc/uptime) s] $*"; }
fail() {
    say "FAIL: $*"
    failures=$((failures + 1))
}

# The host's /tmp is read-only here, and wineserver keeps its socket there,
# so a tmpfs goes over it; what the test runs is copied out first, as a
# build may itself live under /tmp. The prefix (some 700 MB) lives in memory.
inputs=/run/qz47-wine-inputs
mkdir -p "$inputs" && cp "$cli" "$targets" "$inputs/" && cp -r "$samples" "$inputs/samples" || {
    fail "cannot copy $cli, $targets and $samples"
    exit "$failures"
}
cli=$inputs/$(basename "$cli")
targets=$inputs/$(basename "$targets")
samples=$inputs/samples
mount -t tmpfs tmpfs /tmp || exit 1
work=$(mktemp -d)
mkdir -p /run/wine && mount -t tmpfs -o size=2400m tmpfs /run/wine || exit 1
export WINEPREFIX=/run/wine WINEDEBUG=-all HOME=/run LC_ALL=C.UTF-8

timeout 900 wine cmd /c exit </dev/null >/dev/null 2>&1 || { fail "the wine prefix was not made"; exit "$failures"; }
# With its SDL bus on, wine's HID bus does not start the bus that reads
# hidraw devices.
wine reg add 'HKLM\System\CurrentControlSet\Services\winebus' /v 'Enable SDL' /t REG_DWORD /d 0 /f \
    </dev/null >/dev/null 2>&1 || fail "winebus setting"
wineserver -k
timeout 600 wine cmd /c exit </dev/null >/dev/null 2>&1

run() {
    timeout 300 wine "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null
}

show() {
    tr -d '\r' <"$work/out" | sed 's/^/    out: /' | tail -n 15
    tr -d '\r' <"$work/err" | sed 's/^/    err: /' | tail -n 8
}

# Serves a scenario until stop; returns once qz47flash-cli.exe lists a target.
# Only "no target" (status 3) is worth another try.
serve() {
    "$targets" "$1" 1200 2>"$work/uhid" &
    server=$!
    tries=0
    while [ $tries -lt 30 ]; do
        run list
        case $? in
        0)
            say "listed: $(tr -d '\r' <"$work/out" | tail -n 1)"
            return 0
            ;;
        3) ;;
        *) break ;;
        esac
        sleep 1
        tries=$((tries + 1))
    done
    fail "$1: no target was listed"
    show
    cat "$work/uhid"
    stop
    return 1
}

stop() {
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    server=
    sleep 1 # the nodes go away
}

# expect NAME STATUS LAST-LINE ARGS...
expect() {
    name=$1
    want=$2
    last=$3
    shift 3
    run "$@"
    status=$?
    got=$(tr -d '\r' <"$work/out" | tail -n 1)
    if [ "$status" != "$want" ] || [ "$got" != "$last" ]; then
        fail "$name: exit status $status (want $want), last line '$got' (want '$last')"
        show
        return 1
    fi
    say "ok: $name"
}

contains() {
    if ! tr -d '\r' <"$work/out" | grep -qxF "$2"; then
        fail "$1: no line '$2'"
        show
    fi
}

# Download with verify into a target of each mode; On Board through its
# feature-report entry on the bridge interface, ending with the restart.
if serve "ext:latency=0"; then
    expect "download ext" 0 "Download Success." download --verify --yes "$samples/ext-demo.hex"
    contains "download ext" "Read...Pass."
    stop
fi
if serve "bootloader:latency=0"; then
    expect "download bootloader" 0 "Download Success." download --verify --yes "$samples/bootloader-demo.hex"
    stop
fi
if serve "onboard:latency=0"; then
    expect "download onboard" 0 "Restart Device -> Free Run...Success." \
        download --verify --yes --delay 1 "$samples/onboard-demo.hex"
    contains "download onboard" "Download Success."
    stop
fi

wineserver -k
rm -rf "$work"
say "$failures failed"
exit "$failures"
