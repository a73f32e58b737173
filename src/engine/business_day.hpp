#pragma once
// Business-date arithmetic: which business day a moment belongs to, and calendar steps between dates.
// Dates are "YYYY-MM-DD" texts, so comparing two texts compares the days. Internal to the engine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clock/clock.hpp"
#include "clock/zone.hpp"

namespace hub::engine {

// The calendar date in the hub's zone of t moved back by startHour whole hours: with the start hour 4, every
// moment from 04:00 local time to 03:59:59.999 the next morning has the same date.
std::string OperationalDate(clock::Time t, const clock::Zone& zone, int64_t startHour);

// The date n calendar days later (earlier for negative n); a text that is not a real date of that form comes
// back unchanged.
std::string AddDays(std::string_view date, int64_t n);

// Whether the open business day is older than yesterday's business date (the operational date given).
bool DayEndOverdue(const std::optional<std::string>& openDate, std::string_view operationalDate);

}  // namespace hub::engine
