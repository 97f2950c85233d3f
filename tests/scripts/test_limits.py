#!/usr/bin/env python3
# Each test of a test binary that ctest runs (those that need the scratch fixture) is given its limit
# (TOV_TEST_LIMIT), by which it ends itself saying where it stood, and ctest's own comes at least the
# margin later: a test that ctest killed said nothing of where it was.
#   test_limits.py <ctest> <build> <margin in seconds>
import json
import subprocess
import sys

ctest, build, margin = sys.argv[1], sys.argv[2], int(sys.argv[3])
listing = json.loads(subprocess.run([ctest, "--show-only=json-v1"], cwd=build, check=True, capture_output=True,
                                    text=True).stdout)
checked, wrong = 0, []
for test in listing["tests"]:
    properties = {p["name"]: p["value"] for p in test.get("properties", [])}
    if "tov_scratch" not in properties.get("FIXTURES_REQUIRED", []):
        continue
    checked += 1
    limits = [int(v.split("=", 1)[1]) for v in properties.get("ENVIRONMENT", []) if v.startswith("TOV_TEST_LIMIT=")]
    timeout = properties.get("TIMEOUT")
    if len(limits) != 1 or limits[0] <= 0:
        wrong.append(f"{test['name']}: no limit of its own ({properties.get('ENVIRONMENT')})")
    elif timeout is None or timeout < limits[0] + margin:
        wrong.append(f"{test['name']}: ctest's limit {timeout} s is not {margin} s past its own {limits[0]} s")
for line in wrong:
    print(line)
print(f"{checked} tests checked, {len(wrong)} without a limit ahead of ctest's")
sys.exit(1 if wrong or checked == 0 else 0)
