#!/usr/bin/env bash
# Builds Quillfold (installing missing packages first) and runs it.
# Until the desktop window lands this runs the command-line front on your store:
#   ./scripts/run.sh              -> quillfold-cli info
#   ./scripts/run.sh boxes --json -> any quillfold-cli command
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target quillfold-cli
if (($# == 0)); then
    set -- info
fi
exec build/dev/src/cli/quillfold-cli "$@"
