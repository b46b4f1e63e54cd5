# Flags for the test programs' own sources (and their shared precompiled
# header) only, after the build type's; the code under test never gets them.
set(TW_TEST_CXX_FLAGS "" CACHE STRING "Extra compile flags of test sources")
separate_arguments(TW_TEST_COMPILE_OPTIONS UNIX_COMMAND "${TW_TEST_CXX_FLAGS}")

# tw_component(<name>
#   SOURCES <file>...         sources of the static library tw_<name>
#   DEPS <target>...          libraries it links publicly
#   TESTS <file>...           GoogleTest sources, built into <name>_test
#   TEST_DEPS <target>...     extra libraries only the tests link)
#
# The ThreadSanitizer build (TW_TSAN) makes the tests of the components named
# in TW_TSAN_TESTS only.
# Declares one component: the library tw_<name> (alias tw::<name>), and when
# tests are on, the executable <name>_test whose tests carry the CTest label
# <name>, so `ctest -L <name>` runs exactly this component's tests.
# Sources are relative to the calling directory; headers are included as
# "<component>/<header>.h" from lib/.
function(tw_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  set(lib tw_${name})
  add_library(${lib} STATIC ${ARG_SOURCES})
  add_library(tw::${name} ALIAS ${lib})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/lib)
  target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
  if(TW_UNITY)
    set_target_properties(${lib} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # g++ takes the sources a batch includes for headers, and warns of their
    # classes whose members use a type of the source's unnamed namespace;
    # in a source compiled alone that is fine.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${lib} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  if(TW_TESTS AND ARG_TESTS AND (NOT TW_TSAN OR name IN_LIST TW_TSAN_TESTS))
    set(test ${name}_test)
    string(REPLACE "/" "_" test ${test})
    tw_testing_main()
    add_executable(${test} ${ARG_TESTS})
    target_link_libraries(${test} PRIVATE ${lib} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock tw_testing_main)
    # The shared precompiled header holds base headers: every test program
    # takes base's flags (fmt's among them), or the compiler would refuse it.
    tw_test_pch()
    target_precompile_headers(${test} REUSE_FROM tw_test_pch)
    target_link_libraries(${test} PRIVATE tw::base)
    target_compile_options(${test} PRIVATE -pthread ${TW_TEST_COMPILE_OPTIONS})
    gtest_discover_tests(${test}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      # Fixtures are found through the environment, not a compiled-in path,
      # so test objects are the same in every clone and hit the compiler cache.
      PROPERTIES LABELS ${name} TIMEOUT 300
        ENVIRONMENT TW_TESTDATA=${CMAKE_CURRENT_SOURCE_DIR}/testdata)
  endif()
endfunction()

# The main of the test programs (lib/base/testing_main.cpp), built once.
function(tw_testing_main)
  if(TARGET tw_testing_main)
    return()
  endif()
  add_library(tw_testing_main STATIC ${PROJECT_SOURCE_DIR}/lib/base/testing_main.cpp)
  target_include_directories(tw_testing_main PRIVATE ${PROJECT_SOURCE_DIR}/lib)
  target_link_libraries(tw_testing_main PUBLIC GTest::gtest GTest::gmock)
  target_compile_options(tw_testing_main PRIVATE -pthread ${TW_TEST_COMPILE_OPTIONS})
endfunction()

# One precompiled header shared by every test program: GoogleTest, GoogleMock,
# the standard headers tests use most and the base headers nearly every test
# reaches. Parsing these took a sizeable share of each test file's compile.
# Entries are in angle brackets so the generated header names no absolute
# path: fresh clones then share the compiler cache's copy of the header.
# Library targets get none; their headers stay lean instead.
function(tw_test_pch)
  if(TARGET tw_test_pch)
    return()
  endif()
  # The header is built as part of a target with a source; the object itself
  # is never linked.
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/tw_test_pch.cpp CONTENT "")
  add_library(tw_test_pch OBJECT ${PROJECT_BINARY_DIR}/tw_test_pch.cpp)
  # Same definitions and flags as the test programs (fmt's among them), or
  # the compiler would refuse the header.
  target_link_libraries(tw_test_pch PRIVATE tw::base GTest::gtest GTest::gmock)
  # RE2 asks its users for -pthread, which defines _REENTRANT; all test
  # programs and the header compile with it so none refuses the header.
  target_compile_options(tw_test_pch PRIVATE -pthread ${TW_TEST_COMPILE_OPTIONS})
  target_precompile_headers(tw_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
    <set> <string> <string_view> <thread> <vector>
    <base/error.h> <base/duration.h> <base/time.h> <base/chan.h> <base/context.h>
    <base/select.h> <base/io.h> <base/clock.h> <base/format.h>)
endfunction()
