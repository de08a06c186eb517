#!/usr/bin/env bash
# What wine was doing for a prefix ($WINEPREFIX, or the first argument): its
# server and the Windows processes that run in it, and the machine's load.
# The tests print it when a program under wine ended without a word.
prefix=${1:-${WINEPREFIX:-$HOME/.wine}}
echo "wine state for $prefix (load average: $(cut -d' ' -f1-3 /proc/loadavg)):"
found=0
for dir in /proc/[0-9]*; do
    { tr '\0' '\n' <"$dir/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$prefix" || continue
    args=$( { tr '\0' ' ' <"$dir/cmdline"; } 2>/dev/null)
    [[ -n $args ]] || continue
    [[ ${args%% *} == bash && $args == *wine-state.sh* ]] && continue
    printf '  %7s  %6s s  %s\n' "${dir#/proc/}" "$(ps -o etimes= -p "${dir#/proc/}" 2>/dev/null | tr -d ' ')" "$args"
    found=1
done
((found)) || echo "  no process runs in it (no wineserver: the next start starts one)"
