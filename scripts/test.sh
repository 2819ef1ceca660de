#!/usr/bin/env bash
# Builds Quillfold and runs every test: installs missing packages, configures the
# "testing" preset, builds, runs ctest, then a short smoke run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

cmake --preset testing
cmake --build --preset testing
ctest --preset testing "$@"

bash scripts/fuzz.sh smoke
