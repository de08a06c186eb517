#!/usr/bin/env bash
# OpenSSL for Windows (static MinGW-w64 libraries), built from Debian's openssl
# source package with Debian's patches, once per machine, into a cache folder
# outside the source tree:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/qz47flash/openssl-<version>-mingw-<hash of the options>
# (include/openssl/, lib/libssl.a, lib/libcrypto.a, share/licenses/: the
# licence that goes with every copy of the programs). Later runs reuse it;
# a new Debian version of the source (a security update) builds afresh.
# scripts/libpq-windows.sh links it into libpq.dll for TLS. Prints the
# folder as its last line.
#
#   scripts/openssl-windows.sh            build if missing, print the folder
#   scripts/openssl-windows.sh --prefix   print the folder only (exit 1 if not built)
#
# QZ47_OPENSSL_CACHE overrides the cache folder, QZ47_JOBS the build's jobs.
set -euo pipefail

cache_root=${QZ47_OPENSSL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qz47flash}
jobs=${QZ47_JOBS:-$(nproc)}
mingw=x86_64-w64-mingw32
here=$(cd "$(dirname "$0")" && pwd)

# The newest version of the source package apt knows (the one apt-get source takes).
source_version() { apt-cache showsrc openssl 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1; }
version=$(source_version)
if [[ -z $version && ${1:-} != --prefix ]]; then
    "$here/add-deb-src.sh"
    version=$(source_version)
fi
[[ -n $version ]] || { echo "OpenSSL for Windows is not built yet: run scripts/openssl-windows.sh" >&2; exit 1; }

# Static libraries only (libpq.dll carries them), no tests; the posix-thread
# compiler, as for everything else of the Windows build.
options=(mingw64 no-shared no-tests)
# Where the libraries look for openssl.cnf, engines and providers on the PC:
# OpenSSL's own places on Windows, which only administrators can write. The
# install prefix (a Linux path, C:\root\... on Windows) would let any user
# of the PC plant a configuration that loads code into the programs.
windows_dirs=(
    "OPENSSLDIR=C:/Program Files/Common Files/SSL"
    "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
    "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules"
)
tools=(CC=$mingw-gcc-posix AR=$mingw-ar RANLIB=$mingw-ranlib RC=$mingw-windres)
hash=$( { echo "$version"; printf '%s\n' "${options[@]}" "${tools[@]}" "${windows_dirs[@]}"; } | sha256sum | cut -c1-10)
upstream=${version%%-*}
prefix=$cache_root/openssl-$upstream-mingw-$hash
built() { [[ -f $prefix/include/openssl/ssl.h && -f $prefix/lib/libssl.a && -f $prefix/lib/libcrypto.a && -f $prefix/share/licenses/OpenSSL-LICENSE.txt ]]; }

if [[ ${1:-} == --prefix ]]; then
    built || { echo "OpenSSL for Windows is not built yet: run scripts/openssl-windows.sh" >&2; exit 1; }
    echo "$prefix"
    exit 0
fi

mkdir -p "$cache_root"
# One build per machine at a time: a second caller waits and then reuses it.
exec 9>"$cache_root/.openssl-$upstream-$hash.lock"
flock 9
if built; then
    echo "$prefix"
    exit 0
fi

echo "Building OpenSSL $version for Windows (first time on this machine, a few minutes)..."
start=$(date +%s)
work=$cache_root/openssl-$upstream-mingw-$hash.work
rm -rf "$work" "$prefix.partial"
mkdir -p "$work"
cd "$work"
apt-get source --download-only "openssl=$version" >apt-source.log 2>&1 || { cat apt-source.log >&2; exit 1; }
# Unpacks the upstream tarball and applies Debian's patches.
dpkg-source --no-check -x openssl_*.dsc src >unpack.log 2>&1 || { cat unpack.log >&2; exit 1; }

cd src
env "${tools[@]}" ./Configure "${options[@]}" --prefix="$prefix" --libdir=lib >"$work/configure.log" 2>&1 \
    || { tail -30 "$work/configure.log" >&2; exit 1; }
nice -n 2 make -j"$jobs" build_libs "${windows_dirs[@]}" >"$work/build.log" 2>&1 \
    || { grep -m20 -B2 -A10 'error' "$work/build.log" >&2; exit 1; }
make install_dev "${windows_dirs[@]}" DESTDIR="$work/dest" >"$work/install.log" 2>&1 \
    || { tail -30 "$work/install.log" >&2; exit 1; }
install -D -m 644 LICENSE.txt "$work/dest$prefix/share/licenses/OpenSSL-LICENSE.txt"
# Install beside the final folder, then rename: an interrupted run never
# leaves half-installed libraries where later builds would take them for good ones.
mv "$work/dest$prefix" "$prefix.partial"
rm -rf "$prefix"  # an incomplete one
mv "$prefix.partial" "$prefix"
cd "$cache_root"
rm -rf "$work"
echo "OpenSSL $version for Windows built in $(( $(date +%s) - start )) s."
echo "$prefix"
