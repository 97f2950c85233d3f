#!/usr/bin/env python3
# The resource file a run gives ctest (scripts/test-cores.sh <cores>) names as many cores as asked, each
# with room for one long test at a time and no more: a long test asks the amount its resources name
# (tov_test's TOV_LONG_TEST_RESOURCES, "cores:1"), and a core with room for two let two long tests
# share it.
#   test_cores.py <test-cores.sh> <a long test's resources>
import json
import subprocess
import sys

script, resources = sys.argv[1], sys.argv[2]
kind, amount = resources.split(":")
amount = int(amount)
wrong = []
for asked in (1, 2, 3, 8):
    text = subprocess.run(["bash", script, str(asked)], check=True, capture_output=True, text=True).stdout
    spec = json.loads(text)
    if spec.get("version") != {"major": 1, "minor": 0}:
        wrong.append(f"{asked} cores: version {spec.get('version')}")
    local = spec.get("local", [])
    cores = local[0].get(kind, []) if len(local) == 1 else []
    ids = [core.get("id") for core in cores]
    if len(cores) != asked or len(set(ids)) != asked:
        wrong.append(f"{asked} cores asked, {len(set(ids))} named: {text.strip()}")
    for core in cores:
        if core.get("slots") != amount:
            wrong.append(f"{asked} cores: core {core.get('id')} has room for {core.get('slots')} where a long "
                         f"test takes {amount}")
for line in wrong:
    print(line)
print(f"{len(wrong)} faults in the resource files of 1, 2, 3 and 8 cores")
sys.exit(1 if wrong else 0)
