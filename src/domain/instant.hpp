#pragma once
// The one text form of an instant, written by FormatInstant and read strictly by ParseInstant: every record,
// the database, the log and the terminals use it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace hub::domain {

// A moment to the millisecond. Every instant text names one (years 0000 to 9999), where the system clock's
// nanoseconds only reach from 1677 to 2262.
using InstantMs = std::chrono::sys_time<std::chrono::milliseconds>;

// "2024-03-01T09:05:07.042Z": UTC, exactly three fraction digits, the fraction cut (not rounded). Every
// instant has the same width and zone, so comparing instant texts byte by byte orders them in time.
std::string FormatInstant(InstantMs t);
std::string FormatInstant(std::chrono::system_clock::time_point t);
// The moment of an instant text of exactly that form; no other zone and no other number of fraction digits.
// Every year of the form parses, and the result compares with a system clock time as the same moment.
base::Result<InstantMs> ParseInstant(std::string_view text);
// An RFC 3339 time stamp as people and browsers write it: date, "T", time of day with seconds and an
// optional fraction (cut to the millisecond), then "Z" or a numeric offset; none for anything else.
std::optional<InstantMs> ParseRFC3339(std::string_view text);

}  // namespace hub::domain
