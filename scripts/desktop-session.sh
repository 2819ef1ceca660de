#!/usr/bin/env bash
# Runs a command inside a private desktop session and stops the whole session after it,
# whatever happens; the command's exit status is the script's.
#
#   scripts/desktop-session.sh [--notifications fake|dunst|none] [--no-tray] [--no-keyring] COMMAND [ARGS...]
#
# The session: an Xvfb server on a free display (DISPLAY), a private D-Bus session bus
# that activates nothing on its own, HOME, XDG_RUNTIME_DIR (0700), XDG_CONFIG_HOME,
# XDG_DATA_HOME and XDG_CACHE_HOME in a temporary folder, a notification server (by
# default the fake one of tests/support, started before anything could ask the bus for
# another), an unlocked GNOME Keyring as Secret Service, and a tray host (trayer).
#
# The command sees:
#   QUILLFOLD_DESKTOP_SESSION   the session's temporary folder
#   QUILLFOLD_NOTIFICATIONS_LOG the fake notification server's record, one JSON line per call
#                               (click a notification with: gdbus call --session
#                               --dest org.freedesktop.Notifications --object-path
#                               /org/freedesktop/Notifications --method
#                               org.quillfold.FakeNotifications.InvokeAction ID default)
#
# The fake server is the program named by QUILLFOLD_FAKE_NOTIFICATIONS, else the one in
# build/testing, build/dev or build/asan. QUILLFOLD_KEEP_SESSION=1 keeps the temporary
# folder (with every service's log) for a look after a failure.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Whether a process of the group still runs (zombies do not count: nobody may reap them).
# Reads /proc, so that a minimal system without procps works too.
group_alive() {
    local line fields stat
    for stat in /proc/[0-9]*/stat; do
        read -r line 2>/dev/null <"$stat" || continue
        read -r -a fields <<<"${line##*) }"
        [[ ${fields[2]:-} == "$1" && ${fields[0]:-} != Z ]] && return 0
    done
    return 1
}

wait_for_bus_name() { # name, seconds
    local tries=$(($2 * 10))
    for ((i = 0; i < tries; i++)); do
        dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true' && return 0
        sleep 0.1
    done
    return 1
}

if [[ ${QUILLFOLD_SESSION_STAGE:-} == inside ]]; then
    # Inside the private bus: start the services, then the command.
    unset QUILLFOLD_SESSION_STAGE
    scratch=$QUILLFOLD_DESKTOP_SESSION
    services=()
    stop_services() {
        local pid
        for pid in "${services[@]}"; do kill "$pid" 2>/dev/null; done
        for pid in "${services[@]}"; do wait "$pid" 2>/dev/null; done
    }
    trap stop_services EXIT

    case $QUILLFOLD_SESSION_NOTIFICATIONS in
    fake)
        if [[ -x ${QUILLFOLD_FAKE_NOTIFICATIONS:-} ]]; then
            export QUILLFOLD_NOTIFICATIONS_LOG=$scratch/notifications.jsonl
            : >"$QUILLFOLD_NOTIFICATIONS_LOG"
            "$QUILLFOLD_FAKE_NOTIFICATIONS" --log "$QUILLFOLD_NOTIFICATIONS_LOG" 2>"$scratch/notifications.err" &
            services+=($!)
            wait_for_bus_name org.freedesktop.Notifications 10 ||
                echo "desktop-session: the fake notification server did not start" >&2
        else
            echo "desktop-session: no fake notification server built; running without one" >&2
        fi
        ;;
    dunst)
        dunst >"$scratch/dunst.log" 2>&1 &
        services+=($!)
        wait_for_bus_name org.freedesktop.Notifications 10 || echo "desktop-session: dunst did not start" >&2
        ;;
    esac

    if [[ $QUILLFOLD_SESSION_KEYRING == yes ]]; then
        # Without a display: a keyring that finds one opens its unlock prompt there.
        printf '%s' "quillfold-session" |
            env -u DISPLAY gnome-keyring-daemon --foreground --unlock --components=secrets \
                >"$scratch/keyring.log" 2>&1 &
        services+=($!)
        wait_for_bus_name org.freedesktop.secrets 10 || echo "desktop-session: the keyring did not start" >&2
    fi

    if [[ $QUILLFOLD_SESSION_TRAY == yes ]]; then
        trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
            >"$scratch/trayer.log" 2>&1 &
        services+=($!)
        # The tray is there once someone owns the tray selection of screen 0.
        tray_up=no
        for ((i = 0; i < 150; i++)); do
            if xwininfo -root -tree 2>/dev/null | grep -q '("panel" "trayer")'; then
                tray_up=yes
                break
            fi
            sleep 0.1
        done
        [[ $tray_up == yes ]] || echo "desktop-session: the tray host did not come up" >&2
    fi

    "$@"
    exit $?
fi

notifications=fake
tray=yes
keyring=yes
while (($# > 0)); do
    case $1 in
    --notifications) notifications=${2:-}; shift 2 ;;
    --no-tray) tray=no; shift ;;
    --no-keyring) keyring=no; shift ;;
    --) shift; break ;;
    -*) echo "desktop-session: unknown option $1" >&2; exit 2 ;;
    *) break ;;
    esac
done
if (($# == 0)) || [[ ! $notifications =~ ^(fake|dunst|none)$ ]]; then
    echo "usage: $0 [--notifications fake|dunst|none] [--no-tray] [--no-keyring] COMMAND [ARGS...]" >&2
    exit 2
fi
needed=(Xvfb dbus-run-session dbus-send xwininfo setsid)
[[ $keyring == yes ]] && needed+=(gnome-keyring-daemon)
[[ $tray == yes ]] && needed+=(trayer)
[[ $notifications == dunst ]] && needed+=(dunst)
for tool in "${needed[@]}"; do
    if ! command -v "$tool" >/dev/null; then
        echo "desktop-session: $tool is missing (scripts/deps.sh installs it)" >&2
        exit 1
    fi
done

if [[ $notifications == fake && ! -x ${QUILLFOLD_FAKE_NOTIFICATIONS:-} ]]; then
    for build in testing dev asan; do
        candidate=$here/../build/$build/tests/support/quillfold-fake-notifications
        if [[ -x $candidate ]]; then
            QUILLFOLD_FAKE_NOTIFICATIONS=$(cd "$(dirname "$candidate")" && pwd)/quillfold-fake-notifications
            break
        fi
    done
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillfold-session.XXXXXX")
mkdir -p "$scratch/home/.config" "$scratch/home/.local/share" "$scratch/home/.cache" "$scratch/dbus-services"
mkdir -m 0700 "$scratch/runtime"

xvfb=
session=
cleanup() {
    trap - EXIT INT TERM HUP
    if [[ -n $session ]]; then
        # Whatever the command left running in the session goes too.
        kill -TERM -- "-$session" 2>/dev/null
        for ((i = 0; i < 20; i++)); do
            group_alive "$session" || break
            sleep 0.1
        done
        kill -KILL -- "-$session" 2>/dev/null
    fi
    if [[ -n $xvfb ]]; then
        kill "$xvfb" 2>/dev/null
        wait "$xvfb" 2>/dev/null
    fi
    if [[ ${QUILLFOLD_KEEP_SESSION:-} == 1 ]]; then
        echo "desktop-session: kept $scratch" >&2
    else
        rm -rf "$scratch"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Xvfb picks a free display itself and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
xvfb=$!
for ((i = 0; i < 100; i++)); do
    [[ -s $scratch/display ]] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.05
done
display=$(tr -dc 0-9 <"$scratch/display")
if [[ -z $display ]]; then
    echo "desktop-session: Xvfb did not start:" >&2
    cat "$scratch/xvfb.log" >&2
    exit 1
fi

# A bus of our own that starts no service on demand: nothing can bring up the desktop's
# notification daemon or a locked keyring behind the tests' back.
cat >"$scratch/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$scratch/runtime</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$scratch/dbus-services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION \
    -u XDG_SESSION_TYPE -u SESSION_MANAGER -u XAUTHORITY \
    DISPLAY=":$display" HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
    XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share" \
    XDG_CACHE_HOME="$scratch/home/.cache" \
    QUILLFOLD_DESKTOP_SESSION="$scratch" QUILLFOLD_SESSION_STAGE=inside \
    QUILLFOLD_SESSION_NOTIFICATIONS=$notifications QUILLFOLD_SESSION_TRAY=$tray \
    QUILLFOLD_SESSION_KEYRING=$keyring QUILLFOLD_FAKE_NOTIFICATIONS="${QUILLFOLD_FAKE_NOTIFICATIONS:-}" \
    setsid dbus-run-session --config-file="$scratch/bus.conf" -- "${BASH_SOURCE[0]}" "$@" &
session=$!
wait "$session"
status=$?
exit "$status"
