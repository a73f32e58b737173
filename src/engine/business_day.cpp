/*
 * Moves a moment into business time by taking the start hours off the local wall clock, and steps
 * dates by parsing the text, adding days on the calendar and formatting it back. The fixed
 * zero-padded form is what lets DayEndOverdue compare texts as days.
 */
#include "engine/business_day.hpp"

#include <fmt/format.h>

#include <chrono>

namespace hub::engine {

namespace {

std::string formatDate(std::chrono::year_month_day d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// An empty text passes; parseDate fixes the length first.
bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A real calendar date of exactly the form YYYY-MM-DD.
std::optional<std::chrono::year_month_day> parseDate(std::string_view s) {
  // The length is tested first, so the index and substr positions below exist.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const std::string_view y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  if (!digits(y) || !digits(m) || !digits(d)) return std::nullopt;
  auto num = [](std::string_view t) {
    int v = 0;
    for (char c : t) v = v * 10 + (c - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year(num(y)),
                                        std::chrono::month(static_cast<unsigned>(num(m))),
                                        std::chrono::day(static_cast<unsigned>(num(d)))};
  // Refuses days no calendar has, such as 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

}  // namespace

std::string OperationalDate(clock::Time t, const clock::Zone& zone, int64_t startHour) {
  const clock::LocalTime local = zone.ToLocal(t) - std::chrono::hours(startHour);
  return formatDate(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(local)));
}

std::string AddDays(std::string_view date, int64_t n) {
  auto d = parseDate(date);
  if (!d) return std::string(date);
  return formatDate(std::chrono::year_month_day(std::chrono::sys_days(*d) + std::chrono::days(n)));
}

bool DayEndOverdue(const std::optional<std::string>& openDate, std::string_view operationalDate) {
  if (!openDate) return false;
  // With operational date 2024-05-10 the bound is 2024-05-09: an open day of 2024-05-08 is
  // overdue, 2024-05-09 is not.
  return *openDate < AddDays(operationalDate, -1);
}

}  // namespace hub::engine
