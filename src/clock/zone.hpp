#pragma once
// The hub's time zone, in which business dates, daily schedules, backup names and printed times are
// reckoned. One rule everywhere: "Europe/Istanbul" from the platform's zone database, or, when that data is
// missing on the computer, a fixed zone "+03" three hours east of UTC without daylight-saving changes.
// Stored instants are always UTC; only these conversions see the zone.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "clock/clock.hpp"

namespace date {
class time_zone;
}

namespace hub::clock {

inline constexpr std::string_view kHubZoneName = "Europe/Istanbul";
inline constexpr std::string_view kFallbackZoneName = "+03";
inline constexpr std::chrono::seconds kFallbackZoneOffset{10'800};

using LocalTime = std::chrono::local_time<Duration>;

// A zone from the database or a fixed offset. Cheap to copy; a database zone lives as long as the process.
class Zone {
 public:
  // A zone of the database; tz must not be null.
  explicit Zone(const date::time_zone* tz);
  // A fixed zone, east seconds east of UTC.
  static Zone Fixed(std::string name, std::chrono::seconds east);

  const std::string& Name() const { return name_; }
  bool IsFixed() const { return tz_ == nullptr; }

  // Seconds east of UTC in effect at t.
  std::chrono::seconds OffsetAt(Time t) const;
  // The wall-clock reading in this zone at t.
  LocalTime ToLocal(Time t) const;
  // The instant at which this zone's clocks read local. Around a change of the clocks (which the hub's zone
  // has not had since 2016) a reading that never occurs moves on by the size of the gap, and a reading that
  // occurs twice takes the offset in effect after the change.
  Time FromLocal(LocalTime local) const;

 private:
  Zone(const date::time_zone* tz, std::string name, std::chrono::seconds east)
      : tz_(tz), name_(std::move(name)), east_(east) {}

  const date::time_zone* tz_ = nullptr;  // null for a fixed zone
  std::string name_;
  std::chrono::seconds east_{0};  // fixed zones only
};

// Finds a zone by name; null when it cannot be loaded.
using ZoneLoader = std::function<const date::time_zone*(std::string_view name)>;

// The platform's zone database. Never throws: a missing database, a missing zone or unreadable zone data
// all give null.
const date::time_zone* LoadSystemZone(std::string_view name);

// The next moment after now at which the zone's clocks read timeOfDay: today's when it is still ahead,
// else the next day's. A daily task at exactly that moment runs again the following day.
Time NextDaily(Time now, const Zone& zone, Duration timeOfDay);

// The hub's zone through the given loader (the platform's database when it is empty). The fallback is
// silent: nothing is reported or logged, since the zone's name is never shown.
Zone Istanbul(const ZoneLoader& load = {});

}  // namespace hub::clock
