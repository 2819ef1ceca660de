#!/usr/bin/env bash
# Runs a command inside a private D-Bus session that holds an unlocked GNOME Keyring
# Secret Service, so that keychain tests never touch the user's own keyring and never
# wait on a password prompt.
#
#   run-with-secret-service.sh [--locked | --no-keyring] COMMAND [ARGS...]
#
# --locked starts the keyring without unlocking it: every request that needs the login
# collection then asks for a prompt, which cannot be shown here and is refused.
# --no-keyring starts the private bus alone, for a test that plays a Secret Service
# itself. The command sees QUILLFOLD_PRIVATE_SECRET_SERVICE set to unlocked, locked or
# none.
set -euo pipefail

mode=unlocked
case ${1:-} in
--locked) mode=locked; shift ;;
--no-keyring) mode=none; shift ;;
esac
if (($# == 0)); then
    echo "usage: $0 [--locked | --no-keyring] COMMAND [ARGS...]" >&2
    exit 2
fi

if [[ -z ${QUILLFOLD_IN_PRIVATE_BUS:-} ]]; then
    for tool in dbus-run-session gnome-keyring-daemon dbus-send; do
        if ! command -v "$tool" >/dev/null; then
            echo "$0: $tool is missing (scripts/deps.sh installs it)" >&2
            exit 1
        fi
    done
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillfold-keyring.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    mkdir -m 0700 "$scratch/runtime" "$scratch/home"
    # A keyring that finds a display would open its unlock prompt there and every keychain
    # call would wait for it.
    status=0
    env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
        HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
        XDG_DATA_HOME="$scratch/home/.local/share" XDG_CONFIG_HOME="$scratch/home/.config" \
        QUILLFOLD_IN_PRIVATE_BUS=$mode \
        dbus-run-session -- "$0" "$@" || status=$?
    exit $status
fi

# Inside the private session.
mode=$QUILLFOLD_IN_PRIVATE_BUS
unset QUILLFOLD_IN_PRIVATE_BUS
export QUILLFOLD_PRIVATE_SECRET_SERVICE=$mode
if [[ $mode == none ]]; then
    exec "$@"
fi
if [[ $mode == locked ]]; then
    gnome-keyring-daemon --foreground --components=secrets </dev/null >"$HOME/keyring.log" 2>&1 &
else
    printf '%s' "quillfold-test-login" |
        gnome-keyring-daemon --foreground --unlock --components=secrets >"$HOME/keyring.log" 2>&1 &
fi
daemon=$!
stop_daemon() {
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
}
trap stop_daemon EXIT

has_owner() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 1 100); do
    has_owner && break
    if ! kill -0 "$daemon" 2>/dev/null; then
        echo "$0: gnome-keyring-daemon ended early:" >&2
        cat "$HOME/keyring.log" >&2
        exit 1
    fi
    sleep 0.1
done
if ! has_owner; then
    echo "$0: the Secret Service did not come up" >&2
    cat "$HOME/keyring.log" >&2
    exit 1
fi

status=0
"$@" || status=$?
exit $status
