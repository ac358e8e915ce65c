#!/bin/sh
# cmake/desktop-session with stand-ins for the checks: a start that never comes up is shown and
# made again from a new X server, one that never comes up twice fails, a check running past the
# hang bound is shown and keeps its exit status, and nothing of a stopped start is left running.
set -u
session=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/desktop-session-test.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
failed=0
fail() {
    echo "desktop_session_test: $1" >&2
    echo "--- what it said:" >&2
    cat "$dir/out" >&2
    failed=1
}

# The stand-in: says how far its start came in the session's file, as the checks' main does. One
# that gets stuck first notes itself (its pid and start time, which tell it from a later process of
# that pid) in the file the case names.
cat >"$dir/stand-in" <<'EOF'
#!/bin/sh
stuck() {
    echo "$$ $(sed 's/.*) //' /proc/$$/stat | cut -d' ' -f20)" >>"$STAND_IN_STUCK"
    echo started >>"$VELNOR_SESSION_MARKS"
    exec sleep 613
}
case $1 in
stuck-once)
    if [ ! -e "$2" ]; then
        : >"$2"
        stuck
    fi
    echo display >>"$VELNOR_SESSION_MARKS"
    xdotool getdisplaygeometry >/dev/null 2>&1 || exit 9  # an X server there
    echo "came up" ;;
stuck)
    stuck ;;
slow)
    echo display >>"$VELNOR_SESSION_MARKS"
    sleep 4
    exit 3 ;;
esac
EOF
chmod +x "$dir/stand-in"

# Whether a stuck stand-in of this case still runs after the session has ended, given 30 s to go:
# a process killed a moment ago can still be about on a busy machine. One that has ended but is
# not yet reaped (state Z) runs no more; a pid with another start time is another process.
left_behind() {
    for _ in $(seq 300); do
        running=0
        while read -r pid start; do
            stat=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
            set -- $stat
            [ "$1" != Z ] && [ "${20}" = "$start" ] && running=1
        done <"$dir/stuck"
        [ "$running" = 0 ] && return 1
        sleep 0.1
    done
    return 0
}

# Runs the session on the stand-in with the bounds given (NAME=VALUE ...) and the stand-in's
# arguments; `name` is the case's, for the failures below.
run() {
    name=$1 want=$2
    shift 2
    : >"$dir/stuck"
    env STAND_IN_STUCK="$dir/stuck" "$@" >"$dir/out" 2>&1
    status=$?
    [ "$status" = "$want" ] || fail "$name: exit $status, not $want"
}
said() {
    grep -q -- "$1" "$dir/out" || fail "$name: $2"
}

run "a start stuck once" 0 VELNOR_SESSION_UP_BOUND=2 "$session" "$dir/stand-in" stuck-once "$dir/flag"
said '^came up$' "the second start did not run the check"
said '^desktop-session: the session had not come up after 2 s (start 1 of 2)$' "not said"
said '^desktop-session: the start came as far as: started $' "its stage not named"
said '^--- process [0-9]*: sleep 613' "its processes not shown"
[ -s "$dir/stuck" ] || fail "$name: the stand-in never got stuck"
left_behind && fail "$name: its process left running"

run "a start stuck twice" 1 VELNOR_SESSION_UP_BOUND=2 "$session" "$dir/stand-in" stuck
said '(start 2 of 2)$' "the second start not said"
said '^desktop-session: the session did not come up twice' "not said"
[ -s "$dir/stuck" ] || fail "$name: the stand-in never got stuck"
left_behind && fail "$name: its process left running"

run "a slow check" 3 VELNOR_SESSION_HANG_BOUND=1 "$session" "$dir/stand-in" slow
said '^desktop-session: the check was still running after 1 s$' "not said"

exit "$failed"
