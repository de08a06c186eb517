#!/bin/sh
# qz47flash-cli.exe on the Windows back end, under wine, against simulated
# targets that the kernel's own HID stack serves (uhid, hid-generic, hidraw):
# wine's HID bus reads the hidraw devices and hands them to hid.dll. Runs as
# root in the qemu guest of scripts/qemu-test.sh (with QZ47_QEMU_CPU and
# QZ47_QEMU_MEMORY as tests/windows/CMakeLists.txt sets them):
#   qemu-guest-wine.sh CLI.EXE UHID_TARGETS SAMPLES [WINE_PREFIX]
# WINE_PREFIX: a new prefix to copy (scripts/wine-prefix.sh --hidraw) instead of making one.
# Exit status: the number of failed checks (0: all passed).
set -u
cli=$1
targets=$2
samples=$3
template=${4:-}
guest=wine-guest
list_tries=30
list_pause=1
run() { timeout 300 wine "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null; }
# Read now: /tmp, where a build may live, is covered below.
. "$(dirname "$0")/../qemu/guest-checks.sh"

# The host's /tmp is read-only here, and wineserver keeps its socket there,
# so a tmpfs goes over it; what the test runs is copied out first, as a
# build may itself live under /tmp.
inputs=/run/qz47-wine-inputs
mkdir -p "$inputs" && cp "$cli" "$targets" "$inputs/" && copy_dlls "$cli" "$inputs" && cp -r "$samples" "$inputs/samples" || {
    fail "cannot copy $cli, $targets and $samples"
    exit "$failures"
}
cli=$inputs/$(basename "$cli")
targets=$inputs/$(basename "$targets")
samples=$inputs/samples
new_wine_prefix "$template" || { fail "cannot make the wine prefix"; exit "$failures"; }
mount -t tmpfs tmpfs /tmp || exit 1
work=$(mktemp -d)
export WINEPREFIX=/run/wine WINEDEBUG=-all HOME=/run LC_ALL=C.UTF-8

wine_prefix_ready || { fail "the wine prefix was not made"; exit "$failures"; }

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
