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

# hub_test(<name> SOURCES … DEPS …): one GoogleTest binary, registered with CTest as one test.
function(hub_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} hub_testing GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  if(HUB_PCH)
    target_precompile_headers(${name} REUSE_FROM hub_test_pch)
  endif()
  # One CTest entry per binary: a sanitizer process costs a noticeable start-up, and a process per test case
  # spent more time starting than testing. A failure still names its test case in the binary's output.
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  # Under wine a test program now and then hangs under a full parallel run (scripts/test-windows.sh tries it
  # once more); the longest passes in about 25 s there, so a hang is cut sooner.
  if(WIN32)
    set_tests_properties(${name} PROPERTIES TIMEOUT 120)
  else()
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()
