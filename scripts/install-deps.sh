#!/usr/bin/env bash
# Installs the Debian packages the build needs, or the packages named; does nothing (and says nothing)
# when all are present.
#   install-deps.sh [package...]
set -euo pipefail
# gdb writes the stacks of a test that outlives its limit (tests/test_limit.cpp).
pkgs=(cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libusb-dev libtommath-dev libssl-dev clang-14 libclang-rt-14-dev gdb)
[ $# -eq 0 ] || pkgs=("$@")
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# Another run may be installing at the same time (two CI runs started together): its lock is waited
# for, up to ten minutes, rather than taken for a failure. The install waits by itself; the update of
# the package lists does not, and is tried again while the lock is what stops it.
lock_wait=600
waited=0
while ! out=$($SUDO apt-get update -qq 2>&1); do
    if ! grep -q 'Could not get lock' <<<"$out" || [ "$waited" -ge "$lock_wait" ]; then
        echo "$out" >&2
        exit 1
    fi
    sleep 5
    waited=$((waited + 5))
done
$SUDO apt-get -o DPkg::Lock::Timeout="$lock_wait" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
