#!/usr/bin/env python3
# A `make test` that fails ends with each failed test's own output (scripts/failed-tests.sh), also where
# a test of the run runs ctest in the build folder beside the run's own, as TestLimits.* does to list
# the tests, and where a test fails after printing more than ctest keeps of a failed test's output by
# default (its first 300 kB): the Makefile's recipe, run on a build of a test that lists the tests so,
# one that fails after it and one that fails after 400 kB of output. (The summary read the build
# folder's Testing log, which the listing made anew and empty while the run wrote on into the old one:
# it named the failed tests and showed none of their output. Of the long one, it showed only lines
# printed before the failure.)
#   failed_tests.py <checkout> <folder for the build>
import os
import subprocess
import sys
import tempfile

checkout, parent = sys.argv[1], sys.argv[2]
said = ['the failure says why: 1 < 2 & "two" isn\'t one', "the failure's last line"]
# 5000 lines of 80 bytes before the failure.
filler, late = "a line of a long test's output ".ljust(79, "."), "the failure after 400 kB of output"
with tempfile.TemporaryDirectory(prefix="failed-tests.", dir=parent) as build:
    with open(os.path.join(build, "CTestTestfile.cmake"), "w") as tests:
        tests.write(f"""add_test(Lists ctest --show-only=json-v1)
set_tests_properties(Lists PROPERTIES WORKING_DIRECTORY [==[{build}]==])
add_test(Case.Fails sh -c [==[printf '%s\\n' "[ RUN      ] Case.Fails" "$0" "[  FAILED  ] Case.Fails (0 ms)" "$1"; exit 1]==]
         [==[{said[0]}]==] [==[{said[1]}]==])
set_tests_properties(Case.Fails PROPERTIES DEPENDS Lists)
add_test(Case.FailsLate sh -c [==[echo "[ RUN      ] Case.FailsLate"; yes "$0" | head -n 5000
                                  printf '%s\\n' "$1" "[  FAILED  ] Case.FailsLate (0 ms)"; exit 1]==]
         [==[{filler}]==] [==[{late}]==])
""")
    # The recipe alone (`build` stands for a build made already), not a variable of a make this runs under.
    environment = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    run = subprocess.run(["make", "-s", "-C", checkout, "-o", "build", "test", f"BUILD={build}", "JOBS=1",
                          "TEST_FLAGS="], env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    summary = run.stdout.partition("== the failed tests' own output\n")[2]
    wrong = []
    if run.returncode == 0:
        wrong.append("the run passed")
    for line in ["-- Case.Fails"] + said + ["-- Case.FailsLate", late, "[  FAILED  ] Case.FailsLate (0 ms)"]:
        if line not in summary.splitlines():
            wrong.append(f"the summary lacks: {line}")
    if wrong:
        print(run.stdout)
        for line in wrong:
            print(line)
        sys.exit(1)
print("the failed run's summary shows the failed test's own output")
