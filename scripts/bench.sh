#!/usr/bin/env bash
# Runs every benchmark binary the build produced.
set -euo pipefail
build=${1:-build}
# The library the call and set-up benchmarks set this tree's beside.
bash "$(dirname "$0")/bench-base.sh" "$build"
shopt -s nullglob
ran=0
for b in "$build"/bench/bench_*; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b" --benchmark_min_time=0.2
    ran=1
done
[ $ran -eq 1 ] || echo "no benchmarks built yet"
