#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ccache.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "${ccache_options[@]}" "$@" >/dev/null
cmake --build "$build_dir" -j "${QZ47_JOBS:-$(nproc)}"
