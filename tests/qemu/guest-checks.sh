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
