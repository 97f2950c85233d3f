#!/usr/bin/env bash
# After a failed ctest run: why each failed test failed, again at the end of the run's output, where a
# log that keeps only its tail still shows it (ctest printed it where the test failed, among a
# thousand other lines). Of a test binary's output, each failed test's own lines (from its start to
# its end, the last lines of a long one), the test that was running when the process ended (a crash,
# a time-out), and the output's last lines; where a process ran a whole suite, the failure's message
# lies far from those.
set -uo pipefail
build=${1:-build}
lines=${2:-60}
failed="$build/Testing/Temporary/LastTestsFailed.log"
log="$build/Testing/Temporary/LastTest.log"
[ -r "$failed" ] && [ -r "$log" ] || exit 0
echo
echo "== the failed tests' own output"
cut -d: -f2- "$failed" | while IFS= read -r name; do
    echo "-- $name"
    awk -v name="$name" '
        $0 ~ /^[0-9]+\/[0-9]+ Test: / && substr($0, index($0, "Test: ") + 6) == name { found = 1; next }
        found && /^Output:$/ { getline; printing = 1; next }
        printing && $0 == "<end of output>" { exit }
        printing { print }' "$log" >"$build/Testing/Temporary/failed-test-output.txt"
    awk -v lines="$lines" '
        function flush(why,    i, from) {
            from = n > lines ? n - lines + 1 : 1
            if (from > 1) print "   ... (" from - 1 " lines of it left out)"
            for (i = from; i <= n; ++i) print block[i]
            if (why != "") print why
        }
        /^\[ RUN      \] / { n = 0; running = 1 }
        running { block[++n] = $0 }
        running && /^\[       OK \] / { running = 0 }
        running && /^\[  FAILED  \] / { flush(""); running = 0 }
        { tail[NR % 20] = $0 }
        END {
            if (running) flush("   (the process ended while this test ran)")
            print "   ... the output ends:"
            for (i = NR > 20 ? NR - 19 : 1; i <= NR; ++i) print tail[i % 20]
        }' "$build/Testing/Temporary/failed-test-output.txt"
    rm -f "$build/Testing/Temporary/failed-test-output.txt"
done
