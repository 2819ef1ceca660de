#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one.
#   scripts/fuzz.sh smoke        - 20 seconds per target (what the test command runs)
#   scripts/fuzz.sh run SECONDS  - a long run per target, corpus kept under build/fuzz/corpus
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-smoke}
seconds=${2:-20}
[[ $mode == smoke ]] && seconds=20

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_all

shopt -s nullglob
targets=(build/fuzz/fuzz/fuzz_*)
if ((${#targets[@]} == 0)); then
    echo "no fuzz targets built"
    exit 0
fi
for target in "${targets[@]}"; do
    [[ -x $target && -f $target ]] || continue
    name=$(basename "$target")
    seeds="fuzz/corpus/${name#fuzz_}"
    work="build/fuzz/corpus/$name"
    mkdir -p "$work"
    args=("$work")
    [[ -d $seeds ]] && args+=("$seeds")
    dict="fuzz/${name#fuzz_}.dict"
    [[ -f $dict ]] && args=("-dict=$dict" "${args[@]}")
    echo "== $name for ${seconds}s"
    log="build/fuzz/$name.log"
    if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="build/fuzz/$name-" -print_final_stats=1 "${args[@]}" >"$log" 2>&1; then
        tail -n 40 "$log"
        echo "$name failed"
        exit 1
    fi
    grep -E '^stat::number_of_executed_units|^Done' "$log" || tail -n 3 "$log"
done
