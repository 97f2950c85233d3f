# cmake -P, after a test binary is linked, in a build that runs each GoogleTest suite in one process:
# lists the binary's tests and writes a CTest file with one test per suite, named
# "<binary>:<suite>.*" (two binaries may name a suite alike). Each test of a suite still has its own
# limit: the binary ends a test that outlives TOV_TEST_LIMIT seconds; the suite's own limit is the sum.
# The long tests (LONG, a GoogleTest filter) have their own limit and take LONG_RESOURCES (a core of the
# run's): a suite of them only keeps its one process, and each long test of another suite runs in a
# process of its own, "<binary>:<test>". ctest's own limit is MARGIN seconds past the tests'
# (tests/test_limit.cpp).
# Variables: EXE, DIR (working folder), OUT, LABEL, LIMIT (one test's limit, seconds), PROCESSORS, COST,
# LONG (may be empty), LONG_LIMIT, LONG_RESOURCES and MARGIN.
execute_process(COMMAND "${EXE}" --gtest_list_tests WORKING_DIRECTORY "${DIR}" TIMEOUT 60
                OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "${EXE} --gtest_list_tests ended with ${result}:\n${listing}${listing_errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND NOT suite STREQUAL "")
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()

# The long tests, by suite.
if(NOT LONG STREQUAL "")
  execute_process(COMMAND "${EXE}" --gtest_list_tests "--gtest_filter=${LONG}" WORKING_DIRECTORY "${DIR}" TIMEOUT 60
                  OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    file(REMOVE "${OUT}")
    message(FATAL_ERROR "${EXE} --gtest_list_tests ended with ${result}:\n${listing}${listing_errors}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
      list(APPEND long_${suite} "${suite}.${CMAKE_MATCH_1}")
      math(EXPR count_${suite} "${count_${suite}} - 1")
    endif()
  endforeach()
endif()

# name, filter, one test's limit, tests, further properties
function(add_suite_test name filter limit count)
  math(EXPR timeout "${limit} * ${count} + ${MARGIN}")
  # Started in order of the time they may take (more tests, longer limits first), so that the long
  # suites do not end the run alone.
  math(EXPR cost "${COST} + ${count} * ${limit} / 60")
  string(APPEND content
    "add_test([=[${name}]=] [==[${EXE}]==] [==[--gtest_filter=${filter}]==] --gtest_also_run_disabled_tests)\n"
    "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [==[${DIR}]==] TIMEOUT ${timeout}"
    " PROCESSORS ${PROCESSORS} COST ${cost} LABELS ${LABEL} ENVIRONMENT TOV_TEST_LIMIT=${limit}"
    " FIXTURES_REQUIRED tov_scratch ${ARGN})\n")
  set(content "${content}" PARENT_SCOPE)
endfunction()

# A suite of long tests only stays one process, with their limit.
set(content "")
foreach(suite IN LISTS suites)
  set(count ${count_${suite}})
  if(count EQUAL 0)
    list(LENGTH long_${suite} longs)
    if(longs GREATER 0)
      add_suite_test("${LABEL}:${suite}.*" "${suite}.*" ${LONG_LIMIT} ${longs} RESOURCE_GROUPS ${LONG_RESOURCES})
    endif()
    continue()
  endif()
  set(filter "${suite}.*")
  if(long_${suite})
    list(JOIN long_${suite} ":" others)
    string(APPEND filter "-${others}")
    foreach(test IN LISTS long_${suite})
      add_suite_test("${LABEL}:${test}" "${test}" ${LONG_LIMIT} 1 RESOURCE_GROUPS ${LONG_RESOURCES})
    endforeach()
  endif()
  add_suite_test("${LABEL}:${suite}.*" "${filter}" ${LIMIT} ${count})
endforeach()
file(WRITE "${OUT}" "${content}")
