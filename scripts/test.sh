#!/usr/bin/env bash
# Builds Quillfold and runs every test: installs missing packages, configures the
# "testing" preset, builds, runs ctest in a private desktop session, then a short smoke run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

cmake --preset testing
cmake --build --preset testing
# Inside a private desktop session (X server, session bus, tray, notification server), so
# that the tests needing one find it and nothing reaches the user's own desktop.
scripts/desktop-session.sh ctest --preset testing "$@"

bash scripts/fuzz.sh smoke
