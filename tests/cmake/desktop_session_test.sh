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

# The stand-in: says how far its start came in the session's file, as the checks' main does.
cat >"$dir/stand-in" <<'EOF'
#!/bin/sh
case $1 in
stuck-once)
    if [ ! -e "$2" ]; then
        : >"$2"
        echo started >>"$VELNOR_SESSION_MARKS"
        exec sleep 613
    fi
    echo display >>"$VELNOR_SESSION_MARKS"
    xdotool getdisplaygeometry >/dev/null 2>&1 || exit 9  # an X server there
    echo "came up" ;;
stuck)
    echo started >>"$VELNOR_SESSION_MARKS"
    exec sleep 613 ;;
slow)
    echo display >>"$VELNOR_SESSION_MARKS"
    sleep 4
    exit 3 ;;
esac
EOF
chmod +x "$dir/stand-in"

left_behind() {
    pgrep -f "^sleep 613$" >/dev/null
}

VELNOR_SESSION_UP_BOUND=2 "$session" "$dir/stand-in" stuck-once "$dir/flag" >"$dir/out" 2>&1
status=$?
[ "$status" = 0 ] || fail "a start stuck once: exit $status, not 0"
grep -q '^came up$' "$dir/out" || fail "a start stuck once: the second start did not run the check"
grep -q '^desktop-session: the session had not come up after 2 s (start 1 of 2)$' "$dir/out" ||
    fail "a start stuck once: not said"
grep -q '^desktop-session: the start came as far as: started $' "$dir/out" ||
    fail "a start stuck once: its stage not named"
grep -q '^--- process [0-9]*: sleep 613' "$dir/out" || fail "a start stuck once: its processes not shown"
left_behind && fail "a start stuck once: its process left running"

VELNOR_SESSION_UP_BOUND=2 "$session" "$dir/stand-in" stuck >"$dir/out" 2>&1
status=$?
[ "$status" = 1 ] || fail "a start stuck twice: exit $status, not 1"
grep -q '(start 2 of 2)$' "$dir/out" || fail "a start stuck twice: the second start not said"
grep -q '^desktop-session: the session did not come up twice' "$dir/out" || fail "a start stuck twice: not said"
left_behind && fail "a start stuck twice: its process left running"

VELNOR_SESSION_HANG_BOUND=1 "$session" "$dir/stand-in" slow >"$dir/out" 2>&1
status=$?
[ "$status" = 3 ] || fail "a slow check: exit $status, not its own 3"
grep -q '^desktop-session: the check was still running after 1 s$' "$dir/out" || fail "a slow check: not said"

exit "$failed"
