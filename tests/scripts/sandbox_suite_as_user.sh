#!/usr/bin/env bash
# The suite whose tests meet in sandboxes (tests/sim/framework/processes.h) run as the user "nobody",
# from a build it can read: an ordinary user's sandbox is made through a user namespace, and a program
# that a test runs in a pid or time namespace of its own gets one from unshare through a user namespace
# of its own, roads a root run never takes. Every test must pass; none may be skipped for want of a
# namespace (the tests that start another user's processes are skipped, as for any ordinary user).
# Needs root (to become the user) and user namespaces for an ordinary user.
#   sandbox_suite_as_user.sh <build>
set -euo pipefail
build=$(realpath "$1")
label=test_service_process
[ "$(id -u)" = 0 ] || { echo "sandbox_suite_as_user.sh needs root to run the suite as another user"; exit 1; }
user=$(id -u nobody) group=$(id -g nobody)
as_user=(setpriv --reuid="$user" --regid="$group" --clear-groups env HOME=/)
if ! "${as_user[@]}" unshare --user --map-current-user true 2>/dev/null; then
    echo "no user namespaces for an ordinary user here: the sandboxes' tests would all be skipped"
    exit 1
fi
if ! "${as_user[@]}" test -x "$build/tests/sim/framework/$label"; then
    echo "nobody cannot reach $build/tests/sim/framework/$label: every folder above the build must be searchable"
    exit 1
fi
# ctest writes its logs, and the run its results, into the build's Testing folder, the user's for the run.
mkdir -p "$build/Testing/Temporary"
rm -f "$build/Testing/test-results.xml"
chown -R "$user:$group" "$build/Testing"
bash "$(dirname "$0")/../../scripts/test-cores.sh" "$(nproc)" >"$build/test-cores.json"
echo "== the $label suite as nobody"
status=0
(cd "$build" && "${as_user[@]}" ctest --output-on-failure -j "$(( $(nproc) * 3 ))" --timeout 300 \
    --resource-spec-file test-cores.json --output-junit "$build/Testing/test-results.xml" -L "^$label\$") ||
    status=$?
if [ "$status" != 0 ]; then
    bash "$(dirname "$0")/../../scripts/failed-tests.sh" "$build/Testing/test-results.xml"
    exit 1
fi
if grep -q -e "no sandbox for an ordinary user" -e "unshare may not make these namespaces" \
    "$build/Testing/test-results.xml"; then
    grep -e "no sandbox for an ordinary user" -e "unshare may not make these namespaces" \
        "$build/Testing/test-results.xml" | sort | uniq -c
    echo "tests of the $label suite were skipped as nobody for want of a namespace"
    exit 1
fi
echo "the $label suite passed as nobody"
