#!/usr/bin/env bash
# Builds the HEX reader fuzz target with clang and runs it for a while.
# Usage: scripts/fuzz-smoke.sh [SECONDS] [BUILD_DIR]   (defaults: 20, build-fuzz)
# Fails when the build fails or the fuzzer finds a crash; the crashing input
# is left in BUILD_DIR/fuzz-artifacts/.
set -euo pipefail

seconds="${1:-20}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${2:-$root/build-fuzz}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQZ47_FUZZ=ON -DQZ47_BUILD_GUI=OFF -DQZ47_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzz_hex_reader -j2

# Seed corpus: the samples, cut to their first lines so that runs stay fast.
corpus="$build/fuzz-corpus"
artifacts="$build/fuzz-artifacts"
mkdir -p "$corpus" "$artifacts"
for sample in "$root"/samples/*.hex; do
    head -n 8 "$sample" >"$corpus/$(basename "$sample")"
    tail -n 3 "$sample" >"$corpus/tail-$(basename "$sample")"
done

"$build/fuzz/fuzz_hex_reader" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=1024 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus"
