/*
 * Wraps the C library's calendar calls, turning their null results into false.
 */
#include "platform/time.hpp"

namespace hub::platform {

bool LocalCalendar(std::time_t t, std::tm& out) {
  return localtime_r(&t, &out) != nullptr;
}

bool UtcCalendar(std::time_t t, std::tm& out) {
  return gmtime_r(&t, &out) != nullptr;
}

std::int64_t UtcSeconds(std::tm tm) {
  return static_cast<std::int64_t>(timegm(&tm));
}

bool ParseTime(const std::string& text, const char* format, std::tm& out) {
  const char* end = strptime(text.c_str(), format, &out);
  // strptime returns where it stopped, so "2024-01-02x" read with "%Y-%m-%d" stops at the x and
  // gives false.
  return end != nullptr && *end == '\0';
}

}  // namespace hub::platform
