#!/usr/bin/env bash
# Installs the Debian packages Quillfold builds and tests with, when any is missing.
# Quick when everything is present: it only asks dpkg.
set -euo pipefail

PACKAGES=(
    # build
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-svg-dev qtkeychain-qt6-dev libminizip-dev libsqlite3-dev
    libxcb1-dev libxcb-keysyms1-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev sqlite3
    clang libclang-rt-14-dev
    # the time zones that date tests run under
    tzdata
    # a private desktop session for the tests
    xvfb xauth x11-utils x11-xserver-utils xdotool imagemagick trayer
    gnome-keyring libsecret-tools dunst libnotify-bin xdg-utils desktop-file-utils
    dbus dbus-bin libglib2.0-bin fonts-dejavu-core
)

missing=()
for pkg in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=()
if [[ $(id -u) -ne 0 ]]; then
    SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
