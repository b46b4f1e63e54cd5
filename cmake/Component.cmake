# tw_component(<name>
#   SOURCES <file>...         sources of the static library tw_<name>
#   DEPS <target>...          libraries it links publicly
#   TESTS <file>...           GoogleTest sources, built into <name>_test
#   TEST_DEPS <target>...     extra libraries only the tests link)
#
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
  if(TW_TESTS AND ARG_TESTS)
    set(test ${name}_test)
    string(REPLACE "/" "_" test ${test})
    add_executable(${test} ${ARG_TESTS})
    target_link_libraries(${test} PRIVATE ${lib} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${test}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      # Fixtures are found through the environment, not a compiled-in path,
      # so test objects are the same in every clone and hit the compiler cache.
      PROPERTIES LABELS ${name} TIMEOUT 300
        ENVIRONMENT TW_TESTDATA=${CMAKE_CURRENT_SOURCE_DIR}/testdata)
  endif()
endfunction()
