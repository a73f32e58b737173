# Cross-compiles for 32-bit Windows (windows-386, the product's target) with mingw-w64, posix thread model.
# 32-bit programs cannot run on this machine's kernel, so there is no emulator: the build compiles and links.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(HUB_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# A 64-bit time_t, as on x86-64: msvcrt's 32-bit default ends in 2038. Every object agrees, the third-party
# code's too.
set(CMAKE_C_FLAGS_INIT "-D__MINGW_USE_VC2005_COMPAT")
set(CMAKE_CXX_FLAGS_INIT "-D__MINGW_USE_VC2005_COMPAT")
