#!/usr/bin/env bash
# Builds the parser fuzz targets with clang and runs each for a while: the HEX
# reader, the HID report descriptor parser and the station's job reader.
# Usage: scripts/fuzz-smoke.sh [SECONDS] [BUILD_DIR]   (defaults: 20 each, build-fuzz)
# Fails when the build fails or a fuzzer finds a crash; the crashing input is
# left in BUILD_DIR/fuzz-artifacts/.
set -euo pipefail

seconds="${1:-20}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${2:-$root/build-fuzz}"
source "$root/scripts/ccache.sh"
targets=(fuzz_hex_reader fuzz_report_descriptor fuzz_job_reader)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQZ47_FUZZ=ON -DQZ47_BUILD_GUI=OFF -DQZ47_BUILD_TESTS=OFF "${ccache_options[@]}" >/dev/null
cmake --build "$build" --target "${targets[@]}" -j2

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

# Seed corpus of the reader: the samples, cut to a few lines so that runs stay fast.
hex_corpus="$build/fuzz-corpus-hex"
mkdir -p "$hex_corpus"
for sample in "$root"/samples/*.hex; do
    head -n 8 "$sample" >"$hex_corpus/$(basename "$sample")"
    tail -n 3 "$sample" >"$hex_corpus/tail-$(basename "$sample")"
done
descriptor_corpus="$build/fuzz-corpus-descriptor"
mkdir -p "$descriptor_corpus"
# Seed of the job reader: a job with every key.
job_corpus="$build/fuzz-corpus-job"
mkdir -p "$job_corpus"
cat >"$job_corpus/every-key.toml" <<'EOS'
name = "panel"
file = "fw.hex"
image_checksum = "00BF-317D"
file_sha256 = "7f9a81472459d26277e1545e0f6ac0c0e4c88c11684623c752eb26c94ca473e5"
mode = "ext"
verify = true
i2c = false
skip_blank = false
update = false
restart_delay = 5
retries = 2
flag_after_failures = 3
allow_reflash = false
station = "line 1"
lot = "L7"
operator = ""
[slots]
"usb-0000:00:14.0-1.2" = "left"
EOS

# Each fuzzer gets a processor's worth of SECONDS. All run at once, each with
# its output in a log of its own, shown when it ends: with fewer processors
# (QZ47_JOBS) than fuzzers they share them for proportionally longer, so the
# run ends when the work is done, with no processor left idle meanwhile.
jobs=${QZ47_JOBS:-$(nproc)}
if ((jobs < ${#targets[@]})); then
    seconds=$(((seconds * ${#targets[@]} + jobs - 1) / jobs))
fi
logs="$build/fuzz-logs"
rm -rf "$logs" && mkdir -p "$logs"
start() {
    local target=$1 corpus=$2
    {
        local status=0
        "$build/fuzz/$target" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=1024 \
            -artifact_prefix="$artifacts/$target-" -print_final_stats=1 "$corpus" >"$logs/$target.log" 2>&1 || status=$?
        echo "$status" >"$logs/$target.status"
    } &
}
start fuzz_hex_reader "$hex_corpus"
start fuzz_report_descriptor "$descriptor_corpus"
start fuzz_job_reader "$job_corpus"
wait
failed=0
for target in "${targets[@]}"; do
    echo "== $target"
    cat "$logs/$target.log"
    status=$(cat "$logs/$target.status" 2>/dev/null || echo "no status")
    if [[ $status != 0 ]]; then
        echo "$target: exit status $status (inputs in $artifacts)" >&2
        failed=1
    fi
done
exit "$failed"
