#!/usr/bin/env bash
# Drives the Windows window (qz47flash.exe of a deployed folder) under wine on
# a virtual X display, as a person would: answers the preloaded file's
# confirmation, waits for "Ready.", ticks Verify, clicks Download, and reads
# the result panel back (the window's QZ47_RESULT_FILE) into a
# simulated target of each mode. Saves a screenshot of the EXT-Download run.
#   drive_window.sh DIST_DIR WORK_DIR [SCREENSHOT.png]
# Uses its own wine prefix (WORK_DIR/wine), with Liberation Sans standing in
# for the Windows UI fonts wine lacks.
set -euo pipefail
dist=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
screenshot=${3:-}
samples=$(cd "$(dirname "$0")/../../samples" && pwd)

# wine's errors on (a failed start says why in the logs), without address
# randomisation (see cmake/mingw-w64.cmake).
export WINEPREFIX=$work/wine WINEDEBUG=-all,err+all,-ntlm,-winediag LC_ALL=C.UTF-8
wine=(setarch -R wine)
winepath=(setarch -R winepath)
# No menu entries of the build machine's desktop for the prefix's shortcuts.
export WINEDLLOVERRIDES=winemenubuilder.exe=d
# The windows platform plugin, drawing through wine's X11 driver.
unset QT_QPA_PLATFORM
mkdir -p "$WINEPREFIX"

# Waits until the command succeeds, up to the given seconds.
wait_for() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || return 1
        sleep 0.05
    done
}

# A display of its own, with a window manager so that windows take focus.
exec 5< <(exec Xvfb -displayfd 1 -screen 0 1024x600x24 -nolisten tcp 2>/dev/null)
pids=($!)
cleanup() {
    wineserver -k </dev/null >/dev/null 2>&1 || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
read -r -t 30 display <&5 || { echo "drive_window: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$display
openbox >/dev/null 2>&1 &
pids+=($!)
# xdotool activates windows through the window manager: openbox runs once
# it has put its check window on the root, and a window takes focus once
# openbox manages it (it is in the client list). Activating one it does not
# manage yet fails ("XGetWindowProperty[_NET_ACTIVE_WINDOW] failed").
if ! wait_for 30 sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"; then
    echo "drive_window: openbox did not take the display within 30 s" >&2
    exit 1
fi
managed() { xprop -root _NET_CLIENT_LIST | grep -qiE "(# |, )$(printf '0x%x' "$1")(,|\$)"; }
is_active() { [[ $(xdotool getactivewindow 2>/dev/null) == "$1" ]]; }
# xdotool's own wait (windowactivate --sync) ends without an error status
# when a read of _NET_ACTIVE_WINDOW fails ("XGetWindowProperty[...] failed"),
# and the keys that follow go to no window: the request is made again until
# the window is the active one.
activate_once() { xdotool windowactivate "$1" >/dev/null 2>&1; sleep 0.2; is_active "$1"; }
activate() {
    wait_for 30 managed "$1" || echo "drive_window: openbox does not manage window $1 after 30 s" >&2
    if ! wait_for 30 activate_once "$1"; then
        echo "drive_window: window $1 not active after 30 s (active: $(xdotool getactivewindow 2>&1))" >&2
        return 1
    fi
}
# What is left of a mode's run (its window, a box nobody answered) ends
# before the next mode starts, so that mode finds its own windows only.
end_mode() {
    wait_for 30 bash -c "! kill -0 $window_pid" && return 0
    echo "drive_window: $mode: the window did not end; ending wine's processes" >&2
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wait_for 10 bash -c "! kill -0 $window_pid" || kill "$window_pid" 2>/dev/null || true
}

# The wine server and services detached from this script's output, as for ctest.
wineserver -p </dev/null >/dev/null 2>&1 || true
"${wine[@]}" cmd /c exit </dev/null >/dev/null 2>&1
"${wine[@]}" rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1
# Wine lists a replacement under the name it stands for, so Qt finds it
# where it asks for a Windows family.
for font in "MS Shell Dlg" "MS Shell Dlg 2" "Tahoma" "Segoe UI" "Arial" "Microsoft Sans Serif" "MS Sans Serif"; do
    "${wine[@]}" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' \
        /v "$font" /d "Liberation Sans" /f </dev/null >/dev/null 2>&1
    "${wine[@]}" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$font" /d "Liberation Sans" /f </dev/null >/dev/null 2>&1
done
"${wine[@]}" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "Courier New" /d "Liberation Mono" /f </dev/null >/dev/null 2>&1

# The result panel's texts, one a line, from line $2 of file $1 on.
results_from() { [[ -f $1 ]] && tail -n "+$2" "$1" | tr -d '\r'; }
last_line_is() { [[ $(results_from "$1" 1 | tail -n 1) == "$2" ]]; }
# The first result that ends a command, from line $2 on.
outcome_from() { results_from "$1" "$2" | grep -m1 -E 'Success\.$|Fail!$|Abort\.$'; }

failed=0
for run in "ext ext-demo.hex" "bootloader bootloader-demo.hex" "onboard-v1 onboard-demo.hex"; do
    read -r mode hex <<<"$run"
    result=$work/result-$mode.txt
    rm -f "$result"
    QZ47_SIMULATE=$mode QZ47_RESULT_FILE=$("${winepath[@]}" -w "$result") \
        "${wine[@]}" "$dist/qz47flash.exe" "$("${winepath[@]}" -w "$samples/$hex")" </dev/null >"$work/window-$mode.log" 2>&1 &
    window_pid=$!
    pids+=("$window_pid")
    # The preloaded file is confirmed before the window opens.
    if ! wait_for 120 xdotool search --name '^Download\?$'; then
        echo "$mode: no confirmation of the preloaded file" >&2
        failed=1
        end_mode
        continue
    fi
    box=$(xdotool search --name '^Download\?$' | head -1)
    if ! activate "$box"; then
        failed=1
        end_mode
        continue
    fi
    xdotool key --clearmodifiers Return
    if ! wait_for 60 last_line_is "$result" "Ready."; then
        echo "$mode: the window did not find the target ($(results_from "$result" 1 | tail -n 1))" >&2
        failed=1
        end_mode
        continue
    fi
    # Its caption names the preloaded file.
    main=$(xdotool search --name '^QZ47 Flash Download App.*, File: ' | head -1)
    if [[ -z $main ]]; then
        echo "$mode: no window with the preloaded file in its caption" >&2
        failed=1
        end_mode
        continue
    fi
    if ! activate "$main"; then
        failed=1
        end_mode
        continue
    fi
    # Verify (144,240 157x17), then Download (0,72 297x25), in the window's own coordinates.
    xdotool mousemove --window "$main" 160 248 click 1
    sleep 0.5
    first=$(($(wc -l <"$result") + 1))
    start=$(date +%s%N)
    xdotool mousemove --window "$main" 148 84 click 1
    if ! wait_for 300 outcome_from "$result" "$first"; then
        echo "$mode: no result within 300 s" >&2
        failed=1
        end_mode
        continue
    fi
    seconds=$(awk -v a="$start" -v b="$(date +%s%N)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')
    outcome=$(outcome_from "$result" "$first")
    # The window writes the log whole before each result it appends, so the
    # log read now holds at least everything up to the outcome (an On Board
    # restart's result may follow with more). Read once: the check and what a
    # failure prints are the same text.
    log=$(tr -d '\r' <"$result.log")
    # The verify pass reads the flash back: its progress lines are in the log.
    verified=no
    grep -qx 'Read\.\.\.' <<<"$log" && verified=yes
    # The command line's own time for the same download, for comparison.
    cli_ms=$("${wine[@]}" "$dist/cli/qz47flash-cli.exe" download --simulate "$mode" --verify -y --json \
        "$("${winepath[@]}" -w "$samples/$hex")" </dev/null 2>/dev/null | tr -d '\r' | grep -o '"elapsed_ms":[0-9]*' | cut -d: -f2)
    cli_seconds=$(awk -v ms="${cli_ms:-0}" 'BEGIN { printf "%.1f", ms / 1000 }')
    printf '%-11s %-18s verify pass: %-3s  %s s from the click to the result (command line: %s s)\n' \
        "$mode" "$outcome" "$verified" "$seconds" "$cli_seconds"
    if [[ $outcome != "Download Success." || $verified != yes ]]; then
        failed=1
        tail -n 20 <<<"$log" >&2
    fi
    if [[ $mode == ext && -n $screenshot ]]; then
        sleep 0.5
        import -window "$main" -frame "$screenshot" 2>/dev/null || import -window root "$screenshot"
    fi
    activate "$main" && xdotool key --clearmodifiers alt+F4
    end_mode
done
exit $failed
