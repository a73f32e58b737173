# What both mingw-w64 toolchain files share; HUB_MINGW_TRIPLE names the target.
set(CMAKE_C_COMPILER ${HUB_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HUB_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HUB_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${HUB_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${HUB_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Only mingw's own folders: the system's include folder holds glibc headers that shadow mingw's.
set(CMAKE_FIND_ROOT_PATH /usr/${HUB_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
