#!/usr/bin/env bash
# Makes the Windows program folder from a cross build (there is no windeployqt
# in one): qz47flash.exe with the Qt DLLs it loads, the windows and offscreen
# platform plugins, the Windows style and the compiler's runtime DLLs, and
# cli/qz47flash-cli.exe in a folder of its own (it links its runtime
# statically, so that folder can go on the PATH without putting Qt's DLLs
# there), all stripped. The folder runs on a PC (or a wine prefix) without Qt.
# The station window (qz47flash-station.exe), when given, goes beside the window.
#   scripts/windows-deploy.sh OUT_DIR qz47flash.exe qz47flash-cli.exe [qz47flash-station.exe]
# (the windows_package target of a cross build calls it).
set -euo pipefail
out=$1
window=$2
cli=$3
station=${4:-}
mingw=x86_64-w64-mingw32
qt=$("$(dirname "$0")/qt-windows.sh" --prefix)
# Where the DLLs the programs import are looked up; a name found in none of
# these is a system DLL of Windows.
# libpq.dll goes beside the programs that import it (the line database).
libpq=$("$(dirname "$0")/libpq-windows.sh" --prefix)
search=("$qt/bin" "$libpq/bin" /usr/lib/gcc/$mingw/12-posix /usr/$mingw/lib)

rm -rf "$out"
mkdir -p "$out/platforms" "$out/styles" "$out/cli"
cp "$window" "$out/qz47flash.exe"
cp "$cli" "$out/cli/qz47flash-cli.exe"
[[ -z $station ]] || cp "$station" "$out/qz47flash-station.exe"
cp "$qt/plugins/platforms/qwindows.dll" "$qt/plugins/platforms/qoffscreen.dll" "$out/platforms/"
cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$out/styles/"

# Copies into DIR the DLLs the given files import, and those they import.
imports() { "$mingw-objdump" -p "$1" | sed -n 's/^\s*DLL Name: //p'; }
closure() {
    local dir=$1 file dll from match
    shift
    local pending=("$@")
    while ((${#pending[@]})); do
        file=${pending[0]}
        pending=("${pending[@]:1}")
        for dll in $(imports "$file"); do
            # Import names are case-insensitive on Windows (libpq.dll is
            # imported as LIBPQ.dll): the DLL keeps its own name.
            [[ -n $(find "$dir" -maxdepth 1 -iname "$dll") ]] && continue
            for from in "${search[@]}"; do
                match=$(find "$from" -maxdepth 1 -iname "$dll" -type f | head -1)
                if [[ -n $match ]]; then
                    cp "$match" "$dir/"
                    pending+=("$dir/${match##*/}")
                    break
                fi
            done
        done
    done
}
closure "$out" "$out"/*.exe "$out"/platforms/*.dll "$out"/styles/*.dll
closure "$out/cli" "$out"/cli/*.exe
# libpq.dll carries PostgreSQL and OpenSSL: their licences go with it.
[[ -z $(find "$out" -iname libpq.dll) ]] || cp -r "$libpq/share/licenses" "$out/licenses"
find "$out" -name "*.exe" -o -name "*.dll" | xargs "$mingw-strip" --strip-unneeded
echo "$out: $(find "$out" -type f | wc -l) files, $(du -sm "$out" | cut -f1) MB"
