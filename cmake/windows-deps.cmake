# The Windows build's third-party libraries, made by scripts/windows-deps.sh, as imported targets with the
# names the Linux build's find_package calls give, so no component's CMake file differs between the systems.
set(HUB_WINDOWS_DEPS ${PROJECT_SOURCE_DIR}/build/windows-deps CACHE PATH "Output folder of scripts/windows-deps.sh")
set(_deps ${HUB_WINDOWS_DEPS}/${CMAKE_SYSTEM_PROCESSOR})
if(NOT EXISTS ${_deps}/lib/libsqlite3.a OR NOT EXISTS ${_deps}/lib/libcurl.a)
  message(FATAL_ERROR "No third-party libraries for ${CMAKE_SYSTEM_PROCESSOR} in ${HUB_WINDOWS_DEPS}: "
                      "run scripts/windows-deps.sh ${CMAKE_SYSTEM_PROCESSOR} (HUB_WINDOWS_DEPS names the folder)")
endif()

function(_hub_import name lib)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${_deps}/lib/${lib} ${ARGN})
endfunction()

# Windows 7 is the oldest the hub's Asio code is written for; every user of Windows headers agrees on it.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 NOMINMAX WIN32_LEAN_AND_MEAN)
# wingdi.h defines StartDoc as a macro, which would rename the spooler's operation of that name in every file
# that reaches windows.h (Asio's do) and in every file compiled after it in a unity batch. The GDI headers stay
# out; the two spooler files that need their records take them back and compile on their own.
add_compile_definitions(NOGDI)
# GCC 12's semaphores wait through its atomic wait, which without a futex loses a wake-up; <stop_token> has
# one inside every stop_callback, so a callback that ends while another thread runs it (every
# condition_variable_any wait with a stop token) could hang for good. winpthreads' semaphores serve instead.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
# One program file each: no mingw runtime DLLs beside the programs, under wine or on the till.
add_link_options(-static)
# Objects of the Beast and GoogleMock code pass the 32768 sections that COFF takes by default.
add_compile_options(-Wa,-mbig-obj)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${HUB_WINDOWS_DEPS}/include
  INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock;Threads::Threads")
add_library(Boost::boost ALIAS Boost::headers)
_hub_import(Boost::json libboost_json.a INTERFACE_LINK_LIBRARIES Boost::headers)
_hub_import(Boost::url libboost_url.a INTERFACE_LINK_LIBRARIES Boost::headers)

_hub_import(SQLite::SQLite3 libsqlite3.a INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include)

_hub_import(CURL::libcurl libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;secur32;bcrypt;advapi32")

add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${HUB_WINDOWS_DEPS}/include
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
add_library(fmt::fmt-header-only ALIAS fmt::fmt)

add_library(date::date INTERFACE IMPORTED GLOBAL)
set_target_properties(date::date PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${HUB_WINDOWS_DEPS}/include
  INTERFACE_COMPILE_DEFINITIONS "ONLY_C_LOCALE=1;HAS_STRING_VIEW=1")
# Its own reader of the IANA text files (Windows has no zoneinfo folder); nothing is ever downloaded.
_hub_import(date::date-tz libdate-tz.a
  INTERFACE_COMPILE_DEFINITIONS "USE_OS_TZDB=0;HAS_REMOTE_API=0;AUTO_DOWNLOAD=0"
  INTERFACE_LINK_LIBRARIES "date::date;ole32;shell32")

_hub_import(GTest::gtest libgtest.a
  INTERFACE_INCLUDE_DIRECTORIES ${HUB_WINDOWS_DEPS}/include
  INTERFACE_LINK_LIBRARIES Threads::Threads)
_hub_import(GTest::gmock libgmock.a INTERFACE_LINK_LIBRARIES GTest::gtest)
_hub_import(GTest::gtest_main libgtest_main.a INTERFACE_LINK_LIBRARIES GTest::gtest)
_hub_import(GTest::gmock_main libgmock_main.a INTERFACE_LINK_LIBRARIES GTest::gmock)
