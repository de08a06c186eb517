#!/usr/bin/env bash
# Installs the Windows package silently into a new wine prefix, runs the
# installed window (offscreen, into a simulated target, until "Ready."), the
# installed command line's --version and a simulated Download with Verify,
# uninstalls silently, and checks that nothing of it is left: no file, no
# Start-menu entry, no registry key.
#   install_test.sh PACKAGE.msi WORK_DIR
set -euo pipefail
msi=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[[ -f $msi ]] || { echo "install_test: $1 not built (cmake --build . --target windows_package)" >&2; exit 1; }
mkdir -p "$2"
work=$(cd "$2" && pwd)
samples=$(cd "$(dirname "$0")/../../samples" && pwd)

# wine's errors on (a failed start says why in the logs), without address
# randomisation (see cmake/mingw-w64.cmake).
export WINEPREFIX=$work/wine WINEDEBUG=-all,err+all,-ntlm,-winediag LC_ALL=C.UTF-8
wine=(setarch -R wine)
winepath=(setarch -R winepath)
# No menu entries of the build machine's desktop for the prefix's shortcuts.
export WINEDLLOVERRIDES=winemenubuilder.exe=d
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
window_pid=
cleanup() {
    if [[ -n $window_pid ]]; then kill "$window_pid" 2>/dev/null || true; fi
    wineserver -k </dev/null >/dev/null 2>&1 || true
}
trap cleanup EXIT
wineserver -p </dev/null >/dev/null 2>&1 || true
"${wine[@]}" cmd /c exit </dev/null >/dev/null 2>&1
"${wine[@]}" rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1

fail() {
    echo "install_test: $*" >&2
    exit 1
}
# Every file and registry key of the prefix, to compare before the install
# and after the uninstall; left out: wine's own logs and caches, and the empty
# keys Windows Installer keeps for its own books once it has been used (a key
# of this product under them would still show: its name is a GUID).
# Also left out, as they are on Windows: what running the programs writes for
# the user (Qt's file dialog keeps its last folder under QtProject), and
# wine's own per-user keys.
user_keys='^\[HKEY_CURRENT_USER\\Software\\(QtProject|Wine)(\\|\])'
snapshot() {
    (cd "$WINEPREFIX/drive_c" && find . | grep -viE '^\./(windows/(temp|logs|installer)|users/[^/]+/(temp|appdata/local/temp))(/|$)' | sort)
    local hive
    for hive in 'HKLM\Software' 'HKCU\Software'; do
        "${wine[@]}" reg export "$hive" "$work/hive.reg" /y </dev/null >/dev/null 2>&1
        iconv -f UTF-16LE -t UTF-8 "$work/hive.reg" | tr -d '\r' | grep '^\[' |
            grep -vE '\\Installer(\\(Features|Products|UpgradeCodes|UserData(\\S-1-5-18(\\(Components|Products))?)?))?\]$' |
            grep -vE "$user_keys" | sort
        echo "$hive: $(iconv -f UTF-16LE -t UTF-8 "$work/hive.reg" | grep -ci qz47 || true) lines naming QZ47"
    done
}
snapshot >"$work/before.txt"

"${wine[@]}" msiexec /i "$("${winepath[@]}" -w "$msi")" /qn </dev/null >"$work/install.log" 2>&1 || fail "msiexec /i failed ($?)"
installed="$WINEPREFIX/drive_c/Program Files/QZ47 Flash"
for file in qz47flash.exe qz47flash-station.exe cli/qz47flash-cli.exe platforms/qwindows.dll platforms/qoffscreen.dll Qt6Core.dll; do
    [[ -f $installed/$file ]] || fail "not installed: $file"
done
shortcut=$(find "$WINEPREFIX/drive_c" -iname "QZ47 Flash Download App.lnk")
[[ -n $shortcut ]] || fail "no Start-menu entry"
echo "installed: $(find "$installed" -type f | wc -l) files, Start-menu entry ${shortcut#"$WINEPREFIX/drive_c/"}"

# The installed window, offscreen, into a simulated target.
result=$work/result.txt
rm -f "$result"
# (wine does not hand QT_* variables on: the platform goes on the command line.)
QZ47_SIMULATE=ext QZ47_RESULT_FILE=$("${winepath[@]}" -w "$result") \
    "${wine[@]}" 'C:\Program Files\QZ47 Flash\qz47flash.exe' -platform offscreen </dev/null >"$work/window.log" 2>&1 &
window_pid=$!
for _ in $(seq 600); do
    [[ -f $result ]] && [[ $(tail -n 1 "$result" | tr -d '\r') == "Ready." ]] && break
    kill -0 "$window_pid" 2>/dev/null || fail "the installed window ended: $(cat "$work/window.log")"
    sleep 0.2
done
[[ -f $result ]] && [[ $(tail -n 1 "$result" | tr -d '\r') == "Ready." ]] || fail "the installed window did not find its target"
kill "$window_pid"
wait "$window_pid" 2>/dev/null || true
window_pid=
echo "installed window: Ready."

cli='C:\Program Files\QZ47 Flash\cli\qz47flash-cli.exe'
version=$("${wine[@]}" "$cli" --version </dev/null 2>&1 | tr -d '\r')
[[ $version == *qz47flash-cli* ]] || fail "--version printed: $version"
echo "installed command line: $version"
"${wine[@]}" "$cli" download --simulate ext --yes --verify --quiet "$("${winepath[@]}" -w "$samples/ext-demo.hex")" \
    </dev/null >"$work/download.log" 2>&1 || fail "simulated download failed: $(cat "$work/download.log")"
echo "installed command line: simulated Download with Verify passed"

"${wine[@]}" msiexec /x "$("${winepath[@]}" -w "$msi")" /qn </dev/null >"$work/uninstall.log" 2>&1 || fail "msiexec /x failed ($?)"
snapshot >"$work/after.txt"
if ! diff "$work/before.txt" "$work/after.txt" >"$work/left.txt"; then
    cat "$work/left.txt" >&2
    fail "the uninstall left the above behind"
fi
echo "uninstalled: nothing left"
