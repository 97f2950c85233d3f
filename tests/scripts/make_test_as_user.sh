#!/usr/bin/env bash
# `make test` as a newcomer meets it: the user "nobody" runs the whole of it in a clone it is handed
# (CI's is on a path with a space), builds there and runs every test, the packages installed already.
# Every test must pass. The sandboxes' tests (tests/sim/framework/processes.h) make their namespaces
# through user namespaces, and a program that a test runs in a pid or time namespace of its own gets
# one from unshare through a user namespace of its own, roads a root run never takes: none of them may
# be skipped for want of a namespace (the tests that start another user's processes are skipped, as
# for any ordinary user, and listed in <clone>/build/skipped-as-user, one a line). The user compiles through a compiler cache of its own
# in the clone's build folder, a copy of the one named (whose folders may be closed to the user).
# Needs root (to become the user and hand it the clone) and user namespaces for an ordinary user.
#   make_test_as_user.sh <clone> [compiler cache to copy, or ""] [make's variables...]
set -euo pipefail
clone=$(realpath "$1")
cache=${2:-}
shift $(($# < 2 ? $# : 2))
[ "$(id -u)" = 0 ] || { echo "make_test_as_user.sh needs root to run make test as another user"; exit 1; }
user=$(id -u nobody) group=$(id -g nobody)
as_user=(setpriv --reuid="$user" --regid="$group" --clear-groups env HOME=/)
if ! "${as_user[@]}" unshare --user --map-current-user true 2>/dev/null; then
    echo "no user namespaces for an ordinary user here: the sandboxes' tests would all be skipped"
    exit 1
fi
if ! "${as_user[@]}" test -r "$clone/Makefile"; then
    echo "nobody cannot reach $clone: every folder above it must be searchable"
    exit 1
fi
data=${TOV_DATA_DIR:-$clone/../shared/data}
if ! "${as_user[@]}" test -r "$data" -a -x "$data"; then
    echo "nobody cannot read the public print set in $data: the tests that read it would fail"
    exit 1
fi
mkdir -p "$clone/build"
if [ -n "$cache" ] && [ -d "$cache" ]; then
    rm -rf "$clone/build/ccache"
    cp -a "$cache" "$clone/build/ccache"
fi
chown -R "$user:$group" "$clone"
echo "== make test as nobody in $clone"
status=0
(cd "$clone" && "${as_user[@]}" CCACHE_DIR="$clone/build/ccache" make test "$@") || status=$?
results=$clone/build/test-results.xml
[ -r "$results" ] || { echo "make test as nobody ended with $status before its tests ran"; exit 1; }
sed -n 's/^[[:space:]]*<testcase name="\([^"]*\)" .* status="notrun">$/\1/p' "$results" >"$clone/build/skipped-as-user"
echo "skipped as an ordinary user: $(wc -l <"$clone/build/skipped-as-user")"
sed 's/^/   /' "$clone/build/skipped-as-user"
if grep -q -e "no sandbox for an ordinary user" -e "unshare may not make these namespaces" "$results"; then
    grep -e "no sandbox for an ordinary user" -e "unshare may not make these namespaces" "$results" | sort | uniq -c
    echo "tests were skipped as nobody for want of a namespace"
    exit 1
fi
[ "$status" = 0 ] || { echo "make test failed as nobody"; exit 1; }
echo "make test passed as nobody"
