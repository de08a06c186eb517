#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through ctest:
# the normal build, then the core again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the Windows programs cross-built and run
# under wine, then a short fuzzing run of the parsers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
export QT_QPA_PLATFORM=offscreen

summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

scripts/build.sh
ctest --test-dir build --output-on-failure -j 2 | tee -a "$summary"

BUILD_DIR=build-asan BUILD_TYPE=Debug scripts/build.sh -DQZ47_SANITIZE=ON -DQZ47_BUILD_GUI=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j 2 -LE qemu | tee -a "$summary"

# The Windows programs, cross-built with MinGW-w64 and tested under wine (build-win/).
scripts/windows-test.sh | tee -a "$summary"

if [ -x scripts/fuzz-smoke.sh ]; then
    scripts/fuzz-smoke.sh "${FUZZ_SECONDS:-20}"
fi

# All ctest runs together, on one closing line.
awk '/tests passed, [0-9]+ tests failed out of/ { failed += $4; total += $NF }
     END { printf "ctest: %d passed, %d failed\n", total - failed, failed }' "$summary"
