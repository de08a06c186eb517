#!/bin/sh
# qz47flash-cli.exe on the Windows back end, under wine, into boards served
# as USB HID gadgets on the dummy host controller (gadget_targets): wine's
# HID bus reads their hidraw nodes and hands them to hid.dll. Runs as root in
# the qemu guest of scripts/qemu-test.sh (with the CPU and memory that
# tests/qemu/CMakeLists.txt sets for it):
#   guest-usb-wine.sh CLI.EXE GADGET_TARGETS SAMPLES [WINE_PREFIX]
# WINE_PREFIX: a new prefix to copy (scripts/wine-prefix.sh --hidraw) instead of making one.
# Exit status: the number of failed checks (0: all passed).
set -u
cli=$1
gadgets=$2
samples=$3
template=${4:-}
guest=usb-wine-guest
list_tries=30
list_pause=1
run() { timeout 300 wine "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null; }
# Read now: /tmp, where a build may live, is covered below.
here=$(dirname "$0")
. "$here/guest-checks.sh"

# The host's /tmp is read-only here, and wineserver keeps its socket there,
# so a tmpfs goes over it; what the test runs is copied out first, as a
# build may itself live under /tmp.
inputs=/run/qz47-wine-inputs
mkdir -p "$inputs" && cp "$cli" "$gadgets" "$here/guest-gadgets.sh" "$inputs/" && copy_dlls "$cli" "$inputs" && cp -r "$samples" "$inputs/samples" || {
    fail "cannot copy $cli, $gadgets and $samples"
    exit "$failures"
}
cli=$inputs/$(basename "$cli")
gadgets=$inputs/$(basename "$gadgets")
samples=$inputs/samples
new_wine_prefix "$template" || { fail "cannot make the wine prefix"; exit "$failures"; }
mount -t tmpfs tmpfs /tmp || exit 1
work=$(mktemp -d)
. "$inputs/guest-gadgets.sh"
export WINEPREFIX=/run/wine WINEDEBUG=-all HOME=/run LC_ALL=C.UTF-8

wine_prefix_ready || { fail "the wine prefix was not made"; exit "$failures"; }

if boards 1 ext; then
    expect "download ext" 0 "Download Success." download --verify --yes "$samples/ext-demo.hex"
    contains "download ext" "Read...Pass."
    unserve
fi
# On Board through the bridge interface: HidD_SetFeature as a SET_REPORT request.
if boards 1 onboard-bridge; then
    expect "download onboard through the bridge" 0 "Restart Device -> Free Run...Success." \
        download --verify --yes --delay 1 "$samples/onboard-demo.hex"
    contains "download onboard through the bridge" "Download Success."
    unserve
fi
# Feature reports stalled: the opening report is refused silently and the init follows.
if boards 1 onboard-stall; then
    expect "download onboard, feature reports stalled" 0 "Restart Device -> Free Run...Success." \
        download --mode onboard --yes --verify --delay 1 "$samples/onboard-demo.hex"
    contains "download onboard, feature reports stalled" "Download Success."
    unserve
fi

wineserver -k
rm -rf "$work"
say "$failures failed"
exit "$failures"
