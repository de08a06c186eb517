#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through ctest:
# the normal build, then the core again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then a short fuzzing run of the parsers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
export QT_QPA_PLATFORM=offscreen

scripts/build.sh
ctest --test-dir build --output-on-failure -j 2

BUILD_DIR=build-asan BUILD_TYPE=Debug scripts/build.sh -DQZ47_SANITIZE=ON -DQZ47_BUILD_GUI=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j 2 -LE qemu

if [ -x scripts/fuzz-smoke.sh ]; then
    scripts/fuzz-smoke.sh "${FUZZ_SECONDS:-20}"
fi
