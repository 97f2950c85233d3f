#!/usr/bin/env bash
# Every suite that reads the public print set, run with TOV_DATA_DIR naming a folder without it: each
# ends with status 1 (no crash), each test that fails says so with the line that names where it
# looked, "public print set not found: ...<folder>...", and none is skipped for want of prints.
#   without_print_set.sh <build> <empty folder>
set -euo pipefail
build=$1 folder=$2
failed=0
log=
trap 'rm -f "$log"' EXIT
for suite in tcs/matching/test_matching tcs/imaging/reconstruction/test_reconstruction engines/minutiae/test_minutiae \
    engines/recognition/test_recognition tcs/imaging/liveness/test_liveness sim/finger/test_sim_finger \
    wrappers/fprint/test_tovkit; do
    log=$(mktemp)
    status=0
    TOV_DATA_DIR=$folder "$build/tests/$suite" >"$log" 2>&1 || status=$?
    # The failed tests whose output lacks the line, and the skipped ones.
    silent=$(awk -v line="public print set not found: .*$folder" '
        /^\[ RUN      \]/ { said = 0 }
        $0 ~ line { said = 1 }
        /^\[  FAILED  \] [^ ]+ \(/ { if (!said) print $4 }
        /^\[  SKIPPED \] [^ ]+ \(/ { print $4 " (skipped)" }' "$log")
    if [ "$status" != 1 ] || [ -n "$silent" ] || ! grep -q "public print set not found" "$log"; then
        # Each such test's own output (a test that failed for another reason says why there), then
        # the run's end, where a crash shows.
        for test in $(echo "$silent" | sed 's/ (skipped)$//'); do
            echo "-- $test"
            awk -v name="$test" '
                /^\[ RUN      \] / { printing = $4 == name }
                printing { print }
                printing && /^\[  (FAILED|SKIPPED) \] / { printing = 0 }' "$log" | tail -n 60
        done
        echo "-- the end of its output"
        tail -n 40 "$log"
        echo "without the print set, $suite ended with $status; failed without the line or skipped: ${silent:-none}"
        failed=1
    fi
    rm -f "$log"
    log=
done
exit "$failed"
