#!/usr/bin/env bash
# PostgreSQL's client library for Windows (libpq.dll, MinGW-w64, TLS through
# the OpenSSL of scripts/openssl-windows.sh), built from Debian's
# postgresql-15 source package with Debian's patches, once per machine, into a
# cache folder outside the source tree:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/qz47flash/libpq-<version>-mingw-<hash of the options>
# (include/libpq-fe.h, bin/libpq.dll, lib/libpq.a: its import library;
# share/licenses/: PostgreSQL's and OpenSSL's, which go with every copy of
# the DLL). Later runs reuse it; a new OpenSSL builds it afresh. Prints the
# folder as its last line; the cross build takes it through
# PostgreSQL_INCLUDE_DIR and PostgreSQL_LIBRARY.
#
#   scripts/libpq-windows.sh            build if missing, print the folder
#   scripts/libpq-windows.sh --prefix   print the folder only (exit 1 if not built)
#
# The DLL, not a static library: a static libpq brings its own pthread_mutex_*
# and pthread_*specific, which clash with the static MinGW runtime of our
# programs (or silently replace it under std::mutex).
#
# QZ47_LIBPQ_CACHE overrides the cache folder, QZ47_JOBS the build's jobs.
set -euo pipefail

cache_root=${QZ47_LIBPQ_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qz47flash}
jobs=${QZ47_JOBS:-$(nproc)}
mingw=x86_64-w64-mingw32
here=$(cd "$(dirname "$0")" && pwd)
not_built() { echo "libpq for Windows is not built yet: run scripts/libpq-windows.sh" >&2; exit 1; }

# The newest version of the source package apt knows (the one apt-get source takes).
source_version() { apt-cache showsrc postgresql-15 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1; }
version=$(source_version)
if [[ ${1:-} == --prefix ]]; then
    [[ -n $version ]] || not_built
    openssl=$("$here/openssl-windows.sh" --prefix 2>/dev/null) || not_built
else
    if [[ -z $version ]]; then
        "$here/add-deb-src.sh"
        version=$(source_version)
    fi
    [[ -n $version ]] || { echo "apt knows no postgresql-15 source package" >&2; exit 1; }
    # Its messages go to stderr as they come.
    "$here/openssl-windows.sh" >&2
    openssl=$("$here/openssl-windows.sh" --prefix)
fi

# Only the client library and what it needs; TLS through OpenSSL (PostgreSQL
# 15 knows no other), whose static libraries need these Windows libraries.
options=(
    --host=$mingw
    --without-readline
    --without-zlib
    --without-icu
    --with-openssl
    # Where libpq looks for the system's pg_service.conf on the PC (below
    # it, in postgresql/): a folder only administrators can write, not the
    # install prefix (a Linux path, C:\root\... on Windows).
    "--sysconfdir=C:/Program Files/Common Files/PostgreSQL/etc"
)
tools=(
    CC=$mingw-gcc-posix AR=$mingw-ar RANLIB=$mingw-ranlib WINDRES=$mingw-windres
    DLLTOOL=$mingw-dlltool DLLWRAP=$mingw-dllwrap
    CPPFLAGS=-I$openssl/include LDFLAGS=-L$openssl/lib "LIBS=-lws2_32 -lgdi32 -lcrypt32"
)
hash=$( { echo "$version"; printf '%s\n' "${options[@]}" "${tools[@]}"; } | sha256sum | cut -c1-10)
upstream=${version%%-*}
prefix=$cache_root/libpq-$upstream-mingw-$hash
built() {
    [[ -f $prefix/include/libpq-fe.h && -f $prefix/bin/libpq.dll && -f $prefix/lib/libpq.a &&
       -f $prefix/share/licenses/PostgreSQL-COPYRIGHT.txt && -f $prefix/share/licenses/OpenSSL-LICENSE.txt ]]
}

if [[ ${1:-} == --prefix ]]; then
    built || not_built
    echo "$prefix"
    exit 0
fi

mkdir -p "$cache_root"
# One build per machine at a time: a second caller waits and then reuses it.
exec 9>"$cache_root/.libpq-$upstream-$hash.lock"
flock 9
if built; then
    echo "$prefix"
    exit 0
fi

echo "Building libpq $version for Windows (first time on this machine, a few minutes)..."
start=$(date +%s)
work=$cache_root/libpq-$upstream-mingw-$hash.work
rm -rf "$work" "$prefix.partial"
mkdir -p "$work/build"
cd "$work"
apt-get source --download-only "postgresql-15=$version" >apt-source.log 2>&1 || { cat apt-source.log >&2; exit 1; }
# Unpacks the upstream tarball and applies Debian's patches.
dpkg-source --no-check -x postgresql-15_*.dsc src >unpack.log 2>&1 || { cat unpack.log >&2; exit 1; }

cd build
# By its absolute path: a relative one would put a relative include path into the flags.
env "${tools[@]}" "$work/src/configure" "${options[@]}" --prefix="$prefix" >"$work/configure.log" 2>&1 \
    || { tail -30 "$work/configure.log" >&2; exit 1; }
nice -n 2 make -j"$jobs" -C src/interfaces/libpq >"$work/build.log" 2>&1 \
    || { grep -m20 -B2 -A10 'error' "$work/build.log" >&2; exit 1; }
{ make -C src/interfaces/libpq install DESTDIR="$work/dest" && make -C src/include install DESTDIR="$work/dest"; } \
    >"$work/install.log" 2>&1 || { tail -30 "$work/install.log" >&2; exit 1; }
install -D -m 644 "$work/src/COPYRIGHT" "$work/dest$prefix/share/licenses/PostgreSQL-COPYRIGHT.txt"
install -m 644 "$openssl/share/licenses/OpenSSL-LICENSE.txt" "$work/dest$prefix/share/licenses/"
# Install beside the final folder, then rename: an interrupted run never
# leaves a half-installed library where later builds would take it for a good one.
mv "$work/dest$prefix" "$prefix.partial"
rm -rf "$prefix"  # an incomplete one
mv "$prefix.partial" "$prefix"
cd "$cache_root"
rm -rf "$work"
echo "libpq $version for Windows built in $(( $(date +%s) - start )) s."
echo "$prefix"
