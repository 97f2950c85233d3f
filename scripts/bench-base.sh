#!/usr/bin/env bash
# Builds the libtovkit of the commit the call and set-up benchmarks measure against (bench/apps/shared), once:
# its sources are taken from git into <build>/base-<commit>/src (the checkout and its repository are
# left as they are) and only the library is built, with the flags of the checkout's build.
set -euo pipefail
build=${1:-build}
commit=${2:-5564d5e}
here=$(cd "$(dirname "$0")/.." && pwd)
base="$build/base-$commit"
library="$base/build/wrappers/fprint/libtovkit.so"
[ -f "$library" ] && exit 0
if ! git -C "$here" cat-file -e "$commit^{commit}" 2>/dev/null; then
    echo "bench-base: commit $commit is not in this repository; the call and set-up benchmarks run without their base"
    exit 0
fi
rm -rf "$base"
mkdir -p "$base/src"
git -C "$here" archive "$commit" | tar -x -C "$base/src"
cmake -S "$base/src" -B "$base/build" -G Ninja -DTOV_BENCH=OFF ${CMAKE_FLAGS:-} >/dev/null
cmake --build "$base/build" -j "${JOBS:-$(nproc)}" --target tovkit
