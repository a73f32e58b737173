# Cross-compiles for 32-bit Windows (windows-386, the product's target) with mingw-w64, posix thread model.
# 32-bit programs cannot run on this machine's kernel, so there is no emulator: the build compiles and links.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(HUB_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
