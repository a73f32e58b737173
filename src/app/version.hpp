#pragma once
// The hub's version text and the version line of `version` and the start-up log.

#include <string>
#include <string_view>

namespace hub::app {

// "0.2.0", or "0.0.0-dev" for a build that carries no version.
std::string_view VersionText();
// The identifier of the toolchain that built the program ("gcc12.2.0").
std::string BuildID();
// The platform words the cloud and the version line name.
inline constexpr std::string_view kOSWord = "windows";
inline constexpr std::string_view kArchWord = "386";
// "rir-odazazedov 0.2.0 (gcc12.2.0 windows/386)".
std::string VersionLine();

}  // namespace hub::app
