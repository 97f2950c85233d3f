#!/usr/bin/env bash
# After a failed ctest run: why each failed test failed, again at the end of the run's output, where a
# log that keeps only its tail still shows it (ctest printed it where the test failed, among a
# thousand other lines). Of a test binary's output, each failed test's own lines (from its start to
# its end, the last lines of a long one), the test that was running when the process ended (a crash,
# a time-out), and the output's last lines; where a process ran a whole suite, the failure's message
# lies far from those.
# Read from the run's own results (ctest --output-junit <file>), which only that run writes: the build
# folder's Testing/Temporary logs are those of the last ctest started there, and a test that lists the
# tests with ctest (TestLimits.*) made them anew, empty, while the run wrote on into the old ones. The
# run keeps all of a failed test's output there (ctest --test-output-size-failed 0): by default ctest
# keeps its first 300 kB, and the failure comes last.
#   failed-tests.sh <results.xml> [lines]
set -uo pipefail
results=$1
lines=${2:-60}
[ -r "$results" ] || exit 0
output=$(mktemp)
trap 'rm -f "$output"' EXIT
# The failed tests' names, one a line, as ctest wrote them (the names hold no markup).
failed=$(sed -n 's/^[[:space:]]*<testcase name="\([^"]*\)" .* status="fail">$/\1/p' "$results" |
    sed -e 's/&quot;/"/g' -e "s/&apos;/'/g" -e 's/&lt;/</g' -e 's/&gt;/>/g' -e 's/&amp;/\&/g')
[ -n "$failed" ] || exit 0
echo
echo "== the failed tests' own output"
while IFS= read -r name; do
    echo "-- $name"
    # The test's output, its markup undone.
    awk -v name="$name" '
        function plain(text) {
            gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
            gsub(/&apos;/, "\047", text); gsub(/&amp;/, "\\&", text)
            return text
        }
        /^[[:space:]]*<testcase name="/ {
            at = index($0, "name=\"") + 6
            this = plain(substr($0, at, index(substr($0, at), "\"") - 1))
            inCase = this == name
            next
        }
        !inCase { next }
        !printing && /<system-out>/ { sub(/^.*<system-out>/, ""); printing = 1 }
        printing {
            last = sub(/<\/system-out>$/, "")
            if (!last || $0 != "") print plain($0)
            if (last) exit
        }' "$results" >"$output"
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
        }' "$output"
done <<<"$failed"
