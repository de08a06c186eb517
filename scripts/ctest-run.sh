# Sourced by scripts/test.sh and scripts/windows-test.sh:
#   ctest_run BUILD_DIR [ctest arguments...]
# runs a build's tests with as many at once as the machine has processors
# (QZ47_JOBS overrides it), then, one at a time, the tests labelled as ones
# that cannot share the machine: the qemu guests (a whole virtual machine
# each) and the windows driven on a display or installed into a new wine
# prefix. ctest_skip_labels (a regular expression) leaves labels out.
ctest_apart_labels='qemu|wine-gui|wine-install'
ctest_skip_labels=${ctest_skip_labels:-}

ctest_run() {
    local dir=$1
    shift
    local jobs=${QZ47_JOBS:-$(nproc)} rc=0
    local shared=$ctest_apart_labels apart=(-L "$ctest_apart_labels")
    if [[ -n $ctest_skip_labels ]]; then
        shared+="|$ctest_skip_labels"
        apart+=(-LE "$ctest_skip_labels")
    fi
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE "$shared" "$@" || rc=$?
    if ctest --test-dir "$dir" -N "${apart[@]}" "$@" | grep -q '^Total Tests: [1-9]'; then
        echo "The tests that run alone (labels $ctest_apart_labels):"
        ctest --test-dir "$dir" --output-on-failure "${apart[@]}" "$@" || rc=$?
    fi
    return $rc
}
