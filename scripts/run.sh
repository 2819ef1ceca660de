#!/usr/bin/env bash
# Builds Quillfold (installing missing packages first) and starts the desktop program.
#   ./scripts/run.sh                -> quillfold (the window, the tray icon)
#   ./scripts/run.sh cli info       -> any quillfold-cli command on the same store
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake --preset dev >/dev/null
if (($# > 0)) && [[ $1 == cli ]]; then
    shift
    cmake --build --preset dev --target quillfold-cli
    (($# == 0)) && set -- info
    exec build/dev/src/cli/quillfold-cli "$@"
fi
cmake --build --preset dev --target quillfold quillfold-cli quillfold-helper
exec build/dev/src/ui/quillfold "$@"
