#!/usr/bin/env bash
# Cross-builds the Windows programs with MinGW-w64 into build-win/ (or
# $BUILD_DIR): the core, the Windows HID back end, the tests and
# qz47flash-cli.exe, and runs their tests under wine through ctest. Arguments
# go to ctest (e.g. -R windows).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-win}
toolchain=()
[ -f "$build_dir/CMakeCache.txt" ] || toolchain=(--toolchain cmake/mingw-w64.cmake)
# With the uhid targets of the native build, the Windows program is also
# tested in the qemu guest against the kernel's HID stack (ctest label qemu).
host_targets=()
[ -x build/tests/qemu/uhid_targets ] && host_targets=(-DQZ47_HOST_UHID_TARGETS="$PWD/build/tests/qemu/uhid_targets")
# SQLite for the records: built once per machine from Debian's source package.
sqlite=$(scripts/sqlite-windows.sh | tail -1)
cmake -S . -B "$build_dir" -G Ninja "${toolchain[@]}" "${host_targets[@]}" \
    -DSQLite3_INCLUDE_DIR="$sqlite/include" -DSQLite3_LIBRARY="$sqlite/lib/libsqlite3.a" \
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DQZ47_BUILD_GUI=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)"

# The build's own wine prefix, the one the toolchain file gives the tests;
# wine reads the programs' arguments in the locale's character set.
export WINEPREFIX="$(cd "$build_dir" && pwd)/wine" WINEDEBUG=-all LC_ALL=C.UTF-8
mkdir -p "$WINEPREFIX"
# wine starts its services (services.exe, plugplay.exe, winedevice.exe, ...)
# on first use, and they inherit the output of whatever started them: under
# ctest they would hold its pipe and ctest would never end. So a persistent
# server, the services started detached from any output, then ctest, then
# the server and the services ended.
wineserver -p </dev/null >/dev/null 2>&1 || true  # fails when one runs already
trap 'wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
wine cmd /c exit </dev/null >/dev/null 2>&1
ctest --test-dir "$build_dir" --output-on-failure -j 2 "$@"
