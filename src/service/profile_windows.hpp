#pragma once
// Reading network list profiles from a registry key, for profile_windows.cpp and its tests, which write
// their own profiles under the current user's key instead of the machine's.

#include <string_view>
#include <vector>

#include "service/profile.hpp"

namespace hub::service {

inline constexpr std::string_view kProfilesKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles";

enum class RegistryRoot { LocalMachine, CurrentUser };

// One entry per subkey of the key, in the registry's order, always in the 64-bit view; none when the key
// cannot be opened or its subkeys cannot be listed.
std::vector<profileEntry> readProfilesAt(RegistryRoot root, std::string_view key);

}  // namespace hub::service
