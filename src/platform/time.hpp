#pragma once
// The calendar functions of the C library that differ between systems.

#include <cstdint>
#include <ctime>
#include <string>

namespace hub::platform {

// The local calendar time of t (localtime_r on POSIX, localtime_s on Windows); false when t has none.
bool LocalCalendar(std::time_t t, std::tm& out);

// The UTC calendar time of t; false when t has none.
bool UtcCalendar(std::time_t t, std::tm& out);

// The seconds after 1970 of a UTC calendar time (timegm).
std::int64_t UtcSeconds(std::tm tm);

// Reads the whole text in the strptime format, in the "C" locale (names in English); false when the text
// does not follow it to its end.
bool ParseTime(const std::string& text, const char* format, std::tm& out);

}  // namespace hub::platform
