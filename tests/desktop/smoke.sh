#!/usr/bin/env bash
# The real quillfold on a fresh home inside a private desktop session: start, find the
# window, hand-over from later starts, xdg-open of a link, the session bus, a clicked
# notification, the command line beside it, the hot key, and quit.
#   smoke.sh QUILLFOLD QUILLFOLD_CLI QUILLFOLD_HELPER
set -uo pipefail
quillfold=$1
cli=$2
helper=$3
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
check() { # description, command...
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
now() { date +%s%N; }
elapsed_ms() { echo $((($(now) - $1) / 1000000)); }
window_visible() { xdotool search --onlyvisible --name '^Quillfold$' >/dev/null 2>&1; }
wait_for() { # seconds, command...
    local tries=$(($1 * 10))
    shift
    for ((i = 0; i < tries; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
inbox() { "$cli" list --json 2>/dev/null; }
inbox_has() { inbox | grep -q "\"url\": *\"$1\""; }
window_hidden() { ! window_visible; }

# An autostart entry for the program itself, as earlier versions wrote it: the start moves
# it to the login helper's entry.
autostart=$XDG_CONFIG_HOME/autostart
mkdir -p "$autostart"
printf '[Desktop Entry]\nType=Application\nName=Quillfold\nExec=%s\n' "$quillfold" >"$autostart/org.quillfold.Quillfold.desktop"

log=$QUILLFOLD_DESKTOP_SESSION/quillfold.log
"$quillfold" >"$log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null' EXIT

check "the window shows at start" wait_for 10 window_visible
check "the first-launch record is written" grep -q '^FirstLaunchDate=' "$XDG_CONFIG_HOME/Quillfold/Quillfold.conf"
check "the store is made with its first-run contents" inbox_has 'https://quillfold.org/'
check "the desktop entry is written" test -f "$XDG_DATA_HOME/applications/quillfold.desktop"
check "the older autostart entry is gone" test ! -e "$autostart/org.quillfold.Quillfold.desktop"
check "the login helper's entry starts the helper" grep -q "^Exec=.*quillfold-helper" "$autostart/quillfold-helper.desktop"
helper_log=$("$helper" 2>&1)
check "the helper started while the program runs only says so" grep -q '"quillfold" is already running!' <<<"$helper_log"

# A second start without arguments shows the hidden window and exits 0 within 2 s.
"$quillfold" --toggle
check "--toggle hides the window" wait_for 3 window_hidden
start=$(now)
"$quillfold"
status=$?
ms=$(elapsed_ms "$start")
check "a second start exits 0 ($status) in under 2 s ($ms ms)" test "$status" -eq 0 -a "$ms" -lt 2000
check "and the first shows its window" wait_for 3 window_visible

start=$(now)
"$quillfold" 'quillfold-app:url=https%3A%2F%2Fexample.org%2Fa&title=A'
status=$?
ms=$(elapsed_ms "$start")
check "a start with a link exits 0 ($status) in under 2 s ($ms ms)" test "$status" -eq 0 -a "$ms" -lt 2000
check "the link reaches the first program's Inbox" wait_for 3 inbox_has 'https://example.org/a'
check "with its title" bash -c "\"$cli\" list --json | grep -q '\"title\": *\"A\"'"

xdg-open 'quillfold-app:url=https%3A%2F%2Fexample.org%2Fxdg&title=From%20xdg-open'
check "xdg-open of a link reaches the running program" wait_for 5 inbox_has 'https://example.org/xdg'

reply=$(gdbus call --session --dest org.quillfold.Quillfold --object-path /org/quillfold/Quillfold \
    --method org.quillfold.Quillfold.AddURLs "['https://example.org/bus1','https://example.org/bus2']" "['One','Two']")
check "a D-Bus call adds two links ($reply)" test "$reply" = "(2,)"

# With the window hidden, an added link raises a notification; its click reveals the bookmark.
gdbus call --session --dest org.quillfold.Quillfold --object-path /org/quillfold/Quillfold \
    --method org.quillfold.Quillfold.ToggleWindow >/dev/null
check "the D-Bus toggle hides the window" wait_for 3 window_hidden
out=$("$cli" add https://example.org/from-cli)
check "quillfold-cli add hands its link to the running program ($out)" test "$out" = "Added 1 to Inbox; 0 already existed."
notified() { grep -q 'Bookmark added to Inbox' "$QUILLFOLD_NOTIFICATIONS_LOG"; }
check "the running program notified of it" wait_for 3 notified
id=$(grep 'Bookmark added to Inbox' "$QUILLFOLD_NOTIFICATIONS_LOG" | tail -n 1 | sed -E 's/.*"id": *([0-9]+).*/\1/')
gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications \
    --method org.quillfold.FakeNotifications.InvokeAction "$id" default >/dev/null
check "clicking the notification shows the window" wait_for 3 window_visible

# The hot key, recorded from the command line, works at once; also with NumLock on.
"$cli" set ShowMainWindowShortcut Ctrl+Shift+B
sleep 0.3
xdotool key ctrl+shift+b
check "Ctrl+Shift+B hides the window" wait_for 3 window_hidden
xdotool key ctrl+shift+b
check "a second press shows it" wait_for 3 window_visible
xdotool key Num_Lock
xdotool key ctrl+shift+b
check "with NumLock on as well" wait_for 3 window_hidden
xdotool key Num_Lock

# A change of the command line shows in the running program's list within a second.
"$cli" --data-dir "$XDG_DATA_HOME/Quillfold" add https://example.org/direct --title Direct >/dev/null
check "the running program sees the direct change" wait_for 2 grep -q 'The store was changed by another program' "$log"

"$quillfold" --toggle
check "the window is shown before quitting" wait_for 3 window_visible
kill -TERM $pid
wait $pid
status=$?
trap - EXIT
check "quit ends with status 0 ($status)" test "$status" -eq 0
check "the store keeps every link" bash -c "[ \$(\"$cli\" list --json | grep -c '\"url\"') -eq 7 ]"

# Started alone, the helper starts the program.
"$helper" >/dev/null 2>&1
check "the helper started alone starts the program" wait_for 10 window_visible
gdbus call --session --dest org.quillfold.Quillfold --object-path /org/quillfold/Quillfold \
    --method org.quillfold.Quillfold.Quit >/dev/null
ended() { ! pgrep -f "^$quillfold\$" >/dev/null; }
check "which quits over the bus, its window shown" wait_for 10 ended

if ((failures > 0)); then
    echo "--- quillfold log"
    cat "$log"
    exit 1
fi
echo "all passed"
