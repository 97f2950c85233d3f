#!/usr/bin/env bash
# The resource file ctest runs the tests with (--resource-spec-file): the run's cores, each taken by one
# long test at a time (tov_test's LONG_TESTS), so that no two tests that compute for long share a core.
#   test-cores.sh <cores>
set -euo pipefail
cores=$1
list=
for ((core = 0; core < cores; ++core)); do
    list+="${list:+,}{\"id\":\"$core\",\"slots\":1}"
done
printf '{"version":{"major":1,"minor":0},"local":[{"cores":[%s]}]}\n' "$list"
