#!/usr/bin/env bash
# Cross-builds the Windows programs with MinGW-w64 into build-win/ (or
# $BUILD_DIR): the core, the Windows HID back end, the tests, qz47flash-cli.exe
# and, against Qt for Windows (built once per machine by scripts/qt-windows.sh),
# the window, its tests, the program folder and its installer; and runs all
# their tests under wine through ctest. Arguments go to ctest (e.g. -R windows).
# QZ47_WINDOWS_GUI=0 builds and tests the command line alone, without Qt.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ctest-run.sh
source scripts/ccache.sh
build_dir=${BUILD_DIR:-build-win}
mkdir -p "$build_dir"
gui=(-DQZ47_BUILD_GUI=OFF)
toolchain_file=$PWD/cmake/mingw-w64.cmake
if [[ ${QZ47_WINDOWS_GUI:-1} != 0 ]]; then
    # Its messages go to stderr as they come (tee /dev/stderr would reopen,
    # and so empty, a log file that stderr writes to).
    scripts/qt-windows.sh >&2
    qt=$(scripts/qt-windows.sh --prefix)
    # The project's toolchain, with Qt for Windows where packages are looked up.
    toolchain_file=$PWD/$build_dir/toolchain-qt.cmake
    printf 'include(%s)\nlist(APPEND CMAKE_FIND_ROOT_PATH %s)\n' "$PWD/cmake/mingw-w64.cmake" "$qt" >"$toolchain_file.new"
    cmp -s "$toolchain_file.new" "$toolchain_file" && rm "$toolchain_file.new" || mv "$toolchain_file.new" "$toolchain_file"
    gui=(-DQZ47_BUILD_GUI=ON -DQT_HOST_PATH=/usr -DQt6HostInfo_DIR=/usr/lib/x86_64-linux-gnu/cmake/Qt6HostInfo)
fi
toolchain=(--toolchain "$toolchain_file")
# A build folder configured with another toolchain starts afresh.
if [ -f "$build_dir/CMakeCache.txt" ] && ! grep -qx "CMAKE_TOOLCHAIN_FILE:[A-Z]*=$toolchain_file" "$build_dir/CMakeCache.txt"; then
    toolchain+=(--fresh)
fi
# With the uhid targets of the native build, the Windows program is also
# tested in the qemu guest against the kernel's HID stack (ctest label qemu).
host_targets=()
[ -x build/tests/qemu/uhid_targets ] && host_targets=(-DQZ47_HOST_UHID_TARGETS="$PWD/build/tests/qemu/uhid_targets")
# Third-party libraries for Windows, each built once per machine from Debian's
# source package by a script that prints its prefix last: one block each,
# adding the options that point the build at it.
third_party=()
# SQLite, for the records.
sqlite=$(scripts/sqlite-windows.sh | tail -1)
third_party+=(-DSQLite3_INCLUDE_DIR="$sqlite/include" -DSQLite3_LIBRARY="$sqlite/lib/libsqlite3.a")
# libpq.dll (TLS through OpenSSL), for the line database: from postgresql-15 and openssl.
libpq=$(scripts/libpq-windows.sh | tail -1)
third_party+=(-DPostgreSQL_INCLUDE_DIR="$libpq/include" -DPostgreSQL_LIBRARY="$libpq/lib/libpq.a")

cmake -S . -B "$build_dir" -G Ninja "${toolchain[@]}" "${ccache_options[@]}" "${host_targets[@]}" "${third_party[@]}" \
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "${gui[@]}" >/dev/null
cmake --build "$build_dir" -j "${QZ47_JOBS:-$(nproc)}"
if [[ ${QZ47_WINDOWS_GUI:-1} != 0 ]]; then
    cmake --build "$build_dir" --target windows_package
fi

# The build's own wine prefix, the one the toolchain file gives the tests;
# wine reads the programs' arguments in the locale's character set.
export WINEPREFIX="$(cd "$build_dir" && pwd)/wine" WINEDEBUG=-all LC_ALL=C.UTF-8
# A new one starts as a copy of the machine's new prefix, made once.
scripts/wine-prefix.sh --copy "$WINEPREFIX" >/dev/null
# wine starts its services (services.exe, plugplay.exe, winedevice.exe, ...)
# on first use, and the desktop process (explorer.exe /desktop) when a
# program first needs a window, and they inherit the output of whatever
# started them: one started by a test holds that test's pipe, and ctest waits
# for it (a test of a second that takes minutes, or never ends). So a
# persistent server, the services and the desktop started detached from any
# output, then ctest, then the server and all of them ended. setarch -R: as
# for the tests (cmake/mingw-w64.cmake).
wineserver -p </dev/null >/dev/null 2>&1 || true  # fails when one runs already
trap 'exec 7>&-; wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
setarch -R wine cmd /c exit </dev/null >/dev/null 2>&1
# The desktop ends a moment after the last program that uses it, and the next
# one to need it starts it again: a console that waits for input for the
# whole run (its input is this script's fd 7, never written) keeps it.
exec 7> >(exec setarch -R wine cmd /k >/dev/null 2>&1)
setarch -R wine rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1
ctest_run "$build_dir" "$@"
