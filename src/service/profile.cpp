/*
 * Picks one of the network profiles that readProfiles() returns and turns its category number into
 * a word. NetworkProfile chains the two steps and keeps no state. parseSystemTime serves the
 * registry reader, which fills in the instants compared here.
 */
#include "service/profile.hpp"

#include <ctime>

namespace hub::service {

std::string NetworkProfile() {
  return pickProfile(readProfiles());
}

std::optional<clock::Time> parseSystemTime(std::span<const std::uint8_t> b) {
  if (b.size() < 16) return std::nullopt;
  auto field = [&](int i) { return int(b[2 * i]) | int(b[2 * i + 1]) << 8; };
  // Field 2, the day of the week, is skipped. The low byte comes first: E8 07 gives 0x07E8, the
  // year 2024.
  int year = field(0), month = field(1), day = field(3), hour = field(4), minute = field(5),
      second = field(6), ms = field(7);
  if (year <= 1600 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 59 || ms > 999) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;  // a day past the month's end is carried into the next month
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets mktime decide whether daylight saving time applied.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // A date the system's calendar cannot place (Windows' mktime refuses dates before 1970) is no date.
  if (t == std::time_t(-1)) return std::nullopt;
  return clock::Time(std::chrono::seconds(t)) + std::chrono::milliseconds(ms);
}

std::string categoryName(std::uint64_t category) {
  switch (category) {
    case 0:
      return "PUBLIC";
    case 1:
      return "PRIVATE";
    case 2:
      return "DOMAIN";
    default:
      return "UNKNOWN";
  }
}

std::string pickProfile(const std::vector<profileEntry>& entries) {
  const profileEntry* best = nullptr;
  for (const auto& e : entries) {
    if (!e.HasCategory) continue;
    // An entry with the zero instant still wins when it is the only one with a category.
    if (!best || e.LastConnected > best->LastConnected) best = &e;
  }
  return best ? categoryName(best->Category) : "UNKNOWN";
}

}  // namespace hub::service
