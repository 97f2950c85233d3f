# Small helpers so each folder's CMakeLists.txt stays a few lines long.

# The shared test data (public print sets) lives beside the source tree; a worktree elsewhere names it.
set(TOV_DATA_DIR "${CMAKE_SOURCE_DIR}/../shared/data" CACHE PATH "Folder of the shared test data")

# tov_library(NAME <target> [SHARED] DEPS <targets...>): a library from every .cpp in this folder.
function(tov_library)
  cmake_parse_arguments(T "SHARED" "NAME" "DEPS;SOURCES" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(T_SHARED)
    add_library(${T_NAME} SHARED ${T_SOURCES})
  else()
    add_library(${T_NAME} STATIC ${T_SOURCES})
  endif()
  target_link_libraries(${T_NAME} PUBLIC ${T_DEPS})
endfunction()

# Each test's limit in a plain build: the slowest takes a few seconds on an idle machine, so a hang
# fails in about a minute rather than holding a CI run for the discovery default of five minutes. A
# sanitizer build or a loaded two-core machine runs several times slower: such a build scales every
# limit (TOV_TEST_TIMEOUT_SCALE), a suite's own limit included, rather than racing a fixed one.
set(TOV_TEST_TIMEOUT 60 CACHE STRING "Time-out of each test in seconds, before scaling")
set(TOV_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor applied to every test's time-out")
# A test that outlives its limit ends itself with where it stood (tests/test_limit.cpp); ctest's own
# limit, this much later, is for a process that could not. The test binaries are told it, and fit their
# report's parts into it (a debugger's stacks of a test binary took half a minute of it on an eighth of
# a core, and more on a busier one).
set(TOV_TEST_LIMIT_MARGIN 60)
# A test that computes for long (LONG_TESTS) takes one of the run's cores, a resource of ctest's that
# `make test` names (scripts/test-cores.sh), so that no two of them share a core: packed three to a
# core of a loaded two-core machine, two such tests side by side got far less than an eighth of a core
# each and ran out of their limits. The shorter tests, mostly waiting, fill the run's other places.
set(TOV_LONG_TEST_RESOURCES "cores:1")

# Each GoogleTest suite run in one process rather than each test: in a sanitizer build a process's
# start and leak check cost more than most tests do.
option(TOV_TEST_SUITE_PROCESSES "Run each test suite in one process" OFF)

# Test files per compilation unit (0: a binary's files in one unit).
set(TOV_TEST_UNITY_BATCH 8 CACHE STRING "Test files compiled together in one unit")

# The compile options of test code, shared by every test binary and the precompiled header they use.
function(tov_test_options TARGET)
  target_compile_definitions(${TARGET} PRIVATE TOV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             TOV_DATA_DIR="${TOV_DATA_DIR}" TOV_TEST_WAIT_SCALE=${TOV_TEST_TIMEOUT_SCALE})
  # Test code is most of what a build compiles and little of what a run spends: optimised for
  # debugging and with line tables only, it compiles in less than half the time, while the code under
  # test keeps the build's own flags.
  target_compile_options(${TARGET} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Og> -g1)
  # The undefined-behaviour checks are for the code under test; on the tests' own code they made a
  # third of the sanitizer build. The address checks stay on both.
  if(TOV_SANITIZE)
    target_compile_options(${TARGET} PRIVATE -fno-sanitize=undefined)
  endif()
  # Included into a unit, a test file looks like a header to GCC, which then warns of every fixture
  # in an anonymous namespace that a test derives from; within one unit that is no fault.
  target_compile_options(${TARGET} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# tov_test(NAME <exe> DEPS <targets...> [TIMEOUT <s>] [PROCESSORS <n>] [COST <n>] [SEPARATE <files...>]
#          [OWN_PROCESSES] [LONG_TESTS <patterns...> LONG_TIMEOUT <s>]):
# one GoogleTest binary from every .cpp in this folder; the SEPARATE files are compiled on their own,
# as their file-local helpers share names with another file's. Its tests carry the binary's name as
# label, so a build can run the suites of a few binaries. A suite whose tests start processes of their
# own says how many cores a test takes, so that a parallel run does not start more of them than the
# machine carries. A suite of long tests gives them a cost: a run then starts them first, rather than
# leaving them, in the order of their numbers, to end the run one after the other. Where a build runs
# each suite in one process, a binary of long tests that start processes keeps a process per test.
# A limit holds on an eighth of a core of a busy machine (a test pinned to a core beside seven busy
# loops): a test that computes for seconds more than the binary's limit allows there is named in
# LONG_TESTS (GoogleTest filter patterns) and has LONG_TIMEOUT, scaled as the others (where a process
# runs a whole suite, one among shorter tests runs in a process of its own). A long test takes a core
# of the run's (TOV_LONG_TEST_RESOURCES), so that no two of them share one.
function(tov_test)
  cmake_parse_arguments(T "OWN_PROCESSES" "NAME;TIMEOUT;PROCESSORS;COST;LONG_TIMEOUT" "DEPS;SOURCES;SEPARATE;LONG_TESTS"
                        ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT T_TIMEOUT OR T_TIMEOUT LESS TOV_TEST_TIMEOUT)
    set(T_TIMEOUT ${TOV_TEST_TIMEOUT})
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${TOV_TEST_TIMEOUT_SCALE}")
  set(long_filter "")
  if(T_LONG_TESTS)
    if(NOT T_LONG_TIMEOUT)
      message(FATAL_ERROR "tov_test(${T_NAME}): LONG_TESTS without LONG_TIMEOUT")
    endif()
    list(JOIN T_LONG_TESTS ":" long_filter)
    math(EXPR T_LONG_TIMEOUT "${T_LONG_TIMEOUT} * ${TOV_TEST_TIMEOUT_SCALE}")
  endif()
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  tov_test_options(${T_NAME})
  # GoogleTest's header, parsed once per build: once per file it was about a third of what compiling a
  # test file cost, and once per binary still a seventh of a build.
  if(NOT TARGET tov_test_pch)
    file(WRITE ${CMAKE_BINARY_DIR}/tov_test_pch.cpp "")
    add_library(tov_test_pch OBJECT ${CMAKE_BINARY_DIR}/tov_test_pch.cpp)
    target_link_libraries(tov_test_pch PRIVATE GTest::gtest Threads::Threads)
    tov_test_options(tov_test_pch)
    # Compiled as the binaries' code is (the project's libraries are position-independent).
    target_compile_options(tov_test_pch PRIVATE -fPIE)
    target_precompile_headers(tov_test_pch PRIVATE $<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>)
  endif()
  target_precompile_headers(${T_NAME} REUSE_FROM tov_test_pch)
  # A crash prints the stack of its thread.
  if(NOT TARGET tov_test_crash_trace)
    add_library(tov_test_crash_trace OBJECT ${CMAKE_SOURCE_DIR}/tests/crash_trace.cpp)
    tov_test_options(tov_test_crash_trace)
  endif()
  target_link_libraries(${T_NAME} PRIVATE tov_test_crash_trace)
  # System V objects of its own: keys from different tests' key files may be alike.
  if(NOT TARGET tov_test_ipc_namespace)
    add_library(tov_test_ipc_namespace OBJECT ${CMAKE_SOURCE_DIR}/tests/ipc_namespace.cpp)
    tov_test_options(tov_test_ipc_namespace)
  endif()
  target_link_libraries(${T_NAME} PRIVATE tov_test_ipc_namespace)
  # Test files compiled a few to a unit: each still parsed the headers of the code under test and
  # instantiated GoogleTest's templates on its own, most of what a test build cost.
  set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TOV_TEST_UNITY_BATCH})
  if(T_SEPARATE)
    set_source_files_properties(${T_SEPARATE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  # A test that outlives its limit ends with its name and where it stood.
  if(NOT TARGET tov_test_limit)
    add_library(tov_test_limit OBJECT ${CMAKE_SOURCE_DIR}/tests/test_limit.cpp)
    target_include_directories(tov_test_limit PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(tov_test_limit PRIVATE GTest::gtest)
    target_compile_definitions(tov_test_limit PRIVATE TOV_TEST_LIMIT_MARGIN=${TOV_TEST_LIMIT_MARGIN})
    tov_test_options(tov_test_limit)
  endif()
  target_link_libraries(${T_NAME} PRIVATE tov_test_limit)
  # Each test process's scratch folder, which it removes as it ends; the run's last test removes
  # those of processes killed outright (every test requires its fixture).
  if(NOT TARGET tov_test_scratch)
    add_library(tov_test_scratch OBJECT ${CMAKE_SOURCE_DIR}/tests/scratch.cpp)
    tov_test_options(tov_test_scratch)
    add_test(NAME ScratchFolders.OfEndedTestProcessesAreRemoved
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/scripts/remove_scratch.sh)
    set_tests_properties(ScratchFolders.OfEndedTestProcessesAreRemoved PROPERTIES FIXTURES_CLEANUP tov_scratch)
  endif()
  target_link_libraries(${T_NAME} PRIVATE tov_test_scratch)
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  if(TOV_TEST_SUITE_PROCESSES AND NOT T_OWN_PROCESSES)
    set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_suites.cmake)
    add_custom_command(TARGET ${T_NAME} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${T_NAME}> -D DIR=${CMAKE_CURRENT_BINARY_DIR}
              -D OUT=${suites_file} -D LABEL=${T_NAME} -D LIMIT=${T_TIMEOUT} -D PROCESSORS=${T_PROCESSORS}
              -D COST=${T_COST} -D LONG=${long_filter} -D LONG_LIMIT=${T_LONG_TIMEOUT}
              -D LONG_RESOURCES=${TOV_LONG_TEST_RESOURCES} -D MARGIN=${TOV_TEST_LIMIT_MARGIN}
              -P ${CMAKE_SOURCE_DIR}/cmake/TovSuiteTests.cmake
      BYPRODUCTS ${suites_file} VERBATIM)
    # A binary that was not built (a build of a few targets) shows as such, as one listed by test.
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_include.cmake)
    file(WRITE ${include_file}
         "if(EXISTS \"${suites_file}\")\n  include(\"${suites_file}\")\nelse()\n"
         "  add_test(${T_NAME}_NOT_BUILT ${T_NAME}_NOT_BUILT)\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  else()
    # The test's own limit in its environment, ctest's later.
    math(EXPR backstop "${T_TIMEOUT} + ${TOV_TEST_LIMIT_MARGIN}")
    set(filter "")
    if(long_filter)
      set(filter "-${long_filter}")
      math(EXPR long_backstop "${T_LONG_TIMEOUT} + ${TOV_TEST_LIMIT_MARGIN}")
      math(EXPR long_cost "${T_COST} + ${T_LONG_TIMEOUT} / 60")
      gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 TEST_FILTER "${long_filter}"
                           PROPERTIES TIMEOUT ${long_backstop} ENVIRONMENT TOV_TEST_LIMIT=${T_LONG_TIMEOUT}
                                      PROCESSORS ${T_PROCESSORS} RESOURCE_GROUPS ${TOV_LONG_TEST_RESOURCES}
                                      COST ${long_cost} LABELS ${T_NAME} FIXTURES_REQUIRED tov_scratch)
    endif()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 TEST_FILTER "${filter}"
                         PROPERTIES TIMEOUT ${backstop} ENVIRONMENT TOV_TEST_LIMIT=${T_TIMEOUT}
                                    PROCESSORS ${T_PROCESSORS} COST ${T_COST} LABELS ${T_NAME}
                                    FIXTURES_REQUIRED tov_scratch)
  endif()
endfunction()

# tov_bench(NAME <exe> DEPS <targets...>): a Google Benchmark binary, placed in <build>/bench.
function(tov_bench)
  cmake_parse_arguments(T "" "NAME" "DEPS;SOURCES" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE TOV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             TOV_DATA_DIR="${TOV_DATA_DIR}")
  # Built by `benchmarks` (make bench), not by the test build, which runs none of them.
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench
                        EXCLUDE_FROM_ALL ON)
  add_dependencies(benchmarks ${T_NAME})
endfunction()

# tov_fuzz(NAME <exe> SOURCES <files...> [DEPS <targets...>] [DEFINITIONS <defs...>] ARGS <options...>):
# a libFuzzer target, the code under test among its sources so that it is instrumented for coverage,
# run by CTest with the libFuzzer options given (briefly, from a fixed seed). Only a compiler with
# libFuzzer builds it (clang); elsewhere it is left out.
function(tov_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS;DEFINITIONS;ARGS" ${ARGN})
  tov_check_libfuzzer()
  if(NOT TOV_HAVE_LIBFUZZER)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS})
  target_compile_definitions(${F_NAME} PRIVATE ${F_DEFINITIONS})
  target_compile_options(${F_NAME} PRIVATE ${TOV_FUZZ_FLAGS})
  target_link_options(${F_NAME} PRIVATE ${TOV_FUZZ_FLAGS})
  add_test(NAME ${F_NAME} COMMAND ${F_NAME} ${F_ARGS})
endfunction()

# tov_fuzz_objects(NAME <target> SOURCES <files...>): code under test instrumented as a fuzz target's
# own sources are, compiled once for the several targets that list it in DEPS.
function(tov_fuzz_objects)
  cmake_parse_arguments(F "" "NAME" "SOURCES" ${ARGN})
  tov_check_libfuzzer()
  if(NOT TOV_HAVE_LIBFUZZER)
    return()
  endif()
  add_library(${F_NAME} OBJECT ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE ${TOV_FUZZ_OBJECT_FLAGS})
endfunction()

set(TOV_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
set(TOV_FUZZ_OBJECT_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)

macro(tov_check_libfuzzer)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS -fsanitize=fuzzer)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
  check_cxx_source_compiles([[
#include <stddef.h>
#include <stdint.h>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
]] TOV_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
endmacro()
