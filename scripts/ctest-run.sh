# Sourced by scripts/test.sh and scripts/windows-test.sh:
#   ctest_run BUILD_DIR [ctest arguments...]
# runs a build's tests with as many at once as the machine has processors
# (QZ47_JOBS overrides it), then the tests labelled as ones that cannot share
# the machine: the windows driven on a display or installed into a new wine
# prefix one at a time, then the qemu guests (a whole virtual machine each)
# side by side as far as the processors and the memory go (qemu_guest_jobs).
# ctest_skip_labels (a regular expression) leaves labels out.
ctest_apart_labels='qemu|wine-gui|wine-install'
ctest_skip_labels=${ctest_skip_labels:-}

# How many qemu guests may run at once: one processor each, and up to 3.5 GB
# each (the wine guests take 3 GB, the others 1 GB).
qemu_guest_jobs() {
    local jobs=${QZ47_JOBS:-$(nproc)} available_kb by_memory
    available_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
    by_memory=$((available_kb / (3584 * 1024)))
    ((by_memory < jobs)) && jobs=$by_memory
    ((jobs < 1)) && jobs=1
    echo "$jobs"
}

ctest_run() {
    local dir=$1
    shift
    local jobs=${QZ47_JOBS:-$(nproc)} rc=0 skip=
    [[ -n $ctest_skip_labels ]] && skip="|$ctest_skip_labels"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE "$ctest_apart_labels$skip" "$@" || rc=$?
    ctest_run_apart "$dir" 1 -L 'wine-gui|wine-install' -LE "qemu$skip" "$@" || rc=$?
    ctest_run_apart "$dir" "$(qemu_guest_jobs)" -L qemu ${skip:+-LE "${skip#|}"} "$@" || rc=$?
    return $rc
}

# ctest_run_apart BUILD_DIR JOBS [ctest arguments...]: the tests chosen, if any.
ctest_run_apart() {
    local dir=$1 jobs=$2
    shift 2
    if ctest --test-dir "$dir" -N "$@" | grep -q '^Total Tests: [1-9]'; then
        echo "The tests that run apart ($jobs at once):"
        ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
    fi
}
