#!/usr/bin/env bash
# Checks scripts/desktop-session.sh: the session it makes, the exit status it passes on,
# and that nothing of it outlives it, whether the command ends or the script is stopped.
#   desktop-session-test.sh FAKE_NOTIFICATION_SERVER
set -uo pipefail
session_script=$(cd "$(dirname "$0")/../../scripts" && pwd)/desktop-session.sh
export QUILLFOLD_FAKE_NOTIFICATIONS=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/quillfold-session-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
gone() { # pid: not running, or a zombie nobody reaped
    local line
    read -r line 2>/dev/null <"/proc/$1/stat" || return 0
    [[ ${line##*) } == Z* ]]
}

# The exit status is the command's.
"$session_script" --notifications none --no-tray --no-keyring sh -c 'exit 7' 2>/dev/null
status=$?
[[ $status == 7 ]] || fail "exit status $status instead of 7"

# Inside: the display, the private folders, the bus with its services, the tray.
cat >"$work/inside.sh" <<'INSIDE'
set -u
check() { if ! eval "$1" >/dev/null 2>&1; then echo "inside: $1" >&2; exit 1; fi; }
check 'xwininfo -root'
check '[[ $HOME == $QUILLFOLD_DESKTOP_SESSION/* && $XDG_CONFIG_HOME == $HOME/* && $XDG_DATA_HOME == $HOME/* ]]'
check '[[ $(stat -c %a "$XDG_RUNTIME_DIR") == 700 ]]'
check '[[ -z ${WAYLAND_DISPLAY:-} ]]'
owner() { dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'; }
check 'owner org.freedesktop.Notifications'
check 'owner org.freedesktop.secrets'
check 'xwininfo -root -tree | grep -q "\"trayer\""'
# A notification is recorded, and the fake server clicks it on request.
id=$(gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications \
    --method org.freedesktop.Notifications.Notify test 0 "" Hello World "['default','Show']" "{}" 5000 |
    tr -dc 0-9)
check '[[ -n $id ]]'
check "gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications \
    --method org.quillfold.FakeNotifications.InvokeAction $id default"
check 'grep -q "\"summary\":\"Hello\"" "$QUILLFOLD_NOTIFICATIONS_LOG"'
check 'grep -q "\"call\":\"InvokeAction\"" "$QUILLFOLD_NOTIFICATIONS_LOG"'
# Something left running, to be stopped with the session.
sleep 300 &
echo $! >"$1/leftover"
echo "$DISPLAY" >"$1/display"
echo "$QUILLFOLD_DESKTOP_SESSION" >"$1/scratch"
INSIDE
"$session_script" bash "$work/inside.sh" "$work" 2>"$work/err"
status=$?
if [[ $status != 0 ]]; then
    fail "the session lacked something:"
    cat "$work/err" >&2
fi
if [[ -s $work/leftover ]]; then
    gone "$(cat "$work/leftover")" || fail "a process left in the session survived it"
    display=$(tr -dc 0-9 <"$work/display")
    [[ ! -e /tmp/.X$display-lock ]] || fail "Xvfb :$display survived the session"
    [[ ! -e $(cat "$work/scratch") ]] || fail "the session's folder was left behind"
fi

# Stopped from outside: the script passes the signal's status on and stops everything.
"$session_script" --notifications none --no-tray --no-keyring \
    sh -c "echo \$\$ >'$work/pid'; exec sleep 300" 2>/dev/null &
script=$!
for _ in $(seq 1 100); do [[ -s $work/pid ]] && break; sleep 0.1; done
kill -TERM "$script"
wait "$script"
status=$?
[[ $status == 143 ]] || fail "stopped session answered $status instead of 143"
[[ -s $work/pid ]] && { gone "$(cat "$work/pid")" || fail "the command survived the stopped session"; }

if ((failures > 0)); then
    exit 1
fi
echo "desktop session: all checks passed"
