#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through ctest,
# stage by stage: the normal build (linux), the core again under
# AddressSanitizer and UndefinedBehaviorSanitizer (asan), the Windows programs
# cross-built and run under wine (windows), then a short fuzzing run of the
# parsers (fuzz).
#   scripts/test.sh              every stage
#   QZ47_STAGES="linux windows" scripts/test.sh   the stages named, in that order
# ctest runs as many tests at once as the machine has processors (QZ47_JOBS
# overrides it, e.g. on a machine shared with others).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ctest-run.sh
scripts/install-deps.sh
export QT_QPA_PLATFORM=offscreen

stage_linux() {
    scripts/build.sh
    ctest_run build
}
stage_asan() {
    BUILD_DIR=build-asan BUILD_TYPE=Debug scripts/build.sh -DQZ47_SANITIZE=ON -DQZ47_BUILD_GUI=OFF
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest_skip_labels=qemu ctest_run build-asan
}
# The Windows programs, cross-built with MinGW-w64 and tested under wine (build-win/).
stage_windows() {
    ctest_skip_labels=qemu scripts/windows-test.sh
    # The Windows program in the qemu guest: the cross build's test against
    # uhid targets, and over USB gadgets on the kernel's dummy host controller
    # (a test of the native build, which starts the guest).
    cmake -S . -B build -DQZ47_HOST_WINDOWS_CLI="$PWD/build-win/cli/qz47flash-cli.exe" >/dev/null
    local guests=(
        "ctest --test-dir build-win --output-on-failure -L qemu"
        "ctest --test-dir build --output-on-failure -R qemu_usb_wine_cli"
    )
    # Side by side when the processors and the memory allow, nothing else beside them.
    if (($(qemu_guest_jobs) >= 2)); then
        echo "The qemu guests with wine, side by side:"
        local rc=0 first log=build-win/qemu-guest-wine.log
        ${guests[0]} >"$log" 2>&1 &
        first=$!
        ${guests[1]} || rc=$?
        wait "$first" || rc=$?
        cat "$log"
        return $rc
    fi
    echo "The qemu guests with wine:"
    local rc=0
    ${guests[0]} || rc=$?
    ${guests[1]} || rc=$?
    return $rc
}
stage_fuzz() {
    if [ -x scripts/fuzz-smoke.sh ]; then
        scripts/fuzz-smoke.sh "${FUZZ_SECONDS:-20}"
    fi
}
# The stages, in the order they run: a new stage is a function above and a
# name here.
stages=(linux asan windows fuzz)

summary=$(mktemp)
third_party=
cleanup() {
    rm -f "$summary"
    # A build cut short goes on where it stopped at the next run.
    if [[ -n $third_party ]]; then kill -- -"$third_party" 2>/dev/null || true; fi
}
trap cleanup EXIT

# What the windows stage builds once per machine (Qt, SQLite, OpenSSL and
# libpq for Windows) is built from the start, in the background at the lowest
# priority: it takes what the stages before leave of the processors (tests
# that wait, the qemu guests' one processor). The windows stage waits for it
# (each script holds its lock while it builds) and reports its errors, if
# any, by running the script again; its logs: build/third-party*.log.
if [[ " ${QZ47_STAGES:-${stages[*]}} " == *" windows "* ]]; then
    mkdir -p build
    # A session of its own, to end it as a whole; the kernel schedules a
    # session as one group, weighted by the group's nice value, not its processes'.
    # Qt beside the others: their configure steps and single large files
    # run on one processor, which Qt's build fills meanwhile.
    setsid nice -n 19 bash -c '
        echo 19 >/proc/self/autogroup 2>/dev/null
        [[ ${QZ47_WINDOWS_GUI:-1} == 0 ]] || scripts/qt-windows.sh >build/third-party-qt.log 2>&1 &
        scripts/sqlite-windows.sh && scripts/libpq-windows.sh
        wait' >build/third-party.log 2>&1 </dev/null &
    third_party=$!
fi
for stage in ${QZ47_STAGES:-${stages[@]}}; do
    declare -F "stage_$stage" >/dev/null || { echo "scripts/test.sh: no stage $stage (stages: ${stages[*]})" >&2; exit 2; }
    start=$SECONDS
    "stage_$stage" | tee -a "$summary"
    echo "stage $stage: $((SECONDS - start)) s" | tee -a "$summary"
done

# All ctest runs together, on one closing line.
awk '/tests passed, [0-9]+ tests failed out of/ { failed += $4; total += $NF }
     /^stage [a-z]+: [0-9]+ s$/ { times = times sep substr($2, 1, length($2) - 1) " " $3 " s"; sep = ", " }
     END { printf "ctest: %d passed, %d failed (%s)\n", total - failed, failed, times }' "$summary"
