#!/usr/bin/env bash
# After a failed ctest run: each failed test's last lines of output again, at the end of the run's
# output, where a log that keeps only its tail still shows why (ctest printed them where they failed,
# among a thousand other lines).
set -uo pipefail
build=${1:-build}
lines=${2:-60}
failed="$build/Testing/Temporary/LastTestsFailed.log"
log="$build/Testing/Temporary/LastTest.log"
[ -r "$failed" ] && [ -r "$log" ] || exit 0
echo
echo "== the failed tests' last $lines lines of output"
cut -d: -f2- "$failed" | while IFS= read -r name; do
    echo "-- $name"
    awk -v name="$name" '
        $0 ~ /^[0-9]+\/[0-9]+ Test: / && substr($0, index($0, "Test: ") + 6) == name { found = 1; next }
        found && /^Output:$/ { getline; printing = 1; next }
        printing && $0 == "<end of output>" { exit }
        printing { print }' "$log" | tail -n "$lines"
done
