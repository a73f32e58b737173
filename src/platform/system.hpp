#pragma once
// The one place the rest of the hub learns, at compile time, which system it is built for. Code that must
// differ between systems lives in a file of src/platform that CMake picks; code elsewhere that only needs to
// know (a test skipped on Windows, a default that differs) asks kWindows.

namespace hub::platform {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

}  // namespace hub::platform
