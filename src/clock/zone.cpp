#include "clock/zone.hpp"

#include <date/tz.h>

#include <exception>
#include <string>
#include <utility>

namespace hub::clock {

namespace {
using date::sys_seconds;
using std::chrono::seconds;
}  // namespace

Zone::Zone(const date::time_zone* tz) : tz_(tz), name_(tz->name()) {}

Zone Zone::Fixed(std::string name, seconds east) {
  return Zone(nullptr, std::move(name), east);
}

seconds Zone::OffsetAt(Time t) const {
  if (tz_ == nullptr) return east_;
  return tz_->get_info(t).offset;
}

LocalTime Zone::ToLocal(Time t) const {
  return LocalTime((t + OffsetAt(t)).time_since_epoch());
}

Time Zone::FromLocal(LocalTime local) const {
  if (tz_ == nullptr) return Time(local.time_since_epoch()) - east_;
  // Read the local clock as if it were UTC and take the offset in effect there; when the instant that
  // offset gives falls outside that offset's period, the local reading lies near a change and the offset
  // in effect at that instant applies instead.
  const Time asUTC(local.time_since_epoch());
  const auto info = tz_->get_info(asUTC);
  seconds offset = info.offset;
  if (offset != seconds::zero()) {
    // Compared in seconds: the last period of a zone ends far beyond what nanoseconds can count.
    const sys_seconds utc = std::chrono::floor<seconds>(asUTC) - offset;
    if (utc < info.begin || utc >= info.end) offset = tz_->get_info(utc).offset;
  }
  return asUTC - offset;
}

const date::time_zone* LoadSystemZone(std::string_view name) {
  try {
    const date::time_zone* tz = date::locate_zone(std::string(name));
    // The database reads a zone's data lazily; read it now so a damaged file shows here, not at first use.
    (void)tz->get_info(sys_seconds{});
    return tz;
  } catch (const std::exception&) {
    return nullptr;
  }
}

Zone Istanbul(const ZoneLoader& load) {
  const date::time_zone* tz = load ? load(kHubZoneName) : LoadSystemZone(kHubZoneName);
  if (tz == nullptr) return Zone::Fixed(std::string(kFallbackZoneName), kFallbackZoneOffset);
  return Zone(tz);
}

Time NextDaily(Time now, const Zone& zone, Duration timeOfDay) {
  const auto day = std::chrono::floor<std::chrono::days>(zone.ToLocal(now));
  Time next = zone.FromLocal(day + timeOfDay);
  if (next <= now) next = zone.FromLocal(day + std::chrono::days(1) + timeOfDay);
  return next;
}

}  // namespace hub::clock
