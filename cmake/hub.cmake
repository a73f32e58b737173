# hub_component(<name> [SOURCES …] [DEPS …]): the library hub_<name> of src/<name>.
# A component without sources is an INTERFACE library, so headers-only folders link the same way.
function(hub_component name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(hub_${name} STATIC ${A_SOURCES})
    target_include_directories(hub_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(hub_${name} PUBLIC ${A_DEPS})
    target_compile_options(hub_${name} PRIVATE -Wall -Wextra)
  else()
    add_library(hub_${name} INTERFACE)
    target_include_directories(hub_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(hub_${name} INTERFACE ${A_DEPS})
  endif()
  add_library(hub::${name} ALIAS hub_${name})
endfunction()

# hub_test(<name> SOURCES … DEPS … [TIMEOUT <seconds>] [LONG <Suite.Case> <seconds> …]): one GoogleTest
# binary, registered with CTest as one test. Each LONG case (a crash or soak test, or one far heavier than its
# neighbours) is a CTest entry of its own, <name>.<Suite.Case>, with a time limit sized to its own work, and
# the binary's entry leaves it out: one heavy case then neither holds the whole binary's limit nor hides the
# binary's other cases behind it. TIMEOUT sizes the limit of the binary's entry (300 s when not given).
# A limit is some twenty times the entry's time in a full parallel run on 2 cores (a loaded machine made them
# five to ten times slower), and never below 300 s, so that a round's own cap on its wait for a child (120 s)
# fails the case with its round and seed before CTest cuts it: only a hang reaches it.
function(hub_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LONG" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  add_dependencies(hub_test_programs ${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} hub_testing GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  if(HUB_PCH)
    target_precompile_headers(${name} REUSE_FROM hub_test_pch)
  endif()
  set(long ${A_LONG})
  set(long_cases)
  while(long)
    list(POP_FRONT long case seconds)
    if(NOT seconds MATCHES "^[0-9]+$")
      message(FATAL_ERROR "hub_test(${name}): LONG ${case} needs its time limit in seconds")
    endif()
    add_test(NAME ${name}.${case} COMMAND ${name} --gtest_brief=1 --gtest_filter=${case})
    # A filter that matches no case (a renamed test) would pass having run nothing. The cost starts the long
    # cases first, also in a fresh build folder that has no times of its own yet.
    set_tests_properties(${name}.${case} PROPERTIES TIMEOUT ${seconds} COST ${seconds}
      FAIL_REGULAR_EXPRESSION "0 tests from 0 test suites ran")
    list(APPEND long_cases ${case})
  endwhile()
  # One CTest entry for the rest of the binary: a sanitizer process costs a noticeable start-up, and a process
  # per test case spent more time starting than testing. A failure still names its test case in the binary's
  # output.
  set(rest)
  if(long_cases)
    list(JOIN long_cases ":" excluded)
    set(rest --gtest_filter=-${excluded})
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1 ${rest})
  # A program given a longer limit is a long one: its cost starts it with the long cases, also in a fresh build
  # folder that has no times of its own yet, so that it does not start late and then run on alone.
  if(A_TIMEOUT)
    set_tests_properties(${name} PROPERTIES COST ${A_TIMEOUT})
  endif()
  # Under wine a test program now and then hangs under a full parallel run (scripts/test-windows.sh tries it
  # once more); the longest passes in about 25 s there, so a hang is cut sooner.
  if(WIN32)
    set_tests_properties(${name} PROPERTIES TIMEOUT 120)
  elseif(A_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  else()
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()
