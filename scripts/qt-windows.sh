#!/usr/bin/env bash
# Qt 6 for Windows (MinGW-w64 DLLs), built from Debian's qt6-base source
# package, once per machine, into a cache folder outside the source tree:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/qz47flash/qt-6.4.2-mingw-<hash of the options>
# Later runs reuse it. Prints the install prefix as its last line.
#
#   scripts/qt-windows.sh            build if missing, print the prefix
#   scripts/qt-windows.sh --prefix   print the prefix only (exit 1 if not built)
#
# QZ47_QT_CACHE overrides the cache folder, QZ47_QT_JOBS the build's jobs.
set -euo pipefail

qt_version=6.4.2
cache_root=${QZ47_QT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qz47flash}
jobs=${QZ47_QT_JOBS:-${QZ47_JOBS:-$(nproc)}}
mingw=x86_64-w64-mingw32

# The smallest set the window and its tests need: Core, Gui, Widgets, Test,
# the windows/offscreen/minimal platform plugins and the Windows styles.
# Nothing else that the program folder leaves out: no Direct2D platform plugin
# (it compiles the whole windows plugin a second time) and no image-format
# plugins (the window loads no GIF, ICO or JPEG; its icon is a resource).
# tabletevent, directwrite3: 6.4.2 does not build under MinGW without them off
# (wintab.h is missing; DirectWrite 3 needs Direct2D). OpenGL stays on: turning
# it off breaks the windows platform plugin.
options=(
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=ON
    -DQT_BUILD_EXAMPLES=OFF
    -DQT_BUILD_TESTS=OFF
    -DQT_HOST_PATH=/usr
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
    -DQt6HostInfo_DIR=/usr/lib/x86_64-linux-gnu/cmake/Qt6HostInfo
    -DFEATURE_network=OFF
    -DFEATURE_sql=OFF
    -DFEATURE_xml=OFF
    -DFEATURE_dbus=OFF
    -DFEATURE_printsupport=OFF
    -DFEATURE_concurrent=OFF
    -DFEATURE_icu=OFF
    -DFEATURE_vulkan=OFF
    -DINPUT_openssl=no
    -DFEATURE_system_zlib=OFF
    -DFEATURE_system_pcre2=OFF
    -DFEATURE_system_harfbuzz=OFF
    -DFEATURE_system_freetype=OFF
    -DFEATURE_system_libpng=OFF
    -DFEATURE_system_jpeg=OFF
    -DFEATURE_system_doubleconversion=OFF
    -DFEATURE_tabletevent=OFF
    -DFEATURE_directwrite3=OFF
    -DFEATURE_direct2d=OFF
    -DFEATURE_gif=OFF
    -DFEATURE_ico=OFF
    -DFEATURE_jpeg=OFF
)

toolchain() {
    cat <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER ${mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/${mingw}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
EOF
}

hash=$( { echo "$qt_version"; printf '%s\n' "${options[@]}"; toolchain; } | sha256sum | cut -c1-10)
prefix=$cache_root/qt-$qt_version-mingw-$hash
built() { [[ -f $prefix/lib/cmake/Qt6/Qt6Config.cmake && -f $prefix/plugins/platforms/qwindows.dll ]]; }

if [[ ${1:-} == --prefix ]]; then
    built || { echo "Qt for Windows is not built yet: run scripts/qt-windows.sh" >&2; exit 1; }
    echo "$prefix"
    exit 0
fi

mkdir -p "$cache_root"
# One build per machine at a time: a second caller waits and then reuses it.
exec 9>"$cache_root/.qt-$qt_version-$hash.lock"
if ! flock -n 9; then
    echo "Waiting for another run's build of Qt $qt_version for Windows (its progress: tail -f $cache_root/qt-$qt_version-mingw-$hash.work/build.log)..."
    flock 9
fi
if built; then
    echo "$prefix"
    exit 0
fi

"$(dirname "$0")/add-deb-src.sh"

start=$(date +%s)
work=$cache_root/qt-$qt_version-mingw-$hash.work
rm -rf "$prefix.partial"
if [[ -f $work/configured ]]; then
    # An earlier run was cut short after configuring: its build goes on
    # where it stopped (the folder's name carries the options' hash).
    echo "Resuming the build of Qt $qt_version for Windows in $work..."
    cd "$work"
else
    echo "Building Qt $qt_version for Windows (first time on this machine, about 15-40 minutes)..."
    echo "  into $prefix"
    rm -rf "$work"
    mkdir -p "$work"
    cd "$work"
    apt-get source --download-only qt6-base >apt-source.log 2>&1 || { cat apt-source.log >&2; exit 1; }
    tarball=$(ls qt6-base_"$qt_version"*.orig.tar.xz)
    tar xf "$tarball"
    src=$(find . -maxdepth 1 -type d -name "qtbase*" | head -1)
    toolchain >toolchain.cmake

    cmake -S "$src" -B build -G Ninja --toolchain "$work/toolchain.cmake" \
        -DCMAKE_INSTALL_PREFIX="$prefix" "${options[@]}" >configure.log 2>&1 \
        || { tail -40 configure.log >&2; exit 1; }
    touch configured
fi
echo "  (the build's progress: tail -f $work/build.log)"
nice -n 2 cmake --build build -j"$jobs" >>build.log 2>&1 \
    || { grep -m20 -B2 -A10 'FAILED\|error:' build.log >&2; exit 1; }
# Install beside the final folder, then rename: an interrupted run never
# leaves a half-installed Qt where later builds would take it for a good one.
cmake --install build --prefix "$prefix.partial" >install.log 2>&1
mv "$prefix.partial" "$prefix"
cd "$cache_root"
rm -rf "$work"
echo "Qt $qt_version for Windows built in $(( ($(date +%s) - start) / 60 )) min $(( ($(date +%s) - start) % 60 )) s."
echo "$prefix"
