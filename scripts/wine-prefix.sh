#!/usr/bin/env bash
# A new wine prefix, made once per machine (and wine version) in a cache
# folder, for the tests that start from a new prefix: they copy it instead of
# having wine make one at its first start (some 700 MB: seconds here, and
# several starts of wine under the software emulation of the qemu guest).
#   ${XDG_CACHE_HOME:-$HOME/.cache}/qz47flash/wine-prefix-<hash of wine's version and the user>
#
#   scripts/wine-prefix.sh [--hidraw]              make it if missing, print its path
#   scripts/wine-prefix.sh [--hidraw] --link LINK  the same, and point the symbolic link LINK at it
#   scripts/wine-prefix.sh [--hidraw] --copy DIR   the same, and copy it into DIR unless
#                                                  DIR holds a prefix already
#
# --hidraw: the prefix with its HID bus set to read the kernel's hidraw
# devices (its SDL bus off: with it on, wine does not start the hidraw bus).
# QZ47_WINE_CACHE overrides the cache folder. Nothing may change a prefix
# once made: its users copy it.
set -euo pipefail
usage() {
    echo "usage: $0 [--hidraw] [--link LINK | --copy DIR]" >&2
    exit 2
}
hidraw=0
if [[ ${1:-} == --hidraw ]]; then
    hidraw=1
    shift
fi
case $# in
0) ;;
2) [[ $1 == --link || $1 == --copy ]] || usage ;;
*) usage ;;
esac

cache_root=${QZ47_WINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qz47flash}
hash=$( { wine --version 2>/dev/null; id -un; } | sha256sum | cut -c1-10)
name=wine-prefix-$hash
((hidraw)) && name+=-hidraw
prefix=$cache_root/$name

# The same prefix whoever asks first: the tests' locale, no display (no
# dialog), no menu entries of the build machine's desktop.
wine_in() {
    env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX="$1" WINEDEBUG=-all LC_ALL=C.UTF-8 \
        WINEDLLOVERRIDES=winemenubuilder.exe=d setarch -R "${@:2}" </dev/null >/dev/null 2>&1
}

mkdir -p "$cache_root"
# One maker at a time: a second caller waits and then reuses it.
exec 9>"$cache_root/.$name.lock"
flock 9
if [[ ! -d $prefix ]]; then
    # Made beside the final folder, then renamed: a cut-short run never
    # leaves half a prefix where the tests would take it for a whole one.
    partial=$prefix.partial
    rm -rf "$partial"
    if ((hidraw)); then
        "$0" --copy "$partial" >/dev/null
        wine_in "$partial" wine reg add 'HKLM\System\CurrentControlSet\Services\winebus' \
            /v 'Enable SDL' /t REG_DWORD /d 0 /f
    else
        mkdir -p "$partial"
        wine_in "$partial" wine cmd /c exit
    fi
    # The prefix's server writes the registry when it ends.
    WINEPREFIX=$partial wineserver -w
    [[ -f $partial/system.reg && -d $partial/drive_c/windows/system32 ]] || {
        echo "scripts/wine-prefix.sh: wine did not make a prefix in $partial" >&2
        exit 1
    }
    if ((hidraw)) && ! grep -qi '"Enable SDL"=dword:00000000' "$partial/system.reg"; then
        echo "scripts/wine-prefix.sh: the HID bus setting is not in $partial" >&2
        exit 1
    fi
    mv "$partial" "$prefix"
fi
case ${1:-} in
--link) ln -sfn "$prefix" "$2" ;;
--copy)
    if [[ ! -f $2/system.reg ]]; then
        mkdir -p "$2"
        cp -R "$prefix/." "$2/"
    fi
    ;;
esac
echo "$prefix"
