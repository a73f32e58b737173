#pragma once
// The network profile: whether the computer's network counts as public, private or a domain network, for the
// setup page's warning and the status reports. Windows keeps it in the registry's network list; everywhere
// else there is no such list, the source yields no profiles and the answer is "UNKNOWN".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clock/clock.hpp"

namespace hub::service {

// What is read of one network profile.
struct profileEntry {
  std::uint64_t Category = 0;  // 0 public, 1 private, 2 domain
  bool HasCategory = false;
  clock::Time LastConnected{};  // the zero instant when missing or invalid
};

// "PUBLIC", "PRIVATE", "DOMAIN" or "UNKNOWN"; reads the source anew on every call and never fails.
std::string NetworkProfile();

// The profiles the platform knows, in its order: the registry's network list on Windows
// (profile_windows.cpp); none where the platform keeps no such list (profile_posix.cpp).
std::vector<profileEntry> readProfiles();

// The category of the most recently connected profile that has one (the first of equal instants).
std::string pickProfile(const std::vector<profileEntry>& entries);
// A Windows SYSTEMTIME (eight little-endian 16-bit fields) as a local time; none when short or invalid.
std::optional<clock::Time> parseSystemTime(std::span<const std::uint8_t> bytes);
std::string categoryName(std::uint64_t category);

}  // namespace hub::service
