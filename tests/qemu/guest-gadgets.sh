# The boards of gadget_targets for the qemu guest scripts. Sourced (with ".")
# after guest-checks.sh by a script that has also set gadgets
# (gadget_targets).
if [ ! -d /sys/kernel/config/usb_gadget ] || [ ! -d /sys/class/udc ]; then
    say "FAIL: no configfs gadgets or no dummy controllers in this guest"
    exit 1
fi

# boards COUNT BOARD...: serves the boards (one on each dummy controller)
# until unserve; returns once list shows COUNT targets. Commands go to the
# program through the fifo on descriptor 3, its answers to $work/answers.
boards() {
    want=$1
    shift
    rm -f "$work/ctl"
    mkfifo "$work/ctl"
    "$gadgets" "$@" <"$work/ctl" >"$work/answers" 2>"$work/gadget" &
    server=$!
    exec 3>"$work/ctl"
    tries=0
    while [ $tries -lt "$list_tries" ]; do
        run list
        if [ "$(grep -c '^[0-9A-F]\{4\}:[0-9A-F]\{4\} ' "$work/out")" = "$want" ]; then
            say "listed $want: $*"
            return 0
        fi
        sleep "$list_pause"
        tries=$((tries + 1))
    done
    fail "$*: want $want targets listed"
    show
    cat "$work/gadget"
    unserve
    return 1
}

unserve() {
    echo quit >&3
    exec 3>&-
    wait "$server" 2>/dev/null
    server=
    sleep 1 # the nodes go away
}

# ask LINE: one command to the board program; its answer in $answer.
ask() {
    before=$(wc -l <"$work/answers")
    echo "$1" >&3
    tries=0
    while [ "$(wc -l <"$work/answers")" = "$before" ] && [ $tries -lt 100 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    answer=$(tail -n 1 "$work/answers")
}

