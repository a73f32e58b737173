# Cross-compiles for 64-bit Windows with mingw-w64 (posix thread model: std::jthread, <stop_token>).
# Test programs run under wine64, so gtest_discover_tests and ctest work from this machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(HUB_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# Debian puts wine64 beside the loader rather than on PATH. WINEDEBUG=-all keeps wine's own notes out of the
# test output.
find_program(HUB_WINE64 NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(HUB_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEDEBUG=-all ${HUB_WINE64})
endif()
