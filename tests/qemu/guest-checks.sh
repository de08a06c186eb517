# The checks the qemu guest scripts share when they run a program against the
# simulated targets of uhid_targets. Sourced (with ".") by a script that has
# set: guest (the name its lines start with), targets (uhid_targets), work (a
# folder of its own), list_tries and list_pause (how often, and how many
# seconds apart, serve looks for a target) and a function run ARGS... that
# runs the program with its output in $work/out and $work/err, at most as
# long as it should take, and returns its exit status.
failures=0
server=

say() { echo "$guest: [$(cut -d ' ' -f 1 /proc/uptime) s] $*"; }
fail() {
    say "FAIL: $*"
    failures=$((failures + 1))
}

show() {
    tr -d '\r' <"$work/out" | sed 's/^/    out: /' | tail -n 15
    tr -d '\r' <"$work/err" | sed 's/^/    err: /' | tail -n 8
}

# serve SCENARIO: serves the scenario until stop; returns once the program
# lists a target. Only "no target" (status 3) is worth another look.
serve() {
    "$targets" "$1" 1200 2>"$work/uhid" &
    server=$!
    tries=0
    while [ $tries -lt "$list_tries" ]; do
        run list
        case $? in
        0)
            say "listed: $(tr -d '\r' <"$work/out" | tail -n 1)"
            return 0
            ;;
        3) ;;
        *) break ;;
        esac
        sleep "$list_pause"
        tries=$((tries + 1))
    done
    fail "$1: no target was listed"
    show
    cat "$work/uhid"
    stop
    return 1
}

stop() {
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    server=
    sleep 1 # the nodes go away
}

# expect NAME STATUS LAST-LINE ARGS...: runs the program and checks its exit
# status and the last line of its standard output.
expect() {
    name=$1
    want=$2
    last=$3
    shift 3
    run "$@"
    status=$?
    got=$(tr -d '\r' <"$work/out" | tail -n 1)
    if [ "$status" != "$want" ] || [ "$got" != "$last" ]; then
        fail "$name: exit status $status (want $want), last line '$got' (want '$last')"
        show
        return 1
    fi
    say "ok: $name"
}

# contains NAME TEXT: the last run's standard output holds the line TEXT.
contains() {
    if ! tr -d '\r' <"$work/out" | grep -qxF "$2"; then
        fail "$1: no line '$2'"
        show
    fi
}

# copy_dlls PROGRAM FOLDER: the DLLs the build put beside a Windows program
# (libpq.dll) go with it when it is copied.
copy_dlls() {
    for dll in "$(dirname "$1")"/*.dll; do
        [ -e "$dll" ] || continue
        cp "$dll" "$2/" || return 1
    done
}

# new_wine_prefix [TEMPLATE]: a new wine prefix in memory (some 700 MB) at
# /run/wine, its HID bus set to read hidraw devices: a copy of TEMPLATE, the
# one the host made (scripts/wine-prefix.sh --hidraw), when it is one of this
# user's; else wine makes it, which takes minutes under software emulation.
# Called before /tmp is covered, as the host's cache may live there; the
# prefix is ready to use once wine_prefix_ready has run.
wine_prefix_copied=0
new_wine_prefix() {
    mkdir -p /run/wine && mount -t tmpfs -o size=2400m tmpfs /run/wine || return 1
    if [ -n "${1:-}" ] && [ -d "$1/drive_c/users/$(id -un)" ]; then
        say "wine prefix: a copy of $1"
        cp -R "$1/." /run/wine/ || return 1
        wine_prefix_copied=1
        say "wine prefix copied"
    else
        say "wine prefix: made by wine's first start"
    fi
}
# With WINEPREFIX=/run/wine set; returns 1 when wine cannot start.
wine_prefix_ready() {
    [ "$wine_prefix_copied" = 1 ] && return 0
    timeout 900 wine cmd /c exit </dev/null >/dev/null 2>&1 || return 1
    # With its SDL bus on, wine's HID bus does not start the bus that reads
    # hidraw devices.
    wine reg add 'HKLM\System\CurrentControlSet\Services\winebus' /v 'Enable SDL' /t REG_DWORD /d 0 /f \
        </dev/null >/dev/null 2>&1 || fail "winebus setting"
    wineserver -k
    timeout 600 wine cmd /c exit </dev/null >/dev/null 2>&1
}
